/*
 * Exercises loading, saving, backing up and touching a CConfigFile against real files in the
 * temporary folder the fixture provides. The round-trip tests parse text into one object, save it
 * and load the result into a second one, so that what is compared has been through the disk.
 * Outcomes are checked as return codes, 0 for success and negative for a failure. A passphrase set
 * before Save makes the file encrypted, and the same one must be set before Load to read it back.
 */
#include "shared/core/config/config_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/core/cipher/encrypted_file.h"
#include "tests/core/config/config_testutil.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;

using testing::ReadText;
using testing::Written;

constexpr char kConfigText[] = "[Application]\nName=test\n[Default]\nPort=25\n[Feeds]\nInterval=60\n";

class ConfigFileTest : public testing::ConfigFolderTest {};

TEST_F(ConfigFileTest, MissingFile) {
  CConfigFile config(P("missing.cfg").c_str());
  EXPECT_EQ(config.Load(), -3);
  EXPECT_EQ(config.First(), nullptr);
  // An empty path gives -2, which callers can tell from the -3 of a path that names no file.
  EXPECT_EQ(config.LoadFrom(""), -2);
}

TEST_F(ConfigFileTest, PassphraseSaveIsNotPlainIniAndReloadsEqual) {
  CConfigFile config(P("app.cfg").c_str());
  ASSERT_EQ(config.Parse(kConfigText), 0);
  EXPECT_EQ(config.SetPassphrase("s3cret"), 1);
  ASSERT_EQ(config.Save(nullptr), 0);

  // 17 is the length of the marker, which stands readable at the start of an encrypted file.
  EXPECT_EQ(ReadText(P("app.cfg")).substr(0, 17), "ENCRYPTED.V001.04");
  EXPECT_NE(DetectEncryptedFileType(P("app.cfg").c_str()), 0);
  EXPECT_EQ(ReadText(P("app.cfg")).find("Interval"), std::string::npos);
  CIniFile plain;
  // The plain reader has no passphrase to offer, so it must refuse the file and stay empty instead
  // of parsing ciphertext as ini lines.
  EXPECT_NE(plain.LoadFrom(P("app.cfg").c_str()), 0);
  EXPECT_EQ(plain.First(), nullptr);

  struct Case {
    const char* passphrase;
    int result;
  } cases[] = {{nullptr, -5}, {"", -5}, {"wrong", -5}, {"s3cret", 0}};
  // Each case loads into a new object, so no passphrase or content carries over. A missing, an
  // empty and a wrong passphrase all give the same -5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passphrase ? c.passphrase : "(none)");
    CConfigFile reload(P("app.cfg").c_str());
    reload.SetPassphrase(c.passphrase);
    EXPECT_EQ(reload.Load(), c.result);
    if (c.result == 0) {
      EXPECT_EQ(Written(reload), Written(config));
      int interval = 0;
      // The file spells these Feeds and Interval; the lower case here shows that lookup ignores
      // case.
      EXPECT_EQ(reload.GetInt("feeds", "interval", interval, 0), 0);
      EXPECT_EQ(interval, 60);
    } else {
      EXPECT_EQ(reload.First(), nullptr);
    }
  }
}

TEST_F(ConfigFileTest, PlainFileLoadsWithOrWithoutPassphrase) {
  std::ofstream(P("plain.cfg")) << kConfigText;
  CConfigFile config;
  config.SetPassphrase("unused");
  ASSERT_EQ(config.LoadFrom(P("plain.cfg").c_str()), 0);
  CStrBuf out;
  // [Feeds] has no Port, so the lookup falls back to [Default] and finds 25 there.
  EXPECT_EQ(config.GetString("Feeds", "Port", out, nullptr), 0);
  EXPECT_STREQ(out.c_str(), "25");
}

TEST_F(ConfigFileTest, BackupBesideTheFile) {
  CConfigFile config(P("app.cfg").c_str());
  ASSERT_EQ(config.Parse(kConfigText), 0);
  ASSERT_EQ(config.Backup(nullptr), 0);
  // With no path given, the backup goes to the object's own path plus ".backup". The main file is
  // not created by it.
  EXPECT_EQ(ReadText(P("app.cfg.backup")), Written(config));
  EXPECT_FALSE(fs::exists(P("app.cfg")));
  ASSERT_EQ(config.Backup(P("other.bak").c_str()), 0);
  EXPECT_EQ(ReadText(P("other.bak")), Written(config));
}

// A save that cannot write reports it, encrypted or not, and keeps the old text.
TEST_F(ConfigFileTest, FailedSavesAreReported) {
  // The cast gives both list elements one type; a bare nullptr next to a string literal would not
  // compile here.
  for (const char* passphrase : {static_cast<const char*>(nullptr), "pw"}) {
    SCOPED_TRACE(passphrase ? "encrypted" : "plain");
    CConfigFile config(P("no/such/dir/app.cfg").c_str());
    ASSERT_EQ(config.Parse(kConfigText), 0);
    config.SetPassphrase(passphrase);
    std::string before = config.Text();
    // The parent folders do not exist and are not created by the save.
    EXPECT_EQ(config.Save(nullptr), -3);
    EXPECT_EQ(config.Backup(nullptr), -3);
    EXPECT_EQ(std::string(config.Text()), before);
  }
  CConfigFile empty(P("empty.cfg").c_str());
  empty.SetPassphrase("pw");
  // This folder is writable, so the -3 comes from having nothing to save.
  EXPECT_EQ(empty.Save(nullptr), -3);
}

// A NUL byte would hide every section after it, and the next save would
// drop them from the file: the load is refused and the file left alone.
TEST_F(ConfigFileTest, NulByteRefusesTheLoadAndKeepsTheFile) {
  static constexpr char kWithNul[] = "[Main]\nk=1\n\0[Feeds]\nInterval=60\n";
  // The explicit length carries the text past the NUL; without it the string would end after the
  // 11 characters of "[Main]\nk=1\n". The -1 drops the literal's own terminator.
  const std::string text(kWithNul, sizeof(kWithNul) - 1);
  for (const char* passphrase : {static_cast<const char*>(nullptr), "pw"}) {
    SCOPED_TRACE(passphrase ? "encrypted" : "plain");
    std::string path = P("nul.cfg");
    if (passphrase == nullptr) {
      testing::WriteText(path, text);
    } else {
      // Encrypting the text directly puts the NUL in the decrypted content, so the passphrase is
      // right and the load fails with -3, not -5.
      CEncryptedFile file(path.c_str(), std::make_unique<CPassphraseCipher>(passphrase));
      ASSERT_GT(file.Write(CStrBuf(int(text.size()), text.data()), "wb"), 0);
    }
    std::string before = ReadText(path);
    CConfigFile config(path.c_str());
    config.SetPassphrase(passphrase);
    EXPECT_EQ(config.Load(), -3);
    EXPECT_EQ(config.First(), nullptr);
    // The object can still be edited after the refused load. It now holds just this one key, so
    // saving it over its own path would lose the rest of the file.
    EXPECT_EQ(config.SetString("Main", "k", "2"), 0);
    EXPECT_EQ(config.Save(nullptr), -3);
    EXPECT_EQ(ReadText(path), before);
    // Elsewhere the content may still be saved.
    EXPECT_EQ(config.Save(P("copy.cfg").c_str()), 0);
  }
  CIniFile ini;
  testing::WriteText(P("nul.ini"), text);
  EXPECT_EQ(ini.LoadFrom(P("nul.ini").c_str()), -3);
  ini.SetString("Main", "k", "2");
  // The plain base class keeps the same rule, here with the path taken from LoadFrom instead of
  // the constructor.
  EXPECT_EQ(ini.Save(nullptr), -3);
  EXPECT_EQ(ReadText(P("nul.ini")), text);
}

TEST_F(ConfigFileTest, PassphraseFromAConfigurationValue) {
  CConfigFile config(P("app.cfg").c_str());
  ASSERT_EQ(config.Parse("[Security]\nFileKey=from value\n[Main]\nk=v\n"), 0);
  config.SetPassphraseSource("Security", "FileKey");
  ASSERT_EQ(config.Save(nullptr), 0);
  CConfigFile reload(P("app.cfg").c_str());
  // The passphrase is given directly, since the value that holds it sits inside the file still to
  // be loaded.
  reload.SetPassphrase("from value");
  EXPECT_EQ(reload.Load(), 0);

  // The value gone: the next save is plain.
  config.RemoveKey("Security", "FileKey");
  // The source is looked up again at save time, so removing the key is enough to change the form
  // written.
  ASSERT_EQ(config.Save(nullptr), 0);
  EXPECT_EQ(DetectEncryptedFileType(P("app.cfg").c_str()), 0);
}

TEST_F(ConfigFileTest, GeneratedFileKeepsItsComments) {
  std::ofstream(P("app.cfgdefault")) << "[Feeds]\nInterval=300\n";
  char header[512];
  std::snprintf(header, sizeof(header), kGeneratedConfigHeader, "Sat, 12 Dec 2026 18:00:00 GMT");
  std::string text = std::string(header) + ReadText(P("app.cfgdefault"));

  CConfigFile config(P("app.cfg").c_str());
  ASSERT_EQ(config.Parse(text.c_str()), 0);
  ASSERT_EQ(config.Save(nullptr), 0);
  CConfigFile reload(P("app.cfg").c_str());
  ASSERT_EQ(reload.Load(), 0);
  // The default text has only [Feeds], so this section comes from the generated header.
  CIniSection* app = reload.FindSection("Application");
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->HasLines());
  std::vector<const CIniEntry*> lines;
  // The pointers refer to entries owned by the section, so reload must stay unchanged while they
  // are used.
  app->ForEachEntry([&lines](const CIniEntry& entry) { lines.push_back(&entry); });
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0]->IsTextLine());
  EXPECT_EQ(lines[0]->Text(),
            "// This configuration file was automatically generated on Sat, 12 Dec 2026 18:00:00 GMT");
  EXPECT_EQ(app->EntryCount(), 2);
  int interval = 0;
  EXPECT_EQ(reload.GetInt("Feeds", "Interval", interval, 0), 0);
  EXPECT_EQ(interval, 300);
}

TEST_F(ConfigFileTest, TouchChangesTheModificationTime) {
  std::ofstream(P("app.cfg")) << kConfigText;
  // A full day back keeps the comparison clear of coarse file timestamps.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(P("app.cfg"), old);
  CConfigFile config(P("app.cfg").c_str());
  EXPECT_EQ(config.Touch(), 0);
  EXPECT_GT(fs::last_write_time(P("app.cfg")), old);
  EXPECT_EQ(ReadText(P("app.cfg")), kConfigText);
}

}  // namespace
}  // namespace vireloft
