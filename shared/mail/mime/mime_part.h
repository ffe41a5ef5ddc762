#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/containers/ptr_array.h"
#include "shared/base/io/streams.h"
#include "shared/base/text/str_buf.h"
#include "shared/mail/mime/mime_body.h"

namespace vireloft {

class CMimeMultipart;
class CXmlNode;

// Type codes of a part.
constexpr int kMimePlainText = 1;
constexpr int kMimeHtml = 2;
constexpr int kMimeMultipartCode = 4;
constexpr int kMimeRfc822 = 8;
constexpr int kMimePlainUtf8 = 16;
constexpr int kMimePlainLatin1 = 32;
constexpr int kMimeTnef = 64;
constexpr int kMimeReport = 128;
constexpr int kMimeDeliveryStatus = 256;
constexpr int kMimeDeliveryReport = 512;
constexpr int kMimeOther = 4096;

// Transfer-encoding codes.
constexpr int kMime7bit = 1;
constexpr int kMime8bit = 2;
constexpr int kMimeBase64 = 4;
constexpr int kMimeQuotedPrintable = 8;
constexpr int kMimeUnknownEncoding = 4096;

// What the parts of one tree share: the part count that bounds the tree.
struct SMimeTreeState {
  int parts = 1;
};

// One MIME entity: header block, MIME field values, body and children. A
// stored part names a range of a stream (normally the spool file) and is
// parsed lazily, one child at a time; a built part holds its values and body
// in memory. The two mix freely: a stored part is changed by setting values
// and adding content edits, and the writer puts the changes in place without
// rewriting the stream. A part owns its children, values, edits and header
// block; the stream belongs to whoever built the tree and must outlive it.
// One thread at a time per tree.
class CMimePart {
 public:
  CMimePart();
  CMimePart(const CMimePart&) = delete;
  CMimePart& operator=(const CMimePart&) = delete;
  virtual ~CMimePart();

  // --- Virtual operations ---
  virtual const char* GetContentType();
  virtual const char* GetMediaType(CStrBuf& out);
  virtual const char* GetCharset();
  virtual const char* GetBoundary();
  virtual const char* GetTransferEncoding();
  virtual const char* GetDisposition();
  // At most length raw body bytes from start; null when there are none.
  virtual std::unique_ptr<CStrBuf> GetBody(int64_t start, int64_t length);
  virtual void SetMimeVersion(const char* text);
  virtual void SetTransferEncoding(int code);
  virtual void SetTransferEncodingText(const char* text);
  virtual void SetBoundary(const char* text);
  virtual void SetContentType(int code);
  virtual void SetContentTypeString(const char* text);
  virtual bool IsDeliveryReport();
  virtual void SetDisposition(int kind, const char* fileName);
  virtual void SetDispositionText(const char* text);
  virtual void AttachBody(int length, char** block);
  virtual void SetBodyBytes(int length, const char* bytes);
  virtual void SetBodyText(const CStrBuf& text);
  virtual void AppendBodyText(const CStrBuf& text, bool breaksToHtml);
  virtual void PrependBodyText(const CStrBuf& text, bool breaksToHtml);
  virtual void AddContentEdit(CMimeContentEdit** edit);
  // Loads the xheader elements below node; the number refused.
  virtual int LoadXHeaders(CXmlNode* node);
  // The message's best plain text or HTML as a new text (possibly empty),
  // searched from this part (mime_text.cpp). charset (may be null) gets the
  // charset of the part used; counter (may be null) grows by one per part
  // descended into; related searches multipart/related like an alternative.
  virtual std::unique_ptr<CStrBuf> GetBestText(CStrBuf* charset = nullptr, bool related = false,
                                               int* counter = nullptr);
  virtual std::unique_ptr<CStrBuf> GetBestHtml(CStrBuf* charset = nullptr, bool related = false,
                                               int* counter = nullptr);
  // Adds one child per file of the TNEF child tnef and answers the first;
  // tnef itself when it is no TNEF part, too large, or holds no file
  // (mime_attachments.cpp).
  virtual CMimePart* ExpandTnef(CMimePart* tnef);
  virtual void SetModified(int) {}
  virtual void SetActive(int flag) { active_ = flag; }

  // --- Values and source ---
  // Sets a value slot by the value-setting rule (count -1: a C string).
  void SetValue(CMimeBodyData* slot, const char* bytes, int64_t count);
  // Gives the part (and every child without it) the stream, and takes the
  // part range (*range becomes null).
  void SetSource(CStream* stream, CMimeBodyRange** range);
  // Convenience: the part is the range (offset, length) of stream.
  void SetSourceRange(CStream* stream, int64_t offset, int64_t length);
  void ParseHeaders();

  // --- Type tests ---
  int GetTypeCode();
  int GetTransferEncodingCode();
  bool IsPlainText() { return GetTypeCode() == kMimePlainText; }
  bool IsHtml() { return GetTypeCode() == kMimeHtml; }
  bool IsTnef() { return GetTypeCode() == kMimeTnef; }
  bool IsDeliveryStatus() { return GetTypeCode() == kMimeDeliveryStatus; }
  bool IsRfc822() { return GetTypeCode() == kMimeRfc822; }
  bool IsContainer(bool includeMessages);
  bool IsAlternative();
  bool IsRelated();
  bool IsMixed();
  bool IsSigned();
  bool IsEncrypted();
  bool IsSignedOrEncrypted() { return IsSigned() || IsEncrypted(); }
  bool IsSignature();
  bool Is7bitOrPlain();
  bool Is8bit() { return GetTransferEncodingCode() == kMime8bit; }
  bool IsBase64() { return GetTransferEncodingCode() == kMimeBase64; }
  bool IsQuotedPrintable() { return GetTransferEncodingCode() == kMimeQuotedPrintable; }

  // --- Children ---
  CMimePart* GetFirstChild(bool includeMessages, bool expandTnef);
  CMimePart* GetNextChild(CMimePart* child, bool includeMessages, bool expandTnef);
  // Depth-first walk below this part (this part excluded), parsing as it goes.
  CMimePart* FirstDescendant(bool includeMessages);
  CMimePart* NextDescendant(CMimePart* current, bool includeMessages);
  void AddChild(CMimePart* part);
  int ChildCount() const { return children_.count; }
  CMimePart* ChildAt(int index) const { return children_.GetAt(index); }
  CMimePart* Parent() const { return parent_; }
  int Depth() const { return depth_; }

  // --- Body ---
  int64_t GetBodyLength();
  const char* GetBodyData();
  void SetBodyRange(int64_t length, int64_t offset);
  bool IsBodyInMemory() const { return bodyInMemory_ != 0; }

  // --- Header fields and X-headers ---
  const char* GetHeader(int nameLength, const char* name);
  void SetXHeader(const char* name, const char* value);
  void SetXHeaderLine(const char* line);
  const char* GetXHeader(const char* name) const;
  void RemoveXHeader(const char* name);
  int XHeaderCount() const { return int(xheaders_.size()); }
  bool IsAutoReply(int flags);
  bool IsAutoGenerated();
  const char* GetPrecedence();
  void AddAutoReplyHeaders();

  // --- Assembly ---
  void SetDeliveryReportType();
  CMimeMultipart* MakeMultipart(const char* contentType);
  int AddChildPart(CMimePart* child, int kind);
  int AddTextPart(int typeCode, int encodingCode, const CStrBuf& body, CMimeMultipart** out, int kind);
  int AddPart(const char* contentType, const char* encoding, const CStrBuf& body, CMimeMultipart** out,
              int kind);
  int AddAttachment(const char* contentType, const char* encoding, const char* fileName, const CStrBuf* data,
                    const char* contentId, CMimeMultipart** out);

  // --- Writer ---
  void ResetWriter();
  // Appends the next piece: 1 when something was written, 0 when the part is
  // finished, -1 when the stream ended before the part's ranges did.
  int WriteNextChunk(const char* parentBoundary, CStrBuf& out);
  // The next piece as a new buffer; null at the end or on a failed read.
  std::unique_ptr<CStrBuf> NextChunk(const char* parentBoundary);
  // True when the last write stopped on a short read.
  bool WriteFailed() const { return writeFailed_ != 0; }
  void WriteHeaderBlock(CStrBuf& out);
  std::unique_ptr<CStrBuf> ReadRange(int64_t start, int64_t length);
  int WriteHeaderField(int index, CStrBuf& out, int flags);
  void WriteSetFields(CStrBuf& out, int flags);
  void WriteXHeaders(CStrBuf& out);
  int WriteBodyChunk(CStrBuf& out);
  int WriteRemainder(CStrBuf& out);
  std::unique_ptr<CStrBuf> NextBodyChunk();
  std::unique_ptr<CStrBuf> NextRemainderChunk();

  // --- State seen by the metadata and tests ---
  bool IsStored() const { return partRange_ != nullptr && partRange_->offset > 0; }
  int64_t PartOffset() const { return partRange_ != nullptr ? partRange_->offset : -1; }
  int64_t PartLength() const { return partRange_ != nullptr ? partRange_->length : 0; }
  int64_t ParsePosition() const { return parsePos_; }
  bool IsActive() const { return active_ != 0; }
  CStream* Stream() const { return stream_; }
  CMimeHeaderBlock* HeaderBlock() const { return headers_.get(); }
  int ContentEditCount() const { return edits_.count; }
  const CMimeContentEdit* ContentEditAt(int index) const { return edits_.GetAt(index); }

 protected:
  friend int WriteContentXml(CMimePart* part, CStream* out);
  friend int WriteHeadersXml(CMimePart* part, CStream* out);
  friend int LoadContentXml(CMimePart* part, CXmlNode* node);
  friend int LoadContentXmlAt(CMimePart* part, CXmlNode* node, int depth, bool* failedOut);

  struct SDelimiter {
    int64_t position = -1;  // the first dash of the delimiter line
    int64_t lineEnd = -1;   // the first byte after its line break
    bool closing = false;
  };

  CMimePart* ParseNextChild(bool includeMessages, bool expandTnef);
  SDelimiter FindDelimiter(int64_t from, int64_t end);
  void ParseContentType();
  void ComputeTypeCode();
  // Makes the rest of a stored part its body (a container's preamble included).
  void LocateBody();
  const char* LastFieldValue(int nameLength, const char* name, bool trimEnd, CMimeBodyData* slot);
  void AdoptChild(CMimePart* child);
  // Deletes a child and closes the gap in the child list.
  void RemoveChild(CMimePart* child);
  std::string MakeBoundary();
  void ClearStoredState();
  int CopyStreamRange(int64_t offset, int64_t length, int64_t* done, CStrBuf& out);
  bool HeaderUnchanged() const;
  int64_t ChildTextStart(int index);
  bool WriteStoredDelimiter(int index, CStrBuf& out);
  void InsertBodyText(const CStrBuf& text, bool breaksToHtml, bool append);

  // X-headers in the order set: name (with its colon) and value (may be null).
  std::vector<std::pair<std::string, std::unique_ptr<std::string>>> xheaders_;
  int active_ = 1;
  int boundaryCounter_ = 0;
  // Writer state.
  int writeChild_ = 0;
  int headerWritten_ = 0;
  int closingWritten_ = 0;
  int preambleWritten_ = 0;
  int64_t bodyWritten_ = 0;
  int64_t remainderWritten_ = 0;
  int editIndex_ = 0;
  int bodyDone_ = 0;
  int writeFailed_ = 0;
  int64_t preambleDone_ = 0;

  int contentTypeSet_ = 0;
  CMimeBodyData contentType_;
  int typeCode_ = 0;
  CStrBuf charset_;
  int alternative_ = 0;
  int related_ = 0;
  int mixed_ = 0;
  int encrypted_ = 0;
  int signed_ = 0;
  CMimeBodyData boundary_;
  int encodingSet_ = 0;
  CMimeBodyData encoding_;
  int encodingCode_ = 0;
  int dispositionSet_ = 0;
  CMimeBodyData disposition_;
  CMimeBodyData mimeVersion_;
  std::unique_ptr<CMimeBodyRange> partRange_;
  // Text between the header block of a container and its first delimiter line.
  int64_t preambleOffset_ = -1;
  int64_t preambleLength_ = 0;
  int64_t parsePos_ = -1;
  CStream* stream_ = nullptr;
  int bodyInMemory_ = 0;
  std::unique_ptr<CMimeHeaderBlock> headers_;
  CMimeBodyRange headerRange_;
  std::unique_ptr<CMimeBodyRange> body_;
  CPtrArray<CMimeContentEdit> edits_;
  CPtrArray<CMimePart> children_;
  // Tree links and bounds.
  CMimePart* parent_ = nullptr;
  int childIndex_ = -1;
  int depth_ = 0;
  int closed_ = 0;     // the closing delimiter was found
  int blankLine_ = 1;  // a blank line ended the stored header block
  // Bytes from the part start to its body, blank line included; -1 unknown.
  int64_t headerRawLength_ = -1;
  std::shared_ptr<SMimeTreeState> tree_;
};

}  // namespace vireloft
