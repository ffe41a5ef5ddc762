/*
 * Tests the PowerShell code without PowerShell: a small shell script takes the place of pwsh and
 * records its arguments and the script file it was given. Tests compare that record with the exact
 * expected text, or read it back with Literals to show that a hostile value stayed one literal.
 * The fixture also builds a registry folder with the Exchange version and install path, and moves
 * into an empty work folder, because scripts, logs and the override file are found relative to the
 * current folder. The last tests check the quoting and filter functions alone.
 */
#include "shared/service/powershell/powershell.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/platform/registry/registry_store.h"
#include "tests/service/powershell/powershell_literals.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::Literals;

// Binary mode and the stream buffer keep NULs and line ends as they are. A missing file gives an
// empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in pwsh that records its argument vector (NUL-separated) and the
// script it is asked to run, prints a fixed text and exits with $PS_EXIT.
class PowerShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = dir_.path() + "/record";
    std::filesystem::create_directory(record_);
    work_ = dir_.path() + "/work";
    std::filesystem::create_directory(work_);
    // Saved before the change of folder; TearDown needs it to leave the temporary folder.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(work_);
    std::string pwsh = dir_.path() + "/pwsh";
    std::ofstream script(pwsh);
    // The fifth argument reads & 'PATH'; the script strips & ' in front and ' behind to get PATH.
    // It copies the file at once, since the runner deletes it after success, and before the hang
    // and big-output branches, which never return. Those use exec, so stopping the process stops
    // sleep or head itself. The spaces around "fixed output" test the trimming.
    script << "#!/bin/sh\n"
           << "for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > '" << record_ << "/argv'\n"
           << "cmd=\"$5\"; p=\"${cmd#\"& '\"}\"; p=\"${p%\"'\"}\"\n"
           << "[ -f \"$p\" ] && cp \"$p\" '" << record_ << "/script'\n"
           << "[ -f \"$p\" ] && cat \"$p\" >> '" << record_ << "/all'\n"
           << "[ -n \"$PS_HANG\" ] && exec sleep 30\n"
           << "[ -n \"$PS_BIG\" ] && exec head -c 100000000 /dev/zero\n"
           << "echo '  fixed output  '\n"
           << "exit ${PS_EXIT:-0}\n";
    // Must be closed before it is run: the text has to be on disk, and a file still open for
    // writing cannot be executed.
    script.close();
    chmod(pwsh.c_str(), 0755);
    setenv("VIRELOFT_PWSH", pwsh.c_str(), 1);
    setenv("VIRELOFT_REGISTRY_DIR", dir_.path().c_str(), 1);
    std::string key = platform::RegistryRootFolder(platform::RegistryRoot::kLocalMachine);
    std::filesystem::create_directories(key);
    // key is both the parent and the result, so each round goes one level deeper and the values
    // below land in Setup.
    for (const char* element : {"SOFTWARE", "Microsoft", "ExchangeServer", "v14", "Setup"}) {
      ASSERT_TRUE(platform::OpenRegistryKey(key, element, true, &key));
    }
    // These two values lead to '/opt/Exchange Server/Bin/RemoteExchange.Ps1' in the scripts
    // expected below. The space in the path shows that it is quoted.
    platform::RegistryValue major{"MsiProductMajor", platform::kRegDword, "14"};
    platform::RegistryValue path{"MsiInstallPath", platform::kRegSz, "/opt/Exchange Server/"};
    ASSERT_TRUE(platform::WriteRegistryValue(key, major));
    ASSERT_TRUE(platform::WriteRegistryValue(key, path));
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);  // the temporary folder goes away
    // Environment variables outlive the fixture, so a PS_EXIT or PS_HANG left behind would make
    // later tests fail or hang.
    for (const char* name : {"VIRELOFT_PWSH", "VIRELOFT_REGISTRY_DIR", "PS_EXIT", "PS_HANG", "PS_BIG"}) {
      unsetenv(name);
    }
  }
  std::vector<std::string> Argv() {
    std::string all = ReadAll(record_ + "/argv");
    std::vector<std::string> argv;
    size_t start = 0;
    // A NUL ends each argument instead of separating them, so empty arguments are kept and nothing
    // remains after the last.
    for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
      argv.push_back(all.substr(start, end - start));
    }
    return argv;
  }
  // Holds the last run only, because the copy is overwritten each time.
  std::string Script() { return ReadAll(record_ + "/script"); }
  // Every script run since the last call, in order.
  std::string AllScripts() {
    std::string all = ReadAll(record_ + "/all");
    // The fake shell appends to this file, so removing it starts a new record for the next call.
    std::filesystem::remove(record_ + "/all");
    return all;
  }

  testing::TempDir dir_;
  std::filesystem::path previous_;
  std::string record_;
  std::string work_;
};

TEST_F(PowerShellTest, ArgumentVectorAndScriptOfReceiveConnector) {
  CPowerShell shell;
  CStrBuf output;
  ASSERT_EQ(shell.CreateReceiveConnector(4, "Conn", "127.0.0.1", 2500, "127.0.0.1,10.0.0.0/8",
                                         "mx.example.test", "", false, &output, false, false),
            0)
      << shell.message.c_str();
  EXPECT_STREQ(output.c_str(), "fixed output");
  std::vector<std::string> argv = Argv();
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0], dir_.path() + "/pwsh");
  EXPECT_EQ(argv[1], "-NonInteractive");
  EXPECT_EQ(argv[2], "-ExecutionPolicy");
  EXPECT_EQ(argv[3], "Bypass");
  EXPECT_EQ(argv[4], "-Command");
  // The rest is the path of a temporary script, so only the start is compared.
  EXPECT_EQ(argv[5].rfind("& '", 0), 0u);
  EXPECT_EQ(Script(),
            ". '/opt/Exchange Server/Bin/RemoteExchange.Ps1'; Connect-ExchangeServer -auto; "
            "New-ReceiveConnector -Name 'Conn' -usage Custom -Bindings '127.0.0.1:2500' -fqdn "
            "'mx.example.test' -RemoteIPRanges '127.0.0.1','10.0.0.0/8' -permissiongroups "
            "AnonymousUsers\n"
            "Get-ReceiveConnector 'Conn' | Add-ADPermission -User \"NT AUTHORITY\\ANONYMOUS "
            "LOGON\" -ExtendedRights \"ms-Exch-SMTP-Accept-Any-Recipient\"\n");
  // the script file is gone after a successful run
  EXPECT_TRUE(std::filesystem::is_empty(work_));
}

TEST_F(PowerShellTest, InjectionValuesStayOneLiteral) {
  // The second value uses U+2019 and U+2018. PowerShell takes these curly quotes as string
  // delimiters too, so doubling only the ASCII quote would let the value end its literal.
  const char* values[] = {"a'; Remove-Item -Recurse x; '",
                          "a\xE2\x80\x99; touch x; \xE2\x80\x98",
                          "a\"b",
                          "$(touch x)",
                          "a`b",
                          "a;b",
                          "plain"};
  for (const char* value : values) {
    CPowerShell shell;
    ASSERT_EQ(shell.SetAnonymousRelay(4, true, value, nullptr, false, false), 0) << value;
    std::vector<std::string> literals = Literals(Script());
    ASSERT_EQ(literals.size(), 3u) << value;  // the path, then the connector twice
    EXPECT_EQ(literals[1], value);
    EXPECT_EQ(literals[2], value);
  }
  // The fake shell does not run the script it gets, so a file x would mean that a value had
  // reached a real shell.
  EXPECT_FALSE(std::filesystem::exists(work_ + "/x"));
  CPowerShell shell;
  // A line break and bytes that are not UTF-8 are refused with -4 instead of being quoted.
  EXPECT_EQ(shell.SetAnonymousRelay(4, true, "a\nb", nullptr, false, false), -4);
  EXPECT_EQ(shell.SetAnonymousRelay(4, true, "a\xFF", nullptr, false, false), -4);
}

// A failed run keeps its script as logs/failed_ plus its first word. For version 4 the script
// starts with the ". '...'" that loads the module, so that word is just a dot. Slashes become
// underscores, so "../../escape" stays inside logs.
TEST_F(PowerShellTest, KeptScriptNamesStayInLogs) {
  setenv("PS_EXIT", "3", 1);
  struct Case {
    int version;
    const char* script;
    const char* kept;
  } cases[] = {
      {3, "Get-ReceiveConnector x", "failed_Get-ReceiveConnector.ps"},
      {4, "Get-ReceiveConnector x", "failed_..ps"},
      {3, "../../escape now", "failed_.._.._escape.ps"},
  };
  for (const Case& c : cases) {
    CPowerShell shell;
    EXPECT_EQ(shell.RunScript(c.version, c.script, nullptr, false, false), -1);
    EXPECT_TRUE(std::filesystem::exists(work_ + "/logs/" + c.kept)) << c.kept;
  }
  // Seen from work/logs, ../../escape would land here.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/escape.ps"));
}

TEST_F(PowerShellTest, OverrideFileOnlyWhenPrivate) {
  {
    std::ofstream o("psoverrideps.txt");
    o << "Write-Output overridden\n";
  }
  // Others in the group may write the file, so it is passed over with a note in message and the
  // given script runs instead. With 0600 its content replaces the script.
  chmod("psoverrideps.txt", 0664);
  CPowerShell shell;
  ASSERT_EQ(shell.RunScript(3, "Get-Date", nullptr, false, true), 0);
  EXPECT_EQ(Script(), "Get-Date\n");
  EXPECT_NE(std::string(shell.message.c_str()).find("ignored"), std::string::npos);
  chmod("psoverrideps.txt", 0600);
  ASSERT_EQ(shell.RunScript(3, "Get-Date", nullptr, false, true), 0);
  EXPECT_EQ(Script(), "Write-Output overridden\n");
  // without debugging the file is not looked at
  ASSERT_EQ(shell.RunScript(3, "Get-Date", nullptr, false, false), 0);
  EXPECT_EQ(Script(), "Get-Date\n");
}

TEST_F(PowerShellTest, DeadlineAndOutputCap) {
  setenv("PS_HANG", "1", 1);
  CPowerShell shell;
  // One second against a sleep of 30: a result in less than 10 seconds shows that the process was
  // stopped and not waited for.
  shell.SetRunTimeout(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shell.RunPowerShell(4, "Get-Date", nullptr, false, false), -2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  unsetenv("PS_HANG");
  setenv("PS_BIG", "1", 1);
  CStrBuf output;
  // The child writes 100 MB and the one-second limit still holds. Whichever limit ends the run,
  // the kept output must not exceed the cap.
  EXPECT_EQ(shell.RunPowerShell(4, "Get-Date", &output, false, false), -2);
  EXPECT_LE(output.length, PowerShellLimits::kMaxOutputBytes);
}

TEST_F(PowerShellTest, FrontEnds) {
  CStrBuf out;
  EXPECT_EQ(PowerShellPresentCommand(out), 0);
  EXPECT_STREQ(out.c_str(), "Powershell present\n");
  out.Empty();
  const char* args[] = {"recvconnector", "-name", "a'; Remove-Item -Recurse x; '"};
  EXPECT_EQ(PowerShellCommand(3, args, out), 0) << out.c_str();
  std::vector<std::string> literals = Literals(Script());
  ASSERT_GE(literals.size(), 2u);
  // Literal 0 is the module path, so the name given on the command line comes next.
  EXPECT_EQ(literals[1], "a'; Remove-Item -Recurse x; '");
  out.Empty();
  // A count of 0 must be answered before args is touched, since it is null here.
  EXPECT_EQ(PowerShellCommand(0, nullptr, out), 1);
  EXPECT_STREQ(out.c_str(), "Powershell missing argument\n");
  setenv("VIRELOFT_PWSH", "/nonexistent/pwsh", 1);
  out.Empty();
  EXPECT_EQ(PowerShellPresentCommand(out), 1);
  // rfind with position 0 tests for a prefix. After it only the configured path is looked for.
  EXPECT_EQ(std::string(out.c_str()).rfind("Powershell not present:\n64bit\n", 0), 0u);
  EXPECT_NE(std::string(out.c_str()).find("/nonexistent/pwsh"), std::string::npos);
}

// Rule lists as the command line gives them.
std::unique_ptr<CStringList> Rules(std::initializer_list<const char*> rules) {
  auto list = std::make_unique<CStringList>();
  for (const char* r : rules) list->AddCopy(r);
  return list;
}

TEST_F(PowerShellTest, ExportMailboxScripts) {
  const char* zone = getenv("TZ");
  // Copied before setenv, which may change the text getenv points to. The optional tells an unset
  // zone from an empty one when it is restored.
  const std::optional<std::string> previousZone =
      zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
  // The scripts hold local times, so the zone is fixed: 1704164640 is 01/02/2024 3:04 and
  // 1709251140 is 02/29/2024 23:59 in UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  auto subjectIn = Rules({"sub(urgent)"}), subjectOut = Rules({"cmp(spam)"});
  auto foldersIn = Rules({"sub(Inbox)"}), foldersOut = Rules({"cmp(Junk)"}), all = Rules({"*"});
  CPowerShell shell;
  ASSERT_EQ(shell.ExportMailbox(4, "box1", 1704164640, 1709251140, 100, 5, subjectIn.get(), subjectOut.get(),
                                foldersIn.get(), foldersOut.get(), false, false, "/srv/export/box 1.pst",
                                nullptr, false, false),
            0)
      << shell.message.c_str();
  // Each argument shows up as one clause, joined with -and: sub gives '*urgent*', cmp gives 'spam'
  // without stars, and the out lists become -not or -ExcludeFolders. Of the size limits 100 and 5,
  // the first appears unchanged and the second as 5000.
  EXPECT_EQ(
      AllScripts(),
      ". '/opt/Exchange Server/Bin/RemoteExchange.Ps1'; Connect-ExchangeServer -auto; "
      "Get-MailboxExportRequest -Name 'QuorvantExport0' | Remove-MailboxExportRequest -Confirm:$false; "
      "New-MailboxExportRequest -Mailbox 'box1' -Name 'QuorvantExport0' -IncludeFolders '\\\\Inbox' "
      "-ExcludeFolders '\\\\Junk' -ContentFilter {(Received  -gt \"01/02/2024 3:04\" -and Sent -gt "
      "\"01/02/2024 3:04\") -and (Received  -lt \"02/29/2024 23:59\" -and Sent -lt \"02/29/2024 23:59\") "
      "-and (Size  -gt 100) -and (Size  -lt 5000) -and (Subject -like '*urgent*') -and -not (Subject -like "
      "'spam')} -ExcludeDumpster:$true  -FilePath '/srv/export/box 1.pst'\n");

  // version 8: permissions first, then the export and, to delete, the export again
  ASSERT_EQ(shell.ExportMailbox(3, "box1", 1704164640, 0, 0, 0, nullptr, nullptr, all.get(), foldersOut.get(),
                                true, true, "C:\\pst", nullptr, false, false),
            0);
  // An end time and sizes of 0 add no condition, and the include rule "*" adds no folder list.
  // Folders get one leading backslash here, but two for version 4.
  EXPECT_EQ(AllScripts(),
            "Add-AdPermission -identity 'Mailbox Database' -AccessRights GenericAll -user "
            "'NT AUTHORITY\\SYSTEM'\n"
            "Add-MailboxPermission -identity 'box1' -Accessrights FULLACCESS -User 'NT AUTHORITY\\SYSTEM'\n"
            "Export-Mailbox -Identity 'box1' -PSTFolderPath 'C:\\pst' -confirm:$false -StartDate "
            "\"01/02/2024 3:04\" -ExcludeFolders '\\Junk'\n"
            "Export-Mailbox -Identity 'box1' -PSTFolderPath 'C:\\pst' -confirm:$false -StartDate "
            "\"01/02/2024 3:04\" -ExcludeFolders '\\Junk' -DeleteContent:$true\n");
  // Version 2 is refused with -5.
  EXPECT_EQ(shell.ExportMailbox(2, "box1", 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, false, false, "x",
                                nullptr, false, false),
            -5);
  if (previousZone) {
    setenv("TZ", previousZone->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The C library keeps the zone it last read, so the restored variable needs a new tzset before
  // other tests format times.
  tzset();
}

TEST_F(PowerShellTest, ExportMailboxValuesStayLiterals) {
  // Mixes the ways out of a literal: an ASCII quote, a curly quote and a $( ) expression. It
  // serves as mailbox, subject and file path at once, so each place must quote it.
  const char* value = "a'; touch x; \xE2\x80\x99$(touch x)";
  auto subjects = Rules({(std::string("sub(") + value + ")").c_str()});
  const char* folder = "a'; touch x; \xE2\x80\x99 `$x";  // no parentheses: a rule without its form
  auto folders = Rules({folder});
  CPowerShell shell;
  ASSERT_EQ(shell.ExportMailbox(4, value, 0, 0, 0, 0, subjects.get(), nullptr, folders.get(), nullptr, false,
                                false, value, nullptr, false, false),
            0);
  std::vector<std::string> literals = Literals(Script());
  // the module path, the export name around the mailbox, then each value as one literal
  ASSERT_EQ(literals.size(), 7u) << Script();
  // Literals 1 and 3 are the export name, once for removing an old request and once for the new
  // one, with the mailbox between them. The folder follows, then the subject with its stars, then
  // the path.
  EXPECT_EQ(literals[2], value);
  EXPECT_EQ(literals[4], folder);
  EXPECT_EQ(literals[5], std::string("*") + value + "*");
  EXPECT_EQ(literals[6], value);
  EXPECT_FALSE(std::filesystem::exists(work_ + "/x"));

  // the command line reaches it with comma-separated rule lists
  CStrBuf out;
  // The comma inside sub(a,b) belongs to the rule, so the list must split into sub(a,b) and
  // cmp(c), not into three parts.
  const char* args[] = {"ExportMailbox", "-name", "box'2", "-fldr+", "sub(a,b),cmp(c)", "-pst", "/tmp/p"};
  EXPECT_EQ(PowerShellCommand(7, args, out), 0) << out.c_str();
  literals = Literals(Script());
  EXPECT_NE(std::find(literals.begin(), literals.end(), "box'2"), literals.end());
  EXPECT_NE(std::find(literals.begin(), literals.end(), "\\\\a,b"), literals.end()) << Script();
}

// The result is 1 when all rules could be written as a filter and 0 when one could not, as with
// word, reg or a wild pattern holding "?". A null property asks for a folder list instead: slashes
// turn into backslashes, a missing leading one is added, and folder=true gives two.
TEST(PowerShellTextTest, RulesToShellFilterExamples) {
  struct Case {
    std::vector<const char*> rules;
    const char* property;
    bool folder;
    int result;
    const char* text;
  } cases[] = {
      {{"sub(free)", "cmp(Offer)"},
       "Subject",
       false,
       1,
       "((Subject -like '*free*') -or (Subject -like 'Offer'))"},
      {{"word(free)"}, "Subject", false, 0, ""},
      {{"wild(a?c)"}, "Subject", false, 0, ""},
      {{"WILD(a*c)"}, "Subject", false, 1, "(Subject -like 'a*c')"},
      {{"sub(it's)"}, "Subject", false, 1, "(Subject -like '*it''s*')"},
      {{"sub(Inbox/Old)", "cmp(\\Sent)"}, nullptr, false, 1, "'\\Inbox\\Old','\\Sent'"},
      {{"sub(Inbox)"}, nullptr, true, 1, "'\\\\Inbox'"},
      {{"reg(x)", "sub(Inbox)"}, nullptr, false, 0, "'\\Inbox'"},
      // a rule without its form stays one literal
      {{"x'; Remove-Item y"}, "Subject", false, 1, "'x''; Remove-Item y'"},
  };
  for (const Case& c : cases) {
    CStringList rules;
    for (const char* r : c.rules) rules.AddCopy(r);
    CStrBuf out;
    EXPECT_EQ(RulesToShellFilter(rules, out, c.property, c.folder), c.result) << c.rules[0];
    // After a 0 the text matters only for folder lists, which keep the usable rules: reg(x) is
    // dropped and '\Inbox' stays.
    if (c.result == 1 || c.property == nullptr) {
      EXPECT_STREQ(out.c_str(), c.text) << c.rules[0];
    }
  }
}

// Each quote character is doubled with itself, so U+2018 becomes two U+2018. Dollar signs,
// backticks and double quotes stay, because a single-quoted literal expands nothing. A carriage
// return and the broken UTF-8 pair C3 28 give -4.
TEST(PowerShellTextTest, LiteralQuoting) {
  struct Case {
    const char* in;
    int rc;
    const char* out;
  } cases[] = {
      {"abc", 0, "'abc'"},
      {"it's", 0, "'it''s'"},
      {"\xE2\x80\x98x\xE2\x80\x9B", 0, "'\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x9B\xE2\x80\x9B'"},
      {"$(x) `y` \"z\"", 0, "'$(x) `y` \"z\"'"},
      {"a\rb", -4, ""},
      {"\xC3(", -4, ""},
  };
  for (const Case& c : cases) {
    CStrBuf out;
    EXPECT_EQ(AppendPowerShellLiteral(out, c.in), c.rc);
    // After a refusal the content of out is left open, so it is compared only on success.
    if (c.rc == 0) {
      EXPECT_STREQ(out.c_str(), c.out);
    }
  }
}

}  // namespace
}  // namespace vireloft
