/*
 * Runs the tool options on a plain application, not a service, and checks the handled flag, the
 * exit status, the calls of OnStart and the bytes left in files. Options that end the run must not
 * reach OnStart; the others must go on to it. The compression tests write a file into a temporary
 * start folder, run an option on it by its relative name, and compare the result with checksums
 * and buffers computed directly through the library.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <string>

#include "shared/base/io/dir_iterator.h"
#include "shared/base/io/files.h"
#include "shared/base/storage/compressed_buffer.h"
#include "shared/base/text/hashes.h"
#include "shared/net/startup/network.h"
#include "shared/service/app/application.h"
#include "shared/service/cmdline/command_line.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// The smallest application that can be created: memory use and configuration are stubs, and
// OnStart returns what the test chose, so a test sees both whether the normal start was reached
// and whether its result is passed on.
class ToolApp : public CApplication {
 public:
  ToolApp() : CApplication("Quorvant", "https://example.invalid/", "Vireloft", "News", "0.1.0", nullptr) {}
  long MemoryUsage(CStrBuf&) override { return 0; }
  int Configure(CConfigFile*, CXmlNode*, const char*) override { return 1; }
  int OnStart() override {
    ++onStartCalls;
    return onStartResult;
  }
  // The list is replaced as a whole, so one application can be run several times without words
  // left over from the previous run.
  void SetArguments(std::initializer_list<const char*> words) {
    arguments = std::make_unique<CStringList>();
    arguments->AddCopy("vireloft");
    for (const char* word : words) arguments->AddCopy(word);
  }
  int onStartCalls = 0;
  int onStartResult = 0;
};

// Binary mode keeps CR LF pairs and compressed bytes as they are. A missing file reads as an empty
// string, so a test that must tell the two apart asks for existence first.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(VersionIsNewerTest, FirstDifferingNumberDecides) {
  // Parts are compared as numbers: for 1.10.0 against 1.9.5 the second part decides, 10 over 9,
  // where text order would say the opposite. A missing part counts as 0, so 1.2 and 1.2.0 are
  // equal, and letters after a number are ignored, so 3.1b is not newer than 3.1a. Equal versions
  // give 0.
  struct Case {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"1.10.0", "1.9.5", 1}, {"1.9.5", "1.10.0", 0}, {"2.0", "1.99.99", 1},  {"1.2.3", "1.2.3", 0},
      {"1.2", "1.2.0", 0},    {"1.2.1", "1.2", 1},    {"", "0", 0},           {"3.1b", "3.1a", 0},
      {"10", "9", 1},         {"0.0.1", "0.1", 0},    {"1.0.10", "1.0.9", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionIsNewer(c.a, c.b), c.result) << c.a << " " << c.b;
}

TEST(ToolOptionsTest, AppIsNewerSetsExitStatusAndSkipsOnStart) {
  // The exit status follows the shell's idea of truth and so is the reverse of VersionIsNewer: 0
  // when the first version is newer, 1 when it is older or equal.
  struct Case {
    const char* word;
    const char* a;
    const char* b;
    int handled;
    int status;
  } cases[] = {
      {"-appisnewer", "1.10.0", "1.9.5", 1, 0},
      {"-appisnewer", "1.9.5", "1.10.0", 1, 1},
      {"-appisnewer", "1.0", "1.0", 1, 1},
      // Case-sensitive: not the option, so the normal start follows.
      {"-AppIsNewer", "2", "1", 0, 0},
  };
  for (const Case& c : cases) {
    ToolApp app;
    app.SetArguments({c.word, c.a, c.b, "-runafter", "next"});
    EXPECT_EQ(app.ProcessCommandLine(), c.handled) << c.word << " " << c.a << " " << c.b;
    EXPECT_EQ(app.exitStatus, c.status) << c.a << " " << c.b;
    EXPECT_EQ(app.onStartCalls, c.handled != 0 ? 0 : 1);
    // It returns before the run-after command is read.
    EXPECT_EQ(app.runAfterCommand.empty(), c.handled != 0);
    // No command is left set when the application goes out of scope.
    app.runAfterCommand.clear();
  }
}

TEST(ToolOptionsTest, VersionPrintsMakerProductVersionAndBuild) {
  ToolApp app;
  // regex_match has to cover the whole output with its final newline, so an extra line would fail.
  // The 0.1.0 of the constructor is printed with .1-1-1 after it.
  app.SetArguments({"-VERSION"});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(app.ProcessCommandLine(), 1);
  // The build's commit (or its date outside git) follows the version.
  EXPECT_TRUE(
      std::regex_match(::testing::internal::GetCapturedStdout(),
                       std::regex("Quorvant Vireloft 0\\.1\\.0\\.1-1-1 \\((commit [0-9a-f]{12}(\\+changes)?|"
                                  "built [0-9]{4}-[0-9]{2}-[0-9]{2})\\)\n")));
  EXPECT_EQ(app.exitStatus, 0);
}

TEST(ToolOptionsTest, RunAfterTakesTheNextArgumentOrClears) {
  ToolApp app;
  app.runAfterCommand = "earlier";
  // -testmime ends the run as handled, yet the run-after command is still read, unlike with
  // -appisnewer.
  app.SetArguments({"-testmime", "-runafter", "/bin/true x"});
  EXPECT_EQ(app.ProcessCommandLine(), 1);
  EXPECT_EQ(app.runAfterCommand, "/bin/true x");
  // The command set by the run above is still stored; an option without a value has to clear it,
  // not keep it.
  app.SetArguments({"-testmime", "-runafter"});
  EXPECT_EQ(app.ProcessCommandLine(), 1);
  EXPECT_EQ(app.runAfterCommand, "");
}

TEST(ToolOptionsTest, OptionsThatDoNotEndTheRunGoOnToOnStart) {
  // A plain application does not refuse an unknown word, or even an empty one: it leaves the
  // decision to OnStart, where a service application answers with status 2.
  for (const char* word : {"-teststringcounter", "-imageresizedir", "-unknown", ""}) {
    ToolApp app;
    app.SetArguments({word});
    app.onStartResult = 0;
    EXPECT_EQ(app.ProcessCommandLine(), 0) << word;
    EXPECT_EQ(app.onStartCalls, 1) << word;
  }
  ToolApp app;
  app.SetArguments({});
  // Without options the return value of OnStart becomes that of ProcessCommandLine.
  app.onStartResult = 1;
  EXPECT_EQ(app.ProcessCommandLine(), 1);
}

TEST(ToolOptionsTest, SelfTestsEndTheRunAndPass) {
  for (const char* word :
       {"-testshash", "-testregexp", "-testlcs", "-testdate", "-teststring", "-testxstring", "-testxstr",
        "-testbinstr", "-testmime", "-teststringragged", "-teststringmatcher", "-testemailaddress"}) {
    ToolApp app;
    app.SetArguments({word});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(app.ProcessCommandLine(), 1) << word;
    // A self-test that passes prints nothing; its result is in the exit status alone.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << word;
    EXPECT_EQ(app.exitStatus, 0) << word;
    EXPECT_EQ(app.onStartCalls, 0) << word;
  }
}

// The self-tests' exit status is their result.
TEST(ToolOptionsTest, TestDirFailsWithoutItsTrainingFolder) {
  testing::TempDir top;
  const std::string work = top.path() + "/work";
  std::filesystem::create_directories(work);
  std::string previous = std::filesystem::current_path().string();
  // The training folder is looked up from the current folder, so the test moves into top/work and
  // later builds the tree one level above it.
  std::filesystem::current_path(work);
  ToolApp missing;
  missing.SetArguments({"-testdir"});
  EXPECT_EQ(missing.ProcessCommandLine(), 1);
  EXPECT_EQ(missing.exitStatus, 1);
  const std::string training = top.path() + "/Marlithon/patternmatch/training/nonspam";
  std::filesystem::create_directories(training + "/sub");
  for (const char* name : {"a.txt", "b.txt"}) WriteBytes(training + "/" + name, "x");
  // The folder now has three entries, sub, a.txt and b.txt, in agreement with the 3 passed here.
  EXPECT_TRUE(WalkTrainingFolderTest(kTrainingFolder, 3));
  ToolApp present;
  present.SetArguments({"-testdir"});
  EXPECT_EQ(present.ProcessCommandLine(), 1);
  EXPECT_EQ(present.exitStatus, 0);
  // The current folder belongs to the whole process, and top goes away at the end of the test, so
  // the old one has to be restored first.
  std::filesystem::current_path(previous);
}

TEST(ToolOptionsTest, HttpPoolSelfTestFetchesItsLoopbackPage) {
  testing::TempDir dir(true);  // the HTTP client spools under temp/ here
  // The self-test opens connections, so the network has to be up before the option runs and is
  // shut down only after it.
  ASSERT_EQ(NetworkStartup(0), 0);
  ToolApp app;
  app.SetArguments({"-testhttpmux"});
  EXPECT_EQ(app.ProcessCommandLine(), 1);
  EXPECT_EQ(app.exitStatus, 0);
  NetworkCleanup();
}

class CompressOptionsTest : public ::testing::Test {
 protected:
  // Operands such as "f" are resolved against the start folder, which is how the options reach the
  // files that the tests write through Path.
  void SetUp() override { app_.startFolder = dir_.path(); }
  // All runs of a test share one application, so the start folder stays set. The handled flag is
  // dropped; the tests look at the exit status.
  int Run(std::initializer_list<const char*> words) {
    app_.SetArguments(words);
    app_.ProcessCommandLine();
    return app_.exitStatus;
  }
  std::string Path(const char* name) { return dir_.path() + "/" + name; }

  testing::TempDir dir_;
  ToolApp app_;
};

TEST_F(CompressOptionsTest, CompressWithCrcThenDecompressRestoresTheBytes) {
  const std::string plain = "Line one\r\nLine two with more text, more text, more text\r\n";
  WriteBytes(Path("f"), plain);
  // Operands are relative to the start folder, not the current one.
  EXPECT_EQ(Run({"-compressfile", "f", "-crc"}), 0);
  std::string packed = ReadBytes(Path("f"));
  ASSERT_GT(packed.size(), 13u);
  // The last match is taken because the compressed bytes before the trailer could contain the same
  // characters by chance.
  const size_t trailer = packed.rfind("CRC1x");
  ASSERT_NE(trailer, std::string::npos);
  CStrBuf expected;
  // The checksum covers the bytes in front of the trailer and not the trailer itself. %04x pads to
  // four digits but does not cut, so a 32-bit value may print up to eight.
  expected.Format("CRC1x%04x", unsigned(Crc32(int(trailer), packed.data())));
  EXPECT_EQ(packed.substr(trailer), expected.c_str());
  // The trailer is removed by hand, so the way back is tested on the packed bytes alone.
  WriteBytes(Path("f"), packed.substr(0, trailer));
  EXPECT_EQ(Run({"-decompressfile", "f"}), 0);
  EXPECT_EQ(ReadBytes(Path("f")), plain);
}

TEST_F(CompressOptionsTest, AlreadyCompressedFileOnlyGetsTheChecksum) {
  CCompressedBuffer blob("some plain text that compresses");
  ASSERT_EQ(blob.Compress(1, -1, 0, nullptr), kCompressOk);
  // The length is given explicitly because compressed data may contain zero bytes, at which a
  // plain C string would end.
  const std::string packed(blob.c_str(), size_t(blob.length));
  WriteBytes(Path("g"), packed);
  EXPECT_EQ(Run({"-compressfile", "g", "-checksum"}), 0);
  CStrBuf expected;
  // -checksum writes a CRC-16 marked CRC0x, where -crc above wrote a CRC-32 marked CRC1x. The file
  // must equal the old packed bytes plus this trailer, which shows that it was not compressed a
  // second time.
  expected.Format("CRC0x%04x", unsigned(Crc16Ccitt(int(packed.size()), packed.data())));
  EXPECT_EQ(ReadBytes(Path("g")), packed + expected.c_str());
}

TEST_F(CompressOptionsTest, AppendToCompressedAddsALine) {
  CCompressedBuffer blob("first\r\n");
  ASSERT_EQ(blob.Compress(1, -1, 0, nullptr), kCompressOk);
  WriteBytes(Path("h"), std::string(blob.c_str(), size_t(blob.length)));
  EXPECT_EQ(Run({"-appendtocompressed", "h", "second"}), 0);
  CCompressedBuffer back;
  const std::string bytes = ReadBytes(Path("h"));
  back.Assign(int(bytes.size()), bytes.data());
  ASSERT_EQ(back.Decompress(0, nullptr), kCompressOk);
  // The option was given "second" without a line end and added the CR LF itself.
  EXPECT_EQ(std::string(back.c_str(), size_t(back.length)), "first\r\nsecond\r\n");
}

TEST_F(CompressOptionsTest, UnreadableOrUndecodableInputWritesNothing) {
  WriteBytes(Path("plain"), "not compressed");
  WriteBytes(Path("damaged"), "191605D2        40");
  struct Case {
    std::initializer_list<const char*> words;
    const char* file;
  } cases[] = {
      {{"-compressfile", "missing"}, "missing"},        {{"-decompressfile", "missing"}, "missing"},
      {{"-decompressfile", "plain"}, "plain"},          {{"-decompressfile", "damaged"}, "damaged"},
      {{"-appendtocompressed", "plain", "x"}, "plain"}, {{"-appendtocompressed", "missing", "x"}, "missing"},
  };
  for (const Case& c : cases) {
    const bool existed = std::filesystem::exists(Path(c.file));
    const std::string before = existed ? ReadBytes(Path(c.file)) : "";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Run(c.words), 1) << *c.words.begin() << " " << c.file;
    ::testing::internal::GetCapturedStderr();
    // A file that was missing must still be missing: a failed option may not create it.
    EXPECT_EQ(std::filesystem::exists(Path(c.file)), existed) << c.file;
    if (existed) {
      EXPECT_EQ(ReadBytes(Path(c.file)), before) << c.file;
    }
  }
  // No temporary file is left behind.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    (void)entry;
    ++files;
  }
  // Only plain and damaged, written above, may be in the folder.
  EXPECT_EQ(files, 2);
}

}  // namespace
}  // namespace vireloft
