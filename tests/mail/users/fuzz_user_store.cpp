// User store files from the input (the key store's and the data store's
// headers and data files, the index header and node file): Open, the walk
// with First and Next, Count and LoadUser. Nothing read may crash or break
// the limits.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "shared/mail/users/user_store.h"
#include "tests/testutil/fuzz_scratch.h"

namespace {

std::string Folder() {
  static std::string folder = vireloft::testing::FuzzScratchFolder("fuzz_user_store");
  return folder;
}

void Put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

// Layout: u16 key-data length, u16 node-file length, the key store header
// (36), the data store header (36), the index header (12), the key data,
// the node file, and the rest as the data store's data file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size < 88 || size > 300000) return 0;
  size_t keyLength = data[0] | size_t(data[1]) << 8;
  size_t nodeLength = data[2] | size_t(data[3]) << 8;
  size_t at = 4;
  if (keyLength + nodeLength > size - 88) return 0;
  std::string folder = Folder();
  std::remove((folder + "/users.jnl").c_str());
  Put(folder + "/usersidata.bih", data + at, 36);
  Put(folder + "/usersddata.bih", data + at + 36, 36);
  Put(folder + "/usersiidx.bih", data + at + 72, 12);
  at += 84;
  Put(folder + "/usersientrydata0000.bid", data + at, keyLength);
  at += keyLength;
  Put(folder + "/usersinodeidx0000.bix", data + at, nodeLength);
  at += nodeLength;
  Put(folder + "/usersdentrydata0000.bid", data + at, size - at);
  CUserStore store;
  if (store.Open(folder.c_str(), "users") != 0) return 0;
  int walked = 0;
  std::unique_ptr<CStoredUser> user(store.First());
  while (user && walked < 10000) {
    ++walked;
    std::unique_ptr<CStoredUser> again(store.LoadUser(user->KeyText(0), false));
    user.reset(store.Next(user.get()));
  }
  store.Count();
  std::unique_ptr<CStoredUser> named(store.LoadUser("user1", false));
  return 0;
}
