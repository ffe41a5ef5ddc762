/*
 * Runs the one-shot commands that can stand first on the command line and decides whether the
 * service starts afterwards. ProcessCommandLine looks the first argument up in kToolOptions and
 * calls the row's function, which takes its own operands from argument 2 onwards. The function's
 * return value becomes the exit status, with 0 for success, whereas ProcessCommandLine itself
 * returns nonzero when the run is over. The commands that change a file share one path:
 * ReadOperand loads it whole, the change happens in memory, and WriteOperand replaces it as the
 * last step, so an earlier failure leaves the file untouched.
 */
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "shared/base/io/dir_iterator.h"
#include "shared/base/io/files.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/patterns/self_tests.h"
#include "shared/base/storage/compressed_buffer.h"
#include "shared/base/text/hashes.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/threads/thread_base.h"
#include "shared/base/time/date_parse.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/core/log/log_file.h"
#include "shared/net/dns/dns_resolver.h"
#include "shared/net/http/http_pool_self_test.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/service/app/application.h"
#include "shared/service/cmdline/command_line.h"
#include "shared/service/help/help_generator.h"
#include "vireloft_build_id.h"

namespace vireloft {

namespace {

// Reads a file operand whole; null when it cannot be read.
std::unique_ptr<CCompressedBuffer> ReadOperand(CApplication& app, const char* operand) {
  // A missing operand arrives here as null and ends without a message. Callers may therefore pass
  // CommandArgument's result unchecked, and once they hold a buffer they know the operand is a
  // real string.
  if (operand == nullptr || *operand == '\0') return nullptr;
  const std::string path = OperandPath(app, operand);
  // Binary mode matters because compressed bytes must not go through line-end translation.
  std::unique_ptr<CStrBuf> bytes = ReadWholeFile(path.c_str(), nullptr, nullptr, "rb");
  if (bytes == nullptr) {
    std::fprintf(stderr, "Couldn't read %s\n", path.c_str());
    return nullptr;
  }
  auto buffer = std::make_unique<CCompressedBuffer>();
  buffer->TakeFrom(*bytes);
  return buffer;
}

// Replaces the file through a temporary name, so that a failure keeps the old bytes.
int WriteOperand(CApplication& app, const char* operand, const CStrBuf& bytes) {
  const std::string path = OperandPath(app, operand);
  // Only a count equal to the full length passes; a short write is reported and gives status 1.
  if (WriteWholeFile(path.c_str(), bytes.length, bytes.c_str(), "wb", 1, 0) != bytes.length) {
    std::fprintf(stderr, "Couldn't write %s\n", path.c_str());
    return 1;
  }
  return 0;
}

// The result is turned round for shells: a nonzero answer from VersionIsNewer becomes exit status
// 0. A missing version gives 1, the same status as "not newer".
int AppIsNewer(CApplication& app) {
  const char* a = CommandArgument(app, 2);
  const char* b = CommandArgument(app, 3);
  if (a == nullptr || b == nullptr) return 1;
  return VersionIsNewer(a, b) != 0 ? 0 : 1;
}

// Version and build are joined by a dot, so version "4.2" with build "17" prints as "4.2.17",
// followed by the build id in parentheses.
int Version(CApplication& app) {
  CStrBuf line;
  // The commit (or the date) tells two builds of one version apart.
  line.Format("%s %s %s.%s (%s)", app.maker.c_str(), app.productName.c_str(), app.version.c_str(),
              app.build.c_str(), VIRELOFT_BUILD_ID);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

// Prints the plain text on standard output and errors on standard error, so the output can be
// piped. A missing text ends with the usage line before the configuration is loaded.
int Decrypt(CApplication& app) {
  const char* operand = CommandArgument(app, 2);
  if (operand == nullptr || *operand == '\0') {
    std::fprintf(stderr, "Usage: -decrypt <text>\n");
    return 1;
  }
  LoadCommandLineConfig(app);
  CStrBuf text(operand);
  // Quotes that reach the program around the value are not part of the encrypted text, so they go
  // before decryption.
  text.Unquote();
  CBuiltinRsaCipher cipher;
  int capacity = 0;
  int length = 0;
  unsigned char* plain = nullptr;
  const int result = cipher.Decrypt(text.length, text.c_str(), &capacity, &length, &plain);
  if (result != kCipherOk || plain == nullptr) {
    std::fprintf(stderr, "Couldn't decrypt the text: %s\n", CipherResultText(result));
    return 1;
  }
  // Written by count and not as a C string, so a zero byte inside the plain text does not cut the
  // output short.
  std::fwrite(plain, 1, size_t(length), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  // The cipher hands over a buffer that the caller must release with free, not delete.
  std::free(plain);
  return 0;
}

// The documentation project: the program name cut before "admin".
std::string HelpProjectName(const CApplication& app) {
  std::string name = app.programName;
  std::string lower = name;
  // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
  // Lowering byte by byte also keeps both strings the same length, so a position found in one is
  // valid in the other.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  const size_t admin = lower.find("admin");
  // The search ignores case but the cut keeps it: "NewsAdmin" is searched as "newsadmin", "admin"
  // is found at 4, and "News" remains. A name without "admin" is returned whole, and one that
  // begins with it becomes empty.
  if (admin != std::string::npos) name.erase(admin);
  return name;
}

// Writes the documentation into ./hlp from the descriptor. A tool run reads
// the descriptor and the configuration file but never starts the service's
// objects, so it works beside a running service that holds the control port.
int GenerateHelp(CApplication& app, int mode) {
  if (app.log != nullptr) {
    app.log->LogF(kLogService, kLogGeneral, "Command line option '%s' executed",
                  mode == 1 ? "-generatehtmlhelp" : "-generatehtml");
  }
  // Only mode 1 creates the components, and it does so before the descriptor is read.
  if (mode == 1) app.CreateComponents();
  if (app.ReadDescriptor(app.programName.c_str()) == 0 || app.descriptor.root == nullptr) {
    std::fprintf(stderr, "Couldn't read the configuration descriptor of %s\n", app.programName.c_str());
    return 1;
  }
  // The pages come from the descriptor alone; a missing configuration file
  // does not stop them.
  LoadCommandLineConfig(app);
  const std::string project = HelpProjectName(app);
  const char* docFile = CommandArgument(app, 2);
  CHelpGenerator generator;
  generator.maker = app.maker;
  generator.siteAddress = app.url;
  generator.productName = app.productName;
  generator.programName = app.programName;
  // The generator receives a bare pointer to the descriptor tree, which the application keeps
  // owning; the tree must stay in place until the generator is finished.
  generator.SetDescriptor(app.descriptor.root.get(), app.fullHelp);
  // The first argument depends on the mode: the site address for mode 1, the maker's name for mode
  // 0. An absent or empty data file operand falls back to "product.piml".
  generator.Generate(mode == 1 ? app.url.c_str() : app.maker.c_str(), project.c_str(),
                     app.productName.c_str(),
                     docFile != nullptr && *docFile != '\0' ? docFile : "product.piml", mode);
  // Runs after Generate and under the same project name; mode 0 stops at the pages.
  if (mode == 1) generator.BuildChm(project.c_str());
  return 0;
}

int GenerateHtmlHelp(CApplication& app) { return GenerateHelp(app, 1); }
int GenerateHtml(CApplication& app) { return GenerateHelp(app, 0); }

// Unpacks the whole file, adds the line and packs everything again, so the result is one
// compressed body and not a second one behind the first. A file that is not compressed yet is
// refused.
int AppendToCompressed(CApplication& app) {
  const char* operand = CommandArgument(app, 2);
  const char* line = CommandArgument(app, 3);
  if (operand == nullptr || line == nullptr) return 1;
  std::unique_ptr<CCompressedBuffer> buffer = ReadOperand(app, operand);
  if (buffer == nullptr) return 1;
  // Decompress is tried only on data recognised as compressed; both failures share one message.
  if (!buffer->IsCompressed() || buffer->Decompress(0, nullptr) != kCompressOk) {
    std::fprintf(stderr, "%s is not a compressed file\n", operand);
    return 1;
  }
  buffer->Append(line);
  buffer->Append("\r\n");
  if (buffer->Compress(1, -1, 0, nullptr) != kCompressOk) return 1;
  return WriteOperand(app, operand, *buffer);
}

int CompressFile(CApplication& app) {
  const char* operand = CommandArgument(app, 2);
  std::unique_ptr<CCompressedBuffer> buffer = ReadOperand(app, operand);
  if (buffer == nullptr) return 1;
  // Data that is already compressed skips this step instead of being packed twice, and still goes
  // on to the checksum and the write.
  if (!buffer->IsCompressed() && buffer->Compress(1, -1, 0, nullptr) != kCompressOk) {
    std::fprintf(stderr, "Couldn't compress %s\n", operand);
    return 1;
  }
  const char* check = CommandArgument(app, 3);
  if (check != nullptr && std::strcmp(check, "-checksum") == 0) {
    // The checksum is computed before the suffix is added, so it covers the compressed bytes
    // alone. Four digits is the minimum width: a CRC-16 of 0x1a2 becomes "CRC0x01a2".
    buffer->AppendFormat("CRC0x%04x", unsigned(Crc16Ccitt(buffer->length, buffer->c_str())));
  } else if (check != nullptr && std::strcmp(check, "-crc") == 0) {
    // The "1x" mark tells this form from the 16-bit one. The width is again only a minimum, so
    // 0x89abcdef is written with all eight digits and the suffix length varies with the value.
    buffer->AppendFormat("CRC1x%04x", unsigned(Crc32(buffer->length, buffer->c_str())));
  }
  return WriteOperand(app, operand, *buffer);
}

// Stricter than CompressFile: input in the wrong state is an error here, and the file stays as it
// was.
int DecompressFile(CApplication& app) {
  const char* operand = CommandArgument(app, 2);
  std::unique_ptr<CCompressedBuffer> buffer = ReadOperand(app, operand);
  if (buffer == nullptr) return 1;
  if (!buffer->IsCompressed() || buffer->Decompress(0, nullptr) != kCompressOk) {
    std::fprintf(stderr, "%s is not a compressed file\n", operand);
    return 1;
  }
  return WriteOperand(app, operand, *buffer);
}

// Self-tests answer through their exit status; they print nothing.
int Status(bool passed) { return passed ? 0 : 1; }

// These wrappers give the self-tests the signature that a table row needs; the application object
// goes unused.
int TestHashTableOption(CApplication&) { return Status(TestHashTable()); }
int TestRegexOption(CApplication&) { return Status(TestRegex()); }
int TestLcsOption(CApplication&) { return Status(TestCommonSubstrings()); }
int TestDateOption(CApplication&) { return Status(TestDateParser()); }
int TestDirOption(CApplication&) { return Status(WalkTrainingFolderTest()); }
int TestHttpMuxOption(CApplication&) { return Status(TestHttpClientMultiplexer()); }
int TestStringOption(CApplication&) { return Status(TestString()); }
int TestXStringOption(CApplication&) { return Status(TestXString()); }
int TestBinaryStringOption(CApplication&) { return Status(TestBinaryString()); }
int EmptyTest(CApplication&) { return 0; }
int TestFieldParserOption(CApplication&) { return Status(TestFieldParser()); }
int TestThreadsOption(CApplication&) { return Status(TestThreads()); }
int TestStringMatcherOption(CApplication&) { return Status(TestStringMatcher()); }

int ReleaseTest(CApplication&) {
  // The e-mail address, string counter and MIME tests are empty.
  bool passed = TestString();
  // Each test stands to the left of && so that it runs even after an earlier failure; with the
  // operands swapped, the first failure would skip the rest.
  passed = TestStringMatcher() && passed;
  passed = TestCommonSubstrings() && passed;
  passed = TestDateParser() && passed;
  passed = TestFieldParser() && passed;
  passed = TestThreads() && passed;
  // The two resolver tests run for their own sake: their outcome does not enter the exit status,
  // which rests on the six tests above.
  TestDnsResolver();
  TestHostResolver();
  return Status(passed);
}

// A row with a null function is recognised but runs nothing, so ProcessCommandLine goes on to
// OnStart as if no option had been given.
const CommandLineOption kToolOptions[] = {
    {"-appisnewer", CommandLineOption::kWhole, true, true, AppIsNewer, "<a> <b>",
     "exit status 0 when dotted version a is newer than b, else 1"},
    {"-version", CommandLineOption::kWhole, false, true, Version, "",
     "prints the maker, product, version and build"},
    {"-generatehtmlhelp", CommandLineOption::kWhole, false, true, GenerateHtmlHelp, "[data file]",
     "writes the full help (hlp/) from the configuration descriptor"},
    {"-decrypt", CommandLineOption::kWhole, false, true, Decrypt, "<text>",
     "prints the plain form of a protected value"},
    {"-generatehtml", CommandLineOption::kWhole, false, true, GenerateHtml, "[data file]",
     "writes the help pages (hlp/) from the configuration descriptor"},
    {"-appendtocompressed", CommandLineOption::kWhole, false, true, AppendToCompressed, "<file> <line>",
     "appends a line to a compressed file"},
    {"-imageresizedir", CommandLineOption::kWhole, false, false, nullptr, "",
     "no effect here; the service starts"},
    {"-compressfile", CommandLineOption::kWhole, false, true, CompressFile, "<file> [-checksum|-crc]",
     "compresses a file in place, optionally with a checksum"},
    {"-decompressfile", CommandLineOption::kWhole, false, true, DecompressFile, "<file>",
     "decompresses a file in place"},
    {"-releasetest", CommandLineOption::kWhole, false, true, ReleaseTest, "", "runs every self-test"},
    {"-testshash", CommandLineOption::kWhole, false, true, TestHashTableOption, "",
     "self-test of the hash tables"},
    {"-testregexp", CommandLineOption::kWhole, false, true, TestRegexOption, "",
     "self-test of the regular expressions"},
    {"-testlcs", CommandLineOption::kWhole, false, true, TestLcsOption, "",
     "self-test of the common-substring search"},
    {"-testdate", CommandLineOption::kWhole, false, true, TestDateOption, "", "self-test of the date parser"},
    {"-testdir", CommandLineOption::kWhole, false, true, TestDirOption, "", "self-test of the folder walk"},
    {"-testhttpmux", CommandLineOption::kWhole, false, true, TestHttpMuxOption, "",
     "self-test of the HTTP client pool"},
    {"-teststring", CommandLineOption::kWhole, false, true, TestStringOption, "",
     "self-test of the strings (empty here)"},
    {"-testxstring", CommandLineOption::kWhole, false, true, TestXStringOption, "",
     "self-test of the second string class"},
    {"-testxstr", CommandLineOption::kWhole, false, true, TestXStringOption, "", "the same as -testxstring"},
    {"-testbinstr", CommandLineOption::kWhole, false, true, TestBinaryStringOption, "",
     "self-test of the binary strings (empty here)"},
    {"-teststringcounter", CommandLineOption::kWhole, false, false, EmptyTest, "",
     "self-test of the string counter (empty here); the service starts"},
    {"-testmime", CommandLineOption::kWhole, false, true, EmptyTest, "", "self-test of MIME (empty here)"},
    {"-teststringragged", CommandLineOption::kWhole, false, true, TestFieldParserOption, "",
     "self-test of the field parser"},
    {"-testthreads", CommandLineOption::kWhole, false, true, TestThreadsOption, "",
     "self-test of the threads"},
    {"-teststringmatcher", CommandLineOption::kWhole, false, true, TestStringMatcherOption, "",
     "self-test of the string matcher"},
    {"-testemailaddress", CommandLineOption::kWhole, false, true, EmptyTest, "",
     "self-test of e-mail addresses (empty here)"},
};

}  // namespace

// Lends out the static table, which the caller must not free. The count follows the array's size,
// so a new row needs no other change here; count must not be null.
const CommandLineOption* ToolOptions(int* count) {
  *count = int(sizeof(kToolOptions) / sizeof(kToolOptions[0]));
  return kToolOptions;
}

int CApplication::ProcessCommandLine() {
  int count = 0;
  const CommandLineOption* table = ToolOptions(&count);
  const CommandLineOption* option = FindCommandLineOption(table, count, CommandArgument(*this, 1));
  int handled = 0;
  if (option != nullptr && option->run != nullptr) {
    // Set before the early return for -appisnewer, whose comparison result must reach the caller
    // as the exit status.
    exitStatus = option->run(*this);
    handled = option->endsRun ? 1 : 0;
    // Compares and returns: no run-after command, no closing line.
    if (std::strcmp(option->word, "-appisnewer") == 0) return 1;
    // When the service is to start after the option, the option's own status is dropped so that it
    // does not become that of the service run.
    if (handled == 0) exitStatus = 0;
  }
  // Looked up whether or not an option ran, and stored before OnStart so that the command is
  // already in place when the service starts.
  if (const char* command = ArgumentAfter(*this, "-runafter"); command != nullptr) runAfterCommand = command;
  // OnStart is reached only when no option ended the run, and its result then decides what the
  // caller is told.
  if (handled == 0) handled = OnStart();
  return handled;
}

}  // namespace vireloft
