/*
 * Checks that ExtractMessage turns an embedded message into a complete item file in a store, or
 * leaves nothing behind. Outer builds the parent message in memory and finds the embedded part;
 * the tests then look at the result code, the returned message and the files in a temporary
 * folder. The fault test first counts the file operations of a good run and then repeats the
 * extraction, failing a different one each time.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "shared/mail/message/email_message.h"
#include "shared/mail/spool/spool_file.h"
#include "shared/mail/store/item_store.h"
#include "shared/platform/env/env.h"
#include "tests/testutil/fault_env.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::FaultEnv;
using testing::ReadText;
using testing::TempDir;

// With the error code overload a folder that does not exist gives an empty set instead of an
// exception.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// An embedded message of about size bytes, lines of 76 characters.
std::string Inner(size_t size) {
  // Whole lines are added until the size is reached, so the text can run over it: 41 header bytes
  // and four lines of 76 make 345 for a size of 300. The letter changes with each line, so a lost
  // or swapped piece shows up in a comparison.
  std::string text = "From: ann@example.com\r\nSubject: inner\r\n\r\n";
  for (int line = 0; text.size() < size; ++line) text += std::string(74, char('a' + line % 26)) + "\r\n";
  return text;
}

// A message whose second child is the embedded message, behind blank lines.
struct Outer {
  // The type can be changed so that a test can embed the same text in a part that is not a
  // message.
  explicit Outer(const std::string& inner, const char* type = "message/rfc822") {
    std::string raw = std::string("From: bob@example.com\r\nMIME-Version: 1.0\r\n") +
                      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n" +
                      "Content-Type: text/plain\r\n\r\nForwarded.\r\n--b\r\nContent-Type: " + type +
                      "\r\n\r\n\r\n\r\n" + inner + "\r\n--b--\r\n";
    message = std::make_unique<CEmailMessage>();
    CStream* stream = new CMemoryStream(CStrBuf(int(raw.size()), raw.data()));
    message->LoadStream(&stream, -1);
    // The first child is the plain text part and the next one is the embedded message. If the
    // first is missing, part stays null, which the tests check with an ASSERT before relying on
    // it.
    CMimePart* first = message->GetFirstChild(true, false);
    part = first != nullptr ? message->GetNextChild(first, true, false) : nullptr;
  }
  // Owns the tree that part points into, so part is valid only while this object lives.
  std::unique_ptr<CEmailMessage> message;
  CMimePart* part = nullptr;
};

// What the part's body gives: the line break before the boundary stays
// with it.
std::string Extracted(const std::string& inner) { return inner + "\r\n"; }

// The content of a stored item file, as its length field gives it.
std::string ItemContent(const std::string& path) {
  std::string file = ReadText(path);
  // The length is a decimal field in characters 16 to 25 and the content starts at 26. A shorter
  // file gets a marker text, because substr would throw if the file ended before the field.
  if (file.size() < 26) return "<short>";
  size_t length = std::stoul(file.substr(16, 10));
  // If the file is cut off, substr returns fewer bytes than the length field promises and the
  // caller's comparison fails.
  return file.substr(26, length);
}

TEST(ExtractMessage, CopiesTheEmbeddedTextIntoADurableItem) {
  for (size_t size : {size_t(300), size_t(200000)}) {  // one piece and several
    SCOPED_TRACE(size);
    TempDir dir;
    CItemStore store("Inbox", dir.path().c_str(), 1);
    std::string inner = Inner(size);
    Outer outer(inner);
    ASSERT_NE(outer.part, nullptr);
    CEmailMessage* out = nullptr;
    ASSERT_EQ(ExtractMessage(*outer.part, &store, "fwd1", &out), kExtractOk);
    std::unique_ptr<CEmailMessage> extracted(out);
    std::string path = store.BuildItemPathFromName("fwd1", false);
    // The item must be the only file, which also proves that no temporary file is left after
    // success.
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{fs::path(path).filename().string()});
    EXPECT_EQ(ItemContent(path), Extracted(inner));
    // the message handed out reads the item's own file
    EXPECT_EQ(extracted->modified, 1);
    ASSERT_EQ(extracted->PartLength(), int64_t(Extracted(inner).size()));
    auto text = extracted->ReadRange(0, extracted->PartLength());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text->data, size_t(text->length)), Extracted(inner));
    // and the store reads it back as an item
    std::unique_ptr<CStoreItem> loaded(store.LoadItem("fwd1"));
    // The cast gives null both when nothing was loaded and when the item is of another type, so
    // one check covers both.
    EXPECT_NE(dynamic_cast<CEmailMessage*>(loaded.get()), nullptr);
  }
}

// A successful extraction first creates "taken". Each case then has a single reason to be refused,
// and that file must stay the only one in the folder with its bytes unchanged.
TEST(ExtractMessage, RefusesWithTheNamedResults) {
  TempDir dir;
  CItemStore store("Inbox", dir.path().c_str(), 1);
  Outer good(Inner(300));
  Outer text(Inner(300), "text/plain");
  CMimeMultipart empty;  // a message part without a body
  empty.SetContentTypeString("message/rfc822");
  CEmailMessage* out = nullptr;
  ASSERT_EQ(ExtractMessage(*good.part, &store, "taken", &out), kExtractOk);
  delete out;
  const std::string takenPath = store.BuildItemPathFromName("taken", false);
  const std::string before = ReadText(takenPath);
  struct Case {
    const char* name;
    CMimePart* part;
    CItemStore* store;
    const char* fileName;
    bool withOut;
    int result;
  } cases[] = {
      {"no store", good.part, nullptr, "a", true, kExtractMissingArgument},
      {"no name", good.part, &store, nullptr, true, kExtractMissingArgument},
      {"no out", good.part, &store, "a", false, kExtractMissingArgument},
      {"not a message", text.part, &store, "a", true, kExtractNotMessage},
      {"name exists", good.part, &store, "taken", true, kExtractNoItem},
      {"nothing to read", &empty, &store, "a", true, kExtractUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.part, nullptr);
    // Stays null when the call refuses as expected. The delete below matters only if an extraction
    // wrongly succeeds, since EXPECT lets the loop go on.
    CEmailMessage* sentinel = nullptr;
    EXPECT_EQ(ExtractMessage(*c.part, c.store, c.fileName, c.withOut ? &sentinel : nullptr), c.result);
    EXPECT_EQ(sentinel, nullptr);
    delete sentinel;
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{fs::path(takenPath).filename().string()});
  }
  EXPECT_EQ(ReadText(takenPath), before);
}

// Every failed write, sync or rename answers -7 and leaves neither a
// temporary file nor a partial item; a failed close after the item is
// durable (of the stream it replaced) still answers 0 with the whole item.
TEST(ExtractMessage, AFailedWriteLeavesNoItem) {
  TempDir dir;
  const std::string inner = Inner(150000);
  FaultEnv env;
  // Installed before any store is made, so that the stores work under the counting environment. It
  // is declared after env and therefore removed before env is destroyed.
  platform::ScopedEnv scoped(&env);
  int calls[FaultEnv::kOpCount];
  {
    CItemStore store("Inbox", (dir / "count").c_str(), 1);
    Outer outer(inner);
    // The counts are taken after the set-up and subtracted afterwards, so calls holds only what
    // ExtractMessage itself does. With 2 syncs before and 5 after, the loop below would try 3
    // failures.
    for (FaultEnv::Op op : FaultEnv::kOps) calls[op] = env.Count(op);
    CEmailMessage* out = nullptr;
    ASSERT_EQ(ExtractMessage(*outer.part, &store, "m", &out), kExtractOk);
    delete out;
    for (FaultEnv::Op op : FaultEnv::kOps) calls[op] = env.Count(op) - calls[op];
  }
  // Without these checks a count of zero would skip the fault loop and the test would pass without
  // trying anything.
  ASSERT_GT(calls[FaultEnv::kWrite], 0);
  ASSERT_GT(calls[FaultEnv::kSync], 0);
  ASSERT_GT(calls[FaultEnv::kRename], 0);
  int run = 0;
  for (FaultEnv::Op op : FaultEnv::kOps) {
    for (int n = 1; n <= calls[op]; ++n) {
      SCOPED_TRACE(std::string(FaultEnv::OpName(op)) + " #" + std::to_string(n));
      // Each run has its own folder, so an item or leftover from one failure cannot affect the
      // next.
      std::string folder = dir / ("run" + std::to_string(++run));
      CItemStore store("Inbox", folder.c_str(), 1);
      store.Rescan();
      Outer outer(inner);
      std::string path = store.BuildItemPathFromName("m", false);
      // Armed only after the store and the outer message are ready, so the failure cannot hit the
      // set-up. Writes fail as a full disk would, the other operations with a general I/O error.
      env.FailNth(op, n, op == FaultEnv::kWrite ? ENOSPC : EIO);
      CEmailMessage* out = nullptr;
      int rc = ExtractMessage(*outer.part, &store, "m", &out);
      env.FailNth(op, 0, 0);
      std::unique_ptr<CEmailMessage> extracted(out);
      for (const std::string& name : Names(folder)) EXPECT_FALSE(IsSpoolTempName(name.c_str())) << name;
      // A failed close is left out because it may end either way; the branches below accept both
      // results but require the files to agree with the one returned.
      if (op != FaultEnv::kClose) {
        EXPECT_EQ(rc, kExtractNoItem);
      }
      if (rc == kExtractOk) {
        EXPECT_EQ(ItemContent(path), Extracted(inner));
        EXPECT_NE(extracted, nullptr);
      } else {
        EXPECT_EQ(rc, kExtractNoItem);
        EXPECT_EQ(extracted, nullptr);
        // only a failed folder sync after the rename leaves the item, whole
        if (op != FaultEnv::kSync) {
          EXPECT_FALSE(fs::exists(path));
        } else if (fs::exists(path)) {
          EXPECT_EQ(ItemContent(path), Extracted(inner));
        }
      }
    }
  }
}

// A store whose new item cannot be opened again: the durable item goes.
class CUnreadableStore : public CItemStore {
 public:
  using CItemStore::CItemStore;
  // Fails for every name, so the extraction gets through its writing and then cannot read the new
  // item back.
  CStream* OpenItem(const char*) override { return nullptr; }
};

TEST(ExtractMessage, AnItemThatCannotBeReopenedIsRemoved) {
  TempDir dir;
  CUnreadableStore store("Inbox", dir.path().c_str(), 1);
  Outer outer(Inner(300));
  CEmailMessage* out = nullptr;
  EXPECT_EQ(ExtractMessage(*outer.part, &store, "m", &out), kExtractNoItem);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(Names(dir.path()).empty());
}

}  // namespace
}  // namespace vireloft
