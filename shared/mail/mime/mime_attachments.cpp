// The attachment search, attachment file names and the expansion of TNEF
// parts into ordinary attachments.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "shared/base/mime/mime_types.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/text/encodings.h"
#include "shared/base/text/search.h"
#include "shared/mail/mime/mime_body.h"
#include "shared/mail/mime/mime_text.h"
#include "shared/mail/tnef/tnef_message.h"

namespace vireloft {

namespace {

bool StartsNoCase(const char* text, const char* prefix) {
  return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

void MarkFound(CMimePart* part) {
  if (auto* multipart = dynamic_cast<CMimeMultipart*>(part)) multipart->found = 1;
}

// The data part of an AppleDouble child when it is an attachment, else null.
CMimePart* AppleDoubleData(CMimePart* child, bool includeMessages, bool includeInlineImages,
                           bool expandTnef) {
  // An AppleDouble container holds a header part and then the data part, so the second child is
  // the candidate. The link back to the container lets FindNextAttachment resume the search from
  // there.
  if (!StartsNoCase(child->GetContentType(), "multipart/appledouble")) return nullptr;
  CMimePart* header = child->GetFirstChild(includeMessages, expandTnef);
  CMimePart* data = header != nullptr ? child->GetNextChild(header, includeMessages, expandTnef) : nullptr;
  if (data == nullptr || !IsAttachment(*data, includeMessages, includeInlineImages, false)) return nullptr;
  if (auto* multipart = dynamic_cast<CMimeMultipart*>(data)) {
    multipart->appleDouble = dynamic_cast<CMimeMultipart*>(child);
  }
  return data;
}

// The first attachment among part's children from child on.
CMimePart* SearchChildren(CMimePart* part, CMimePart* child, bool includeMessages, bool includeInlineImages,
                          bool expandTnef, bool includeDeliveryStatus) {
  // Only direct children are examined, plus the data part inside an AppleDouble child. The
  // AppleDouble test comes first, so that the data part is returned rather than its wrapper.
  for (; child != nullptr; child = part->GetNextChild(child, includeMessages, expandTnef)) {
    if (CMimePart* data = AppleDoubleData(child, includeMessages, includeInlineImages, expandTnef))
      return data;
    if (IsAttachment(*child, includeMessages, includeInlineImages, includeDeliveryStatus)) {
      MarkFound(child);
      return child;
    }
  }
  return nullptr;
}

// The value after a field name and the blanks and line breaks that follow.
const char* FieldText(const char* field, size_t nameLength) {
  if (field == nullptr) return nullptr;
  // The minimum keeps p inside the string when the field is shorter than its name. "Subject: Hi"
  // with length 8 gives "Hi", and a value folded onto the next line is found as well.
  const char* p = field + std::min(std::strlen(field), nameLength);
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  return p;
}

std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

std::string TrimEnd(std::string text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.pop_back();
  return text;
}

// The name of an embedded message: its description, else its subject.
std::string MessageFileName(CMimePart& part) {
  std::string name;
  part.ParseHeaders();
  if (CMimeHeaderBlock* headers = part.HeaderBlock()) {
    name = TrimEnd(Text(FieldText(headers->GetField("Content-Description:", 20, 1), 20)));
  }
  if (name.empty()) {
    // once the embedded message is parsed, its text is its own range
    std::unique_ptr<CStrBuf> start =
        part.ChildCount() > 0 ? part.ChildAt(0)->ReadRange(0, 16384) : part.GetBody(0, 16384);
    if (start != nullptr && start->length > 0) {
      // Leading line breaks are skipped because an empty line marks the end of a header and would
      // hide the fields after it.
      int skip = 0;
      while (skip < start->length && (start->data[skip] == '\r' || start->data[skip] == '\n')) ++skip;
      const char* end = FindHeaderEnd(start->data + skip, start->length - skip);
      // If the header does not end within the bytes read, all of them are taken as header text.
      int length = end != nullptr ? int(end - (start->data + skip)) : start->length - skip;
      CMimeHeaderBlock block;
      block.SetHeaderText(length, start->data + skip, true);
      name = TrimEnd(Text(FieldText(block.GetField("Subject:", 8, 0), 8)));
    }
  }
  if (name.empty()) return "noname.eml";
  return name + ".eml";
}

// The name after "name=" or "filename=": quoted up to its closing quote
// (one behind a backslash does not close it), else the rest of the value.
std::string ParameterName(const char* value) {
  const char* p = value;
  // Quoted-printable writes '=' as "=3D", so a value that was never decoded reads name=3D"a.txt";
  // skipping the 3D still gives a.txt.
  if (strncasecmp(p, "3D", 2) == 0) p += 2;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p == '"' || *p == '\'') {
    char quote = *p++;
    const char* end = p;
    while (*end != '\0' && !(*end == quote && (end == p || end[-1] != '\\'))) ++end;
    return std::string(p, size_t(end - p));
  }
  return TrimEnd(p);
}

}  // namespace

// Starts a walk that FindNextAttachment continues with the same part and flags. The part itself is
// tested first, so a message that is one single attachment returns itself.
CMimePart* FindFirstAttachment(CMimePart* part, bool includeMessages, bool includeInlineImages,
                               bool expandTnef, bool includeDeliveryStatus) {
  if (part == nullptr) return nullptr;
  if (IsAttachment(*part, includeMessages, includeInlineImages, includeDeliveryStatus)) {
    MarkFound(part);
    return part;
  }
  return SearchChildren(part, part->GetFirstChild(includeMessages, expandTnef), includeMessages,
                        includeInlineImages, expandTnef, includeDeliveryStatus);
}

CMimePart* FindNextAttachment(CMimePart* part, CMimePart* previous, bool includeMessages,
                              bool includeInlineImages, bool expandTnef, bool includeDeliveryStatus) {
  // When the previous result was part itself, there is nothing further to search.
  if (part == nullptr || previous == nullptr || previous == part) return nullptr;
  CMimePart* after = previous;
  auto* multipart = dynamic_cast<CMimeMultipart*>(previous);
  // The data part of an AppleDouble is a grandchild of part, so the search goes on after its
  // container. The parent check makes sure the stored link still fits the tree.
  if (multipart != nullptr && multipart->appleDouble != nullptr &&
      previous->Parent() == multipart->appleDouble) {
    after = multipart->appleDouble;
  }
  // Anything that is not a direct child of part has no next sibling here and ends the walk.
  if (after->Parent() != part) return nullptr;
  return SearchChildren(part, part->GetNextChild(after, includeMessages, expandTnef), includeMessages,
                        includeInlineImages, expandTnef, includeDeliveryStatus);
}

const char* GetFileName(CMimeMultipart& part) {
  // The name is worked out once and kept in the part, which owns the returned text. An empty
  // result does not count as kept and is worked out again on the next call.
  if (part.fileName.length > 0) return part.fileName.c_str();
  std::string name;
  if (part.IsRfc822()) {
    name = MessageFileName(part);
  } else {
    const char* type = part.GetContentType();
    const char* disposition = part.GetDisposition();
    // The content type is asked before the disposition, so its name wins when both carry one.
    const char* mark = type != nullptr ? strcasestr(type, "name=") : nullptr;
    if (mark != nullptr) {
      name = ParameterName(mark + 5);
    } else if ((mark = disposition != nullptr ? strcasestr(disposition, "filename=") : nullptr) != nullptr) {
      name = ParameterName(mark + 9);
    } else if (type != nullptr) {
      // With no name at all, the main type stands in: "image/png" gives "image".
      name.assign(type, std::strcspn(type, "/ \";\t"));
    }
  }
  part.fileName.Assign(int(name.size()), name.data());
  return part.fileName.c_str();
}

const char* GetDecodedFileName(CMimeMultipart& part) {
  const char* name = GetFileName(part);
  // The buffer is refilled on each call, so a pointer from an earlier call, or from
  // GetFileExtension, should not be kept across this one.
  part.decodedFileName.Set(name);
  part.decodedFileName.ConvertEncodedWords(nullptr);
  return part.decodedFileName.c_str();
}

// The result includes the dot, as ".gz" for "a.tar.gz", and is null for a name without one.
const char* GetFileExtension(CMimeMultipart& part) { return std::strrchr(GetDecodedFileName(part), '.'); }

// Adds the files inside a TNEF part to this part as base64 attachments and returns the first of
// them. When the part is not TNEF, cannot be decoded or yields no file, tnef itself comes back, so
// the caller still has a child to go on with. The TNEF part is not removed here.
CMimePart* CMimePart::ExpandTnef(CMimePart* tnef) {
  if (tnef == nullptr || !tnef->IsTnef()) return tnef;
  CStrBuf bytes;
  // a larger body stays an ordinary child
  if (DecodeBodyUpTo(*tnef, &bytes, kMaxTnefBytes) != 1) return tnef;
  std::unique_ptr<CTnefMessage> message;
  TnefParse(&bytes, &message);
  if (message == nullptr) return tnef;
  CMimePart* first = nullptr;
  int64_t total = 0;
  int count = std::min(message->GetAttachmentCount(), MimeTextLimits::kMaxTnefFiles);
  for (int i = 0; i < count; ++i) {
    long size = message->GetAttachmentSize(i);
    const unsigned char* data = message->GetAttachmentData(i);
    // Base64 grows data by a third plus line breaks, so a quarter of the int range leaves room for
    // the encoded length.
    if (size <= 0 || data == nullptr || size > INT32_MAX / 4) continue;
    // The first file that would pass the total ends the expansion, even if a later, smaller one
    // would still fit.
    if (total + size > MimeTextLimits::kMaxTnefFileBytes) break;
    total += size;
    CStrBuf name;
    message->GetAttachmentName(i, name);
    char* encoded = nullptr;
    int encodedLength = Base64Encode(reinterpret_cast<const char*>(data), int(size), &encoded, true);
    CStrBuf body(encodedLength, encoded);
    std::free(encoded);
    char* extension = GetUrlExtension(name.c_str());
    // An unknown extension leaves type null, and AddAttachment then uses application/octet-stream.
    const char* type = extension != nullptr ? MimeTypeMap().Find(extension) : nullptr;
    std::free(extension);
    CMimeMultipart* added = nullptr;
    AddAttachment(type, "base64", name.c_str(), &body, nullptr, &added);
    if (first == nullptr) first = added;
  }
  return first != nullptr ? first : tnef;
}

}  // namespace vireloft
