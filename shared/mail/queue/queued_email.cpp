/*
 * Keeps the delivery state of a queued message and carries it through the metadata block.
 * AddResult appends outcomes, the query methods search the list from the front, and WriteMeta and
 * LoadMeta turn the lasting outcomes into elements and back. Temporary failures (-2 and -3) stay
 * out of the block, so after a reload they leave no result behind.
 */
#include "shared/mail/queue/queued_email.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/base/xml/xml_node.h"
#include "shared/mail/mime/xml_element.h"

namespace vireloft {

namespace {

// strdup allocates with malloc, which is why CRecipientStatus releases its texts with free.
char* CopyText(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

void WriteText(CStream* out, const char* text) { out->Write(int(std::strlen(text)), text); }

void WriteNumberElement(CStream* out, const char* name, int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  WriteXmlElementText(out, int(std::strlen(name)), name, text, 0);
}

}  // namespace

// A null recipient becomes "", so FindResult and WriteMeta can use it without a check; a null
// error stays null.
CRecipientStatus::CRecipientStatus(const char* recipientText, const char* errorText, int resultCode)
    : recipient(CopyText(recipientText != nullptr ? recipientText : "")),
      error(CopyText(errorText)),
      code(resultCode) {}

CRecipientStatus::~CRecipientStatus() {
  std::free(recipient);
  std::free(error);
}

CQueuedEmail::CQueuedEmail() = default;

CQueuedEmail::~CQueuedEmail() { results.DeleteAll(); }

int CQueuedEmail::CountCode(int code) const {
  int n = 0;
  for (int i = 0; i < results.count; ++i) n += results.GetAt(i)->code == code ? 1 : 0;
  return n;
}

const CRecipientStatus* CQueuedEmail::FindResult(const char* recipient) const {
  if (recipient == nullptr) return nullptr;
  for (int i = 0; i < results.count; ++i) {
    if (std::strcmp(results.GetAt(i)->recipient, recipient) == 0) return results.GetAt(i);
  }
  return nullptr;
}

bool CQueuedEmail::HasFailed(const char* recipient) const {
  const CRecipientStatus* r = FindResult(recipient);
  // Covers permanent and temporary failures alike; a recipient without a result counts as not
  // failed.
  return r != nullptr && r->code >= -3 && r->code <= -1;
}

bool CQueuedEmail::IsPermanentlyFailed(const char* recipient) const {
  const CRecipientStatus* r = FindResult(recipient);
  return r != nullptr && r->code == -1;
}

bool CQueuedEmail::IsTemporarilyFailed(const char* recipient) const {
  const CRecipientStatus* r = FindResult(recipient);
  return r != nullptr && (r->code == -2 || r->code == -3);
}

void CQueuedEmail::RemoveWhere(bool (*match)(int code)) {
  // Runs from the end, since removing entry 2 shifts entry 3 into its place and a forward loop
  // would step over it.
  for (int i = results.count - 1; i >= 0; --i) {
    if (match(results.GetAt(i)->code)) delete results.RemoveAt(i);
  }
}

void CQueuedEmail::RemoveTemporaryFailures() {
  RemoveWhere([](int code) { return code == -2 || code == -3; });
}

void CQueuedEmail::RemovePermanentFailures() {
  RemoveWhere([](int code) { return code == -1; });
}

void CQueuedEmail::ClearResults() {
  results.DeleteAll();
  SetModified(1);
}

void CQueuedEmail::AddResult(const char* recipient, const char* error, int code) {
  results.InsertAt(-1, new CRecipientStatus(recipient, error, code));
}

int CQueuedEmail::WriteMeta(CStream* stream) {
  // The base class's code is the result; the writes below do not change it.
  int rc = CEmailMessage::WriteMeta(stream);
  if (stream == nullptr) return rc;
  // Zeros are left out; LoadMeta starts both fields at zero to match.
  if (lastRetry != 0) WriteNumberElement(stream, "lastretry", lastRetry);
  if (retryCount != 0) WriteNumberElement(stream, "retry", retryCount);
  for (int i = 0; i < results.count; ++i) {
    const CRecipientStatus* r = results.GetAt(i);
    if (r->code == -2 || r->code == -3) continue;
    WriteText(stream, "<smtprcptto");
    if (r->code == -1) {
      // Written even without an error text, as LoadMeta knows a permanent failure by the attribute
      // alone.
      WriteText(stream, " error=\"");
      if (r->error != nullptr) stream->WriteEscaped(int(std::strlen(r->error)), r->error, 1);
      WriteText(stream, "\" >");
    } else {
      // Codes other than -1, -2 and -3 come here and read back as 0.
      WriteText(stream, ">");
    }
    // escaped like every other value, so that any address reads back
    stream->WriteEscaped(int(std::strlen(r->recipient)), r->recipient, 1);
    WriteText(stream, "</smtprcptto>");
  }
  return rc;
}

int CQueuedEmail::LoadMeta(CXmlNode* root) {
  int refused = CEmailMessage::LoadMeta(root);
  if (root == nullptr) return refused;
  lastRetry = 0;
  retryCount = 0;
  // Looks at direct children only and passes over other names. Results are added to those already
  // in the list.
  for (CXmlNode* c = root->firstChild; c != nullptr; c = c->next) {
    const char* name = c->Name();
    if (std::strcmp(name, "lastretry") == 0) {
      lastRetry = std::strtoll(c->c_str(), nullptr, 10);
    } else if (std::strcmp(name, "retry") == 0) {
      retryCount = int(std::strtol(c->c_str(), nullptr, 10));
    } else if (std::strcmp(name, "smtprcptto") == 0) {
      const char* error = c->GetAttribute("error");
      AddResult(c->c_str(), error, error != nullptr ? -1 : 0);
    }
  }
  return refused;
}

}  // namespace vireloft
