// Fuzz target for reading spool and item files: the first byte picks the
// extension ("qvtl", none, "eml" or "txt"), the rest is the file. Whatever
// item comes out is written again and its text generated.
#include <cstdint>
#include <memory>
#include <string>

#include "shared/mail/queue/queued_email.h"
#include "shared/mail/store/store_items.h"

using namespace vireloft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kExtensions[] = {"qvtl", nullptr, "eml", "txt"};
  const char* extension = kExtensions[data[0] % 4];
  CStrBuf bytes(int(size - 1), reinterpret_cast<const char*>(data + 1));
  CStream* stream = new CMemoryStream(bytes);
  CStoreItem* item = nullptr;
  ItemFromFile(&stream, &item, extension, 1);
  std::unique_ptr<CStoreItem> owned(item);
  if (auto* email = dynamic_cast<CQueuedEmail*>(item); email != nullptr) {
    CMemoryStream out;
    email->SetFlag(1);
    email->WriteTo(&out, -1);
    CStrBuf text;
    email->GenerateAll(text);
  }
  return 0;
}
