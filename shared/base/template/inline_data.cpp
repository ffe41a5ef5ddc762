// The inline-data block that may end a template text: named binary items
// (images) carried as base64 inside a small XML element.
#include <cstring>
#include <string>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/template/template.h"
#include "shared/base/xml/xml_document.h"
#include "shared/platform/fs/stream.h"

namespace vireloft {

namespace {

constexpr char kBlockStart[] = "<data id=\"QVT_INLINE_DATA\"";

}  // namespace

int CTemplate::WriteInlineDataBlock(const InlineItemList& items, CStrBuf* output) {
  if (items.empty() || output == nullptr) return 0;
  output->Append("<data id=\"QVT_INLINE_DATA\">\r\n");
  for (const auto& item : items) {
    output->Append("\t<item type=\"image\" cid=\"");
    // The name is escaped so that any file name keeps the block well-formed.
    const char* name = item->Name();
    output->AppendEncoded(int(std::strlen(name)), name, 1);
    output->Append("\"><![CDATA[");
    if (item->data && item->data->length > 0) {
      CStrBuf encoded(*item->data);
      encoded.EncodeBase64(true);
      output->Append(encoded);
    }
    output->Append("]]></item>\r\n");
  }
  output->Append("</data>\r\n");
  return 1;
}

int CTemplate::ReadInlineData(CStrBuf* text, InlineItemList* items, bool decode) {
  if (text == nullptr || text->length <= 0) return 0;
  const char* start = static_cast<const char*>(
      memmem(text->data, size_t(text->length), kBlockStart, sizeof(kBlockStart) - 1));
  if (start == nullptr) return 0;
  int offset = int(start - text->data);
  if (offset >= text->length) return 0;

  // Items read before a parse error are kept.
  CXmlDocument document(1);
  document.Parse(text->length - offset, start);
  if (document.root && items != nullptr) {
    for (CXmlNode* node = document.root->firstChild; node != nullptr; node = node->next) {
      if (std::strcmp(node->Name(), "item") != 0) continue;
      const char* cid = node->GetAttribute("cid");
      if (cid == nullptr || *cid == '\0') continue;
      const char* value = node->GetAttribute("data");
      auto item = std::make_unique<InlineItem>();
      item->name.reset(::strdup(cid));
      item->data = value != nullptr && *value != '\0' ? std::make_unique<CStrBuf>(value)
                                                      : std::make_unique<CStrBuf>(node->length, node->data);
      if (decode && item->data->length > 0) item->data->DecodeBase64();
      items->push_back(std::move(item));
    }
  }
  text->KeepMid(0, offset);
  return 1;
}

int CTemplate::WriteInlineFiles(CStrBuf* text, const char* folder) {
  InlineItemList items;
  int result = ReadInlineData(text, &items, true);
  std::string root = folder != nullptr && *folder != '\0' ? folder : ".";
  for (const auto& item : items) {
    std::string path = root + "/" + item->Name();
    // Names come with the text: a file is written only inside the folder.
    if (!PathHasPrefix(path.c_str(), root.c_str(), int(root.size()))) continue;
    const CStrBuf& data = *item->data;
    if (data.length > 0) {
      WriteWholeFile(path.c_str(), data.length, data.data, "wb", 1, 0);
    } else if (FILE* f = platform::OpenStream(DiskPath(path.c_str()).c_str(), "wb")) {
      std::fclose(f);
    }
  }
  return result;
}

}  // namespace vireloft
