// Building and changing part trees.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/text/encodings.h"
#include "shared/base/text/search.h"
#include "shared/mail/mime/header_output.h"
#include "shared/mail/mime/mime_limits.h"
#include "shared/mail/mime/mime_multipart.h"
#include "shared/mail/mime/mime_part.h"

namespace vireloft {

namespace {

constexpr char kContainerBody[] = "This is a multi-part message in MIME format.";

// Kind 3, like any kind not listed, gives multipart/mixed.
const char* ContainerType(int kind) {
  switch (kind) {
    case 1:
      return "multipart/related;";
    case 2:
      return "multipart/alternative;";
    case 4:
      return "multipart/report;";
    default:
      return "multipart/mixed;";
  }
}

std::string CopyOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

void CMimePart::SetDeliveryReportType() {
  SetContentTypeString("multipart/report; report-type=delivery-status;");
  // The boundary is made with the counter at 0 and the old value is put back afterwards, so making
  // it leaves the numbering of later boundaries unchanged.
  int saved = boundaryCounter_;
  boundaryCounter_ = 0;
  std::string boundary = MakeBoundary();
  boundaryCounter_ = saved;
  SetBoundary(boundary.c_str());
  // The preamble is the container's own body: with it the closing
  // delimiter is written after the last part.
  SetBodyText(CStrBuf(kContainerBody));
}

// Turns this part into a container in place and moves its former type, encoding and body into a
// new first child, which is returned. Null comes back when contentType is empty, but also when the
// part had neither type nor body: then it has become a container with no child to hand out.
CMimeMultipart* CMimePart::MakeMultipart(const char* contentType) {
  if (contentType == nullptr || *contentType == '\0') return nullptr;
  // Both values are copied before the setters below overwrite them on this part.
  std::string oldType = CopyOf(GetContentType());
  std::string oldEncoding = CopyOf(GetTransferEncoding());
  CMimeMultipart* child = nullptr;
  int64_t length = GetBodyLength();
  // a body without a type is plain text and must not be lost
  if (oldType.empty() && length > 0) oldType = "text/plain";
  if (!oldType.empty()) {
    child = new CMimeMultipart;
    child->SetContentTypeString(oldType.c_str());
    child->SetTransferEncodingText(oldEncoding.c_str());
    // A body held in memory is used directly; otherwise GetBody reads it. This must finish before
    // SetBodyText puts the preamble in its place.
    const char* data = length > 0 ? GetBodyData() : nullptr;
    std::unique_ptr<CStrBuf> copy;
    if (length > 0 && data == nullptr) copy = GetBody(0, length);
    CStrBuf text;
    if (data != nullptr) {
      text.Assign(int(std::min<int64_t>(length, INT32_MAX)), data);
    } else if (copy != nullptr) {
      text.TakeFrom(*copy);
    }
    child->SetBodyText(text);
  }
  SetBodyText(CStrBuf(kContainerBody));
  std::string type(contentType);
  if (type.back() != ';') type.push_back(';');
  SetContentTypeString(type.c_str());
  // MIME allows a multipart only 7bit, 8bit or binary, so an encoding such as base64 goes with the
  // child and the container gets 8bit.
  SetTransferEncodingText("8bit");
  std::string boundary = MakeBoundary();
  SetBoundary(boundary.c_str());
  if (child != nullptr) AddChild(child);
  SetModified(1);
  return child;
}

int CMimePart::AddChildPart(CMimePart* child, int kind) {
  if (child == nullptr) return 0;
  // A part that is no container yet is wrapped first, so its old body comes before the new child.
  // An existing container keeps its type whatever kind says. Kind 4 is mapped to 3, so wrapping
  // here gives multipart/mixed and not a report.
  if (!IsContainer(true) && !IsDeliveryReport()) MakeMultipart(ContainerType(kind == 4 ? 3 : kind));
  AddChild(child);
  SetModified(1);
  return 0;
}

int CMimePart::AddTextPart(int typeCode, int encodingCode, const CStrBuf& body, CMimeMultipart** out,
                           int kind) {
  if (!IsContainer(true) && !IsDeliveryReport()) MakeMultipart(ContainerType(kind));
  auto* child = new CMimeMultipart;
  child->SetContentType(typeCode);
  child->SetTransferEncoding(encodingCode);
  child->SetBodyText(body);
  AddChild(child);
  SetModified(1);
  if (out != nullptr) *out = child;
  return 0;
}

// The kind matters in two cases: it picks the type when this part must first be wrapped, where
// anything but 1 or 2 means mixed, and kind 1 turns an existing mixed container into a related
// one. A later call with kind 3 does not turn it back.
int CMimePart::AddPart(const char* contentType, const char* encoding, const CStrBuf& body,
                       CMimeMultipart** out, int kind) {
  if (!IsContainer(true) && !IsDeliveryReport()) {
    MakeMultipart(ContainerType(kind == 1 || kind == 2 ? kind : 3));
  } else if (kind == 1 && IsMixed() && !IsRelated()) {
    // the boundary stays: only the media type changes
    SetContentTypeString("multipart/related;");
  }
  auto* child = new CMimeMultipart;
  child->SetContentTypeString(contentType);
  child->SetTransferEncodingText(encoding);
  child->SetBodyText(body);
  AddChild(child);
  SetModified(1);
  if (out != nullptr) *out = child;
  return 0;
}

int CMimePart::AddAttachment(const char* contentType, const char* encoding, const char* fileName,
                             const CStrBuf* data, const char* contentId, CMimeMultipart** out) {
  // Nothing is added for empty data and *out is left untouched, so the caller must initialise it.
  // The result is 0 either way.
  if (data == nullptr || data->length == 0) return 0;
  CStrBuf type(contentType != nullptr ? contentType : "application/octet-stream");
  bool named = fileName != nullptr && *fileName != '\0';
  // The name is written twice: here as a folded parameter, as in image/png; name="a.png", and
  // again through SetDisposition below.
  if (named) {
    type.Append(";\r\n\tname=\"");
    AppendQuotedFileName(type, fileName);
    type.AppendChar('"');
  }
  bool withId = contentId != nullptr && *contentId != '\0';
  CMimeMultipart* child = nullptr;
  AddPart(type.c_str(), encoding, *data, &child, withId ? 1 : 3);
  if (withId) {
    // contentId comes without its angle brackets: "logo1" is written as "<logo1>".
    std::string id = std::string("<") + contentId + ">";
    child->SetXHeader("Content-ID:", id.c_str());
    child->SetDisposition(2, fileName);
  } else {
    child->SetDisposition(1, fileName);
  }
  if (out != nullptr) *out = child;
  return 0;
}

void CMimePart::AppendBodyText(const CStrBuf& text, bool breaksToHtml) {
  InsertBodyText(text, breaksToHtml, true);
}

void CMimePart::PrependBodyText(const CStrBuf& text, bool breaksToHtml) {
  InsertBodyText(text, breaksToHtml, false);
}

// Finds the insertion point in the decoded or stored text, then either rebuilds the whole body or
// records a small edit. Containers pass the call on to their children, so one call can change
// several text parts.
void CMimePart::InsertBodyText(const CStrBuf& text, bool breaksToHtml, bool append) {
  int code = GetTypeCode();
  if (code != kMimePlainText && code != kMimeHtml) {
    // Embedded messages and parts that are neither text nor container, such as images, are left
    // alone.
    if (code == kMimeRfc822 || !IsContainer(true)) return;
    bool alternative = IsAlternative();
    int index = 0;
    for (CMimePart* c = GetFirstChild(false, false); c != nullptr;
         c = GetNextChild(c, false, false), ++index) {
      // In an alternative container just the first two children are visited.
      if (alternative && index >= 2) break;
      c->InsertBodyText(text, breaksToHtml, append);
    }
    SetModified(1);
    return;
  }
  const bool base64 = IsBase64();
  const bool inMemory = body_ != nullptr && body_->data != nullptr;
  CStrBuf t;
  int64_t base = 0;
  int64_t length = GetBodyLength();
  // t holds as much of the body as the insertion needs. A body in memory or in base64 is loaded
  // whole, because it is rebuilt below; otherwise the last 256 bytes do for appending and the
  // first 16384 for prepending.
  if (inMemory) {
    t.Assign(int(body_->length), body_->data);
  } else if (base64) {
    if (auto b = GetBody(0, length)) t.TakeFrom(*b);
  } else if (append) {
    // base is where the window starts in the stored body: with length 1000 it is 744, so point 250
    // in t means offset 994.
    base = length > 256 ? length - 256 : 0;
    if (auto b = GetBody(base, length - base)) t.TakeFrom(*b);
  } else {
    if (auto b = GetBody(0, std::min<int64_t>(length, 16384))) t.TakeFrom(*b);
  }
  if (base64 && t.length > 0) {
    char* decoded = nullptr;
    int n = Base64Decode(t.c_str(), &decoded);
    t.Assign(n, decoded);
    std::free(decoded);
  }
  if (t.length == 0) t.Set(" ");
  CStrBuf insert(text);
  // Only CR LF pairs become <BR>; a lone LF stays. For plain text breaksToHtml has no effect.
  if (code == kMimeHtml && breaksToHtml) {
    insert.Replace("\r\n", "<BR>");
    insert.Append("\r\n");
  }
  int point;
  if (code == kMimeHtml) {
    if (append) {
      // The text goes before the '<' of the last "/body": in "Hi</body>" the match is at 3, the
      // '<' at 2, so point is 2. Without the tag in the window it goes to the end.
      const char* body = t.FindLastNoCase("/body");
      if (body == nullptr) {
        point = t.length;
      } else {
        const char* open = MemFindLast(t.data, int(body - t.data), "<", 1);
        point = open != nullptr ? int(open - t.data) : 0;
      }
    } else {
      // The text goes after the '>' that closes the opening tag, past any attributes: "<body>Hi"
      // gives point 6. Without a complete tag in the window it goes to the very start.
      const char* body = t.FindNoCase("<body");
      const char* close =
          body != nullptr ? static_cast<const char*>(std::memchr(body, '>', size_t(t.data + t.length - body)))
                          : nullptr;
      point = close != nullptr ? int(close - t.data) + 1 : 0;
    }
  } else if (append) {
    // Trailing white space stays behind the inserted text: "Hi\r\n" gives point 2.
    point = t.length;
    while (point > 0 && std::strchr(" \r\n\t", t.data[point - 1]) != nullptr) --point;
  } else {
    point = 0;
  }
  if (base64 || inMemory) {
    // Only the insertion is encoded: t still holds the stored quoted-printable text, and encoding
    // that again would double its escapes.
    if (!base64 && IsQuotedPrintable()) {
      CStrBuf encoded(insert);
      encoded.ToQuotedPrintable(76);
      insert.TakeFrom(encoded);
    }
    CStrBuf whole;
    whole.AppendBytes(point, t.data);
    whole.Append(insert);
    whole.AppendBytes(t.length - point, t.data + point);
    if (base64) whole.ToBase64(true);
    if (inMemory) {
      SetBodyBytes(whole.length, whole.data);
    } else {
      // This edit replaces the whole stored body: length is its encoded size, not the size of the
      // decoded text in t.
      auto* edit = new CMimeContentEdit(whole.data, whole.length, 0, length);
      AddContentEdit(&edit);
    }
  } else {
    if (IsQuotedPrintable()) {
      // raw text in a quoted-printable body would decode wrongly at '='
      CStrBuf encoded(insert);
      encoded.ToQuotedPrintable(76);
      insert.TakeFrom(encoded);
    }
    // Zero replaced bytes make this a pure insertion, so the rest of the body need not be loaded.
    auto* edit = new CMimeContentEdit(insert.data, insert.length, base + point, 0);
    AddContentEdit(&edit);
  }
  SetModified(1);
}

}  // namespace vireloft
