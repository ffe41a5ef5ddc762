/*
 * Passes a session's results and done flag to the queued e-mail and marks it modified on each
 * change, so that the metadata counts as changed.
 */
#include "shared/mail/smtp/smtp_queued_message.h"

namespace vireloft {

void CSmtpQueuedMessage::AddResult(const char* recipient, const char* text, int code) {
  email_->AddResult(recipient, text, code);
  email_->SetModified(1);
}

bool CSmtpQueuedMessage::GetResult(int index, const char** recipient, const char** text, int* code) const {
  // On an index outside the list the three outputs stay untouched.
  if (index < 0 || index >= email_->results.count) return false;
  const CRecipientStatus* status = email_->results.GetAt(index);
  *recipient = status->recipient;
  *text = status->error;
  *code = status->code;
  return true;
}

void CSmtpQueuedMessage::SetDone(bool done) {
  email_->allDone = done ? 1 : 0;
  email_->SetModified(1);
}

CQueuedEmail* QueuedEmailOf(CSmtpMessage* message) {
  return message != nullptr ? dynamic_cast<CQueuedEmail*>(&message->Email()) : nullptr;
}

}  // namespace vireloft
