// Writes spool files and prints what our reader reads back from each, for
// the Python reader to compare.
//   spool_gen_helper write <folder>      one file per hostile-value case
//   spool_gen_helper read <file>...      our reading of existing files
//   spool_gen_helper fixtures <folder>   the fixture files, under fixed names
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/mail/queue/queued_email.h"
#include "shared/mail/spool/spool_file.h"
#include "shared/mail/store/item_store.h"

using namespace vireloft;

namespace {

// Hex keeps tabs and line breaks inside values from splitting the tab-separated output. Reading
// through unsigned char matters: byte 0xe9 prints as e9, where a sign-extended char would print
// more digits than the buffer holds. Null gives the same empty output as an empty string.
std::string Hex(const char* text) {
  std::string out;
  char two[3];
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : ""); *p != 0;
       ++p) {
    std::snprintf(two, sizeof two, "%02x", *p);
    out += two;
  }
  return out;
}

// Only the value is encoded, so the file and field names must not contain tabs or line breaks.
void Field(const char* file, const char* name, const char* value) {
  std::printf("%s\t%s\t%s\n", file, name, Hex(value).c_str());
}

// Returns 1 for a file that cannot be opened or read. Only the second case prints an "unreadable"
// row; a failed open prints nothing.
int Dump(const char* path) {
  auto stream = std::make_unique<CFileStream>();
  if (stream->OpenPath(path, OpenRead) != 0) return 1;
  // ItemFromFile takes the address of a plain CStream pointer, so the unique_ptr has to give the
  // stream up first.
  CStream* raw = stream.release();
  CStoreItem* item = nullptr;
  if (ItemFromFile(&raw, &item, "qvtl", 1) != 0 || item == nullptr) {
    std::printf("%s\tunreadable\t\n", path);
    return 1;
  }
  std::unique_ptr<CStoreItem> owned(item);
  auto* m = dynamic_cast<CQueuedEmail*>(item);
  Field(path, "uid", m->GetUidText());
  if (m->MessageIdFlag()) Field(path, "mid", m->GetMessageId());
  Field(path, "clientip", m->GetClientAddress());
  Field(path, "subject", m->GetSubjectValue());
  for (int i = 0; i < m->GetRecipientCount(); ++i) Field(path, "rcptto", m->GetRecipientAt(i));
  // An error row follows directly after the recipient it belongs to, and a result without error
  // text prints the recipient alone. The row order therefore carries the pairing.
  for (int i = 0; i < m->results.count; ++i) {
    Field(path, "smtprcptto", m->results.GetAt(i)->recipient);
    if (m->results.GetAt(i)->error != nullptr) Field(path, "error", m->results.GetAt(i)->error);
  }
  // Metadata is looked up by these fixed names, and absent ones print nothing. Name and value are
  // joined before encoding: plain=yes prints as 706c61696e3d796573.
  for (const char* name : {"note<&\"'", "plain", "latin", "src", "rcptroutes"}) {
    if (m->GetMeta(name) != nullptr) {
      Field(path, "meta", (std::string(name) + "=" + m->GetMeta(name)).c_str());
    }
  }
  return 0;
}

struct Case {
  const char* name;
  const char* uid;
  const char* helo;
  const char* subject;
  const char* recipient;
  const char* metaValue;
  const char* error;
};

// One row per kind of difficult text: markup characters, line breaks and tabs, valid UTF-8, and
// single high bytes that are not valid UTF-8. The first column also names the fixture file.
const Case kCases[] = {
    {"markup", "u<&\"'1", "helo<&\"'>", "subject <&\"'>", "a&b@x", "v<&\"'", "550 <no> & \"x\""},
    {"breaks", "u\r\n\t2", "he\r\nlo\t", "line\r\nbreak\ttab", "c@d", "multi\r\nline", "421\r\nlater"},
    {"utf8", "u3\xc3\xa9", "h\xc3\xa9lo", "Caf\xc3\xa9 \xe2\x82\xac", "e@f", "\xc3\xbc", "\xc3\xa9rror"},
    {"latin1", "u4\xe9", "h\xe9lo", "Caf\xe9 \xa3", "g@h", "\xfc\xe0", "\xe9rror"},
};

// A message built in code; the file's path.
std::string WriteCase(CItemStore& store, const Case& c) {
  CQueuedEmail message;
  if (message.CreateInStore(&store, "example.com", 1700000000) != 0) return "";
  // Taken before SetUid replaces the generated uid, because the path belongs to the name the
  // message was created under. Asking later would build a path from the case's own text.
  std::string path = store.BuildItemPathFromName(message.GetUidText(), false);
  message.SetUid(c.uid);
  message.SetMessageId((std::string("id") + c.uid + "@example.com").c_str());
  message.SetHelo(c.helo, 1700000100);
  message.SetClientAddress("127.0.0.1");
  message.SetSubject(c.subject);
  message.SetFrom("\"Ann\" <ann@example.com>");
  message.AddRecipient(c.recipient);
  message.AddRecipient("z@example.org");
  message.SetMeta("note<&\"'", c.metaValue);
  message.SetMeta("plain", "yes");
  // One failed result with error text and one delivered result without, so both forms appear in
  // each file.
  message.AddResult(c.recipient, c.error, -1);
  message.AddResult("z@example.org", nullptr, 0);
  CStrBuf body;
  body.Assign(int(std::strlen(c.subject)), c.subject);
  message.SetBody(kMimePlainText, kMime8bit, body);
  // An empty path stands for a failed save, which main turns into exit code 1.
  return message.Save() == 0 ? path : "";
}

// An imported message with its raw content, saved with metadata.
std::string WriteImported(CItemStore& store, const char* folder) {
  std::string eml = std::string(folder) + "/import.eml";
  FILE* f = std::fopen(eml.c_str(), "wb");
  if (f == nullptr) return "";
  std::fputs(
      "From: Ann <ann@example.com>\r\nTo: Bob <bob@example.org>\r\nSubject: =?utf-8?q?Caf=C3=A9?=\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\npreamble\r\n--b1\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nHello <&> there\r\n--b1\r\nContent-Type: "
      "text/html\r\n\r\n"
      "<p>Hi</p>\r\n--b1--\r\n",
      f);
  // Closed before the file is opened again, since the text may still sit in the stdio buffer until
  // then.
  std::fclose(f);
  auto stream = std::make_unique<CFileStream>();
  if (stream->OpenPath(eml.c_str(), OpenRead) != 0) return "";
  CStream* raw = stream.release();
  CStoreItem* item = nullptr;
  ItemFromFile(&raw, &item, "eml", 1);
  std::unique_ptr<CStoreItem> owned(item);
  auto* m = dynamic_cast<CQueuedEmail*>(item);
  if (m == nullptr) return "";
  m->SetUid("imported");
  // Two single 0xe9 bytes around a "t", which is not valid UTF-8.
  m->SetMeta("latin", "\xe9t\xe9");
  m->retryCount = 3;
  m->lastRetry = 1700000300;
  m->GetFirstChild(false, false);
  if (store.AddItem(m) != 0) return "";
  // The source is deleted only once the store has taken the item.
  std::remove(eml.c_str());
  return store.BuildItemPathFromName("imported", false);
}

}  // namespace

// Any mode other than "read" writes the cases; "fixtures" differs only in renaming the files. Exit
// code 2 means too few arguments, 1 that some step failed.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  if (mode == "read") {
    int rc = 0;
    // The results are or-ed together, so one bad file does not stop the rest but still shows in
    // the exit code.
    for (int i = 2; i < argc; ++i) rc |= Dump(argv[i]);
    return rc;
  }
  CItemStore store("Spool", argv[2], 1);
  if (store.Rescan() != 0) return 1;
  std::vector<std::pair<std::string, std::string>> written;
  for (const Case& c : kCases) written.emplace_back(c.name, WriteCase(store, c));
  written.emplace_back("imported", WriteImported(store, argv[2]));
  int rc = 0;
  for (auto& [name, path] : written) {
    if (path.empty()) return 1;
    if (mode == "fixtures") {
      std::string target = std::string(argv[2]) + "/" + name + ".qvtl";
      std::filesystem::rename(path, target);
      // The loop binds by reference, so the rows printed below carry the fixed name, such as
      // markup.qvtl, and not the generated one.
      path = target;
    }
    rc |= Dump(path.c_str());
  }
  return rc;
}
