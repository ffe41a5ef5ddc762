#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/base/charset/charset_converter.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/io/streams.h"
#include "shared/base/text/str_buf.h"
#include "shared/mail/address/email_address.h"
#include "shared/mail/message/store_item.h"
#include "shared/mail/mime/mime_multipart.h"

namespace vireloft {

class CWordDictionary;
class CWordList;

// Limits of the message model.
struct EmailMessageLimits {
  // A message attached whole up to this size; a larger one is attached as
  // its header block alone (text/rfc822-headers).
  static constexpr int64_t kMaxAttachedMessageBytes = 10 * 1024 * 1024;
  // Bytes of the spool header in front of the raw content.
  static constexpr int64_t kSpoolHeaderBytes = 26;
  // Attempts at a fresh uid when a store refuses a name that exists.
  static constexpr int kCreateAttempts = 8;
};

// Results of the message operations.
constexpr int kEmailOk = 0;
constexpr int kEmailNoStream = -3;
constexpr int kEmailStoreFailed = -4;

// One e-mail: an RFC 822 message over the MIME part tree and a store item.
// The raw content stays in the item's stream (read through windows); changes
// to Subject, From, To, Cc, Reply-To, Return-Path and Date are held beside it
// and applied whenever the text is generated. The message owns its stream,
// addresses, lists and texts. One thread at a time (the main loop).
class CEmailMessage : public CMimeMultipart, public CStoreItem {
 public:
  CEmailMessage();
  ~CEmailMessage() override;

  // --- MIME part and store item slots ---
  std::unique_ptr<CStrBuf> GetBody(int64_t start, int64_t length) override {
    return CMimeMultipart::GetBody(start, length);
  }
  void SetModified(int value) override { modified = value; }
  bool IsMessage() const override { return true; }
  int GetSize() override;
  int Release() override;
  // The write-whole flag is the content flag: the content is still to be
  // written into the spool file.
  void SetFlag(int value) override { writeWhole = contentFlag_ = value; }
  const char* GetUid() override;

  // --- Creation and storage ---
  // Names the message with a fresh uid and Message-ID and gives it a spool
  // stream: the store's new item, or a memory stream without a store. A
  // negative result when the store cannot create the item.
  int CreateInStore(CItemCollection* store, const char* domain, int64_t time);
  // Writes the content length at 16, seeks to 26 and loads the stream.
  int AttachItemStream(CStream* stream);
  // Takes the stream (positioned at the content start; *stream becomes null)
  // and makes the content (length -1: the rest) the raw content.
  int LoadStream(CStream** stream, int64_t contentLength);
  CEmailMessage* Clone(CItemCollection* store, bool copySender, bool copyRecipients);
  // 0 written, -1 the file could not be written, -2 the text was cut.
  int SaveAsEml(const char* path);
  void AttachMessage(CEmailMessage* other);

  // --- Spool file (the .qvtl image: header, raw content, metadata block) ---
  bool HasStream() const { return itemStream_ != nullptr && itemStream_->IsOpen(); }
  int WriteTo(CStream* stream, int64_t maximumLength) override;
  int ReadFrom(CStream** stream) override;
  int ReadMeta(CStream** stream) override;
  // Header and content (content flag set; limit -1 none), or the position of
  // the old block of an existing file; then the first block elements. 1 or 0.
  int WriteSpool(CStream* stream, int64_t limit, bool positionOnExisting);
  virtual int WriteMeta(CStream* stream);
  int WriteMetaEnd(CStream* stream);
  // 0, or kStoreTooLarge when the block would pass its limits or a named
  // value its attribute limit (SpoolLimits): such a message is not saved.
  int CheckSpoolLimits() override;
  // "<qvtml>" and the first elements of the block.
  void WriteBlockStart(CStream* stream);
  // Reads the block's elements; the number of elements refused.
  virtual int LoadMeta(CXmlNode* root);
  // Writes the whole image under a temporary name beside the item's file,
  // syncs it and renames it into place (a new item's first save takes the
  // item name, refusing one that exists), then closes the stream. 0 saved,
  // -3 nothing was made durable.
  int Save();
  // The file the message is saved as (a new item's name to come), for a
  // log line; empty for a message without a store file.
  std::string StorePath() const;

  // --- Content and headers ---
  void SetSubject(const char* text);
  void PrefixSubject(const char* prefix);
  void SetFrom(const char* text);
  void SetSender(const char* text);
  void SetSenderKeepFrom(const char* text);
  void SetReplyTo(const char* text);
  void SetReturnPath(const char* text);
  void SetHelo(const char* name, int64_t time);
  int SetBody(int contentType, int transferEncoding, const CStrBuf& text);
  void SetUid(const char* text);
  void SetMeta(const char* name, const char* value);
  const char* GetMeta(const char* name) const;
  void BuildReceived(const char* host, const char* address);
  void SetClientAddress(const char* address);
  const char* GetClientAddress() const { return clientAddress_.get(); }
  void SetDate(int64_t date);

  // --- Envelope recipients (unique ignoring case) ---
  void AddRecipient(const char* text);
  bool AddRecipientTake(char** text);
  void AddRecipientsTake(CStringList* list);
  int GetRecipientCount() const { return recipients_ != nullptr ? recipients_->count : 0; }
  const char* GetRecipientAt(int index) const;
  int IndexOfRecipient(const char* text) const;
  void RemoveRecipientAt(int index);
  void RemoveRecipient(const char* text);
  void ClearRecipients();
  void SortRecipientsByDomain();

  // --- To and Cc ---
  void LoadToList();
  void LoadCcList();
  void AddTo(const CEmailAddress* address);
  void TakeTo(CEmailAddress** address);
  void AddToTextTake(char** text);
  void AddCc(const CEmailAddress* address);
  void TakeCc(CEmailAddress** address);
  void AddCcTextTake(char** text);
  void AddRecipientAndTo(const CEmailAddress* address, bool alsoEnvelope);
  int GetToCount();
  CEmailAddress* GetToAt(int index);
  int GetCcCount();
  CEmailAddress* GetCcAt(int index);
  int GetToCcCount();
  CEmailAddress* GetToCcAt(int index);
  const char* GetToCcAddressAt(int index);
  int IndexOfTo(const char* text);
  int IndexOfCc(const char* text);
  bool RemoveTo(const char* text);
  bool RemoveCc(const char* text);
  void RemoveAddress(const char* text);
  CEmailAddress* DetachToAt(int index);
  CEmailAddress* DetachCcAt(int index);
  void SetToList(CEmailAddressList** list, bool addRecipients, bool clearRecipients);
  void SetCcList(CEmailAddressList** list, bool addRecipients, bool clearRecipients);
  void AddRecipientsFromList(CEmailAddressList** list, bool clearRecipients);

  // --- Message-ID ---
  const char* GetMessageId();
  void SetMessageId(const char* text);
  void SetMessageIdFromUid() { SetMessageId(uid_.get()); }
  // The stored or header Message-ID; without one, an id made from the content.
  const char* EnsureMessageId();

  // --- Header access (values cached after the first look-up) ---
  CEmailAddress* GetFrom();
  const char* GetFromAddress();
  const char* GetReplyTo();
  const char* GetReplyAddress();
  const char* GetReturnPath();
  const char* GetSubject();
  const char* GetSubjectDecoded();
  int64_t GetDate(bool useReceived);
  // The words of every field of that name; null when there is none.
  std::unique_ptr<CStringList> GetHeaderValues(int nameLength, const char* name);
  CStringList* GetDeliveredTo();
  CStringList* GetEnvelopeTo();
  void AddDeliveredTo(const char* address);
  int CountHeaderFields();
  const char* GetHeaderField(int index);
  int CountReceived();
  int RemoveReceived(const char* pattern);
  const char* GetOriginAddress();
  const char* GetEnvelopeRecipientFor(const char* pattern);

  // --- Classifiers (subjects are the decoded subject) ---
  virtual int IsBounce(int mode);
  virtual int IsDelayWarning();
  // The subject test; IsAutoReply(flags) stays the header test of the part.
  using CMimePart::IsAutoReply;
  int IsAutoReply();
  int IsVerificationRequest();
  // 0 with the recipient in out, -4 when none was found.
  int GetFailedRecipient(CStrBuf& out);
  bool IsReply();
  bool IsForward();
  int GetImportance();
  int GetSensitivity();
  void SetImportance(int index);
  void SetSensitivity(int index);
  int GetSystemType() const;
  int ClassifyDirection(CLocalDomainList* localDomains);
  int AddDirection(int kind);

  // --- Word statistics ---
  // Counts the header words (content type, encoding, From display name
  // twice, From domain without ".com", "hourx" and a letter for the local
  // hour of the date) in header, and the subject words and the "qvse_" /
  // "qvss_" tokens of its last and first word in text. Either counter may
  // be null; the stop lists (may be null) keep their words out.
  void AddWordStatistics(CWordDictionary* text, CWordDictionary* header, CWordList* stopList1,
                         CWordList* stopList2);
  // AddWordStatistics, then the words of the message's text part or of each
  // text or HTML part below it, cut into words of at most chunkLength bytes
  // (-1: at delimiters only).
  void AddAllWordStatistics(CWordDictionary* text, CWordDictionary* header, CWordList* stopList1,
                            CWordList* stopList2, int chunkLength);

  // --- Analysis and summaries ---
  // Imports a plain RFC 822 message: raw content, uid, sender and envelope
  // recipients from the header. The recipients come from the file's own
  // header, which is sound only because store folders are private (0700).
  int AnalyseHeaders(CStream** stream);
  int WriteSummaryXml(CStrBuf& out, CStrBuf* flatOut);
  std::unique_ptr<CStrBuf> BuildNotifySummary();
  std::unique_ptr<CStrBuf> BuildEnvelopeHeader();
  void AppendRecipientList(CStrBuf& out) const;

  // --- Recipient routes ("rcptroutes": recipient:host:port, ...) ---
  void LoadRecipientRoutes();
  void SaveRecipientRoutes();
  void AddRecipientRoute(const char* recipient, const char* host, long port);
  // Matches by prefix, as stored routes always have: "bob@ex.com" also
  // catches "bob@ex.com.other". Nothing in this system writes routes.
  bool FindRecipientRoute(const char* recipient, CStrBuf& host, long* port, int* flag);

  // --- Generating the text ---
  // Appends the next piece; the bytes appended, 0 at the end (the generator
  // is then rewound), -1 when the stream ended early (WriteFailed tells).
  int AppendNextPiece(CStrBuf& out);
  // The next piece as a new buffer; null at the end or on a failed read.
  std::unique_ptr<CStrBuf> NextPiece();
  void RewindGenerator();
  // The whole text; false when the stream ended early.
  bool GenerateAll(CStrBuf& out);

  // --- State seen by the spool and tests ---
  const char* GetUidText() const { return uid_.get(); }
  int64_t GetDateValue() const { return date_; }
  int64_t GetReceiveTime() const { return receiveTime_; }
  const CStrBuf& GetReceivedText() const { return received_; }
  CEmailAddress* GetSenderAddress() const { return sender_.get(); }
  const char* GetSubjectValue() const { return subject_.data; }
  const char* GetReplyToValue() const { return replyTo_.data; }
  const char* GetReturnPathValue() const { return returnPath_.get(); }
  int ContentFlag() const { return contentFlag_; }
  bool MessageIdFlag() const { return messageIdFlag_ != 0; }

  int emailType = 0;
  int direction = 0;

 protected:
  void WriteGeneratedHeader(CStrBuf& out);
  void WriteFromField(CStrBuf& out);
  void WriteDateField(CStrBuf& out, const char* name, int64_t time);
  const char* FirstFieldValue(const char* name);
  void LoadAddressList(const char* name, std::unique_ptr<CEmailAddressList>& list);
  bool RemoveFromList(CEmailAddressList* list, const char* text, bool skipEmpty);
  void SetAddressList(std::unique_ptr<CEmailAddressList>& target, CEmailAddressList** list,
                      bool addRecipients, bool clearRecipients);
  void AddRecipientText(std::string&& text);

  CCharsetText decodedSubject_;
  std::unique_ptr<char, void (*)(void*)> uid_{nullptr, std::free};
  std::unique_ptr<char, void (*)(void*)> messageId_{nullptr, std::free};
  int messageIdFlag_ = 0;
  std::unique_ptr<char, void (*)(void*)> clientAddress_{nullptr, std::free};
  int fromChanged_ = 0;
  std::unique_ptr<CEmailAddress> from_;
  std::unique_ptr<CEmailAddress> sender_;
  std::unique_ptr<char, void (*)(void*)> helo_{nullptr, std::free};
  int returnPathChanged_ = 0;
  std::unique_ptr<char, void (*)(void*)> returnPath_{nullptr, std::free};
  int toChanged_ = 0;
  std::unique_ptr<CEmailAddressList> to_;
  int ccChanged_ = 0;
  std::unique_ptr<CEmailAddressList> cc_;
  std::unique_ptr<CStringList> recipients_;
  // Lower-cased recipients, beside the list, so that unique adds stay linear.
  std::unordered_map<std::string, int> recipientIndex_;
  int dateChanged_ = 0;
  int64_t date_ = 0;
  int64_t receiveTime_ = 0;
  CStrBuf received_;
  int subjectChanged_ = 0;
  CMimeBodyData subject_;
  int replyToChanged_ = 0;
  CMimeBodyData replyTo_;
  std::vector<std::pair<std::string, std::unique_ptr<std::string>>> meta_;
  std::unique_ptr<char, void (*)(void*)> originAddress_{nullptr, std::free};
  std::unique_ptr<char, void (*)(void*)> envelopeRecipient_{nullptr, std::free};
  std::unique_ptr<CStringList> deliveredTo_;
  std::unique_ptr<CStringList> envelopeTo_;
  std::unique_ptr<CStringList> routes_;
  int returnPathLoaded_ = 0;
  // The item's stream (spool file or memory), owned.
  std::unique_ptr<CStream> itemStream_;
  int contentFlag_ = 0;
  // Generator state: 0 header block next, 1 body pieces.
  int generatorState_ = 0;
};

// "%x%x@%s" of (time, 32 random bits, domain), or "%x%x@%x" without a
// domain; a zero time means now. malloc'ed; the caller frees it.
char* MakeMessageId(const char* domain, int64_t time);
// An id derived from the content: CRC-16 of From, To and subject, date and
// size, and the From domain.
void MakeContentMessageId(const char* from, const char* to, const char* subject, int64_t date, int64_t size,
                          CStrBuf& out);
// The seven bytes taken off the front of X-Apparently-To and Delivered-To
// values: no address begins with '<' and a blank, so no real address is cut.
constexpr char kEnvelopeValuePrefix[] = "< rcpt-";
// Loopback, 10/8, 192.168/16 and 172.16/12 texts.
bool IsPrivateAddress(const char* text);
bool IsLoopbackHost(const char* text);

// Bounce texts: the failed recipient after a "To:" line or a known phrase.
int ParseBounceText(const CStrBuf& text, CStrBuf& out);
bool FindPhraseValue(const char* text, int phraseLength, const char* phrase, const char** position,
                     const char* skip);
bool IsReplySubjectText(const char* text);
bool IsForwardSubjectText(const char* text);
// -1 "low", 1 "high", else 0.
int ParsePriority(const char* text);
// 3 Company-Confidential, 2 private, 1 personal, else 0.
int ParseSensitivity(const char* text);
// 1 without a list; 4 local to local, 2 local to remote, 1 remote to local,
// 3 remote to remote.
int ClassifyDomainPair(CLocalDomainList* localDomains, const char* fromDomain, const char* toDomain);
// Where a quoted earlier message begins (its divider line), or null.
const char* FindQuotedMessageStart(const CStrBuf& text);

// Results of ExtractMessage.
constexpr int kExtractOk = 0;
constexpr int kExtractUnreadable = -3;       // the part's body cannot be read
constexpr int kExtractMissingArgument = -4;  // no store, file name or out pointer
constexpr int kExtractNoItem = -7;           // the item cannot be made durable
constexpr int kExtractNotMessage = -21;      // the part is not message/rfc822

// Makes the embedded message of a message/rfc822 part a message of its own:
// its raw text (leading CR and LF dropped) becomes the store's new "EMAIL   "
// item under fileName. 0 only once the item is durable; then *out (the
// caller's) reads the new item and is marked modified. On failure *out is
// untouched and no partial item is left; only when the folder sync after the
// final rename fails does the whole item stay under its name.
int ExtractMessage(CMimePart& part, CItemCollection* store, const char* fileName, CEmailMessage** out);

// The 26-byte placeholder header of a spool file.
void WriteSpoolHeaderPlaceholder(CStream* stream);

}  // namespace vireloft
