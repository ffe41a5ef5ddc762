// Command-line access to the cipher for tests against a second implementation
// and for making key pairs:
//   cipher_tool genkey BITS PRIVATE_FILE PUBLIC_FILE
//   cipher_tool encrypt KEY_FOLDER      (stdin plain text -> stdout type-2 text)
//   cipher_tool decrypt KEY_FOLDER      (stdin type-2 text -> stdout plain text)
//   cipher_tool md5                     (stdin bytes -> stdout Md5Hex)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "shared/core/cipher/cipher.h"
#include "shared/core/cipher/key_tools.h"

using namespace vireloft;

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "genkey") == 0) {
    int result = GenerateRsaKeyPair(unsigned(std::atoi(argv[2])), argv[3], argv[4], nullptr);
    if (result != 0) std::fprintf(stderr, "genkey failed: %d\n", result);
    return result == 0 ? 0 : 1;
  }
  if (argc == 3 && (std::strcmp(argv[1], "encrypt") == 0 || std::strcmp(argv[1], "decrypt") == 0)) {
    SetCipherKeyFolder(argv[2]);
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    CBuiltinRsaCipher cipher;
    int capacity = 0, length = 0;
    unsigned char* out = nullptr;
    int result = argv[1][0] == 'e'
                     ? cipher.Encrypt(int(input.size()), input.data(), &length, &out, nullptr)
                     : cipher.Decrypt(int(input.size()), input.data(), &capacity, &length, &out);
    if (result != 0 || out == nullptr) {
      std::fprintf(stderr, "%s failed: %d\n", argv[1], result);
      std::free(out);
      return 1;
    }
    std::fwrite(out, 1, size_t(length), stdout);
    std::free(out);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "md5") == 0) {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    char* digest = nullptr;
    if (Md5Hex(int(input.size()), reinterpret_cast<const unsigned char*>(input.data()), &digest) != 0) {
      return 1;
    }
    std::printf("%s\n", digest);
    std::free(digest);
    return 0;
  }
  std::fprintf(stderr, "usage: cipher_tool genkey|encrypt|decrypt|md5 ...\n");
  return 2;
}
