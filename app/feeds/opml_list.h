#pragma once

#include <cstdint>
#include <memory>

#include "shared/base/containers/bucket_table.h"
#include "shared/base/containers/named_item.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/xml/xml_node.h"

namespace vireloft {

class CConfigFile;
class CLogFile;

// Limits on an OPML text from outside (downloads, pushed lists); a text
// beyond either is refused whole and the stored list stays. A list never
// holds more than kMaxOpmlOutlines entries: a merge that would pass it is
// refused, and a stored file beyond it loads its first entries.
inline constexpr int kMaxOpmlBytes = 4 << 20;
inline constexpr int kMaxOpmlOutlines = 10000;
// The stored file: the outside text's bytes plus room for the child
// elements the list writes into each outline.
inline constexpr int kMaxStoredOpmlBytes = kMaxOpmlBytes + kMaxOpmlOutlines * 512;

// Bit 28 of an entry's flags: enabled; bits 0-27: modification count.
inline constexpr uint32_t kOpmlEnabledFlag = 1u << 28;
inline constexpr uint32_t kOpmlCountMask = kOpmlEnabledFlag - 1;

// Folder of the stored lists.
inline constexpr char kOpmlFolder[] = "data/opml";

// A list named by an http:// or https:// URL is filled from the network:
// its outlines are the remote's say, not the administrator's. A list of
// any other name is a file the administrator keeps.
bool IsDownloadedOpmlList(const char* listName);

// The per-feed settings a feed of an OPML list takes from the first
// numbered feed (Feed0) where its outline gives none: its schedule, and
// nothing else. A list names feeds of any site (a downloaded one, of the
// remote's choosing), so a setting that identifies or authenticates (a
// login, a password, a token, a header, a certificate exception) or points
// into this machine (a log path) is never taken from Feed0: such a setting
// has no value for OPML feeds. To let OPML feeds take another setting from
// Feed0, add it here; only a time of day or a whole number can be, and a
// name that suggests a secret cannot (checked below and by a test).
inline constexpr const char* kOpmlSettingsFromFeed0[] = {"feeds:feed:time", "feeds:feed:cycle"};

// Whether a setting's reference names what may be a secret or identity
// (user, login, pass, secret, token, key, auth, cookie, header, cert,
// untrusted), ignoring case.
constexpr bool MayCarrySecret(const char* reference) {
  constexpr const char* kWords[] = {"user", "login",  "pass",   "secret", "token",    "key",
                                    "auth", "cookie", "header", "cert",   "untrusted"};
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (const char* p = reference; *p != '\0'; ++p) {
    for (const char* word : kWords) {
      size_t i = 0;
      while (word[i] != '\0' && p[i] != '\0' && lower(p[i]) == word[i]) ++i;
      if (word[i] == '\0') return true;
    }
  }
  return false;
}

constexpr bool NoneMayCarrySecret() {
  for (const char* reference : kOpmlSettingsFromFeed0)
    if (MayCarrySecret(reference)) return false;
  return true;
}
static_assert(NoneMayCarrySecret(), "OPML feeds take no secret or identity from Feed0");

// Feed0's value of one of kOpmlSettingsFromFeed0 for a feed of an OPML
// list, through the getter of its declared type ("time": seconds after
// midnight; "int": the number), as the getters answer (0 found, -1 the
// default). -2 with out unchanged for a setting the table lacks, one of
// another type, or one whose name may carry a secret.
int ReadSettingFromFeed0(CConfigFile* configuration, CXmlNode* descriptor, const char* reference, int& out);

// One outline of a list, keyed by its xmlUrl (case ignored).
class COpmlEntry : public CNamedItem {
 public:
  explicit COpmlEntry(const char* url);

  const char* Name() const { return xmlUrl.c_str(); }
  bool Enabled() const { return (flags & kOpmlEnabledFlag) != 0; }
  int ModificationCount() const { return int(flags & kOpmlCountMask); }

  CStrBuf text;
  CStrBuf xmlUrl;
  uint32_t flags = kOpmlEnabledFlag;
  int64_t addedDate = 0;
  int64_t lastModified = 0;
  CStrBuf description;
  CStrBuf htmlUrl;
  int downloadTime = 0;
  int downloadCycle = 0;
};

// A list of feeds read from and written to "data/opml/<stem>.xml" (the
// name's StateFileStem; the file of an earlier version's name, when there
// is no file of the stem, is renamed to it when the list is made):
// its outlines in insertion order and the list's head element. Short-lived:
// made for one operation, loaded, changed, saved. Only outlines whose
// xmlUrl is an http:// or https:// URL become entries. Main-loop thread.
class COpmlList {
 public:
  explicit COpmlList(const char* name, CLogFile* log = nullptr);
  ~COpmlList();
  COpmlList(const COpmlList&) = delete;
  COpmlList& operator=(const COpmlList&) = delete;

  void GetPath(CStrBuf& out) const;
  // Modification time of the file; 0 when missing.
  int64_t GetFileTime() const;
  // The file's content (empty when missing or beyond the stored byte limit).
  std::unique_ptr<CStrBuf> ReadFile() const;
  // 1 when the file had content and was read, else 0. A file with more
  // than kMaxOpmlOutlines entries loads its first ones, with a warning.
  int Load();
  // Writes the list through a synced temporary file renamed over the old
  // one (folder made 0700); true when written. A list beyond the limits is
  // not written (warning) and the file stays.
  bool Save();
  // Replaces the list by an OPML text. 0 read; -1 refused (beyond a limit:
  // the list stays as it was); -2 not XML (the list is left empty).
  int Read(const CStrBuf& text);
  // Adds the outlines of an OPML text, keeping the entries it does not
  // name; 0, or -1 / -2 as Read with the list unchanged. -1 also when the
  // list would pass kMaxOpmlOutlines entries, or when the stored file
  // cannot be loaded for its size.
  int Merge(const CStrBuf& text);
  // The OPML text of the list.
  void Write(CStrBuf& out) const;
  // The head's "lastmodified" as a time; 0 without one.
  int64_t GetLastModified() const;
  // The entry's new flags, 0 when the URL is not listed.
  uint32_t RecordModification(const char* url, int64_t time);
  uint32_t SetEnabled(const char* url, bool on);

  COpmlEntry* Find(const char* url) { return static_cast<COpmlEntry*>(entries_.Find(url)); }
  COpmlEntry* First() const { return static_cast<COpmlEntry*>(entries_.First()); }
  static COpmlEntry* Next(const COpmlEntry* entry) { return static_cast<COpmlEntry*>(entry->Next()); }
  int Count() const { return entries_.itemCount; }
  bool HasHead() const { return head_ != nullptr; }

  CStrBuf name;

 private:
  // Checks the limits and parses; the root or null (result says why). A
  // stored text has the larger byte limit and no outline limit.
  std::unique_ptr<CXmlNode> ParseChecked(const CStrBuf& text, bool stored, int* result);
  int ReadText(const CStrBuf& text, bool stored);
  // The stored file: 1 read, 0 missing or empty, -1 beyond the byte limit,
  // -2 not XML.
  int LoadStored();
  // Entries the outlines of an OPML text would add to the list.
  int CountNewEntries(CXmlNode* root);
  void AddOutlines(CXmlNode* element, int depth);
  void TakeOutline(CXmlNode* outline);
  void SetHeadLastModified(int64_t time);
  void Clear();
  void TakeOverLegacyFile();

  CNamedItemTable entries_{1024, CNamedItemTable::Sizing::kGrowing};
  std::unique_ptr<CXmlNode> head_;
  CLogFile* log_;    // not owned; may be null
  int skipped_ = 0;  // new outlines a full list left out while loading
};

// Changed feeds of OPML lists, waiting to be written into their lists:
// list name -> (feed URL -> time of the change). Owned by the feeds module.
class COpmlPendingRegistry {
 public:
  COpmlPendingRegistry() = default;
  ~COpmlPendingRegistry();
  COpmlPendingRegistry(const COpmlPendingRegistry&) = delete;
  COpmlPendingRegistry& operator=(const COpmlPendingRegistry&) = delete;

  void Record(const char* listName, const char* url, int64_t time);
  // Writes every pending change into its list and saves it; then empty.
  void FlushAll(CLogFile* log);
  bool IsPending() const { return lists_.itemCount > 0; }

 private:
  class CPendingList : public CNamedItem {
   public:
    explicit CPendingList(const char* listName) : CNamedItem(listName, 0), listName_(listName) {}
    CNamedItemTable urls{64, CNamedItemTable::Sizing::kGrowing};  // CNamedNumber-like items: value = time
    CStrBuf listName_;
  };
  CNamedItemTable lists_{64};
};

}  // namespace vireloft
