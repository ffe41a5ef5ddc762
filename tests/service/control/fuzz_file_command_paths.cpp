// Path and name parameters of the file commands through MapToCustom, in a
// scratch tree with a shipped root, a custom folder and a link in it that
// leads outside. An accepted target must resolve inside the custom folder.
// The input is "<name>"; folders made for it are removed afterwards.
#include <cstdint>
#include <filesystem>
#include <string>

#include "shared/base/io/paths.h"
#include "shared/base/text/str_buf.h"
#include "shared/core/component/service_object.h"
#include "tests/testutil/fuzz_scratch.h"

namespace {

class PathsComponent : public vireloft::CServiceComponent {
 public:
  PathsComponent() : CServiceComponent("Files", "fuzz") {
    SetFileCommandFolders("./webui", "./mywebui", nullptr, "*", nullptr);
  }
  long MemoryUsage(vireloft::CStrBuf&) override { return 0; }
  int Configure(vireloft::CConfigFile*, vireloft::CXmlNode*, const char*) override { return 1; }
};

struct Fixture {
  Fixture() {
    namespace fs = std::filesystem;
    folder = vireloft::testing::FuzzScratchFolder("fuzz_file_command_paths");
    vireloft::testing::ScopedWorkingFolder here(folder);
    std::error_code ec;
    fs::create_directories("webui/pages", ec);
    fs::create_directories("mywebui", ec);
    fs::create_directories("outside", ec);
    fs::create_symlink(folder + "/outside", "mywebui/escape", ec);
    custom = vireloft::ResolvePath("./mywebui") + "/";
  }
  std::string folder;
  std::string custom;
  PathsComponent component;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  if (size > 1024) return 0;
  static Fixture* fixture = new Fixture();
  vireloft::testing::ScopedWorkingFolder here(fixture->folder);
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (name.find('\0') != std::string::npos) return 0;
  std::string target;
  if (fixture->component.MapToCustom(name.c_str(), target) == 0) {
    const std::string resolved = vireloft::ResolvePath(target.c_str());
    if (resolved.compare(0, fixture->custom.size(), fixture->custom) != 0) __builtin_trap();
  }
  // Folders made for the target go again; the link stays.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("mywebui", ec)) {
    if (entry.path().filename() != "escape") fs::remove_all(entry.path(), ec);
  }
  return 0;
}
