// Fuzz target for address parsing: Parse, the validators, the header list
// splitter and the written forms. Written text never holds a line break, and
// an ordinary valid address parses back to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/mail/address/email_address.h"

using namespace vireloft;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

bool Ordinary(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' ||
        c == '\'')
      return false;
  }
  return !text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string line = text.substr(0, text.find('\0'));
  CEmailAddress address(line.c_str(), "UTF-8");
  address.IsValid(false);
  address.IsValid(true);
  address.GetLocalPart();
  address.GetDomainStem();
  address.GetTopLevel();
  address.GetDisplayName();
  LooksLikeEmailAddress(line.c_str(), false);
  IsValidDomainText(line.c_str());
  IsValidEmailAddressText(CStrBuf(int(text.size()), text.data()), true);
  for (bool decoded : {false, true}) {
    CStrBuf out;
    address.WriteTo(out, decoded);
    Require(std::memchr(out.c_str(), '\r', size_t(out.length)) == nullptr);
    Require(std::memchr(out.c_str(), '\n', size_t(out.length)) == nullptr);
  }
  char* full = address.FormatFull();
  if (full != nullptr) {
    Require(std::strpbrk(full, "\r\n") == nullptr);
    std::free(full);
  }
  CEmailAddressList list;
  list.SetFromHeaderText(line.c_str());
  CStrBuf listText;
  list.WriteTo(listText, false);
  Require(std::strpbrk(listText.c_str(), "\r\n") == nullptr);
  // an ordinary valid address comes back as itself, also from its written form
  if (Ordinary(line) && LooksLikeEmailAddress(line.c_str(), false)) {
    Require(std::strcmp(address.c_str(), line.c_str()) == 0);
    CStrBuf written;
    address.WriteTo(written, false);
    CEmailAddress again(written.c_str(), nullptr);
    Require(std::strcmp(again.c_str(), line.c_str()) == 0);
  }
  return 0;
}
