/*
 * Sends authenticated requests with curl to a running control server and checks how a component's
 * file commands treat shipped files in ./webui and edited copies in ./mywebui. Changes land in the
 * custom folder while the shipped one stays as it was, and hidden paths are listed in
 * data/test.browse. SetUp builds the folders first, then the application with its component, and
 * starts the server last; TearDown goes the other way. The tests judge by the status and by the
 * files on disk, and need curl and xmllint to be installed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "shared/core/cipher/cipher.h"
#include "shared/core/component/service_object.h"
#include "tests/core/service_testutil.h"
#include "tests/net/http/http_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/service/control/control_testutil.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
constexpr char kPassword[] = "FILESPASSWORD";

// A component that exposes ./webui with its edits in ./mywebui.
class FilesComponent : public CServiceComponent {
 public:
  // The second name is the one that requests give as uid, and also the stem of the list file
  // data/test.browse.
  FilesComponent() : CServiceComponent("Files", "test") {
    SetFileCommandFolders("./webui", "./mywebui", nullptr, "*", nullptr);
  }
  long MemoryUsage(CStrBuf&) override { return 0; }
  int Configure(CConfigFile*, CXmlNode*, const char*) override { return 1; }
  // Only OWN is answered here, with 0, which the client sees as status 200. The file commands of
  // these tests are not in this method; they work on the folders named in the constructor.
  int HandleCommand(const char* command, int, CHttpRequest*, CSendBuffer* reply) override {
    if (std::string(command) != "OWN") return 11;
    reply->Append("own command");
    return 0;
  }
};

class FilesApp : public CServiceApp {
 public:
  explicit FilesApp(int port)
      : CServiceApp(port, "Maker", "https://example.invalid", "Vireloft", "News pages", "2.4.1", nullptr) {}
};

// A missing file gives an empty string, which some checks below rely on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text) {
  // A bare name such as upload.html has no parent folder, and an empty path must not go to
  // create_directories.
  if (fs::path(path).has_parent_path()) fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every file below the folder (links not followed, logs left out) with its
// content.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  // The map is sorted by path, so two snapshots compare equal whatever order the folder is read
  // in.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().parent_path().filename() == "logs") continue;
    // Links are tested first because is_regular_file follows them: a link to a file would
    // otherwise be recorded with the content of its target.
    if (entry.is_symlink()) {
      files[entry.path().string()] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[entry.path().string()] = ReadFile(entry.path().string());
    }
  }
  return files;
}

class ComponentFilesTest : public testing::InTempFolder {
 protected:
  void SetUp() override {
    InTempFolder::SetUp();
    // Taken after the base class has set up its temporary folder, as the relative paths below and
    // the snapshots depend on it.
    root_ = fs::current_path().string();
    fs::create_directories("logs");
    fs::create_directories("data");
    WriteFile("webui/index.html", "<p>shipped index</p>");
    WriteFile("webui/pages/a.html", "<p>shipped a</p>");
    WriteFile("webui/pages/b.html", "<p>shipped b</p>");
    fs::create_directories("mywebui");
    WriteFile("outside/secret.txt", "not for the client");
    WriteFile("vireloft.cfg", "[Service]\r\nPort=1\r\n");
    // The name begins with "webui", so a check that compares only the beginning of the path would
    // take this folder for the exposed one.
    fs::create_directories("webuiX");
    WriteFile("webuiX/sibling.html", "sibling");
    // By its text a path through this link lies inside the custom folder, but it leads out of it.
    // The target is absolute because a relative one would be resolved from mywebui.
    fs::create_symlink(root_ + "/outside", "mywebui/escape");
    SetCipherKeyFolder((std::string(VIRELOFT_SOURCE_DIR) + "/data/keys").c_str());
    ASSERT_TRUE(testing::LoadShippedDescriptor(VIRELOFT_SOURCE_DIR, descriptor_));
    port_ = testing::FreeLoopbackPort();
    app_ = std::make_unique<FilesApp>(port_);
    component_ = new FilesComponent();
    app_->AddServiceComponent(component_);
    testing::ControlSettings settings;
    settings.port = port_;
    settings.password = kPassword;
    // Port, password and descriptor have to be set before the server starts below.
    testing::ConfigureControlServer(*app_->controlServer, descriptor_, settings);
    running_ = std::make_unique<testing::RunningServer>(app_->controlServer.get());
    ASSERT_TRUE(running_->Start());
  }
  void TearDown() override {
    // The running server uses the control server that app_ owns, so it has to stop before the
    // application is destroyed. The temporary folder is left last.
    running_.reset();
    app_.reset();
    SetCipherKeyFolder(nullptr);
    InTempFolder::TearDown();
  }
  // Status and body of one authenticated request; extra curl arguments
  // (a form, an upload) go before the address.
  std::pair<int, std::string> Call(const std::string& query, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"curl",
                                     "-s",
                                     "--max-time",
                                     "20",
                                     "--digest",
                                     "-u",
                                     std::string("Administrator:") + kPassword,
                                     "-w",
                                     "\n%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The query goes into the address as it is, so a caller has to encode special characters
    // itself, as with %5C for a backslash.
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + "/service?action=" + query);
    std::string out;
    testing::RunCapture(args, &out, nullptr);
    // curl adds a newline and the status after the body, so "<p>edited a</p>", newline, "200"
    // becomes 200 and the text before it. The last newline is used because the body may contain
    // others.
    const size_t cut = out.rfind('\n');
    // Without a newline curl did not write its status, and 0 matches none of the expected ones.
    if (cut == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + cut + 1), out.substr(0, cut)};
  }

  std::string root_;
  CXmlDocument descriptor_;
  int port_ = 0;
  std::unique_ptr<FilesApp> app_;
  FilesComponent* component_ = nullptr;  // owned by app_
  std::unique_ptr<testing::RunningServer> running_;
};

TEST_F(ComponentFilesTest, PutThenGetAndBrowseShowTheCustomCopy) {
  WriteFile("upload.html", "<p>edited a</p>");
  // The upload names the shipped path, but the content is stored at the same place below
  // ./mywebui.
  auto put = Call("DIRPUT&uid=test&path=./webui/pages/a.html", {"-F", "file=@upload.html"});
  EXPECT_EQ(put.first, 200) << put.second;
  EXPECT_EQ(ReadFile("mywebui/pages/a.html"), "<p>edited a</p>");
  EXPECT_EQ(ReadFile("webui/pages/a.html"), "<p>shipped a</p>");
  auto get = Call("DIRGET&uid=test&path=./mywebui/pages/a.html");
  EXPECT_EQ(get.first, 200);
  EXPECT_EQ(get.second, "<p>edited a</p>");
  // %5C is a backslash, so this asks for .\webui\index.html, and backslashes have to work as
  // separators.
  get = Call("DIRGET&uid=test&path=.%5Cwebui%5Cindex.html");
  EXPECT_EQ(get.second, "<p>shipped index</p>");

  auto browse = Call("DIRBROWSE&uid=test");
  ASSERT_EQ(browse.first, 200);
  WriteFile("browse.xml", browse.second);
  std::string err;
  EXPECT_EQ(testing::RunCapture({"xmllint", "--noout", "browse.xml"}, nullptr, &err), 0) << err;
  EXPECT_NE(browse.second.find("a.html"), std::string::npos) << browse.second;
  EXPECT_NE(browse.second.find("mywebui"), std::string::npos) << browse.second;
}

TEST_F(ComponentFilesTest, HostilePathsAreRefusedAndChangeNothing) {
  WriteFile("upload.html", "hostile upload");
  // Taken after upload.html is written, so that the test's own file does not count as a change.
  const auto before = Snapshot(root_);
  // The paths climb out directly or from inside the custom folder, start at the root, pass through
  // the link, or name the folder that only shares its beginning with webui.
  const std::vector<std::string> hostile = {
      "../x",        "./mywebui/../../x",           "./mywebui/../vireloft.cfg", "../vireloft.cfg",
      "/etc/passwd", "./mywebui/escape/secret.txt", "./webuiX/sibling.html",
  };
  for (const std::string& path : hostile) {
    SCOPED_TRACE(path);
    auto get = Call("DIRGET&uid=test&path=" + path);
    EXPECT_EQ(get.first, 401);
    EXPECT_EQ(get.second.find("not for the client"), std::string::npos);
    EXPECT_EQ(get.second.find("[Service]"), std::string::npos);
    EXPECT_EQ(Call("DIRPUT&uid=test&path=" + path, {"-F", "file=@upload.html"}).first, 401);
    EXPECT_EQ(Call("DIRCOPY&uid=test&path=" + path + "&name=copied.html").first, 401);
    EXPECT_EQ(Call("DIRRENAME&uid=test&path=" + path + "&name=renamed.html").first, 401);
    // A shipped source with a hostile target.
    EXPECT_EQ(Call("DIRCOPY&uid=test&path=./webui/index.html&name=" + path).first, 401);
    // Restore and enable answer 200 even for these paths, so the status proves nothing here; the
    // snapshot after the loop shows that they had no effect.
    EXPECT_EQ(Call("DIRRESTORE&uid=test&path=" + path).first, 200);
    EXPECT_EQ(Call("DIRENABLE&uid=test&enable=0&path=" + path).first, 200);
  }
  // The form field that once named a file to move moves nothing.
  EXPECT_NE(
      Call("DIRPUT&uid=test&path=./webui/index.html", {"-F", "ftempfile=/etc/hosts", "-F", "f=x"}).first,
      200);
  EXPECT_EQ(Snapshot(root_), before);
  EXPECT_FALSE(fs::exists("data/test.browse"));
}

// The steps build on one another: each starts from the files and list entries that the one before
// left behind, so their order cannot be changed freely.
TEST_F(ComponentFilesTest, EnableRestoreAndRenameKeepTheDisabledList) {
  // Hiding a shipped file lists it; the list file exists only while it has entries.
  EXPECT_EQ(Call("DIRENABLE&uid=test&enable=0&path=./webui/pages/b.html").first, 200);
  EXPECT_NE(ReadFile("data/test.browse").find("./webui/pages/b.html"), std::string::npos);
  EXPECT_EQ(Call("DIRENABLE&uid=test&enable=1&path=./webui/pages/b.html").first, 200);
  EXPECT_FALSE(fs::exists("data/test.browse"));

  // Restoring a shipped path changes nothing.
  EXPECT_EQ(Call("DIRRESTORE&uid=test&path=./webui/index.html").first, 200);
  EXPECT_TRUE(fs::exists("webui/index.html"));

  // Hiding a custom copy deletes it and hides the shipped file too.
  EXPECT_EQ(Call("DIRCOPY&uid=test&path=./webui/pages/b.html&name=./webui/pages/b.html").first, 200);
  EXPECT_EQ(ReadFile("mywebui/pages/b.html"), "<p>shipped b</p>");
  EXPECT_EQ(Call("DIRENABLE&uid=test&enable=0&path=./mywebui/pages/b.html").first, 200);
  EXPECT_FALSE(fs::exists("mywebui/pages/b.html"));
  const std::string list = ReadFile("data/test.browse");
  EXPECT_NE(list.find("./mywebui/pages/b.html"), std::string::npos) << list;
  EXPECT_NE(list.find("./webui/pages/b.html"), std::string::npos) << list;

  // Renaming copies to the new name and hides the old one.
  EXPECT_EQ(Call("DIRRENAME&uid=test&path=./webui/index.html&name=home.html").first, 200);
  EXPECT_EQ(ReadFile("mywebui/home.html"), "<p>shipped index</p>");
  EXPECT_NE(ReadFile("data/test.browse").find("./webui/index.html"), std::string::npos);
  // The shipped file is still on disk; only its entry in the list hides it.
  EXPECT_TRUE(fs::exists("webui/index.html"));

  // Renaming a custom file removes it.
  EXPECT_EQ(Call("DIRRENAME&uid=test&path=./mywebui/home.html&name=start.html").first, 200);
  EXPECT_FALSE(fs::exists("mywebui/home.html"));
  EXPECT_TRUE(fs::exists("mywebui/start.html"));

  // Restoring a custom path deletes the copy.
  EXPECT_EQ(Call("DIRRESTORE&uid=test&path=./mywebui/start.html").first, 200);
  EXPECT_FALSE(fs::exists("mywebui/start.html"));

  // A folder copy.
  EXPECT_EQ(Call("DIRCOPY&uid=test&mode=directory&path=./webui/pages&name=./webui/pages2").first, 200);
  // The copy may be in pages2/pages or directly in pages2. ReadFile returns an empty string for a
  // missing file, so this fails only when neither place has a.html.
  EXPECT_EQ(ReadFile("mywebui/pages2/pages/a.html").empty() && ReadFile("mywebui/pages2/a.html").empty(),
            false);
}

TEST_F(ComponentFilesTest, OtherComponentsAndActionsPassThrough) {
  // The file exists, but with a foreign uid, or none in the next request, no component takes the
  // command, and the answer is 501.
  EXPECT_EQ(Call("DIRGET&uid=other&path=./webui/index.html").first, 501);
  EXPECT_EQ(Call("DIRGET&path=./webui/index.html").first, 501);
  auto own = Call("OWN&uid=test");
  EXPECT_EQ(own.first, 200);
  EXPECT_EQ(own.second, "own command");
  // With the right uid the failures are told apart: 400 for a missing path, 404 for a path without
  // a file, and 400 for an upload that carries no form.
  EXPECT_EQ(Call("DIRGET&uid=test").first, 400);
  EXPECT_EQ(Call("DIRGET&uid=test&path=./webui/missing.html").first, 404);
  EXPECT_EQ(Call("DIRPUT&uid=test&path=./webui/index.html").first, 400);
}

}  // namespace
}  // namespace vireloft
