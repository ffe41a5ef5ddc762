// Images of HTML mail: local files carried as inline items and back.
#include <strings.h>

#include <cstring>
#include <string>

#include "shared/base/html/html_text.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/template/template.h"
#include "shared/base/text/search.h"

namespace vireloft {

namespace {

// The double-quoted src value of the "<IMG" tag at tag: offsets of the value
// in text, or false.
bool FindImageSource(const CStrBuf& text, int tag, int* valueStart, int* valueEnd) {
  // Bounds the search to this tag, so an image without a src does not pick up the one of a later
  // tag. An unclosed tag runs to the end of the text.
  const char* tagEnd = MemChr(text.data + tag, text.length - tag, '>');
  int limit = tagEnd != nullptr ? int(tagEnd - text.data) : text.length;
  const char* src = MemFindNoCase(text.data + tag, limit - tag, "src=\"", 5);
  if (src == nullptr) return false;
  *valueStart = int(src - text.data) + 5;
  const char* close = MemChr(text.data + *valueStart, limit - *valueStart, '"');
  if (close == nullptr) return false;
  *valueEnd = int(close - text.data);
  return true;
}

// Calls visit(start, end) with the src span of every "<IMG" tag that has one.
template <typename Visit>
void ForEachImageSource(const CStrBuf& text, Visit visit) {
  int pos = 0;
  // The offsets passed to visit refer to the current text, so visit must not change it; both
  // callers build a separate buffer and swap it in after the loop.
  while (const char* hit = MemFindNoCase(text.data + pos, text.length - pos, "<IMG", 4)) {
    int tag = int(hit - text.data);
    pos = tag + 4;
    int start = 0;
    int end = 0;
    if (FindImageSource(text, tag, &start, &end)) visit(start, end);
  }
}

}  // namespace

void CHtmlText::EmbedLocalImages() {
  if (length <= 0) return;
  CStrBuf out;
  InlineItemList items;
  int number = 0;
  int done = 0;
  ForEachImageSource(*this, [&](int start, int end) {
    std::string src(data + start, size_t(end - start));
    if (src.rfind("http://", 0) == 0) return;
    std::string path = src;
    if (::strncasecmp(path.c_str(), "file://", 7) == 0) path.erase(0, 7);
    while (!path.empty() && (path[0] == '/' || path[0] == '\\')) path.erase(0, 1);
    // The name comes with the text: only files below the working folder.
    if (path.empty() || !PathHasPrefix(path.c_str(), ".", 1)) return;
    std::unique_ptr<CStrBuf> file = ReadWholeFile(path.c_str(), nullptr, nullptr, "rb");
    if (!file || !FileExists(path.c_str())) return;
    size_t dot = path.find_last_of('.');
    size_t slash = path.find_last_of("/\\");
    // A dot counts only after the last slash: "dir.v2/logo" has no extension and is named
    // "image1.".
    std::string extension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(dot + 1) : "";
    char name[64];
    // The number is hexadecimal, so the tenth image is "imagea", and it rises only for files that
    // were read. With the extension cut to 16 bytes the name fits the buffer.
    std::snprintf(name, sizeof name, "image%x.%.16s", unsigned(++number), extension.c_str());
    out.AppendBytes(start - done, data + done);
    out.Append("cid:");
    out.Append(name);
    // Text up to this offset is dealt with; the closing quote is copied with the next piece.
    done = end;
    auto item = std::make_unique<InlineItem>();
    item->name.reset(::strdup(name));
    item->data = std::move(file);
    items.push_back(std::move(item));
  });
  // With nothing embedded the original text is left untouched.
  if (items.empty()) return;
  // The tail must go in before the data block, which belongs after the whole text.
  out.AppendBytes(length - done, data + done);
  CTemplate::WriteInlineDataBlock(items, &out);
  TakeFrom(out);
}

int CHtmlText::ResolveCidImages(const char* folder) {
  // Runs first, so that the references are changed only once the files are reported written; any
  // result but 1 leaves the src values alone.
  int result = CTemplate::WriteInlineFiles(this, folder);
  if (result != 1) return result;
  CStrBuf prefix(folder != nullptr ? folder : ".");
  AddTrailingBackslash(prefix);
  CStrBuf out;
  int done = 0;
  ForEachImageSource(*this, [&](int start, int end) {
    // A bare "cid:" has no file name and is skipped.
    if (end - start <= 4 || ::strncasecmp(data + start, "cid:", 4) != 0) return;
    out.AppendBytes(start - done, data + done);
    out.Append("file://");
    out.Append(prefix);
    out.AppendBytes(end - start - 4, data + start + 4);
    done = end;
  });
  out.AppendBytes(length - done, data + done);
  TakeFrom(out);
  return result;
}

}  // namespace vireloft
