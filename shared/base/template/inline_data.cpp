// The inline-data block that may end a template text: named binary items
// (images) carried as base64 inside a small XML element.
#include <expat.h>

#include <cstring>
#include <string>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/template/template.h"

namespace vireloft {

namespace {

constexpr char kBlockStart[] = "<data id=\"QVT_INLINE_DATA\"";

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

// Collects the "item" children of the block's root element.
struct BlockReader {
  InlineItemList* items = nullptr;
  bool decode = false;
  int depth = 0;
  bool inItem = false;
  std::string cid;
  std::string dataAttribute;
  std::string text;

  static void OnStart(void* user, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<BlockReader*>(user);
    ++self->depth;
    if (self->depth != 2 || std::strcmp(name, "item") != 0) return;
    self->inItem = true;
    self->cid.clear();
    self->dataAttribute.clear();
    self->text.clear();
    for (int i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
      if (std::strcmp(attributes[i], "cid") == 0) self->cid = attributes[i + 1];
      if (std::strcmp(attributes[i], "data") == 0) self->dataAttribute = attributes[i + 1];
    }
  }

  static void OnEnd(void* user, const XML_Char*) {
    auto* self = static_cast<BlockReader*>(user);
    if (self->depth == 2 && self->inItem) {
      self->inItem = false;
      if (!self->cid.empty()) self->AddItem();
    }
    --self->depth;
  }

  static void OnText(void* user, const XML_Char* s, int len) {
    auto* self = static_cast<BlockReader*>(user);
    if (self->inItem) self->text.append(s, size_t(len));
  }

  void AddItem() {
    const std::string& value = dataAttribute.empty() ? text : dataAttribute;
    auto item = std::make_unique<InlineItem>();
    item->name.reset(::strdup(cid.c_str()));
    item->data = std::make_unique<CStrBuf>(int(value.size()), value.data());
    if (decode && item->data->length > 0) item->data->DecodeBase64();
    items->push_back(std::move(item));
  }
};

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

  ParserPtr parser(XML_ParserCreate(nullptr));
  if (parser) {
    InlineItemList found;
    BlockReader reader;
    reader.items = &found;
    reader.decode = decode;
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(parser.get(), &BlockReader::OnStart, &BlockReader::OnEnd);
    XML_SetCharacterDataHandler(parser.get(), &BlockReader::OnText);
    // Items read before a parse error are kept.
    XML_Parse(parser.get(), start, text->length - offset, 1);
    if (items != nullptr) {
      for (auto& item : found) items->push_back(std::move(item));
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
    } else if (FILE* f = std::fopen(DiskPath(path.c_str()).c_str(), "wb")) {
      std::fclose(f);
    }
  }
  return result;
}

}  // namespace vireloft
