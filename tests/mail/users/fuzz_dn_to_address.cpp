// A distinguished name from the input: DnToAddress answers false, or an
// address whose text parses back to itself. The input is copied into a
// buffer of its own size plus the terminator, so ASan sees any overread.
#include <cstdint>
#include <cstring>
#include <memory>

#include "shared/mail/address/email_address.h"
#include "shared/mail/users/directory_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size > 10000) return 0;
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  CEmailAddress address;
  if (!DnToAddress(text.get(), &address)) return 0;
  const char* made = address.GetAddress() != nullptr ? address.GetAddress() : "";
  CEmailAddress again(made, nullptr);
  const char* back = again.GetAddress() != nullptr ? again.GetAddress() : "";
  if (std::strcmp(made, back) != 0) __builtin_trap();
  return 0;
}
