#pragma once

#include <memory>

#include "shared/mail/queue/queued_email.h"
#include "shared/mail/smtp/smtp_message.h"

namespace vireloft {

// A message of the stores as an SMTP session delivers it: the queued e-mail
// read from its spool file, whose results, done flag and retry state travel
// in its metadata block. Owns the e-mail. Main-loop thread only.
class CSmtpQueuedMessage : public CSmtpMessage {
 public:
  explicit CSmtpQueuedMessage(std::unique_ptr<CQueuedEmail> email) : email_(std::move(email)) {}

  CEmailMessage& Email() override { return *email_; }
  CQueuedEmail& Queued() { return *email_; }

  void AddResult(const char* recipient, const char* text, int code) override;
  int GetResultCount() const override { return email_->results.count; }
  bool GetResult(int index, const char** recipient, const char** text, int* code) const override;
  bool HasResult(const char* recipient) const override { return email_->HasResult(recipient); }
  bool HasFailed(const char* recipient) const override { return email_->HasFailed(recipient); }
  int CountDelivered() const override { return email_->CountDelivered(); }
  int CountPermanentFailures() const override { return email_->CountPermanentFailures(); }

  bool IsDone() const override { return email_->allDone != 0; }
  void SetDone(bool done) override;
  int GetRetryCount() const override { return email_->retryCount; }
  bool MayRetry() const override { return email_->mayRetry != 0; }

 private:
  std::unique_ptr<CQueuedEmail> email_;
};

// The queued e-mail behind a session's message, or null for another kind.
CQueuedEmail* QueuedEmailOf(CSmtpMessage* message);

}  // namespace vireloft
