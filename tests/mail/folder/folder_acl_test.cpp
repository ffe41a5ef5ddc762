/*
 * Checks the access list of a mail folder: how rights are set, changed and read for an identifier,
 * which input is refused, and how the list is kept in acl.dat. An object gets the folder path with
 * its closing slash, changes its lines in memory and writes them on Save; a second object on the
 * same folder then shows what was stored. Input with line breaks gets much attention because one
 * entry is one line of the file.
 */
#include "shared/mail/folder/folder_acl.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

std::string Rights(CFolderAcl& acl, const char* identifier) {
  CStrBuf rights;
  if (acl.GetRights(identifier, rights) != 0) return "<none>";
  return rights.c_str();
}

// The steps share one list, so their order matters. "lrd" is stored as "lrdet", "-d" takes away
// just the d, and "+w" for "ANNA" finds the same entry and brings d back: "lretwd". Removing from
// an unknown identifier fails, while adding creates it.
TEST(FolderAclTest, RightsOperations) {
  struct Step {
    const char* identifier;
    const char* specification;
    int result;
    const char* rightsAfter;
  } steps[] = {
      {"anna", "lrd", 0, "lrdet"},   {"anna", "-d", 0, "lret"},
      {"bob", "+k", 0, "kc"},        {"carl", "-r", -1, "<none>"},
      {"ANNA", "+w", 0, "lretwd"},   {"dora", "c", 0, "ckx"},
      {"", "lr", -1, "<none>"},      {"x\r\nadmin", "lrswipkxtea", -1, "<none>"},
      {"bob x", "lr", -1, "<none>"}, {"eve", "lr\r\nadmin a", -1, "<none>"},
      {"eve", "LR", -1, "<none>"},   {"eve", "", -1, "<none>"},
  };
  TempDir dir;
  CFolderAcl acl((dir.path() + "/").c_str());
  for (const Step& step : steps) {
    EXPECT_EQ(acl.SetRights(step.identifier, step.specification), step.result) << step.identifier;
    EXPECT_EQ(Rights(acl, step.identifier), step.rightsAfter) << step.identifier << " " << step.specification;
  }
  EXPECT_TRUE(acl.HasRight("anna", 'w'));
  EXPECT_FALSE(acl.HasRight("bob", 'r'));
  // No refused line break may have smuggled in a line of its own. What remains is anna, bob and
  // dora.
  EXPECT_EQ(Rights(acl, "admin"), "<none>");
  EXPECT_EQ(acl.Lines().size(), 3u);
}

TEST(FolderAclTest, RemovedRightIsGone) {
  TempDir dir;
  CFolderAcl acl((dir.path() + "/").c_str());
  ASSERT_EQ(acl.SetRights("anna", "lrd"), 0);
  EXPECT_TRUE(acl.HasRight("anna", 'd'));
  ASSERT_EQ(acl.SetRights("anna", "-d"), 0);
  EXPECT_FALSE(acl.HasRight("anna", 'd'));
  EXPECT_TRUE(acl.HasRight("ANNA", 'l'));
}

TEST(FolderAclTest, AddLineTakesOnlyValidLines) {
  TempDir dir;
  CFolderAcl acl((dir.path() + "/").c_str());
  EXPECT_EQ(acl.AddLine("anna lr"), 0);
  EXPECT_EQ(acl.AddLine("anna"), -1);
  EXPECT_EQ(acl.AddLine("x lr\r\nadmin a"), -1);
  EXPECT_EQ(acl.AddLine(" lr"), -1);
  EXPECT_EQ(acl.AddLine("bob l r"), -1);
  EXPECT_EQ(acl.Lines().size(), 1u);
}

TEST(FolderAclTest, LoadDropsBlankLinesAndSaveSortsWithCrLf) {
  TempDir dir;
  // Mixes three line endings with blank lines. The list is read on first use, without a call to
  // Load.
  WriteText(dir / "acl.dat", "zed lr\r\n\r\nanna lrs\n\nbob l\r");
  CFolderAcl acl((dir.path() + "/").c_str());
  EXPECT_EQ(Rights(acl, "bob"), "l");
  ASSERT_EQ(acl.SetRights("carl", "r"), 0);
  ASSERT_TRUE(acl.Save());
  // Line breaks stand between entries, with none after the last.
  EXPECT_EQ(ReadText(dir / "acl.dat"), "anna lrs\r\nbob l\r\ncarl r\r\nzed lr");
  CFolderAcl again((dir.path() + "/").c_str());
  again.Load();
  EXPECT_EQ(again.Lines().size(), 4u);
  // An emptied list is saved as an empty file.
  for (const char* id : {"anna", "bob", "carl", "zed"}) ASSERT_EQ(again.DeleteIdentifier(id), 0);
  EXPECT_EQ(again.DeleteIdentifier("anna"), -1);
  ASSERT_TRUE(again.Save());
  EXPECT_EQ(ReadText(dir / "acl.dat"), "");
  EXPECT_FALSE(again.Dirty());
}

TEST(FolderAclTest, AnIdentifierLikeAVersionLineSurvivesAReload) {
  TempDir dir;
  CFolderAcl acl((dir.path() + "/").c_str());
  ASSERT_EQ(acl.SetRights("Ver1.0", "lr"), 0);
  ASSERT_TRUE(acl.Save());
  CFolderAcl again((dir.path() + "/").c_str());
  EXPECT_EQ(Rights(again, "Ver1.0"), "lr");
}

TEST(FolderAclTest, FailedSaveStaysDirty) {
  TempDir dir;
  // The folder does not exist, so Save must fail and keep the change marked as unsaved.
  CFolderAcl acl((dir.path() + "/missing/").c_str());
  ASSERT_EQ(acl.SetRights("anna", "lr"), 0);
  EXPECT_FALSE(acl.Save());
  EXPECT_TRUE(acl.Dirty());
}

TEST(FolderAclTest, RightStringHelpers) {
  CStrBuf rights("lr");
  EXPECT_TRUE(CFolderAcl::HasAllRights(rights, "rl"));
  EXPECT_FALSE(CFolderAcl::HasAllRights(rights, "lw"));
  // Only w and x are appended, because l is already there.
  CFolderAcl::AddMissingRights(rights, "wlx");
  EXPECT_STREQ(rights.c_str(), "lrwx");
  CFolderAcl::NormalizeRights(rights);
  EXPECT_STREQ(rights.c_str(), "lrwxc");
}

}  // namespace
}  // namespace vireloft
