#pragma once

#include <cstdint>

#include "shared/mail/message/email_message.h"

namespace vireloft {

// Delivery result codes of a recipient.
enum SmtpResultCode : int {
  kSmtpDelivered = 0,
  kSmtpPermanentFailure = -1,
  kSmtpFailed = -2,
  kSmtpCommFailure = -3,
};

// What an SMTP session needs of the message it delivers: the e-mail itself
// (envelope, content, metadata, text reader) and its delivery state (one
// result record per recipient that has one, the done flag, the retry count
// and the retry-allowed flag). The spool's queued e-mail provides it. The
// session owns the object while it delivers it. One thread (main loop).
class CSmtpMessage {
 public:
  virtual ~CSmtpMessage() = default;

  virtual CEmailMessage& Email() = 0;

  // Appends a result record (recipient, text or null, code).
  virtual void AddResult(const char* recipient, const char* text, int code) = 0;
  virtual int GetResultCount() const = 0;
  // The record at index; false outside the list.
  virtual bool GetResult(int index, const char** recipient, const char** text, int* code) const = 0;
  // Whether a record names the recipient (exact comparison).
  virtual bool HasResult(const char* recipient) const = 0;
  // Whether the first record of the recipient has a code from -3 to -1.
  virtual bool HasFailed(const char* recipient) const = 0;
  virtual int CountDelivered() const = 0;
  virtual int CountPermanentFailures() const = 0;

  virtual bool IsDone() const = 0;
  virtual void SetDone(bool done) = 0;
  virtual int GetRetryCount() const = 0;
  virtual bool MayRetry() const = 0;

  // Bytes the session has sent in DATA for this message.
  int64_t sentDataBytes = 0;
  // The sender's folder-sync ticket of the move that brought it to the
  // session (CFolderSyncs); 0 when nothing is left to sync.
  uint64_t moveTicket = 0;
};

}  // namespace vireloft
