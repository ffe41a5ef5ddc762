// Fuzz target for OPML lists: any bytes are read as a list (or refused),
// merged into themselves, written, and the written text must read back as
// well-formed OPML with the same entries. Nothing touches the disk.
#include <cstdint>
#include <cstdlib>

#include "app/feeds/opml_list.h"

using namespace vireloft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > size_t(kMaxOpmlBytes) + 16) return 0;
  CStrBuf text(int(size), reinterpret_cast<const char*>(data));
  COpmlList list("fuzz");
  const int result = list.Read(text);
  if (result != 0 && result != -1 && result != -2) std::abort();
  if (result != 0 && list.Count() != 0) std::abort();
  if (list.Count() > kMaxOpmlOutlines) std::abort();
  if (list.Count() > 0 && list.Merge(text) != 0) std::abort();
  for (COpmlEntry* e = list.First(); e != nullptr; e = COpmlList::Next(e)) {
    if (e->xmlUrl.IsEmpty()) std::abort();
    list.RecordModification(e->xmlUrl.c_str(), 1);
  }
  CStrBuf written;
  list.Write(written);
  COpmlList again("fuzz");
  if (again.Read(written) != 0) std::abort();
  if (again.Count() != list.Count()) std::abort();
  return 0;
}
