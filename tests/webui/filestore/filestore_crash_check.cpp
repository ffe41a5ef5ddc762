// Kills a driver that adds and deletes files at seeded moments and checks
// the store after each restart: every acknowledged reference resolves to its
// bytes, every .meta parses, every .zip passes unzip -t.
//   filestore_crash_check <work folder> [rounds]
//   filestore_crash_check drive <work folder> <seed>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "shared/base/storage/zip_archive.h"
#include "shared/webui/filestore/file_store.h"

namespace fs = std::filesystem;
using vireloft::CFileStore;
using vireloft::CStrBuf;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Flushing hands the line to the kernel, where it outlives a SIGKILL of this process. That is
// enough here, as the machine itself keeps running.
void Append(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
  out.flush();
}

// Adds new entries, further instances, packed entries and moved sources, and
// deletes some; each reference goes to the ack file once the call returned.
int Drive(const std::string& work, unsigned seed) {
  CFileStore store;
  if (store.Open((work + "/store").c_str(), nullptr) != 0) return 2;
  std::mt19937 rng(seed);
  std::string acks = work + "/acks.txt";
  fs::create_directories(work + "/kept");
  std::vector<std::string> live;
  for (int step = 0;; ++step) {
    int kind = int(rng() % 6);
    // With nothing to delete yet, kind 5 falls through and becomes an add in mode 1.
    if (kind == 5 && !live.empty()) {
      // Deleted references stay in the list, so a later step may delete the same one twice.
      std::string ref = live[rng() % live.size()];
      // A kill can land after the delete took effect but before any line
      // about it is written, so the reference is given up before the call.
      Append(acks, "D " + ref);
      store.DeleteFile(ref.c_str(), nullptr, rng() % 2 == 0);
      continue;
    }
    // A small pool of contents, so that further instances are common.
    unsigned pick = rng() % 40;
    // Every fourth pick makes a larger file: 8 gives 5800 bytes, while 9 gives 19. The generator
    // below is seeded with the pick, so equal picks give equal bytes in later rounds too, which
    // add to the same store.
    size_t size = pick % 4 == 0 ? 5000 + pick * 100 : 10 + pick;
    std::string content;
    std::mt19937 bytes(pick);
    for (size_t i = 0; i < size; ++i) content += char('a' + bytes() % 26);
    std::string name = "s" + std::to_string(seed) + "_" + std::to_string(step);
    // The checker needs a copy of its own because AddFileEx removes the source. It is complete
    // before the add starts, so an acknowledged line never names a half-written copy.
    std::string kept = work + "/kept/" + name;
    WriteAll(kept, content);
    std::string source = work + "/" + name + ".src";
    WriteAll(source, content);
    CStrBuf ref;
    int result;
    if (kind < 2) {
      result = store.AddFile((name + ".txt").c_str(), source.c_str(), "text/plain", "", &ref, nullptr,
                             nullptr, kind == 1);
    } else {
      result = store.AddFileEx((name + ".txt").c_str(), source.c_str(), "text/plain", "<k/>", &ref, nullptr,
                               nullptr, kind == 2 ? 0 : 1, nullptr);
    }
    // A kill between the return and this line leaves an entry without an acknowledgement. The
    // checker makes no claim about such an entry's reference, but its .meta and zip must still be
    // intact.
    if (result == 0 || result == 1) {
      Append(acks, "A " + std::string(ref.c_str()) + " " + kept);
      live.push_back(ref.c_str());
    }
  }
}

bool ZipMemberEquals(const std::string& zip, const std::string& expected) {
  vireloft::CZipArchive archive;
  if (archive.Open(zip.c_str(), vireloft::CZipArchive::kRead) != 0) return false;
  CStrBuf out;
  char* name = nullptr;
  int r = archive.ReadFirstEntry(out, &name);
  // The name starts as null, so freeing it is harmless when the call handed none out.
  std::free(name);
  return r == 0 && std::string(out.data, size_t(out.length)) == expected;
}

int Check(const std::string& work) {
  int failures = 0;
  CFileStore store;
  if (store.Open((work + "/store").c_str(), nullptr) != 0) {
    std::fprintf(stderr, "store does not open\n");
    return 1;
  }
  std::map<std::string, std::string> acked;
  std::set<std::string> deleted;
  std::istringstream lines(ReadAll(work + "/acks.txt"));
  std::string kind, ref, kept;
  // Fields are split at whitespace, so the path of the work folder must not contain any.
  while (lines >> kind >> ref) {
    if (kind == "A") {
      lines >> kept;
      acked[ref] = kept;
    } else {
      deleted.insert(ref);
    }
  }
  for (const auto& [reference, copy] : acked) {
    // A delete that was announced may or may not have happened before the kill, so either state is
    // accepted and the reference is skipped.
    if (deleted.count(reference) != 0) continue;
    CStrBuf path;
    int r = store.GetFilePath(reference.c_str(), &path);
    std::string expected = ReadAll(copy);
    bool same =
        r == 0 && (std::string(path.c_str()).ends_with(".zip") ? ZipMemberEquals(path.c_str(), expected)
                                                               : ReadAll(path.c_str()) == expected);
    if (!same) {
      std::fprintf(stderr, "acknowledged reference lost: %s (%d) %s\n", reference.c_str(), r, path.c_str());
      ++failures;
    }
  }
  // Walks the files themselves and so also covers entries that were never acknowledged. Failures
  // are counted and the walk goes on, so one run reports them all.
  for (const auto& e : fs::recursive_directory_iterator(work + "/store")) {
    std::string p = e.path().string();
    if (e.path().extension() == ".meta") {
      vireloft::CFileStoreItem item;
      int limit = -1;
      if (item.LoadFromMeta(store.Root(), p, &limit) != 0) {
        std::fprintf(stderr, "meta does not parse: %s\n", p.c_str());
        ++failures;
      }
    } else if (e.path().extension() == ".zip") {
      if (std::system(("unzip -tqq '" + p + "' >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "zip fails unzip -t: %s\n", p.c_str());
        ++failures;
      }
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The program starts itself again in this form for each round, so the driver is a fresh process
  // that shares nothing with the checker but the work folder.
  if (argc >= 4 && std::string(argv[1]) == "drive") return Drive(argv[2], unsigned(std::atoi(argv[3])));
  if (argc < 2) return 2;
  std::string work = argv[1];
  int rounds = argc >= 3 ? std::atoi(argv[2]) : 200;
  // Whatever the given folder held is deleted. After this the store is kept from round to round,
  // so damage can also show up later.
  fs::remove_all(work);
  fs::create_directories(work);
  // A fixed seed repeats the same series of waits, each from 20 ms to just under 170 ms.
  std::mt19937 moments(20261212);
  for (int round = 0; round < rounds; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string seed = std::to_string(round);
      ::execl("/proc/self/exe", argv[0], "drive", work.c_str(), seed.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::usleep(useconds_t(20000 + moments() % 150000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The driver loops without end, so an exit of its own means that the store did not open or the
    // program could not be started.
    if (!WIFSIGNALED(status)) {
      std::fprintf(stderr, "driver ended by itself in round %d (status %d)\n", round, status);
      return 1;
    }
    if (Check(work) != 0) {
      std::fprintf(stderr, "round %d failed\n", round);
      return 1;
    }
  }
  // Reached after the last round. A failed round returns earlier and leaves the work folder for a
  // closer look.
  fs::remove_all(work);
  std::printf("%d rounds passed\n", rounds);
  return 0;
}
