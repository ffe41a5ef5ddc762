/*
 * Builds, edits and writes out one mail message whose stored text stays in an item stream. Loading
 * only points the part tree at that stream; the header fields are parsed when a getter or the
 * generator first needs them. Setters keep new values beside the stored fields and raise "changed"
 * flags, and the header writer later uses those flags to replace single fields while the others
 * pass through. To and Cc lists describe the header, while the recipient list is the separate
 * envelope, kept free of duplicates by a lower-case index. Cloning, attaching and saving as a file
 * all draw on the same piecewise generator, which must be rewound before a fresh run.
 */
#include "shared/mail/message/email_message.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/base/io/files.h"
#include "shared/base/text/hashes.h"
#include "shared/base/time/date.h"
#include "shared/mail/mime/header_output.h"
#include "shared/mail/spool/spool_file.h"

namespace vireloft {

namespace {

char* CopyText(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// Folds only A to Z, so other bytes stay as they are, and null gives an empty string. The result
// is the key form of recipientIndex_, so each lookup, insert and erase there has to go through it.
std::string Lower(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A prefix compare without regard to case. The name must include its colon: "To:" matches "to: x"
// but not "Topic: x", which a bare "To" would also match.
bool FieldNamed(const char* field, const char* name) {
  return strncasecmp(field, name, std::strlen(name)) == 0;
}

// "Name: value" through the header output helper, then CR LF.
void WriteField(CStrBuf& out, const char* name, int count, const char* value) {
  out.Append(name);
  out.AppendChar(' ');
  AppendHeaderValue(out, count, value);
  out.Append("\r\n");
}

// The generator's address form: a name (quoted or encoded) and a blank when
// there is one, then the address in angle brackets when there is one.
void AppendAddressText(CStrBuf& out, const CEmailAddress& address) {
  if (address.displayName != nullptr && address.displayName->length > 0) {
    AppendDisplayNameText(out, address.displayName->length, address.displayName->data);
    out.AppendChar(' ');
  }
  if (address.length > 0) {
    out.AppendChar('<');
    for (int i = 0; i < address.length; ++i) {
      // A line break inside an address would end the header field early and turn the rest into a
      // field of its own, so both characters are dropped.
      if (address.data[i] != '\r' && address.data[i] != '\n') out.AppendChar(address.data[i]);
    }
    out.AppendChar('>');
  }
}

void AppendAddressListText(CStrBuf& out, const CEmailAddressList& list) {
  for (int i = 0; i < list.count; ++i) {
    // Each further address goes on a folded line: the tab after CR LF marks it as a continuation
    // of the same field.
    if (i > 0) out.Append(",\r\n\t");
    AppendAddressText(out, *list.GetAt(i));
  }
}

}  // namespace

// The caller owns the result and must release it with free. A time of 0 means now. The longest
// text with a domain is 16 + 8 + 1 + 400 = 425 characters, which fits the buffer; a longer domain
// is cut at 400.
char* MakeMessageId(const char* domain, int64_t time) {
  if (time == 0) time = CachedTime();
  char buffer[512];
  if (domain != nullptr && *domain != '\0') {
    std::snprintf(buffer, sizeof buffer, "%llx%x@%.400s", static_cast<unsigned long long>(time),
                  SecureRandom32(), domain);
  } else {
    // With no domain a second random number stands after the @, so the id still has a right-hand
    // side.
    std::snprintf(buffer, sizeof buffer, "%llx%x@%x", static_cast<unsigned long long>(time), SecureRandom32(),
                  SecureRandom32());
  }
  return strdup(buffer);
}

// Unlike MakeMessageId this uses no clock and no random number: the same sender, recipient,
// subject, date and size give the same id again. A missing from or to adds nothing, while a
// missing subject is hashed as empty text.
void MakeContentMessageId(const char* from, const char* to, const char* subject, int64_t date, int64_t size,
                          CStrBuf& out) {
  out.Empty();
  if (from != nullptr && *from != '\0') out.AppendFormat("%x", Crc16Ccitt(int(std::strlen(from)), from));
  if (to != nullptr && *to != '\0') out.AppendFormat("%x", Crc16Ccitt(int(std::strlen(to)), to));
  const char* s = subject != nullptr ? subject : "";
  out.AppendFormat("%x.", Crc16Ccitt(int(std::strlen(s)), s));
  // Date and size follow each other in hex with nothing between them: date 16 and size 32 add
  // "1020@".
  out.AppendFormat("%llx%llx@", static_cast<unsigned long long>(date), static_cast<unsigned long long>(size));
  if (from != nullptr) {
    CEmailAddress parsed(from, nullptr);
    if (parsed.GetDomain() != nullptr) out.Append(parsed.GetDomain());
  }
}

void WriteSpoolHeaderPlaceholder(CStream* stream) { WriteSpoolHeader(stream, "EMAIL   "); }

// --- life cycle and store item ---

CEmailMessage::CEmailMessage() { textItem = 0; }

CEmailMessage::~CEmailMessage() {
  // the part tree points at the stream: forget it before the stream goes
  CMimePart::SetSource(nullptr, nullptr);
}

// A negative part length is reported as 0.
int CEmailMessage::GetSize() { return int(std::max<int64_t>(0, PartLength())); }

// Drops the streams but keeps the message object. The part tree has to let go of the stream first,
// since it holds a plain pointer to it.
int CEmailMessage::Release() {
  CMimePart::SetSource(nullptr, nullptr);
  if (itemStream_ != nullptr) itemStream_->Close();
  itemStream_.reset();
  ownedStream.reset();
  return 1;
}

const char* CEmailMessage::GetUid() {
  SetFileName(nullptr);
  return uid_.get();
}

// --- creation and storage ---

int CEmailMessage::CreateInStore(CItemCollection* store, const char* domain, int64_t time) {
  if (time == 0) time = CachedTime();
  CStream* stream = nullptr;
  char uid[64];
  for (int attempt = 0; attempt < EmailMessageLimits::kCreateAttempts; ++attempt) {
    // At most 16 hex digits of time and 8 of random number, so the name fits the buffer. The
    // random part is drawn anew on each attempt, which is what makes a retry useful while the time
    // stays the same.
    std::snprintf(uid, sizeof uid, "%llx%x", static_cast<unsigned long long>(time), SecureRandom32());
    SetUid(uid);
    // Without a store there is nothing that could refuse the name, so the first one is kept and
    // the message gets a memory stream below.
    if (store == nullptr) break;
    // a refused name may exist already: try a fresh one
    stream = store->CreateItem("EMAIL   ", uid);
    if (stream != nullptr) break;
  }
  if (store != nullptr && stream == nullptr) return kEmailStoreFailed;
  messageId_.reset(MakeMessageId(domain, time));
  // Marks the id as the message's own, so WriteGeneratedHeader writes it in place of a stored
  // Message-ID field.
  messageIdFlag_ = 1;
  if (stream == nullptr) {
    stream = new CMemoryStream();
    WriteSpoolHeaderPlaceholder(stream);
  }
  SetFlag(1);
  int rc = AttachItemStream(stream);
  parsePos_ = -1;
  if (date_ != time) dateChanged_ = 1;
  date_ = time;
  return rc < 0 ? rc : kEmailOk;
}

// Takes ownership of the stream, which must already begin with the spool header. LoadStream
// measures from the current position, so the seek past that header has to come first.
int CEmailMessage::AttachItemStream(CStream* stream) {
  if (stream == nullptr) return kEmailNoStream;
  // The number at offset 16 is the content length without the spool header, brought up to date
  // from the stream's real size.
  stream->WriteNumberAt(16, long(stream->Size() - EmailMessageLimits::kSpoolHeaderBytes));
  stream->Seek(EmailMessageLimits::kSpoolHeaderBytes);
  return LoadStream(&stream, -1);
}

// Takes the stream over and clears the caller's pointer. The content starts at the stream's
// current position, and a negative length means everything up to the end. Only a null stream is
// refused.
int CEmailMessage::LoadStream(CStream** stream, int64_t contentLength) {
  if (stream == nullptr || *stream == nullptr) return kEmailNoStream;
  // The tree still points at the previous stream, which the next line destroys.
  CMimePart::SetSource(nullptr, nullptr);
  itemStream_.reset(*stream);
  *stream = nullptr;
  int64_t start = itemStream_->Tell();
  int64_t rest = itemStream_->Size() - start;
  // A length beyond the end is cut to what is there: at position 100 of a 150-byte stream, a
  // request for 80 becomes 50. A position past the end gives 0.
  if (contentLength < 0 || contentLength > rest) contentLength = std::max<int64_t>(0, rest);
  CMimePart::SetSource(itemStream_.get(), nullptr);
  // an empty content (a message built in code) stays a built part
  if (contentLength > 0) SetSourceRange(itemStream_.get(), start, contentLength);
  return kEmailOk;
}

// The copy is made from generated text, not from the stored bytes, so header changes not yet saved
// are in it. The caller owns the result; null means the store refused the item or the text could
// not be generated.
CEmailMessage* CEmailMessage::Clone(CItemCollection* store, bool copySender, bool copyRecipients) {
  char name[256];
  // The old uid is cut at 180 characters so that the time and random digits, which make the name
  // new, fit in the buffer behind it.
  std::snprintf(name, sizeof name, "%.180s%llx%x", uid_ != nullptr ? uid_.get() : "",
                static_cast<unsigned long long>(CachedTime()), SecureRandom32());
  // Without a store the copy lives in memory until a store adds it.
  CStream* stream = nullptr;
  if (store != nullptr) {
    stream = store->CreateItem("EMAIL   ", name);
  } else {
    stream = new CMemoryStream();
    WriteSpoolHeaderPlaceholder(stream);
  }
  if (stream == nullptr) return nullptr;
  CStrBuf text;
  if (!GenerateAll(text)) {
    delete stream;
    return nullptr;
  }
  stream->Write(text.length, text.data);
  auto copy = std::make_unique<CEmailMessage>();
  copy->SetUid(name);
  copy->AttachItemStream(stream);
  // The date is carried over as a field value, and the flag makes the copy write it even when its
  // text held another one or none.
  if (copy->date_ != date_) copy->dateChanged_ = 1;
  copy->date_ = date_;
  if (copySender && sender_ != nullptr) copy->sender_ = std::make_unique<CEmailAddress>(*sender_);
  // Envelope recipients are not part of the generated text, so they have to be added one by one
  // when the caller wants them.
  if (copyRecipients) {
    for (int i = 0; i < GetRecipientCount(); ++i) copy->AddRecipient(GetRecipientAt(i));
  }
  return copy.release();
}

// Returns 0 on success, -2 when the text could not be generated, and -1 for a null path or a file
// error.
int CEmailMessage::SaveAsEml(const char* path) {
  if (path == nullptr) return -1;
  CStrBuf text;
  // The text is complete in memory before the file is opened, so a failed generation leaves an
  // existing file at that path untouched.
  bool whole = GenerateAll(text);
  if (!whole) return -2;
  CFileStream file;
  if (file.OpenPath(path, OpenCreate) != 0) return -1;
  if (file.Write(text.length, text.data) != 0 || file.FlushBuffer(true) != 0) {
    file.Close();
    return -1;
  }
  // Closing can fail too, and that counts as a failed save.
  return file.Close() == 0 ? 0 : -1;
}

// Embeds the other message whole if it can be read and is small enough, otherwise only its
// headers. The other message stays the caller's, and its generator is rewound before and after, so
// a piecewise run in progress on it is lost.
void CEmailMessage::AttachMessage(CEmailMessage* other) {
  if (other == nullptr) return;
  other->RewindGenerator();
  CStrBuf text;
  // The first piece is exactly the header block, so its length marks where the headers end in the
  // text for the fallback below.
  int headerLength = other->AppendNextPiece(text);
  bool tooLarge = false;
  int rc = headerLength;
  while (rc > 0) {
    rc = other->AppendNextPiece(text);
    // The limit is tested after a piece has been added, so the buffer may pass it by one piece.
    // The flag is needed because rc is still positive when the loop stops here.
    if (text.length > EmailMessageLimits::kMaxAttachedMessageBytes) {
      tooLarge = true;
      break;
    }
  }
  other->RewindGenerator();
  if (tooLarge || rc < 0) {
    // the header block alone, as a report carries a message it cannot hold
    CStrBuf headers(std::max(0, headerLength), text.data);
    AddPart("text/rfc822-headers", nullptr, headers, nullptr, 3);
    return;
  }
  AddPart("message/rfc822", nullptr, text, nullptr, 3);
}

// --- content and headers ---

void CEmailMessage::SetSubject(const char* text) {
  subjectChanged_ = 1;
  subject_.SetData(text, -1);
  // Null leaves no subject data while the changed flag stays set, and the generator then drops the
  // stored Subject field instead of replacing it.
  if (text == nullptr) subject_.Free();
  decodedSubject_.Empty();
  SetModified(1);
}

// Does nothing to a subject that already starts with the prefix, so repeated calls add it once:
// "Re: " turns "Hello" into "Re: Hello" and then leaves it. Case counts, so "RE: Hello" becomes
// "Re: RE: Hello".
void CEmailMessage::PrefixSubject(const char* prefix) {
  if (prefix == nullptr) return;
  size_t n = std::strlen(prefix);
  if (subject_.data == nullptr) {
    SetSubject(prefix);
    decodedSubject_.Set(prefix);
    return;
  }
  if (std::strncmp(subject_.data, prefix, n) != 0) {
    std::string joined = std::string(prefix) + subject_.data;
    subject_.SetData(joined.c_str(), -1);
    subjectChanged_ = 1;
    SetModified(1);
  }
  // The decoded form is checked on its own, since it may be absent or begin differently from the
  // raw subject.
  if (decodedSubject_.data != nullptr && std::strncmp(decodedSubject_.data, prefix, n) != 0) {
    decodedSubject_.Prepend(int(n), prefix);
  }
}

void CEmailMessage::SetFrom(const char* text) {
  if (from_ == nullptr) from_ = std::make_unique<CEmailAddress>();
  from_->Parse(text, nullptr);
  fromChanged_ = 1;
  SetModified(1);
}

void CEmailMessage::SetSender(const char* text) {
  if (sender_ == nullptr) sender_ = std::make_unique<CEmailAddress>();
  sender_->Parse(text, nullptr);
  SetModified(1);
}

// WriteFromField falls back to the sender when there is no From, so changing the sender alone
// would also change the visible author. The old sender is therefore fixed as From, and as Reply-To
// if none is held, before it is replaced.
void CEmailMessage::SetSenderKeepFrom(const char* text) {
  if (sender_ != nullptr && (from_ == nullptr || from_->length == 0)) {
    CStrBuf old;
    AppendAddressText(old, *sender_);
    SetFrom(old.c_str());
    if (replyTo_.data == nullptr) SetReplyTo(old.c_str());
  }
  SetSender(text);
}

void CEmailMessage::SetReplyTo(const char* text) {
  replyToChanged_ = 1;
  if (text != nullptr) {
    replyTo_.SetData(text, -1);
    SetModified(1);
  }
}

void CEmailMessage::SetReturnPath(const char* text) {
  returnPathChanged_ = 1;
  returnPath_.reset(CopyText(text));
}

void CEmailMessage::SetHelo(const char* name, int64_t time) {
  helo_.reset(CopyText(name));
  // A time of 0 means the moment of this call; BuildReceived puts this time in its trace line.
  receiveTime_ = time != 0 ? time : CachedTime();
}

int CEmailMessage::SetBody(int contentType, int transferEncoding, const CStrBuf& text) {
  SetContentType(contentType);
  SetTransferEncoding(transferEncoding);
  SetBodyText(text);
  SetModified(1);
  return 0;
}

void CEmailMessage::SetUid(const char* text) {
  uid_.reset(CopyText(text));
  SetModified(1);
}

// Names are matched without regard to case, and a name that exists keeps its place and spelling. A
// null value keeps the entry but empties it.
void CEmailMessage::SetMeta(const char* name, const char* value) {
  if (name == nullptr) return;
  for (auto& item : meta_) {
    if (strcasecmp(item.first.c_str(), name) == 0) {
      item.second = value != nullptr ? std::make_unique<std::string>(value) : nullptr;
      SetModified(1);
      return;
    }
  }
  meta_.emplace_back(name, value != nullptr ? std::make_unique<std::string>(value) : nullptr);
  SetModified(1);
}

// Null is returned both for an unknown name and for a name stored without a value. The text
// belongs to the message and lasts until that value is set again.
const char* CEmailMessage::GetMeta(const char* name) const {
  if (name == nullptr) return nullptr;
  for (const auto& item : meta_) {
    if (strcasecmp(item.first.c_str(), name) == 0)
      return item.second != nullptr ? item.second->c_str() : nullptr;
  }
  return nullptr;
}

void CEmailMessage::SetClientAddress(const char* address) { clientAddress_.reset(CopyText(address)); }

void CEmailMessage::SetDate(int64_t date) {
  // Only a date that differs marks the field, so setting the same date again leaves the stored
  // Date field as it was written.
  if (date != date_) dateChanged_ = 1;
  date_ = date;
  SetModified(1);
}

// Needs the client address and does nothing without it. The text is kept in received_, and
// WriteGeneratedHeader puts it before all other fields.
void CEmailMessage::BuildReceived(const char* host, const char* address) {
  if (clientAddress_ == nullptr) return;
  received_.Empty();
  received_.Append("from ");
  // A client that gave no name is listed by its address in both places.
  received_.Append(helo_ != nullptr ? helo_.get() : clientAddress_.get());
  received_.Append(" (");
  received_.Append(clientAddress_.get());
  received_.Append(") by ");
  received_.Append(host != nullptr ? host : "");
  received_.Append(" (");
  received_.Append(address != nullptr ? address : "");
  received_.Append(");\r\n          ");
  char date[CDate::kBufferSize];
  CDate(receiveTime_ != 0 ? receiveTime_ : CachedTime(), true).FormatRfc822(date, sizeof date);
  received_.Append(date);
}

// --- envelope recipients ---

void CEmailMessage::AddRecipientText(std::string&& text) {
  if (text.empty()) return;
  std::string key = Lower(text.c_str());
  // A recipient differing only in letter case counts as already present and is dropped without
  // notice.
  if (recipientIndex_.count(key) != 0) return;
  if (recipients_ == nullptr) recipients_ = std::make_unique<CStringList>();
  // The key is added only once the list has taken the text; a key without a list entry would block
  // that recipient from then on.
  if (recipients_->AddCopy(text.c_str()) >= 0) recipientIndex_.emplace(std::move(key), 1);
}

void CEmailMessage::AddRecipient(const char* text) {
  if (text != nullptr) AddRecipientText(std::string(text));
}

// Frees the text and clears the caller's pointer even when the recipient was a duplicate. The text
// must come from malloc or strdup. The result is true only if the list grew.
bool CEmailMessage::AddRecipientTake(char** text) {
  if (text == nullptr || *text == nullptr) return false;
  int before = GetRecipientCount();
  AddRecipient(*text);
  std::free(*text);
  *text = nullptr;
  return GetRecipientCount() > before;
}

// The list is deleted here, so the caller must not use it again; its entries are copied first,
// without the duplicates.
void CEmailMessage::AddRecipientsTake(CStringList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; ++i) AddRecipient(list->GetAt(i));
  delete list;
  SetModified(1);
}

const char* CEmailMessage::GetRecipientAt(int index) const {
  return recipients_ != nullptr ? recipients_->GetAt(index) : nullptr;
}

int CEmailMessage::IndexOfRecipient(const char* text) const {
  // The index answers the common miss without a scan. It stores no positions, so a hit still needs
  // the loop below.
  if (recipients_ == nullptr || text == nullptr || recipientIndex_.count(Lower(text)) == 0) return -1;
  for (int i = 0; i < recipients_->count; ++i) {
    if (strcasecmp(recipients_->GetAt(i), text) == 0) return i;
  }
  return -1;
}

// An index out of range is ignored, which lets RemoveRecipient pass on the -1 of a failed search.
void CEmailMessage::RemoveRecipientAt(int index) {
  if (recipients_ == nullptr || index < 0 || index >= recipients_->count) return;
  // The key comes from the list's own text, so it has to be erased before that text is deleted.
  recipientIndex_.erase(Lower(recipients_->GetAt(index)));
  recipients_->DeleteAt(index);
}

void CEmailMessage::RemoveRecipient(const char* text) { RemoveRecipientAt(IndexOfRecipient(text)); }

void CEmailMessage::ClearRecipients() {
  recipients_.reset();
  // List and index must be emptied together, or former recipients would be refused as duplicates.
  recipientIndex_.clear();
}

// Brings recipients of one domain next to each other and keeps their earlier order within it. The
// index needs no update because it holds no positions.
void CEmailMessage::SortRecipientsByDomain() {
  if (recipients_ == nullptr || recipients_->count < 2) return;
  auto domainOf = [](const char* text) {
    const char* at = std::strchr(text, '@');
    return at != nullptr ? at + 1 : nullptr;
  };
  std::stable_sort(recipients_->items, recipients_->items + recipients_->count,
                   [&](const char* a, const char* b) {
                     const char* da = domainOf(a);
                     const char* db = domainOf(b);
                     // Entries without an @ sort before those with one and are equal among
                     // themselves, which keeps the order consistent as the sort requires: domains
                     // z, none, c come out as none, c, z.
                     if (da == nullptr || db == nullptr) return da == nullptr && db != nullptr;
                     return std::strcmp(da, db) < 0;
                   });
}

// --- To and Cc ---

const char* CEmailMessage::FirstFieldValue(const char* name) {
  // The header block is filled by parsing, so this has to run before the lookup.
  ParseHeaders();
  CMimeHeaderBlock* block = HeaderBlock();
  return block != nullptr ? block->GetValue(int(std::strlen(name)), name) : nullptr;
}

// Fills the list from the header on first use only. A list that exists is left alone, because it
// may hold edits that the stored field does not. Without a usable field the list stays null and
// the next call looks again.
void CEmailMessage::LoadAddressList(const char* name, std::unique_ptr<CEmailAddressList>& list) {
  if (list != nullptr) return;
  const char* value = FirstFieldValue(name);
  if (value == nullptr || *value == '\0') return;
  const size_t n = std::strlen(value);
  std::vector<std::string> pieces;
  size_t start = 0;
  char quote = 0;
  bool entryStart = true;
  for (size_t i = 0; i < n; ++i) {
    char c = value[i];
    // Inside quotes separators do not count: "Doe, Jo" <a>; b splits into two entries, not three.
    // Only the character that opened the quote closes it.
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"') {
      quote = '"';
      entryStart = false;
    } else if ((c == '\'' || c == '`' || c == '\x92') && entryStart) {
      // these open a quote only where an entry begins: "O'Brien" holds none
      quote = c;
      entryStart = false;
    } else if (c == ',' || c == ';') {
      pieces.emplace_back(value + start, i - start);
      start = i + 1;
      entryStart = true;
    } else if (!IsWhite(c)) {
      entryStart = false;
    }
  }
  // The last entry has no separator behind it, so it is added here.
  pieces.emplace_back(value + std::min(start, n), n - std::min(start, n));
  for (auto& piece : pieces) {
    size_t b = 0;
    size_t e = piece.size();
    while (b < e && IsWhite(piece[b])) ++b;
    while (e > b && IsWhite(piece[e - 1])) --e;
    // Empty pieces are dropped, as after a trailing comma: "a; b," gives a and b. The list is
    // created at the first real entry, so a field of separators alone leaves it null.
    if (e == b) continue;
    if (list == nullptr) list = std::make_unique<CEmailAddressList>();
    list->Append(new CEmailAddress(piece.substr(b, e - b).c_str(), nullptr));
  }
}

void CEmailMessage::LoadToList() { LoadAddressList("To:", to_); }

void CEmailMessage::LoadCcList() { LoadAddressList("Cc:", cc_); }

void CEmailMessage::AddTo(const CEmailAddress* address) {
  if (address == nullptr) return;
  // The stored entries must be loaded before the first one is added. Otherwise the new list would
  // block the later load, and the addresses from the header would be missing.
  LoadToList();
  if (to_ == nullptr) to_ = std::make_unique<CEmailAddressList>();
  to_->Append(new CEmailAddress(address->GetAddress(), nullptr));
}

// Ownership of the address passes to the list and the caller's pointer is cleared.
void CEmailMessage::TakeTo(CEmailAddress** address) {
  if (address == nullptr || *address == nullptr) return;
  LoadToList();
  if (to_ == nullptr) to_ = std::make_unique<CEmailAddressList>();
  to_->Append(*address);
  *address = nullptr;
}

void CEmailMessage::AddToTextTake(char** text) {
  if (text == nullptr || *text == nullptr) return;
  auto* address = new CEmailAddress(text);
  TakeTo(&address);
}

void CEmailMessage::AddCc(const CEmailAddress* address) {
  if (address == nullptr) return;
  LoadCcList();
  if (cc_ == nullptr) cc_ = std::make_unique<CEmailAddressList>();
  cc_->Append(new CEmailAddress(address->GetAddress(), nullptr));
}

void CEmailMessage::TakeCc(CEmailAddress** address) {
  if (address == nullptr || *address == nullptr) return;
  LoadCcList();
  if (cc_ == nullptr) cc_ = std::make_unique<CEmailAddressList>();
  cc_->Append(*address);
  *address = nullptr;
}

void CEmailMessage::AddCcTextTake(char** text) {
  if (text == nullptr || *text == nullptr) return;
  auto* address = new CEmailAddress(text);
  TakeCc(&address);
}

void CEmailMessage::AddRecipientAndTo(const CEmailAddress* address, bool alsoEnvelope) {
  SetModified(1);
  toChanged_ = 1;
  LoadToList();
  if (address == nullptr) return;
  // The To entry keeps the recipient's display name (AddTo would drop it).
  if (to_ == nullptr) to_ = std::make_unique<CEmailAddressList>();
  // The list gets its own copy, so the caller keeps the address passed in.
  to_->Append(new CEmailAddress(*address));
  if (alsoEnvelope) AddRecipient(address->GetAddress());
}

int CEmailMessage::GetToCount() {
  LoadToList();
  return to_ != nullptr ? to_->count : 0;
}

CEmailAddress* CEmailMessage::GetToAt(int index) {
  LoadToList();
  return to_ != nullptr ? to_->GetAt(index) : nullptr;
}

int CEmailMessage::GetCcCount() {
  LoadCcList();
  return cc_ != nullptr ? cc_->count : 0;
}

CEmailAddress* CEmailMessage::GetCcAt(int index) {
  LoadCcList();
  return cc_ != nullptr ? cc_->GetAt(index) : nullptr;
}

int CEmailMessage::GetToCcCount() { return GetToCount() + GetCcCount(); }

CEmailAddress* CEmailMessage::GetToCcAt(int index) {
  int toCount = GetToCount();
  // Cc entries are numbered after the To entries: with two in To, index 3 is Cc entry 1.
  return index < toCount ? GetToAt(index) : GetCcAt(index - toCount);
}

const char* CEmailMessage::GetToCcAddressAt(int index) {
  CEmailAddress* address = GetToCcAt(index);
  return address != nullptr ? address->GetAddress() : nullptr;
}

int CEmailMessage::IndexOfTo(const char* text) {
  LoadToList();
  return to_ != nullptr ? to_->IndexOf(text) : -1;
}

int CEmailMessage::IndexOfCc(const char* text) {
  LoadCcList();
  return cc_ != nullptr ? cc_->IndexOf(text) : -1;
}

// Stops after the first match, so a second entry with the same address stays. Case is ignored.
bool CEmailMessage::RemoveFromList(CEmailAddressList* list, const char* text, bool skipEmpty) {
  for (int i = 0; i < list->count; ++i) {
    const char* address = list->GetAddressAt(i);
    if (address == nullptr || (skipEmpty && *address == '\0')) continue;
    if (strcasecmp(address, text) == 0) {
      list->RemoveAt(i);
      return true;
    }
  }
  return false;
}

bool CEmailMessage::RemoveTo(const char* text) {
  LoadToList();
  if (text == nullptr || *text == '\0' || to_ == nullptr) return false;
  bool removed = RemoveFromList(to_.get(), text, false);
  toChanged_ = 1;
  // The envelope entry goes even when the To list had no match; the result speaks only of the
  // list.
  RemoveRecipient(text);
  return removed;
}

bool CEmailMessage::RemoveCc(const char* text) {
  LoadCcList();
  if (text == nullptr || *text == '\0' || cc_ == nullptr) return false;
  bool removed = RemoveFromList(cc_.get(), text, true);
  ccChanged_ = 1;
  RemoveRecipient(text);
  return removed;
}

void CEmailMessage::RemoveAddress(const char* text) {
  LoadToList();
  LoadCcList();
  bool removed = false;
  if (to_ != nullptr) removed = RemoveTo(text);
  // RemoveCc stands first in the expression so that it runs even if the address was already found
  // in To.
  if (cc_ != nullptr) removed = RemoveCc(text) || removed;
  // RemoveTo and RemoveCc leave the envelope alone when their list is null, so a recipient known
  // only to the envelope is removed here.
  if (!removed && recipients_ != nullptr) RemoveRecipient(text);
}

// The caller owns the returned entry. The matching envelope recipient is removed as well, and the
// field is marked as changed only if an entry was there.
CEmailAddress* CEmailMessage::DetachToAt(int index) {
  LoadToList();
  CEmailAddress* entry = to_ != nullptr ? to_->DetachAt(index) : nullptr;
  if (entry == nullptr) return nullptr;
  RemoveRecipient(entry->GetAddress());
  toChanged_ = 1;
  return entry;
}

CEmailAddress* CEmailMessage::DetachCcAt(int index) {
  LoadCcList();
  CEmailAddress* entry = cc_ != nullptr ? cc_->DetachAt(index) : nullptr;
  if (entry == nullptr) return nullptr;
  RemoveRecipient(entry->GetAddress());
  ccChanged_ = 1;
  return entry;
}

// Takes over the caller's list and clears its pointer. With a null list the old one is dropped,
// but the recipients stay, even if clearing was asked for.
void CEmailMessage::SetAddressList(std::unique_ptr<CEmailAddressList>& target, CEmailAddressList** list,
                                   bool addRecipients, bool clearRecipients) {
  SetModified(1);
  target.reset();
  if (list == nullptr || *list == nullptr) return;
  target.reset(*list);
  *list = nullptr;
  // Clearing comes before adding, or the new recipients would be wiped too.
  if (clearRecipients) ClearRecipients();
  if (addRecipients) {
    for (int i = 0; i < target->count; ++i) AddRecipient(target->GetAddressAt(i));
  }
}

void CEmailMessage::SetToList(CEmailAddressList** list, bool addRecipients, bool clearRecipients) {
  toChanged_ = 1;
  SetAddressList(to_, list, addRecipients, clearRecipients);
}

void CEmailMessage::SetCcList(CEmailAddressList** list, bool addRecipients, bool clearRecipients) {
  ccChanged_ = 1;
  SetAddressList(cc_, list, addRecipients, clearRecipients);
}

// Feeds only the envelope and does not touch the To list. The list passed in is deleted. Here
// clearing happens even when no list is given.
void CEmailMessage::AddRecipientsFromList(CEmailAddressList** list, bool clearRecipients) {
  SetModified(1);
  toChanged_ = 1;
  if (clearRecipients) ClearRecipients();
  if (list == nullptr || *list == nullptr) return;
  for (int i = 0; i < (*list)->count; ++i) AddRecipient((*list)->GetAddressAt(i));
  delete *list;
  *list = nullptr;
}

// --- Message-ID ---

const char* CEmailMessage::GetMessageId() {
  // A value that was set or already read wins; otherwise the header is read once and the result
  // kept.
  if (messageId_ != nullptr) return messageId_.get();
  const char* value = FirstFieldValue("Message-ID:");
  if (value == nullptr) return nullptr;
  while (*value != '\0' && (IsWhite(*value) || *value == '<' || *value == '>')) ++value;
  std::string id(value);
  // Everything from the last closing bracket on is cut: "<abc> x" has lost its opening bracket
  // above and becomes "abc".
  size_t close = id.rfind('>');
  if (close != std::string::npos) id.resize(close);
  messageId_.reset(strdup(id.c_str()));
  // The id matches the stored field, so the generator can pass that field through instead of
  // writing its own.
  messageIdFlag_ = 0;
  return messageId_.get();
}

// Setting the id already held changes nothing. Null clears it, after which each generation makes a
// new one, because the stored field is removed here as well.
void CEmailMessage::SetMessageId(const char* text) {
  const char* old = messageId_.get();
  if (old != nullptr && text != nullptr && std::strcmp(old, text) == 0) return;
  messageIdFlag_ = 1;
  messageId_.reset(CopyText(text));
  ParseHeaders();
  if (HeaderBlock() != nullptr) HeaderBlock()->RemoveNamed("Message-ID:", 11, 0);
}

// Gives a message without an id one derived from its content and keeps it, so later calls and the
// generated header agree on it.
const char* CEmailMessage::EnsureMessageId() {
  const char* id = GetMessageId();
  if (id != nullptr && *id != '\0') return id;
  CStrBuf made;
  MakeContentMessageId(GetFromAddress(), GetToCount() > 0 ? GetToAt(0)->c_str() : nullptr, GetSubject(),
                       GetDate(false), GetSize(), made);
  SetMessageId(made.c_str());
  return GetMessageId();
}

// --- generating the text ---

void CEmailMessage::RewindGenerator() {
  // State and writer must go back together; the state decides whether the next piece is the
  // header, the writer where the body continues.
  generatorState_ = 0;
  ResetWriter();
}

// The sender stands in when there is no From address. With neither, no field is written.
void CEmailMessage::WriteFromField(CStrBuf& out) {
  const CEmailAddress* chosen = nullptr;
  if (from_ != nullptr && from_->length > 0) {
    chosen = from_.get();
  } else if (sender_ != nullptr && sender_->length > 0) {
    chosen = sender_.get();
  }
  if (chosen == nullptr) return;
  CStrBuf text;
  AppendAddressText(text, *chosen);
  WriteField(out, "From:", text.length, text.data);
}

void CEmailMessage::WriteDateField(CStrBuf& out, const char* name, int64_t time) {
  char date[CDate::kBufferSize];
  CDate(time, true).FormatRfc822(date, sizeof date);
  WriteField(out, name, int(std::strlen(date)), date);
}

// Writes the trace line and the message's own id first, then the stored fields in their order with
// changed ones replaced in place, then changed fields that had no stored counterpart, and last the
// blank line. Reads the lists as they are: a null To or Cc list leaves the stored field as it
// stands.
void CEmailMessage::WriteGeneratedHeader(CStrBuf& out) {
  ParseHeaders();
  CMimeHeaderBlock* block = HeaderBlock();
  if (received_.length > 0) WriteField(out, "Received:", received_.length, received_.data);
  // The id is written here if it was set on this message or if no stored field exists; otherwise
  // the stored field passes through in the loop.
  bool ownId =
      messageIdFlag_ != 0 || block == nullptr || block->FindField("Message-ID:", 11, 0, nullptr, 0) < 0;
  if (ownId) {
    std::unique_ptr<char, void (*)(void*)> made{nullptr, std::free};
    const char* id = messageId_.get();
    if (id == nullptr) {
      // not stored: each generation makes another one
      made.reset(MakeMessageId(sender_ != nullptr ? sender_->GetDomain() : nullptr, date_ > 0 ? date_ : 0));
      id = made.get();
    }
    std::string value = std::string("<") + id + ">";
    WriteField(out, "Message-ID:", int(value.size()), value.c_str());
  }

  CStrBuf subject;
  if (subject_.data != nullptr) AppendHeaderText(subject, int(subject_.length), subject_.data);
  CStrBuf toText;
  if (to_ != nullptr) AppendAddressListText(toText, *to_);
  CStrBuf ccText;
  if (cc_ != nullptr) AppendAddressListText(ccText, *cc_);

  // These record which fields had a stored place. If only From and Date are stored and the subject
  // was changed, Subject is still false after the loop and is written behind them.
  bool replyToDone = false, subjectDone = false, fromDone = false, ccDone = false, toDone = false;
  bool returnPathDone = false, dateDone = false;
  int flags = 0;
  if (block != nullptr) {
    for (int i = 0; i < block->fieldCount; ++i) {
      const char* field = block->fields[i];
      if (field == nullptr) continue;
      // a replaced field is written once; further copies of it are dropped
      if (replyToChanged_ != 0 && FieldNamed(field, "Reply-To:")) {
        // The field counts as done even when there is no value, and that is how a cleared value
        // removes the stored one.
        if (!replyToDone && replyTo_.data != nullptr)
          WriteField(out, "Reply-To:", int(replyTo_.length), replyTo_.data);
        replyToDone = true;
      } else if (subjectChanged_ != 0 && FieldNamed(field, "Subject:")) {
        if (!subjectDone && subject_.data != nullptr)
          WriteField(out, "Subject:", subject.length, subject.data);
        subjectDone = true;
      } else if (fromChanged_ != 0 && FieldNamed(field, "From:")) {
        if (!fromDone) WriteFromField(out);
        fromDone = true;
      } else if (ccChanged_ != 0 && cc_ != nullptr && FieldNamed(field, "Cc:")) {
        if (!ccDone) WriteField(out, "Cc:", ccText.length, ccText.data);
        ccDone = true;
      } else if (toChanged_ != 0 && to_ != nullptr && FieldNamed(field, "To:")) {
        if (!toDone) WriteField(out, "To:", toText.length, toText.data);
        toDone = true;
      } else if (returnPath_ != nullptr && returnPathChanged_ != 0 && FieldNamed(field, "Return-Path:")) {
        if (!returnPathDone)
          WriteField(out, "Return-Path:", int(std::strlen(returnPath_.get())), returnPath_.get());
        // Marks the field as handled so that neither a second stored copy nor the code after the
        // loop writes it again.
        returnPathDone = true;
      } else if (dateChanged_ != 0 && date_ >= 1 && FieldNamed(field, "Date:")) {
        if (!dateDone) WriteDateField(out, "Date:", date_);
        dateDone = true;
      } else if (ownId && FieldNamed(field, "Message-ID:")) {
        // ours was written above
      } else {
        flags |= WriteHeaderField(i, out, flags);
      }
    }
  }
  WriteSetFields(out, flags);
  if (replyToChanged_ != 0 && !replyToDone && replyTo_.data != nullptr)
    WriteField(out, "Reply-To:", int(replyTo_.length), replyTo_.data);
  if (subjectChanged_ != 0 && !subjectDone && subject_.data != nullptr)
    WriteField(out, "Subject:", subject.length, subject.data);
  if (fromChanged_ != 0 && !fromDone) WriteFromField(out);
  if (ccChanged_ != 0 && !ccDone && cc_ != nullptr) WriteField(out, "Cc:", ccText.length, ccText.data);
  if (toChanged_ != 0 && !toDone && to_ != nullptr) WriteField(out, "To:", toText.length, toText.data);
  if (returnPathChanged_ != 0 && !returnPathDone && returnPath_ != nullptr)
    WriteField(out, "Return-Path:", int(std::strlen(returnPath_.get())), returnPath_.get());
  if (dateChanged_ != 0 && !dateDone && date_ > 0) WriteDateField(out, "Date:", date_);
  WriteXHeaders(out);
  // The blank line ends the header and is written even if there are no fields, so the first piece
  // is never empty.
  out.Append("\r\n");
}

// Appends the next piece and returns its length: the header first, then body chunks. 0 means the
// text has ended and -1 that it could not be read. After either, the next call starts over with
// the header.
int CEmailMessage::AppendNextPiece(CStrBuf& out) {
  int before = out.length;
  if (generatorState_ == 0) {
    ResetWriter();
    // The header is collected apart from the output because its line ends are corrected while it
    // is copied over.
    CStrBuf header;
    WriteGeneratedHeader(header);
    // stored fields keep their bytes, but a lone CR or LF inside one (always
    // a continuation: the field parser ends a field at any other) goes out
    // as CR LF, as SMTP requires
    for (int i = 0; i < header.length; ++i) {
      char c = header.data[i];
      // A proper pair is taken as one, or it would come out as two line ends. A lone LF, as in
      // "a\n b", is completed by the branch below.
      if (c == '\r' && i + 1 < header.length && header.data[i + 1] == '\n') {
        out.AppendBytes(2, "\r\n");
        ++i;
      } else if (c == '\r' || c == '\n') {
        out.AppendBytes(2, "\r\n");
      } else {
        out.AppendChar(c);
      }
    }
    headerWritten_ = 1;
    generatorState_ = 1;
    return out.length - before;
  }
  while (true) {
    int rc = WriteNextChunk(nullptr, out);
    if (rc < 0) {
      // a cut text is never handed out as whole: the caller sees the failure
      generatorState_ = 0;
      return -1;
    }
    if (rc == 0) {
      RewindGenerator();
      return out.length - before;
    }
    // A chunk may succeed without adding bytes. Returning 0 for it would look like the end to the
    // caller, so the loop goes on to the next one.
    if (out.length > before) return out.length - before;
  }
}

// Null stands for both the end and a failure; a caller that must tell them apart has to use
// AppendNextPiece.
std::unique_ptr<CStrBuf> CEmailMessage::NextPiece() {
  auto piece = std::make_unique<CStrBuf>();
  int rc = AppendNextPiece(*piece);
  if (rc <= 0) return nullptr;
  return piece;
}

// Appends to the buffer without emptying it first, and restarts any piecewise run in progress. On
// false the buffer may hold part of the text and must not be used as a whole message.
bool CEmailMessage::GenerateAll(CStrBuf& out) {
  RewindGenerator();
  int rc;
  while ((rc = AppendNextPiece(out)) > 0) {
  }
  RewindGenerator();
  return rc == 0;
}

}  // namespace vireloft
