// Makes the service's own RSA key pairs (types 1 and 2) in a key folder, so
// that an installation does not use the public defaults it ships with.
// Usage: vireloft-keygen [key folder]; the folder defaults to data/keys below
// the current folder and is created when missing. Private key files are
// created readable by their owner only. Existing key files are not replaced:
// passwords stored with the old keys could no longer be read.
#include <cstdio>
#include <string>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/cipher/key_tools.h"

namespace {

constexpr unsigned int kKeyBits = 1024;  // the size of the shipped pairs and of one cipher block

struct Pair {
  const char* privateName;
  const char* publicName;
};
constexpr Pair kPairs[] = {{vireloft::kType1PrivateKeyFile, "rsa1_public.hex"},
                           {vireloft::kType2PrivateKeyFile, vireloft::kType2PublicKeyFile}};

}  // namespace

int main(int argc, char** argv) {
  using namespace vireloft;
  const std::string first = argc >= 2 ? argv[1] : "";
  if (first == "--help" || first == "-h" || first == "-?") {
    std::printf(
        "usage: %s [key folder]\nMakes new RSA key pairs in the folder (default %s); existing keys are "
        "not replaced.\n",
        argv[0], kDefaultCipherKeyFolder);
    return 0;
  }
  // Options are none: a folder whose name starts with "-" is given as "./-name".
  if (argc > 2 || (!first.empty() && first[0] == '-')) {
    std::fprintf(stderr, "usage: %s [key folder]\n", argv[0]);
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
    int result = GenerateRsaKeyPair(kKeyBits, privatePath.c_str(), publicPath.c_str(), nullptr);
    if (result != kKeyToolOk) {
      std::fprintf(stderr, "%s: cannot make %s (result %d)\n", argv[0], privatePath.c_str(), result);
      return 1;
    }
    std::printf("%s\n%s\n", privatePath.c_str(), publicPath.c_str());
  }
  return 0;
}
