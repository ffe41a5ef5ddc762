// The reading side of the message: header accessors, Received analysis,
// the import of plain messages, summaries and recipient routes.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/base/text/tokenize.h"
#include "shared/base/time/date.h"
#include "shared/base/time/date_parse.h"
#include "shared/mail/message/email_message.h"
#include "shared/net/filter/ip_filter.h"
#include "shared/net/socket/socket.h"

namespace vireloft {

namespace {

// Blank, TAB, CR and LF count as white. A NUL does not, so loops such as "while (IsWhite(*value))
// ++value" stop at the end of the text without a test of their own.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Compares a prefix and ignores case, so the name must carry its colon: "To" alone would also
// match "Topic:". A null field matches nothing, which lets callers pass block entries unchecked.
bool FieldNamed(const char* field, const char* name) {
  return field != nullptr && strncasecmp(field, name, std::strlen(name)) == 0;
}

// The value of a field: past its name, then blanks and TABs, never past its end.
const char* ValueAfterName(const char* field, size_t nameLength) {
  // The result points into the field itself and is no copy, so it must not be kept once the header
  // block changes.
  size_t n = std::strlen(field);
  const char* p = field + std::min(n, nameLength);
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Works on a copy and returns it. Null and all-white text both give an empty string, because the
// two ends meet.
std::string Trimmed(const char* text) {
  std::string value = text != nullptr ? text : "";
  size_t b = 0;
  size_t e = value.size();
  while (b < e && IsWhite(value[b])) ++b;
  while (e > b && IsWhite(value[e - 1])) --e;
  return value.substr(b, e - b);
}

// Bytes a uid must not hold; each becomes '_'.
const char kUidUnsafe[] = "@:!<>/\\|\xA3\"$%^&*()}{][;'~#,.?";

void ReplaceUnsafe(std::string& text) {
  for (char& c : text) {
    // strchr also finds the terminating NUL of the set, so without the first test a NUL byte would
    // count as unsafe. A blank is not in the set and stays.
    if (c != '\0' && std::strchr(kUidUnsafe, c) != nullptr) c = '_';
  }
}

// The name is written into the markup unescaped, so this test keeps the XML well formed. It is
// narrower than XML itself: ASCII letters and '_' may begin a name, digits, '-' and '.' may
// follow. "x-spf.1" passes, "2nd" and "a:b" do not.
bool IsXmlName(const std::string& name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

// Null appends nothing, so an attribute whose quotes the caller writes, such as uid, comes out
// empty instead of failing.
void AppendEscaped(CStrBuf& out, const char* text) {
  if (text != nullptr) out.AppendEncoded(int(std::strlen(text)), text, 1);
}

// The flat text is optional. A comma follows each value, the last one included, so two values give
// "a,b,".
void AppendFlat(CStrBuf* flat, const char* text) {
  if (flat == nullptr || text == nullptr) return;
  flat->Append(text);
  flat->AppendChar(',');
}

// Shared by all messages of the process and atomic, so two imports in the same second still get
// different numbers. It restarts at 0 with the process, which is why the uid also carries the
// time.
std::atomic<int> g_uidCounter{0};

}  // namespace

bool IsLoopbackHost(const char* text) { return text != nullptr && strcasecmp(text, "localhost") == 0; }

// Tests the beginning of the text and does not parse an address, so the caller should pass a bare
// address without brackets. Null is not private.
bool IsPrivateAddress(const char* text) {
  if (text == nullptr) return false;
  return std::strncmp(text, "127.", 4) == 0 || IsLoopbackHost(text) || std::strncmp(text, "10.", 3) == 0 ||
         std::strncmp(text, "192.168", 7) == 0 || IsPrivate172Address(text);
}

// --- header accessors ---

CEmailAddress* CEmailMessage::GetFrom() {
  // Once from_ is set it answers without another look at the header. The address belongs to the
  // message, so the caller must not free it.
  if (from_ != nullptr) return from_.get();
  const char* value = FirstFieldValue("From:");
  if (value == nullptr) return nullptr;
  while (IsWhite(*value)) ++value;
  from_ = std::make_unique<CEmailAddress>(value, nullptr);
  return from_.get();
}

const char* CEmailMessage::GetFromAddress() {
  CEmailAddress* from = GetFrom();
  return from != nullptr ? from->GetAddress() : nullptr;
}

const char* CEmailMessage::GetReplyTo() {
  if (replyTo_.data != nullptr) return replyTo_.data;
  const char* value = FirstFieldValue("Reply-To:");
  if (value == nullptr) return nullptr;
  std::string text = Trimmed(value);
  // The look-up fills the cache but leaves replyToChanged_ alone: reading a value must not make it
  // count as a change to the header.
  replyTo_.SetData(text.c_str(), -1);
  return replyTo_.data;
}

// The order is the rule here: Reply-To, then From, then Return-Path, and last the envelope sender.
// The first that is not null wins, even when its text is empty.
const char* CEmailMessage::GetReplyAddress() {
  if (const char* replyTo = GetReplyTo(); replyTo != nullptr) return replyTo;
  if (const char* from = GetFromAddress(); from != nullptr) return from;
  if (const char* returnPath = GetReturnPath(); returnPath != nullptr) return returnPath;
  return sender_ != nullptr ? sender_->GetAddress() : nullptr;
}

const char* CEmailMessage::GetReturnPath() {
  if (returnPath_ != nullptr) return returnPath_.get();
  const char* value = FirstFieldValue("Return-Path:");
  if (value == nullptr) return nullptr;
  while (*value != '\0' && (IsWhite(*value) || *value == '<' || *value == '>')) ++value;
  std::string text(value);
  size_t close = text.rfind('>');
  if (close != std::string::npos) text.resize(close);
  returnPath_.reset(strdup(text.c_str()));
  return returnPath_.get();
}

const char* CEmailMessage::GetSubject() {
  if (subject_.data != nullptr) return subject_.data;
  const char* value = FirstFieldValue("Subject:");
  if (value == nullptr) return nullptr;
  while (IsWhite(*value)) ++value;
  subject_.SetData(value, -1);
  return subject_.data;
}

const char* CEmailMessage::GetSubjectDecoded() {
  // A length of 0 stands for "not decoded yet", so an empty or missing subject is looked up again
  // on each call. GetSubject keeps the raw text, and this keeps the decoded copy beside it.
  if (decodedSubject_.length == 0) {
    const char* subject = GetSubject();
    if (subject != nullptr) {
      decodedSubject_.Set(subject);
      decodedSubject_.ConvertEncodedWords(nullptr);
    }
  }
  return decodedSubject_.c_str();
}

int64_t CEmailMessage::GetDate(bool useReceived) {
  if (date_ != 0) return date_;
  // -1 records that no date was found. As it is not 0, the next call returns it at once instead of
  // searching the header again.
  date_ = -1;
  const char* value = FirstFieldValue("Date:");
  if (value == nullptr) return date_;
  while (IsWhite(*value)) ++value;
  if (std::strlen(value) > 4) date_ = ParseDateText(value);
  // The Received times serve only a Date that was parsed to 0. A missing Date, or one of four
  // characters or fewer, leaves -1 and does not come here.
  if (date_ == 0 && useReceived) {
    CMimeHeaderBlock* block = HeaderBlock();
    int64_t earliest = -1;
    for (int i = 0; block != nullptr && i < block->fieldCount; ++i) {
      const char* field = block->fields[i];
      if (!FieldNamed(field, "Received:")) continue;
      const char* by = std::strstr(field, "by ");
      if (by == nullptr) continue;
      const char* semicolon = std::strchr(by, ';');
      int64_t when = 0;
      if (semicolon != nullptr) {
        // The skip starts on the semicolon itself, which is in the set, and goes on over blanks
        // and folded line ends to the date text. The NUL test is needed since strchr would match
        // the terminator and run past the end.
        const char* p = semicolon;
        while (*p != '\0' && std::strchr(" \r\n\t;_-", *p) != nullptr) ++p;
        when = ParseDateText(p);
      }
      // earliest begins at -1, so the first time is taken as it is and later fields replace it
      // only with a smaller one.
      if (earliest < 0 || when < earliest) earliest = when;
    }
    if (earliest >= 0) date_ = earliest;
  }
  return date_;
}

// name includes its colon, and nameLength must be its exact length. Null means no such field,
// while a field without words gives an empty list. The caller owns the list.
std::unique_ptr<CStringList> CEmailMessage::GetHeaderValues(int nameLength, const char* name) {
  ParseHeaders();
  CMimeHeaderBlock* block = HeaderBlock();
  if (block == nullptr || name == nullptr) return nullptr;
  std::string fieldName(name, size_t(nameLength));
  std::unique_ptr<CStringList> words;
  for (int i = 0; i < block->fieldCount; ++i) {
    const char* field = block->fields[i];
    if (!FieldNamed(field, fieldName.c_str())) continue;
    if (words == nullptr) words = std::make_unique<CStringList>();
    std::string value = Trimmed(ValueAfterName(field, fieldName.size()));
    std::string word;
    char quote = 0;
    for (char c : value) {
      if (quote != 0) {
        if (c == quote) quote = 0;
        word += c;
      } else if (c == '"' || (c == '\'' && word.empty())) {
        // a single quote opens a quote only where a word begins
        quote = c;
        word += c;
      } else if (IsWhite(c) || c == ',') {
        if (!word.empty()) words->AddCopy(word.c_str());
        word.clear();
      } else {
        word += c;
      }
    }
    if (!word.empty()) words->AddCopy(word.c_str());
  }
  return words;
}

CStringList* CEmailMessage::GetDeliveredTo() {
  // 13 is the length of "Delivered-To:" with its colon. A null result is not remembered, so a
  // message without the field is searched again on the next call.
  if (deliveredTo_ == nullptr) deliveredTo_ = GetHeaderValues(13, "Delivered-To:");
  return deliveredTo_.get();
}

CStringList* CEmailMessage::GetEnvelopeTo() {
  if (envelopeTo_ == nullptr) envelopeTo_ = GetHeaderValues(12, "Envelope-To:");
  return envelopeTo_.get();
}

void CEmailMessage::AddDeliveredTo(const char* address) {
  if (address == nullptr) return;
  CStringList* known = GetDeliveredTo();
  if (known != nullptr && known->Find(address, std::strcmp) >= 0) return;
  if (HeaderBlock() != nullptr) HeaderBlock()->RemoveNamed("Delivered-To:", 13, 0);
  SetXHeader("Delivered-To:", address);
  // The cached list no longer matches the header, so the next GetDeliveredTo must read it anew.
  // Pointers from an earlier call end here.
  deliveredTo_.reset();
}

int CEmailMessage::CountHeaderFields() {
  ParseHeaders();
  return HeaderBlock() != nullptr ? HeaderBlock()->fieldCount : 0;
}

// Valid indexes run from 0 to CountHeaderFields() - 1, and others give null. RemoveReceived shifts
// the later fields, so an index must not be kept across it.
const char* CEmailMessage::GetHeaderField(int index) {
  ParseHeaders();
  CMimeHeaderBlock* block = HeaderBlock();
  if (block == nullptr || index < 0 || index >= block->fieldCount) return nullptr;
  return block->fields[index];
}

int CEmailMessage::CountReceived() {
  ParseHeaders();
  CMimeHeaderBlock* block = HeaderBlock();
  int count = 0;
  for (int i = 0; block != nullptr && i < block->fieldCount; ++i)
    count += FieldNamed(block->fields[i], "Received:");
  return count;
}

int CEmailMessage::RemoveReceived(const char* pattern) {
  ParseHeaders();
  CMimeHeaderBlock* block = HeaderBlock();
  int removed = 0;
  // The index advances only when a field stays. After a removal the next field sits at the same
  // index, and a step would skip it. An empty or null pattern removes all Received fields, and a
  // given one is matched against the whole field, name included.
  for (int i = 0; block != nullptr && i < block->fieldCount;) {
    const char* field = block->fields[i];
    if (FieldNamed(field, "Received:") &&
        (pattern == nullptr || *pattern == '\0' || WildcardMatch(pattern, field, 0) != 0)) {
      block->RemoveField(i);  // the later fields move down
      ++removed;
    } else {
      ++i;
    }
  }
  return removed;
}

const char* CEmailMessage::GetOriginAddress() {
  if (originAddress_ != nullptr) return originAddress_.get();
  ParseHeaders();
  CMimeHeaderBlock* block = HeaderBlock();
  for (int i = 0; block != nullptr && i < block->fieldCount; ++i) {
    const char* field = block->fields[i];
    if (!FieldNamed(field, "Received:")) continue;
    const char* p = std::strstr(field, "from ");
    if (p == nullptr) p = std::strstr(field, "by ");
    if (p == nullptr) continue;
    while (true) {
      while (*p != '\0' && !(*p >= '0' && *p <= '9')) ++p;
      if (*p == '\0') break;
      size_t run = std::strcspn(p, " \r\n\t>])");
      CStrBuf token(int(run), p);
      if (IsDottedIpAddress(token) && std::count(token.c_str(), token.c_str() + token.length, '.') == 3) {
        // a dotted address ends this field's scan, private or not
        if (!IsPrivateAddress(token.c_str())) {
          originAddress_.reset(strdup(token.c_str()));
          return originAddress_.get();
        }
        break;
      }
      while (*p >= '0' && *p <= '9') ++p;
    }
  }
  return nullptr;
}

const char* CEmailMessage::GetEnvelopeRecipientFor(const char* pattern) {
  // Without a pattern this just returns the recipient remembered from an earlier search, which may
  // be null.
  if (pattern == nullptr || *pattern == '\0') return envelopeRecipient_.get();
  ParseHeaders();
  CMimeHeaderBlock* block = HeaderBlock();
  for (int i = 0; block != nullptr && i < block->fieldCount; ++i) {
    const char* field = block->fields[i];
    if (!FieldNamed(field, "Received:")) continue;
    for (const char* p = std::strstr(field, "for "); p != nullptr; p = std::strstr(p, "for ")) {
      // Stepping past "for " first makes the next strstr find a later clause instead of the same
      // one again.
      p += 4;
      const char* start = p;
      while (*start != '\0' && std::strchr(" \r\n\t<", *start) != nullptr) ++start;
      size_t run = std::strcspn(start, " \r\n\t;:(){}[]<>");
      CEmailAddress address(std::string(start, run).c_str(), nullptr);
      if (address.IsValid(false) && WildcardMatch(pattern, address.c_str(), 0) != 0) {
        envelopeRecipient_.reset(strdup(address.c_str()));
        // Leaves the loop over this field only. The later fields are still searched, so the last
        // field with a match decides the result, and the pointer of an earlier call is freed.
        break;
      }
    }
  }
  return envelopeRecipient_.get();
}

// --- analysis and summaries ---

int CEmailMessage::AnalyseHeaders(CStream** stream) {
  const int64_t fileTime = time;
  // Time and size are taken before LoadStream, which takes the stream over and leaves *stream
  // null. Both go into the uid below.
  const int64_t fileSize = stream != nullptr && *stream != nullptr ? (*stream)->Size() : 0;
  SetFlag(1);
  LoadStream(stream, -1);
  ParseHeaders();
  CMimeHeaderBlock* block = HeaderBlock();
  auto firstField = [&](const char* name) -> const char* {
    return block != nullptr ? block->GetField(name, int(std::strlen(name)), 0) : nullptr;
  };

  std::string uid;
  const char* idField = firstField("Message-ID:");
  if (idField == nullptr) idField = firstField("References:");
  if (idField != nullptr) {
    std::string text(idField);
    // "<qvtml>" opens the metadata block of a spool file, so text from there on does not belong to
    // the id.
    size_t marker = text.find("<qvtml>");
    if (marker != std::string::npos) text.resize(marker);
    char head[32];
    std::snprintf(head, sizeof head, "%llx%llx", static_cast<unsigned long long>(fileTime % 65535),
                  static_cast<unsigned long long>(fileSize % 65535));
    uid = head + (text.size() > 11 ? text.substr(11) : std::string());
    size_t b = 0;
    size_t e = uid.size();
    while (b < e && std::strchr(" \"<>\r\n\t", uid[b]) != nullptr) ++b;
    while (e > b && std::strchr(" \"<>\r\n\t", uid[e - 1]) != nullptr) --e;
    uid = uid.substr(b, std::min<size_t>(e - b, 80));
    ReplaceUnsafe(uid);
  }

  const char* senderField = firstField("X-Sender:");
  // The name length must follow the field chosen: 9 for "X-Sender:", 5 for "From:". X-Sender comes
  // first because it holds the envelope sender, as BuildEnvelopeHeader writes it.
  size_t senderName = 9;
  if (senderField == nullptr) {
    senderField = firstField("From:");
    senderName = 5;
  }
  if (senderField != nullptr) SetSender(ValueAfterName(senderField, senderName));
  receiveTime_ = CachedTime();

  for (int i = 0; block != nullptr && i < block->fieldCount; ++i) {
    const char* field = block->fields[i];
    if (field == nullptr) continue;
    if (FieldNamed(field, "Received:")) {
      const char* forClause = std::strstr(field, "for ");
      if (forClause == nullptr) continue;
      forClause += 4;
      // The clause ends at a blank, a line end or the semicolon before the date. Only the first
      // "for " of a field is looked at here.
      std::string text(forClause, std::strcspn(forClause, " \r\n\t;"));
      if (LooksLikeEmailAddress(text.c_str(), false)) {
        CEmailAddress address(text.c_str(), nullptr);
        AddRecipient(address.c_str());
      }
      continue;
    }
    size_t nameLength = 0;
    if (FieldNamed(field, "X-Apparently-To:")) {
      nameLength = 16;
    } else if (FieldNamed(field, "Delivered-To:")) {
      nameLength = 13;
    } else {
      continue;
    }
    std::string value = ValueAfterName(field, nameLength);
    if (value.empty()) continue;
    if (value.compare(0, sizeof kEnvelopeValuePrefix - 1, kEnvelopeValuePrefix) == 0)
      value.erase(0, sizeof kEnvelopeValuePrefix - 1);
    CEmailAddress address(value.c_str(), nullptr);
    // the same test as the Received clause: nothing without a domain or with
    // a line break reaches RCPT TO
    if (LooksLikeEmailAddress(address.c_str(), false)) AddRecipient(address.c_str());
  }
  SetModified(1);

  if (uid.empty()) {
    const char* who = GetFromAddress();
    if (who == nullptr || *who == '\0') who = GetToCount() > 0 ? GetToAt(0)->c_str() : nullptr;
    char head[64];
    std::snprintf(head, sizeof head, "%llx.%llx", static_cast<unsigned long long>(fileTime % 65535),
                  static_cast<unsigned long long>(fileSize % 65535));
    uid = head;
    if (who != nullptr) uid += who;
    ReplaceUnsafe(uid);
  }
  // The cut comes before the counter and the time are added. Cutting afterwards could drop the
  // very digits that tell two imports of the same file apart.
  if (uid.size() > 64) uid.resize(64);
  uid += std::to_string(g_uidCounter++);
  uid += std::to_string(CachedTime());
  CStrBuf encoded(int(uid.size()), uid.data());
  encoded.ToBase64(true);
  encoded.MakeFileNameSafe(true, false);
  SetUid(encoded.c_str());

  GetSubject();
  // The envelope recipients found in the trace fields take precedence. To and Cc stand in only
  // when there were none, as they need not name the real recipients.
  if (GetRecipientCount() == 0) {
    for (int i = 0; i < GetToCount(); ++i) AddRecipient(GetToAt(i)->c_str());
    for (int i = 0; i < GetCcCount(); ++i) AddRecipient(GetCcAt(i)->c_str());
  }
  SetMeta("src", "untrusted");
  return 1;
}

// Appends one eml element to out. flatOut, which may be null, receives the client address,
// recipients, addresses, subject and metadata values as bare text, but not the uid, date, size or
// ipcode.
int CEmailMessage::WriteSummaryXml(CStrBuf& out, CStrBuf* flatOut) {
  out.Append("<eml uid=\"");
  AppendEscaped(out, uid_.get());
  out.AppendChar('"');
  if (time != 0) out.AppendFormat(" date=\"%lld\"", static_cast<long long>(time));
  if (GetSize() != 0) out.AppendFormat(" size=\"%d\"", GetSize());
  if (clientAddress_ != nullptr) {
    out.Append(" ip=\"");
    AppendEscaped(out, clientAddress_.get());
    out.AppendChar('"');
    AppendFlat(flatOut, clientAddress_.get());
  }
  out.Append(" rcpt=\"");
  for (int i = 0; i < GetRecipientCount(); ++i) {
    if (i > 0) out.AppendChar(',');
    AppendEscaped(out, GetRecipientAt(i));
    AppendFlat(flatOut, GetRecipientAt(i));
  }
  out.AppendChar('"');
  const char* ipcode = GetMeta("ipcode");
  if (ipcode != nullptr && *ipcode != '\0') {
    out.Append(" ipcode=\"");
    AppendEscaped(out, ipcode);
    out.AppendChar('"');
  }
  out.AppendChar('>');
  auto writeAddress = [&](const char* element, CEmailAddress* address) {
    if (address == nullptr) return;
    out.AppendFormat("<%s value=\"", element);
    AppendEscaped(out, address->c_str());
    out.AppendChar('"');
    AppendFlat(flatOut, address->c_str());
    if (address->displayName != nullptr) {
      out.AppendChar('>');
      AppendEscaped(out, address->displayName->c_str());
      out.AppendFormat("</%s>", element);
      AppendFlat(flatOut, address->displayName->c_str());
    } else {
      out.Append(" />");
    }
  };
  writeAddress("from", GetFrom());
  writeAddress("sndr", sender_.get());
  // Uses the decoded subject only if it is already there and does not decode it here. A caller
  // that wants the subject in the summary calls GetSubjectDecoded first.
  if (decodedSubject_.length > 0) {
    std::string subject(decodedSubject_.c_str(), size_t(decodedSubject_.length));
    for (char& c : subject) {
      if (c == '\'' || c == '"' || c == '\r' || c == '\n' || c == '\\') c = ' ';
    }
    out.Append("<subj>");
    AppendEscaped(out, subject.c_str());
    out.Append("</subj>");
    AppendFlat(flatOut, subject.c_str());
  }
  // Metadata names kept out of the elements below. "ipcode" has already been written as an
  // attribute of eml.
  static const char* const kSkipped[] = {"urlhosts",  "urllookups", "matchterms", "urllookupstart",
                                         "matchtext", "urls",       "spf",        "ipcode",
                                         "processed"};
  for (const auto& item : meta_) {
    if (item.second == nullptr || item.second->empty()) continue;
    if (std::any_of(std::begin(kSkipped), std::end(kSkipped), [&](const char* s) { return item.first == s; }))
      continue;
    // a name read from a spool file may be no XML name: such values are left out
    if (!IsXmlName(item.first)) continue;
    std::string value;
    for (char c : *item.second) {
      // Line breaks and TABs are dropped, not replaced by a blank, so "a\tb" becomes "ab" and each
      // value stays on one line.
      if (c != '\r' && c != '\n' && c != '\t') value += c;
    }
    out.AppendFormat("<%s>", item.first.c_str());
    AppendEscaped(out, value.c_str());
    out.AppendFormat("</%s>", item.first.c_str());
    AppendFlat(flatOut, value.c_str());
  }
  out.Append("</eml>\n");
  return 1;
}

void CEmailMessage::AppendRecipientList(CStrBuf& out) const {
  for (int i = 0; i < GetRecipientCount(); ++i) {
    if (i > 0) out.Append(", ");
    out.Append(GetRecipientAt(i));
  }
}

std::unique_ptr<CStrBuf> CEmailMessage::BuildNotifySummary() {
  auto out = std::make_unique<CStrBuf>();
  out->Append("Subject: ");
  out->Append(GetSubjectDecoded());
  out->Append("\r\nFrom: ");
  // This is the envelope sender, not the From field of the header, and the To line below likewise
  // lists the envelope recipients.
  if (sender_ != nullptr) out->Append(sender_->c_str());
  out->Append("\r\nTo: ");
  AppendRecipientList(*out);
  out->Append("\r\n\r\n");
  return out;
}

std::unique_ptr<CStrBuf> CEmailMessage::BuildEnvelopeHeader() {
  auto out = std::make_unique<CStrBuf>();
  out->Append("X-Sender: ");
  if (sender_ != nullptr) out->Append(sender_->c_str());
  out->Append("\r\nX-RcptTo: ");
  AppendRecipientList(*out);
  // Ends with a single line break and no blank line, so further header fields can follow directly.
  out->Append("\r\n");
  return out;
}

// --- recipient routes ---

void CEmailMessage::LoadRecipientRoutes() {
  if (routes_ != nullptr) return;
  // The list is made before the value is looked up, so routes_ is not null after this call even
  // without stored routes. FindRecipientRoute relies on that.
  routes_ = std::make_unique<CStringList>();
  const char* value = GetMeta("rcptroutes");
  if (value == nullptr) return;
  const char* p = value;
  while (*p != '\0') {
    size_t run = std::strcspn(p, ",");
    if (run > 0) routes_->AddCopy(std::string(p, run).c_str());
    p += run;
    if (*p == ',') ++p;
  }
}

void CEmailMessage::SaveRecipientRoutes() {
  SetModified(1);
  std::string joined;
  // Writes the list as it is in memory. LoadRecipientRoutes has to run first, or the stored routes
  // would be replaced by an empty text.
  for (int i = 0; routes_ != nullptr && i < routes_->count; ++i) {
    if (i > 0) joined += ',';
    joined += routes_->GetAt(i);
  }
  SetMeta("rcptroutes", joined.c_str());
}

void CEmailMessage::AddRecipientRoute(const char* recipient, const char* host, long port) {
  if (recipient == nullptr || host == nullptr) return;
  LoadRecipientRoutes();
  char entry[1024];
  // Both texts are cut at 480 bytes, so the entry fits: 480 + 1 + 480 + 1, at most 20 for the port
  // and the NUL make 983 of 1024.
  std::snprintf(entry, sizeof entry, "%.480s:%.480s:%ld", recipient, host, port);
  routes_->AddCopy(entry);
  SaveRecipientRoutes();
}

bool CEmailMessage::FindRecipientRoute(const char* recipient, CStrBuf& host, long* port, int* flag) {
  LoadRecipientRoutes();
  bool found = false;
  if (recipient == nullptr) return false;
  for (int i = 0; i < routes_->count; ++i) {
    const char* entry = routes_->GetAt(i);
    const char* colon = std::strchr(entry, ':');
    if (colon == nullptr) continue;
    size_t prefix = size_t(colon - entry);
    // Compares just the bytes before the first colon. An entry that begins with a colon has a
    // prefix of 0 bytes and so matches every recipient.
    if (strncasecmp(recipient, entry, prefix) != 0) continue;
    const char* second = std::strchr(colon + 1, ':');
    host.Assign(int(second != nullptr ? second - colon - 1 : std::strlen(colon + 1)), colon + 1);
    if (port != nullptr) *port = second != nullptr ? std::strtol(second + 1, nullptr, 10) : 25;
    if (flag != nullptr) *flag = 0;
    // The loop goes on after a match, so the last matching entry sets host, port and result.
    // Without a match host and port keep what the caller put there.
    found = host.length > 0;
  }
  return found;
}

}  // namespace vireloft
