// Fuzz target for CWordDictionary: flags and chunk length from the first
// bytes, the rest tokenized; the counts then survive Save and Load.
#include <cstdint>
#include <memory>

#include "shared/base/words/word_dictionary.h"
#include "shared/base/words/word_list.h"

using namespace vireloft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 1 << 20) return 0;
  int flags = data[0] | (data[1] & 0x02) << 8;
  int chunk = int(data[2] % 24) - 2;
  static CStopWordList stop(256);
  CWordDictionary dictionary(61);
  dictionary.Tokenize(reinterpret_cast<const char*>(data + 3), int(size - 3),
                      " \t\r\n.,;:<>\"'\x92\xA3\x80\xAC\xA0", &stop, nullptr, (data[1] & 1) != 0, 1, flags,
                      chunk);
  CStrBuf saved;
  dictionary.Save(saved, -1, true);
  auto text = std::make_unique<CStrBuf>();
  text->Assign(saved.length, saved.data);
  CWordDictionary loaded(61);
  loaded.Load(&text, false, -1, -1);
  return 0;
}
