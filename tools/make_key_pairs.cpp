// Makes the service's own RSA key pairs (types 1 and 2, 3072 bits, public
// exponent 65537) in a key folder, so that an installation does not use the
// public defaults it ships with.
// Usage: vireloft-keygen [key folder]; the folder defaults to data/keys below
// the current folder and is created when missing. Private key files are
// created readable by their owner only. Existing key files are not replaced:
// passwords stored with the old keys could no longer be read.
// vireloft-keygen -protect [key folder] reads a password line from standard
// input and prints its protected form, the value to store in the
// configuration file.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/text/encodings.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/cipher/key_tools.h"

namespace {

struct Pair {
  const char* privateName;
  const char* publicName;
};
constexpr Pair kPairs[] = {{vireloft::kType1PrivateKeyFile, "rsa1_public.hex"},
                           {vireloft::kType2PrivateKeyFile, vireloft::kType2PublicKeyFile}};

// The stored form of a configuration password: the type-2 RSA text of the
// public key in the folder, trimmed and quote-escaped.
int Protect(const char* program, const char* folder) {
  using namespace vireloft;
  SetCipherKeyFolder(folder);
  const bool terminal = isatty(0) != 0;
  termios saved{};
  if (terminal && tcgetattr(0, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(0, TCSANOW, &quiet);
    std::fprintf(stderr, "Password: ");
  }
  std::string password;
  std::getline(std::cin, password);
  if (terminal) {
    tcsetattr(0, TCSANOW, &saved);
    std::fprintf(stderr, "\n");
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    std::fprintf(stderr, "%s: no password on standard input\n", program);
    return 1;
  }
  CBuiltinRsaCipher cipher;
  int length = 0;
  unsigned char* text = nullptr;
  const int result = cipher.Encrypt(int(password.size()), password.c_str(), &length, &text, nullptr);
  if (result != kCipherOk || text == nullptr) {
    std::free(text);
    std::fprintf(stderr, "%s: cannot protect the password with the keys in %s (result %d)\n", program, folder,
                 result);
    return 1;
  }
  std::string rsa(reinterpret_cast<const char*>(text), size_t(length));
  std::free(text);
  const size_t first = rsa.find_first_not_of("\r\n\t");
  const size_t last = rsa.find_last_not_of("\r\n\t");
  rsa = first == std::string::npos ? std::string() : rsa.substr(first, last - first + 1);
  char* block = static_cast<char*>(std::malloc(rsa.size() + 1));
  if (block == nullptr) return 1;
  std::memcpy(block, rsa.c_str(), rsa.size() + 1);
  const int escaped = QuoteEscape(int(rsa.size()), &block);
  std::printf("%.*s\n", escaped, block);
  std::free(block);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vireloft;
  const std::string first = argc >= 2 ? argv[1] : "";
  if (first == "--help" || first == "-h" || first == "-?") {
    std::printf(
        "usage: %s [key folder]\n       %s -protect [key folder] < password\nMakes new RSA key pairs in the "
        "folder (default %s); existing keys are not replaced. -protect prints the protected form of the "
        "password read from standard input.\n",
        argv[0], argv[0], kDefaultCipherKeyFolder);
    return 0;
  }
  if (first == "-protect" && argc <= 3)
    return Protect(argv[0], argc == 3 ? argv[2] : kDefaultCipherKeyFolder);
  // A folder whose name starts with "-" is given as "./-name".
  if (argc > 2 || (!first.empty() && first[0] == '-')) {
    std::fprintf(stderr, "usage: %s [key folder]\n       %s -protect [key folder] < password\n", argv[0],
                 argv[0]);
    return 2;
  }
  std::string folder = argc == 2 ? argv[1] : kDefaultCipherKeyFolder;
  if (!IsFolder(folder.c_str()) && !CreateFolderPath(folder.c_str(), 0700)) {
    std::fprintf(stderr, "%s: cannot create the folder %s\n", argv[0], folder.c_str());
    return 1;
  }
  for (const Pair& pair : kPairs) {
    for (const char* name : {pair.privateName, pair.publicName}) {
      std::string path = folder + "/" + name;
      if (PathExists(path.c_str())) {
        std::fprintf(stderr,
                     "%s: %s exists; move the old keys away first (passwords stored with them can then no "
                     "longer be read)\n",
                     argv[0], path.c_str());
        return 1;
      }
    }
  }
  for (const Pair& pair : kPairs) {
    std::string privatePath = folder + "/" + pair.privateName;
    std::string publicPath = folder + "/" + pair.publicName;
    int result = GenerateRsaKeyPair(kRsaKeyBits, privatePath.c_str(), publicPath.c_str(), nullptr);
    if (result != kKeyToolOk) {
      std::fprintf(stderr, "%s: cannot make %s (result %d)\n", argv[0], privatePath.c_str(), result);
      return 1;
    }
    std::printf("%s\n%s\n", privatePath.c_str(), publicPath.c_str());
  }
  return 0;
}
