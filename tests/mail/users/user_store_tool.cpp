// Drives a user store for the checks against the Python reader and for the
// crash and full-disk tests:
//   user_store_tool random DIR SEED OPS     random adds, saves and deletes,
//                                           flushed at the end
//   user_store_tool dump DIR                every active user from First/Next:
//                                           "key<TAB>text" with "\n" as "|"
//   user_store_tool count DIR               Count
//   user_store_tool crash DIR SEED LOG N    random changes with a Flush every
//                                           N, until killed; each change is
//                                           logged "C key text" before it is
//                                           made and "F" after each Flush
//                                           returned true. CRASH_POINT and
//                                           CRASH_AFTER stop it at a point
//                                           inside the journal commit.
//   user_store_tool splitcrash DIR LOG      a flush that splits the index
//                                           root, stopped before its last
//                                           in-place write
//   user_store_tool fulldisk                adds until the file size limit
//                                           stops them; exits 0 when the
//                                           failure was answered false, the
//                                           next Flush with space back
//                                           succeeds, and a reopen shows every
//                                           user added before the failure
//   user_store_tool --batch                 any of these runs, read from stdin
//                                           (batch_requests.h)
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "shared/base/io/dir_iterator.h"
#include "shared/mail/users/user_store.h"
#include "tests/testutil/batch_requests.h"

using namespace vireloft;

namespace {

const char* g_crashPoint = nullptr;
long g_crashAfter = 0;

void CrashHook(const char* point) {
  if (g_crashPoint != nullptr && std::strcmp(point, g_crashPoint) == 0 && --g_crashAfter <= 0)
    ::raise(SIGKILL);
}

std::string Flat(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\n') c = '|';
  }
  return out;
}

std::string TextOf(CStoredUser& user) {
  CStrBuf out;
  user.Encode(out);
  return out.data != nullptr ? std::string(out.data, size_t(out.length)) : std::string();
}

// The decoded fields joined by "|".
std::string FieldsOf(const CStoredUser& user) {
  std::string out;
  for (int i = 0; i < user.FieldCount(); ++i) {
    if (i > 0) out += "|";
    out += user.GetFieldAt(i, nullptr);
  }
  return out;
}

// A user whose text size varies from a few bytes past the first chunk.
std::unique_ptr<CStoredUser> MakeUser(const std::string& key, std::mt19937& random, int version) {
  auto user = std::make_unique<CStoredUser>();
  user->SetField("u", key.c_str());
  user->SetField("e", (key + "@example.com").c_str());
  user->SetField("v", std::to_string(version).c_str());
  size_t pad = random() % 8 == 0 ? 900 + random() % 1500 : random() % 200;
  user->SetField("note", std::string(pad, char('a' + random() % 26)).c_str());
  return user;
}

int Random(const char* dir, unsigned seed, int operations) {
  CUserStore store;
  if (store.Open(dir, "users") != 0) return 2;
  std::mt19937 random(seed);
  for (int i = 0; i < operations; ++i) {
    std::string key = "user" + std::to_string(random() % 200);
    int op = int(random() % 3);
    if (op == 0) {
      CStoredUser* user = MakeUser(key, random, i).release();
      if (!store.AddUser(user)) return 3;
    } else if (op == 1) {
      std::unique_ptr<CStoredUser> user(store.LoadUser(key.c_str(), false));
      if (user) {
        user->SetField("v", std::to_string(i).c_str());
        user->SetField("note", std::string(random() % 3000, 'z').c_str());
        if (!store.SaveUser(user.get())) return 4;
      }
    } else {
      std::unique_ptr<CStoredUser> user(store.LoadUser(key.c_str(), true));
      if (user && !store.DeleteUser(user.get())) return 5;
    }
  }
  return store.Flush() ? 0 : 6;
}

int Dump(const char* dir) {
  CUserStore store;
  if (store.Open(dir, "users") != 0) return 2;
  std::unique_ptr<CStoredUser> user(store.First());
  while (user) {
    std::printf("%s\t%s\n", user->KeyText(0), FieldsOf(*user).c_str());
    user.reset(store.Next(user.get()));
  }
  return 0;
}

int Crash(const char* dir, unsigned seed, const char* logPath, int every) {
  g_crashPoint = std::getenv("CRASH_POINT");
  g_crashAfter = std::getenv("CRASH_AFTER") != nullptr ? std::atol(std::getenv("CRASH_AFTER")) : 1;
  CRedoJournal::SetCrashPointHook(CrashHook);
  std::FILE* log = std::fopen(logPath, "a");
  if (log == nullptr) return 2;
  CUserStore store;
  if (store.Open(dir, "users") != 0) return 3;
  std::mt19937 random(seed);
  for (int i = 0;; ++i) {
    std::string key = "user" + std::to_string(random() % 300);
    std::unique_ptr<CStoredUser> user(store.LoadUser(key.c_str(), false));
    bool ok;
    if (!user) {
      user = MakeUser(key, random, i);
      std::string text = TextOf(*user);
      user->changed = true;
      std::fprintf(log, "C %s %s\n", key.c_str(), Flat(text).c_str());
      std::fflush(log);
      CStoredUser* handed = user.release();
      ok = store.AddUser(handed);
    } else {
      if (random() % 5 == 0)
        user->SetField("status", "deleted");
      else
        user->SetField("status", "active");
      user->SetField("v", std::to_string(i).c_str());
      user->SetField("note", std::string(random() % 2500, char('a' + random() % 26)).c_str());
      std::string text = TextOf(*user);
      user->changed = true;
      std::fprintf(log, "C %s %s\n", key.c_str(), Flat(text).c_str());
      std::fflush(log);
      ok = store.SaveUser(user.get());
    }
    if (!ok) return 4;
    if (i % every == every - 1) {
      if (!store.Flush()) return 5;
      std::fprintf(log, "F\n");
      std::fflush(log);
    }
  }
}

// 600 users flushed, then 100 more whose flush splits the index root and
// is stopped before its last in-place write.
int SplitCrash(const char* dir, const char* logPath) {
  g_crashPoint = "apply-last";
  g_crashAfter = 1;
  std::FILE* log = std::fopen(logPath, "a");
  if (log == nullptr) return 2;
  CUserStore store;
  if (store.Open(dir, "users") != 0) return 3;
  std::mt19937 random(1);
  for (int i = 0; i < 700; ++i) {
    std::string key = "user" + std::to_string(i);
    auto user = MakeUser(key, random, i);
    std::fprintf(log, "C %s %s\n", key.c_str(), Flat(TextOf(*user)).c_str());
    std::fflush(log);
    CStoredUser* handed = user.release();
    if (!store.AddUser(handed)) return 4;
    if (i == 599) {
      if (!store.Flush()) return 5;
      std::fprintf(log, "F\n");
      std::fflush(log);
      CRedoJournal::SetCrashPointHook(CrashHook);
    }
  }
  store.Flush();
  return 6;
}

int FullDiskIn(const char* dir);

int FullDisk() {
  std::string pattern = "/tmp/user-store-full-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  int result = FullDiskIn(pattern.c_str());
  DeleteFolderTree(pattern.c_str());
  return result;
}

int FullDiskIn(const char* dir) {
  std::map<std::string, std::string> flushed;
  {
    CUserStore store;
    if (store.Open(dir, "users") != 0) return 2;
    // Leave room for the headers and the journal only.
    // Only the soft limit: raising a lowered hard limit needs a capability.
    struct rlimit before = {};
    if (::getrlimit(RLIMIT_FSIZE, &before) != 0) return 3;
    struct rlimit limit = {rlim_t(3) << 20, before.rlim_max};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    std::mt19937 random(5);
    std::map<std::string, std::string> pending;
    bool failed = false;
    for (int i = 0; i < 200000 && !failed; ++i) {
      std::string key = "user" + std::to_string(i);
      auto user = MakeUser(key, random, i);
      user->SetField("note", std::string(3000, 'q').c_str());
      std::string text = TextOf(*user);
      CStoredUser* handed = user.release();
      if (!store.AddUser(handed)) {
        failed = true;
        break;
      }
      pending[key] = text;
      if (i % 50 == 49) {
        if (!store.Flush()) {
          failed = true;
          break;
        }
        flushed.insert(pending.begin(), pending.end());
        pending.clear();
      }
    }
    if (!failed) return 4;
    // The store still answers false while the limit holds.
    if (store.Flush()) return 5;
    if (::setrlimit(RLIMIT_FSIZE, &before) != 0) return 3;
    if (!store.Flush()) return 6;
    // The retry writes what the failed flush could not.
    flushed.insert(pending.begin(), pending.end());
  }
  CUserStore store;
  if (store.Open(dir, "users") != 0) return 7;
  for (const auto& [key, text] : flushed) {
    std::unique_ptr<CStoredUser> user(store.LoadUser(key.c_str(), false));
    if (!user || TextOf(*user) != text) {
      std::fprintf(stderr, "%s: %s\n", key.c_str(), user ? "differs" : "missing");
      return 8;
    }
  }
  return 0;
}

int Run(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "random") == 0)
    return Random(argv[2], unsigned(std::atoi(argv[3])), std::atoi(argv[4]));
  if (argc >= 3 && std::strcmp(argv[1], "dump") == 0) return Dump(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "count") == 0) {
    CUserStore store;
    if (store.Open(argv[2], "users") != 0) return 2;
    std::printf("%d\n", store.Count());
    return 0;
  }
  if (argc >= 6 && std::strcmp(argv[1], "crash") == 0)
    return Crash(argv[2], unsigned(std::atoi(argv[3])), argv[4], std::atoi(argv[5]));
  if (argc >= 2 && std::strcmp(argv[1], "fulldisk") == 0) return FullDisk();
  if (argc >= 4 && std::strcmp(argv[1], "splitcrash") == 0) return SplitCrash(argv[2], argv[3]);
  std::fprintf(stderr, "usage: user_store_tool random|dump|count|crash|fulldisk DIR ...\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--batch") == 0) return vireloft::testing::ServeBatch(argv[0], Run);
  return Run(argc, argv);
}
