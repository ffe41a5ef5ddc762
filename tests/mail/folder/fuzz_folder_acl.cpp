// Rights operations from the input on an access list loaded from the input:
// every stored line stays one valid "identifier rights" line, and a save
// and reload give the same lines.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shared/mail/folder/folder_acl.h"

namespace {

std::string Folder() {
  static std::string folder = [] {
    char pattern[] = "/tmp/fuzz_folder_acl-XXXXXX";
    return std::string(mkdtemp(pattern) != nullptr ? std::string(pattern) + "/" : "/tmp/");
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  // A process-wide scratch folder serves one input after another, so acl.dat is rewritten here
  // before it is loaded and removed at the end.
  if (size > 20000) return 0;
  std::string folder = Folder();
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first NUL byte splits the input: what comes before it becomes acl.dat, what follows is the
  // operations. Without a NUL the stored file is empty and the whole input is operations.
  size_t split = text.find('\0');
  std::string file = split == std::string::npos ? std::string() : text.substr(0, split);
  std::string ops = split == std::string::npos ? text : text.substr(split + 1);
  FILE* f = std::fopen((folder + "acl.dat").c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
  CFolderAcl acl(folder.c_str());
  acl.Load();
  // Operations: one per line, "<op> <identifier> <specification>".
  size_t at = 0;
  while (at < ops.size()) {
    size_t end = ops.find('\n', at);
    if (end == std::string::npos) end = ops.size();
    std::string line = ops.substr(at, end - at);
    at = end + 1;
    if (line.size() < 2) continue;
    // Drops the operation letter and whatever byte follows it. From "s bob lr" this leaves "bob
    // lr", which splits at the first blank into id "bob" and spec "lr"; the 'a' operation takes
    // the unsplit body instead.
    std::string body = line.substr(2);
    size_t blank = body.find(' ');
    std::string id = body.substr(0, blank);
    std::string spec = blank == std::string::npos ? std::string() : body.substr(blank + 1);
    CStrBuf rights;
    switch (line[0]) {
      case 's':
        acl.SetRights(id.c_str(), spec.c_str());
        break;
      case 'd':
        acl.DeleteIdentifier(id.c_str());
        break;
      case 'a':
        acl.AddLine(body.c_str());
        break;
      case 'g':
        acl.GetRights(id.c_str(), rights);
        break;
      default:
        acl.HasRight(id.c_str(), spec.empty() ? 'l' : spec[0]);
        break;
    }
  }
  std::vector<std::string> lines = acl.Lines();
  if (acl.Dirty()) {
    if (!acl.Save()) return 0;
    CFolderAcl again(folder.c_str());
    again.Load();
    // The reloaded list is expected in sorted order, so the lines held before the save are sorted
    // before the two are compared.
    std::vector<std::string> sorted = lines;
    std::sort(sorted.begin(), sorted.end());
    if (again.Lines() != sorted) __builtin_trap();
  }
  unlink((folder + "acl.dat").c_str());
  return 0;
}
