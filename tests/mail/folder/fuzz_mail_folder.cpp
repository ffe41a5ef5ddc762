// refmap.dat, the store header and one data file from the input: every
// query, every fetch by uid and by sequence with and without scan, and
// ParseHeaders. No uid appears twice, and reading changes no data file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "shared/mail/folder/mail_folder.h"
#include "shared/mail/mime/mime_body.h"

namespace {

std::string Folder() {
  static std::string folder = [] {
    char pattern[] = "/tmp/fuzz_mail_folder-XXXXXX";
    return std::string(mkdtemp(pattern) != nullptr ? std::string(pattern) + "/" : "/tmp/");
  }();
  return folder;
}

void Put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

std::string Get(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  std::fclose(f);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  // At least 40 bytes keeps the divisor below at 2 or more. The remainder is then at most size -
  // 39, which leaves the data file at least one byte after the two length bytes, the index and the
  // 36-byte store header.
  if (size < 40 || size > 400000) return 0;
  std::string folder = Folder();
  size_t indexBytes = (size_t(data[0]) << 8 | data[1]) % (size - 38);
  const uint8_t* rest = data + 2;
  Put(folder + "refmap.dat", rest, indexBytes);
  Put(folder + "emaildata.bih", rest + indexBytes, 36);
  Put(folder + "emailentrydata0000.bid", rest + indexBytes + 36, size - 2 - indexBytes - 36);
  std::string before = Get(folder + "emailentrydata0000.bid");
  {
    // The inner scope destroys the folder object before the data file is read again, so writes
    // made while closing are compared too.
    CMailFolder box;
    box.Init(folder.c_str(), "Fuzz", false, 1);
    int count = box.Count();
    std::set<uint32_t> uids;
    for (int seq = 1; seq <= count; ++seq) {
      uint32_t uid = box.UidAt(uint32_t(seq));
      if (!uids.insert(uid).second) __builtin_trap();
      box.SeqOfUid(uid);
      box.FlagsBySeq(uint32_t(seq));
      box.InfoByUid(uid);
      for (bool scan : {false, true}) {
        CStrBuf text;
        box.ReadMessage(uid, text, scan);
      }
      CMessageEntry* first = nullptr;
      // Each successful fetch is paired with an Unpin, and the headers are parsed before it, while
      // the entry is still held.
      if (box.FetchBySeq(uint32_t(seq), &first) == 0) {
        CCompressedBuffer buffer;
        box.ParseHeaders(first, buffer);
        box.Unpin(first);
      }
    }
    uint32_t list[64];
    box.ListUids(true, 64, list);
    box.ListUnseen(false, 64, list);
    uint32_t seq = 0;
    box.FirstUnseen(&seq);
    // The uid asked for is the input's third byte, so it lies between 0 and 255 and may be missing
    // from the folder.
    box.SeqAtOrAfterUid(data[2]);
    box.CountUndeleted();
    box.SizeUndeleted();
    box.MaxUid();
    box.NeedsCompaction();
    box.Release();
  }
  std::string after = Get(folder + "emailentrydata0000.bid");
  // Compares just the original length: bytes appended after it are accepted, but a changed or
  // missing original byte traps.
  if (after.compare(0, before.size(), before) != 0) __builtin_trap();
  for (const char* leaf : {"refmap.dat", "emaildata.bih", "emailentrydata0000.bid"})
    unlink((folder + leaf).c_str());
  return 0;
}
