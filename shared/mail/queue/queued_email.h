#pragma once

#include <cstdint>

#include "shared/base/containers/ptr_array.h"
#include "shared/mail/message/email_message.h"

namespace vireloft {

// The result of one recipient: 0 delivered, -1 permanent failure (with the
// server's reply), -2 failed, -3 failed on the connection. Owns its texts.
class CRecipientStatus {
 public:
  CRecipientStatus(const char* recipient, const char* error, int code);
  ~CRecipientStatus();
  CRecipientStatus(const CRecipientStatus&) = delete;
  CRecipientStatus& operator=(const CRecipientStatus&) = delete;

  char* recipient = nullptr;  // malloc'ed
  char* error = nullptr;      // malloc'ed, may be null
  int code = 0;
};

// A message read back from a spool file with its delivery state: retries
// and the recipients' results. Delivered (0) and permanently failed (-1)
// results travel in the metadata block; the others are tried again. One
// thread at a time.
class CQueuedEmail : public CEmailMessage {
 public:
  CQueuedEmail();
  ~CQueuedEmail() override;

  int CountDelivered() const { return CountCode(0); }
  int CountPermanentFailures() const { return CountCode(-1); }
  int CountCommFailures() const { return CountCode(-3); }
  // Each looks at the first result of the recipient (compared byte for byte).
  bool HasResult(const char* recipient) const { return FindResult(recipient) != nullptr; }
  // The first result for recipient, or null.
  const CRecipientStatus* FindResult(const char* recipient) const;
  bool HasFailed(const char* recipient) const;
  bool IsPermanentlyFailed(const char* recipient) const;
  bool IsTemporarilyFailed(const char* recipient) const;
  void RemoveTemporaryFailures();
  void RemovePermanentFailures();
  void ClearResults();
  // Appends a result (the list owns it).
  void AddResult(const char* recipient, const char* error, int code);

  int WriteMeta(CStream* stream) override;
  int LoadMeta(CXmlNode* root) override;

  int retryCount = 0;
  int allDone = 0;
  int mayRetry = 1;
  int64_t lastRetry = 0;
  CPtrArray<CRecipientStatus> results;

 private:
  int CountCode(int code) const;
  void RemoveWhere(bool (*match)(int code));
};

}  // namespace vireloft
