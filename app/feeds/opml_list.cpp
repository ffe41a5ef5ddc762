/*
 * Turns OPML text into a flat table of feed entries plus a head element, and turns them back into
 * text for a file under the OPML folder. Outside text and stored files both pass through
 * ParseChecked, which applies the limits, and then through TakeOutline, which filters the outlines
 * and adds or updates entries. Saving builds a new XML tree from the entries, so only the fields
 * an entry holds survive a load and save. The pending registry gathers feed changes in memory, and
 * a flush loads, updates and saves each list concerned once. A list has to be loaded before it is
 * changed and saved, because Save writes what is in memory over the file.
 */
#include "app/feeds/opml_list.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>

#include "app/feeds/state_file_name.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/time/date.h"
#include "shared/base/time/date_parse.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

constexpr int kOpmlFolderMode = 0700;
// Caps the nesting the parser accepts. TrimTexts and CountOutlines call themselves once per level,
// so this also bounds their stack use.
constexpr int kMaxOpmlDepth = 64;

bool IsWebUrl(const char* url) {
  return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// "modifiedtimes" and the like: digits, commas allowed.
long ReadNumber(const char* text) {
  // A missing child reads as 0, so callers can pass ChildText's result straight in.
  if (text == nullptr) return 0;
  long value = 0;
  bool negative = false;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  for (; *p != '\0'; ++p) {
    // Commas are skipped wherever they stand among the digits: "1,234" gives 1234. Any other
    // character that is not a digit ends the number, so "12x3" gives 12.
    if (*p == ',') continue;
    if (*p < '0' || *p > '9') break;
    // Digits that come after the value has reached 100000000000 are dropped, so the result has at
    // most twelve digits and the multiplication cannot overflow a 64-bit long.
    if (value < 100000000000L) value = value * 10 + (*p - '0');
  }
  return negative ? -value : value;
}

// A number within int's range (the feed clamps it further).
int NumberAsInt(long value) { return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : int(value); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A child's text without the blanks around it (the writer puts a line
// break before every text); null without the child.
const char* ChildText(CXmlNode* node, const char* childName, std::string& out) {
  // Null means the child is missing, while an empty string means it is there but blank. Otherwise
  // the result points into out and holds only until out is changed, so a caller that reuses one
  // string must finish with each result before asking for the next.
  const char* text = node->GetChildText(childName);
  if (text == nullptr) return nullptr;
  std::string_view view(text);
  while (!view.empty() && IsBlank(view.front())) view.remove_prefix(1);
  while (!view.empty() && IsBlank(view.back())) view.remove_suffix(1);
  out.assign(view);
  return out.c_str();
}

// Trims every text of the subtree, so that a list read and written again
// keeps its bytes.
void TrimTexts(CXmlNode* node) {
  int start = 0;
  int end = node->length;
  while (start < end && IsBlank(node->data[start])) ++start;
  while (end > start && IsBlank(node->data[end - 1])) --end;
  if (start > 0 || end < node->length) {
    // The kept part is copied out first, because it lies inside the very buffer that Assign is
    // about to replace.
    std::string kept(node->data + start, size_t(end - start));
    node->Assign(int(kept.size()), kept.data());
  }
  for (CXmlNode* child = node->firstChild; child != nullptr; child = child->next) TrimTexts(child);
}

// Counts outlines at every depth, not just the levels VisitOutlines reaches, so a deeply grouped
// text cannot slip under the limit. Counting stops soon after the limit is passed; a result above
// it means only "too many", not the exact number.
int CountOutlines(const CXmlNode* node) {
  int count = 0;
  for (const CXmlNode* child = node->firstChild; child != nullptr; child = child->next) {
    if (std::strcmp(child->Name(), "outline") == 0) ++count;
    count += CountOutlines(child);
    if (count > kMaxOpmlOutlines) break;
  }
  return count;
}

// The outlines of "body" and, depth levels down, those grouped in them, in
// document order; each is visited before the outlines it groups.
template <class Visit>
void VisitOutlines(CXmlNode* element, int depth, Visit&& visit) {
  // Only the first call looks for "body": an outline reached by recursion has a parent and is not
  // named "opml", so its own children are walked directly. A root without a body has its direct
  // children searched instead.
  if (std::strcmp(element->Name(), "opml") == 0 || element->parent == nullptr) {
    CXmlNode* body = element->FindChild("body", nullptr, true);
    if (body != nullptr) element = body;
  }
  for (CXmlNode* child = element->firstChild; child != nullptr; child = child->next) {
    if (std::strcmp(child->Name(), "outline") != 0) continue;
    visit(child);
    // The descent does not depend on what visit did with the outline, so feeds inside a group are
    // reached even though the group has no URL. With depth 1 the outlines of the body and those
    // directly inside them are visited, and a third level is ignored.
    if (depth > 0) VisitOutlines(child, depth - 1, visit);
  }
}

// A date child: "0" for no time, else the date with seconds and zone.
void AppendDateChild(CXmlNode& outline, const char* childName, int64_t time) {
  auto child = std::make_unique<CXmlNode>(childName, 1, 0);
  // Time 0 stands for "none" and is written as a plain 0, since formatting it would give a real
  // date in 1970.
  if (time == 0) {
    child->SetText("0");
  } else {
    char text[CDate::kBufferSize];
    CDate(time, true).FormatRfc822(text, sizeof text);
    child->SetText(text);
  }
  outline.AppendChild(std::move(child));
}

void AppendNumberChild(CXmlNode& outline, const char* childName, long number) {
  auto child = std::make_unique<CXmlNode>(childName, 1, 0);
  child->SetText(number);
  outline.AppendChild(std::move(child));
}

}  // namespace

// The reference must pass two gates, the secret word check and an exact, case-sensitive match with
// the table. Only then does the descriptor's declared type choose the getter. Each refusal returns
// before a getter runs, so out keeps its value.
int ReadSettingFromFeed0(CConfigFile* configuration, CXmlNode* descriptor, const char* reference, int& out) {
  if (configuration == nullptr || descriptor == nullptr || reference == nullptr || MayCarrySecret(reference))
    return kIniBadArgument;
  const bool listed =
      std::any_of(std::begin(kOpmlSettingsFromFeed0), std::end(kOpmlSettingsFromFeed0),
                  [&](const char* inherited) { return std::strcmp(inherited, reference) == 0; });
  if (!listed) return kIniBadArgument;
  const std::string type = CConfigParameter(descriptor, reference, nullptr, 0).Type();
  if (type == "time") return configuration->GetTimeOfDay(descriptor, reference, out, nullptr, 0, -1);
  if (type == "int") return configuration->GetInt(descriptor, reference, out, nullptr, 0, -1);
  return kIniBadArgument;
}

// Only the prefix decides, ignoring case; a null name counts as a local list.
bool IsDownloadedOpmlList(const char* listName) { return listName != nullptr && IsWebUrl(listName); }

// The URL is both the lookup key and the text kept in xmlUrl. Write uses xmlUrl, so the spelling
// first seen is the one stored, even if a later outline gives the same URL in other case.
COpmlEntry::COpmlEntry(const char* url) : CNamedItem(url, 0), xmlUrl(url) {}

// Making a list can already touch the disk, because the takeover of the old file runs here. It
// needs name and log_ set, and it must come before any load, which looks only under the present
// stem.
COpmlList::COpmlList(const char* listName, CLogFile* log)
    : name(listName != nullptr ? listName : ""), log_(log) {
  TakeOverLegacyFile();
}

// Gives up quietly at each step: when both stems are equal, when there is no old file, or when the
// present file already exists, which then wins while the old one stays where it is. A failed move
// is not reported either; the list then simply finds no file under its present stem.
void COpmlList::TakeOverLegacyFile() {
  const std::string_view whole(name.c_str(), size_t(name.length));
  const std::string legacy = LegacyFileStem(whole, StemBytes::kStrictNoDots);
  if (legacy == StateFileStem(whole, StemBytes::kStrictNoDots)) return;
  const std::string oldPath = std::string(kOpmlFolder) + "/" + legacy + ".xml";
  if (!platform::LstatExists(oldPath.c_str())) return;
  CStrBuf path;
  GetPath(path);
  if (platform::LstatExists(path.c_str())) return;
  if (platform::MoveFile(oldPath.c_str(), path.c_str(), false) && platform::SyncParentFolder(path.c_str()) &&
      log_ != nullptr)
    log_->LogF(kLogMessage, kLogVerbose, "OPML list '%s': its file '%s' is now '%s'", name.c_str(),
               oldPath.c_str(), path.c_str());
}

COpmlList::~COpmlList() = default;

void COpmlList::Clear() {
  entries_.DeleteItems();
  head_.reset();
}

// Uses the same stem rule as TakeOverLegacyFile; the two must stay in step, or a renamed file
// would not be found again. A stem of "news" gives "data/opml/news.xml".
void COpmlList::GetPath(CStrBuf& out) const {
  const std::string stem =
      StateFileStem(std::string_view(name.c_str(), size_t(name.length)), StemBytes::kStrictNoDots);
  out.Set(kOpmlFolder);
  out.AppendChar('/');
  out.AppendBytes(int(stem.size()), stem.data());
  out.Append(".xml");
}

int64_t COpmlList::GetFileTime() const {
  CStrBuf path;
  GetPath(path);
  return IsRegularFile(path.c_str()) ? GetFileModifiedTime(path.c_str()) : 0;
}

// The result is never null: a missing, oversized or unreadable file gives an empty buffer, so
// callers need to test only the length.
std::unique_ptr<CStrBuf> COpmlList::ReadFile() const {
  CStrBuf path;
  GetPath(path);
  if (!IsRegularFile(path.c_str()) || GetFileLength(path.c_str()) > kMaxStoredOpmlBytes)
    return std::make_unique<CStrBuf>();
  std::unique_ptr<CStrBuf> text = ReadWholeFile(path.c_str(), nullptr, nullptr, "rb");
  return text != nullptr ? std::move(text) : std::make_unique<CStrBuf>();
}

int COpmlList::LoadStored() {
  CStrBuf path;
  GetPath(path);
  if (!IsRegularFile(path.c_str())) return 0;
  // The size is checked here although ReadFile checks it too, because ReadFile answers an
  // oversized file with an empty buffer. Without this test it would look like a missing file, and
  // Merge could go on to replace it.
  const int64_t size = GetFileLength(path.c_str());
  if (size > kMaxStoredOpmlBytes) {
    if (log_ != nullptr)
      log_->LogF(kLogWarning, kLogGeneral, "OPML list '%s' not loaded: %lld bytes, more than the limit of %d",
                 name.c_str(), static_cast<long long>(size), kMaxStoredOpmlBytes);
    return -1;
  }
  std::unique_ptr<CStrBuf> text = ReadFile();
  if (text->length == 0) return 0;
  const int result = ReadText(*text, true);
  // ReadText answers 0 for success, which here would mean "missing or empty", so it becomes 1; the
  // negative results pass through.
  return result == 0 ? 1 : result;
}

// Folds "missing", "too large" and "not XML" into 0. A caller that means to save afterwards must
// stop on 0, as FlushAll does, or it would overwrite a file it could not read.
int COpmlList::Load() { return LoadStored() == 1 ? 1 : 0; }

bool COpmlList::Save() {
  if (Count() > kMaxOpmlOutlines) {
    if (log_ != nullptr)
      log_->LogF(kLogWarning, kLogGeneral, "OPML list '%s' not saved: %d feeds, more than the limit of %d",
                 name.c_str(), Count(), kMaxOpmlOutlines);
    return false;
  }
  CStrBuf text;
  Write(text);
  if (text.length == 0) return false;
  // The same byte limit applies in LoadStored, so a file written here is not refused for its size
  // at the next load. Both limits are tested before the folder or file is touched.
  if (text.length > kMaxStoredOpmlBytes) {
    if (log_ != nullptr)
      log_->LogF(kLogWarning, kLogGeneral, "OPML list '%s' not saved: %d bytes, more than the limit of %d",
                 name.c_str(), text.length, kMaxStoredOpmlBytes);
    return false;
  }
  if (!CreateFolderPath(kOpmlFolder, kOpmlFolderMode)) return false;
  CStrBuf path;
  GetPath(path);
  return platform::ReplaceFileAtomically(path.c_str(), text.data, size_t(text.length));
}

std::unique_ptr<CXmlNode> COpmlList::ParseChecked(const CStrBuf& text, bool stored, int* result) {
  *result = 0;
  // The limit is 4194304 bytes for outside text and 4194304 + 10000 * 512 = 9314304 for a stored
  // file.
  const int maxBytes = stored ? kMaxStoredOpmlBytes : kMaxOpmlBytes;
  if (text.length > maxBytes) {
    if (log_ != nullptr)
      log_->LogF(kLogWarning, kLogGeneral, "OPML list '%s' refused: %d bytes, more than the limit of %d",
                 name.c_str(), text.length, maxBytes);
    *result = -1;
    return nullptr;
  }
  CXmlDocument document(1);
  document.limits.maxDocumentBytes = maxBytes;
  document.limits.maxDepth = kMaxOpmlDepth;
  CStrBuf error;
  if (document.Parse(text, &error) != 0 || document.root == nullptr) {
    if (log_ != nullptr)
      log_->LogF(kLogWarning, kLogGeneral, "OPML list '%s' is not XML: %s", name.c_str(), error.c_str());
    *result = -2;
    return nullptr;
  }
  // A stored list beyond the outline limit loads its first entries.
  if (!stored && CountOutlines(document.root.get()) > kMaxOpmlOutlines) {
    if (log_ != nullptr)
      log_->LogF(kLogWarning, kLogGeneral, "OPML list '%s' refused: more than %d outlines", name.c_str(),
                 kMaxOpmlOutlines);
    *result = -1;
    return nullptr;
  }
  // The tree is moved out of the document, which ends with this call; the caller owns it from
  // here.
  return std::move(document.root);
}

int COpmlList::Read(const CStrBuf& text) { return ReadText(text, false); }

int COpmlList::ReadText(const CStrBuf& text, bool stored) {
  int result = 0;
  std::unique_ptr<CXmlNode> root;
  // Empty text is not parsed: root stays null, the list is cleared below and the result is 0, so
  // an empty text is a valid way to empty the list.
  if (text.length > 0) {
    root = ParseChecked(text, stored, &result);
    // This return has to come before Clear, since a text refused for a limit must leave the list
    // as it was. Text that is not XML goes on and does clear it.
    if (result == -1) return -1;
  }
  Clear();
  if (root == nullptr) return text.length == 0 ? 0 : -2;
  if (CXmlNode* head = root->FindChild("head")) {
    // The head is detached from the parsed tree so that it outlives root, which is destroyed on
    // return.
    head_ = root->DetachChild(head);
    TrimTexts(head_.get());
  }
  skipped_ = 0;
  AddOutlines(root.get(), 1);
  // With 10000 entries taken and 5 more left out, the warning reports 10005. Only stored text can
  // get here with a surplus, because outside text with that many outlines was refused while
  // parsing.
  if (skipped_ > 0 && log_ != nullptr)
    log_->LogF(kLogWarning, kLogGeneral,
               "OPML list '%s' holds %d feeds, more than the limit of %d: only the first %d are used",
               name.c_str(), Count() + skipped_, kMaxOpmlOutlines, kMaxOpmlOutlines);
  if (head_ == nullptr) head_ = std::make_unique<CXmlNode>("head", 1, 0);
  // A date the text brought is kept; only a head without one gets the present time.
  if (head_->FindChild("lastmodified") == nullptr) SetHeadLastModified(platform::WallClockNow());
  return 0;
}

int COpmlList::Merge(const CStrBuf& text) {
  // A stored list too large to load is not replaced by the merge's.
  if (Count() == 0 && LoadStored() == -1) return -1;
  int result = 0;
  std::unique_ptr<CXmlNode> root = ParseChecked(text, false, &result);
  if (root == nullptr) return result != 0 ? result : -2;
  // The new total is worked out before anything is added, so a refused merge adds nothing. With
  // 9990 entries and a text of 15 feeds, 5 of them already listed, the total is 9990 + 10 = 10000
  // and passes; one more new feed would be refused.
  const int total = Count() + CountNewEntries(root.get());
  if (total > kMaxOpmlOutlines) {
    if (log_ != nullptr)
      log_->LogF(kLogWarning, kLogGeneral,
                 "OPML list '%s' refused: the merge would make %d feeds, more than the limit of %d",
                 name.c_str(), total, kMaxOpmlOutlines);
    return -1;
  }
  AddOutlines(root.get(), 1);
  // A head in the merged text replaces the list's whole head rather than being combined with it;
  // without one the old head stays.
  if (CXmlNode* head = root->FindChild("head")) {
    head_ = root->DetachChild(head);
    TrimTexts(head_.get());
  }
  if (head_ == nullptr) head_ = std::make_unique<CXmlNode>("head", 1, 0);
  // Unlike a plain read, a merge stamps the present time even over a date in the incoming head,
  // since the combined list came into being now.
  SetHeadLastModified(platform::WallClockNow());
  return 0;
}

// Needs head_ to be set, which both callers see to first. An existing child is rewritten rather
// than a second one added, so the head keeps a single date for GetLastModified to find.
void COpmlList::SetHeadLastModified(int64_t time) {
  CStrBuf stamp;
  stamp.SetDateTimeText(time, true, false);
  if (CXmlNode* child = head_->FindChild("lastmodified")) {
    child->SetText(stamp.c_str());
    return;
  }
  head_->AppendChild(std::make_unique<CXmlNode>("lastmodified", stamp.c_str(), 1, 0));
}

void COpmlList::AddOutlines(CXmlNode* element, int depth) {
  VisitOutlines(element, depth, [this](CXmlNode* outline) { TakeOutline(outline); });
}

// Must apply the same depth, URL test and duplicate rule as AddOutlines with TakeOutline. If they
// drift apart, the total checked in Merge no longer matches what is really added.
int COpmlList::CountNewEntries(CXmlNode* root) {
  std::unordered_set<std::string> added;
  VisitOutlines(root, 1, [&](CXmlNode* outline) {
    const char* url = outline->GetAttribute("xmlUrl");
    if (url == nullptr || !IsWebUrl(url) || Find(url) != nullptr) return;
    std::string key(url);
    // Entries are keyed without regard to case, so URLs that differ only in "News" and "news" must
    // count once. The cast is needed because tolower is undefined for negative char values.
    for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    added.insert(std::move(key));
  });
  return int(added.size());
}

void COpmlList::TakeOutline(CXmlNode* outline) {
  const char* url = outline->GetAttribute("xmlUrl");
  // Grouping outlines usually have no URL, so they are passed over without a warning; the walk
  // still goes on to their children.
  if (url == nullptr || *url == '\0') return;
  if (!IsWebUrl(url)) {
    if (log_ != nullptr)
      log_->LogF(kLogWarning, kLogGeneral,
                 "OPML list '%s': outline '%s' skipped, its xmlUrl is not http or https", name.c_str(),
                 outline->GetAttribute("text") != nullptr ? outline->GetAttribute("text") : "");
    return;
  }
  std::string value;
  const char* enable = ChildText(outline, "enable", value);
  // A feed is enabled unless the child says "false" in any case; a missing child or any other text
  // leaves it on.
  const bool enabled = enable == nullptr || strcasecmp(enable, "false") != 0;
  // Shared by new and known entries. A missing attribute empties the field, and the flag change
  // touches the enabled bit alone, so the modification count survives.
  auto setTexts = [&](COpmlEntry* entry) {
    const char* value = outline->GetAttribute("text");
    entry->text.Set(value != nullptr ? value : "");
    value = outline->GetAttribute("description");
    entry->description.Set(value != nullptr ? value : "");
    value = outline->GetAttribute("htmlUrl");
    entry->htmlUrl.Set(value != nullptr ? value : "");
    entry->flags = enabled ? (entry->flags | kOpmlEnabledFlag) : (entry->flags & ~kOpmlEnabledFlag);
  };
  // For a known URL only the texts and the enabled state follow the outline. Its dates, count and
  // download settings stay, so merging a remote list does not wipe what was recorded here.
  if (COpmlEntry* existing = Find(url)) {
    setTexts(existing);
    return;
  }
  // Tested after the lookup, so a repeated URL can still update its entry when the list is full.
  if (Count() >= kMaxOpmlOutlines) {
    ++skipped_;
    return;
  }
  auto* entry = new COpmlEntry(url);
  setTexts(entry);
  // Packs state and count into one word: an enabled feed with "1,234" becomes 0x10000000 | 1234.
  // The mask keeps an oversized or negative number from reaching the enabled bit.
  entry->flags = (enabled ? kOpmlEnabledFlag : 0) |
                 (uint32_t(ReadNumber(ChildText(outline, "modifiedtimes", value))) & kOpmlCountMask);
  const char* added = ChildText(outline, "addeddate", value);
  // A feed without an added date counts as added now, whereas a missing modification date becomes
  // 0, meaning none recorded.
  entry->addedDate = added != nullptr ? ParseDateText(added) : platform::WallClockNow();
  const char* modified = ChildText(outline, "lastmodified", value);
  entry->lastModified = modified != nullptr ? ParseDateText(modified) : 0;
  entry->downloadTime = NumberAsInt(ReadNumber(ChildText(outline, "downloadtime", value)));
  entry->downloadCycle = NumberAsInt(ReadNumber(ChildText(outline, "downloadcycle", value)));
  // The table holds the entry from here on; Clear deletes it through DeleteItems.
  entries_.AddItem(entry, true, true);
}

void COpmlList::Write(CStrBuf& out) const {
  CXmlNode root("opml", 1, 0);
  root.AddAttribute("version", "1.0");
  CStrBuf headText;
  if (head_ != nullptr) head_->Write(headText, 1);
  auto body = std::make_unique<CXmlNode>("body", 1, 0);
  // Outlines are written side by side under the body in table order, so groups in the text that
  // was read are not kept.
  for (COpmlEntry* entry = First(); entry != nullptr; entry = Next(entry)) {
    auto outline = std::make_unique<CXmlNode>("outline", 1, 0);
    // Empty attributes are left out, which loses nothing because TakeOutline reads a missing one
    // as empty.
    if (entry->xmlUrl.length > 0) outline->AddAttribute("xmlUrl", entry->xmlUrl.c_str());
    if (entry->text.length > 0) outline->AddAttribute("text", entry->text.c_str());
    if (entry->htmlUrl.length > 0) outline->AddAttribute("htmlUrl", entry->htmlUrl.c_str());
    if (entry->description.length > 0) outline->AddAttribute("description", entry->description.c_str());
    outline->AppendChild(std::make_unique<CXmlNode>("enable", entry->Enabled() ? "true" : "false", 1, 0));
    AppendNumberChild(*outline, "modifiedtimes", entry->ModificationCount());
    AppendDateChild(*outline, "addeddate", entry->addedDate);
    AppendDateChild(*outline, "lastmodified", entry->lastModified);
    AppendNumberChild(*outline, "downloadtime", entry->downloadTime);
    AppendNumberChild(*outline, "downloadcycle", entry->downloadCycle);
    body->AppendChild(std::move(outline));
  }
  CStrBuf bodyText;
  body->Write(bodyText, 1);
  // The outer element is written by hand around the finished head and body texts. The text is
  // appended, so out should be empty on entry, as it is in Save.
  out.Append("<opml version=\"1.0\">");
  out.Append(headText);
  out.Append(bodyText);
  out.Append("</opml>\r\n");
}

int64_t COpmlList::GetLastModified() const {
  if (head_ == nullptr) return 0;
  std::string value;
  const char* text = ChildText(head_.get(), "lastmodified", value);
  return text != nullptr ? ParseDateText(text) : 0;
}

uint32_t COpmlList::RecordModification(const char* url, int64_t time) {
  COpmlEntry* entry = Find(url);
  if (entry == nullptr) return 0;
  entry->lastModified = time;
  // The count goes up by one and wraps within its 28 bits: 0x10000005 becomes 0x10000006, and a
  // full count returns to 0. The carry is masked off and the enabled bit is taken from the old
  // flags, so a wrap cannot switch a feed on or off.
  entry->flags = (entry->flags & kOpmlEnabledFlag) | ((entry->flags + 1) & kOpmlCountMask);
  return entry->flags;
}

uint32_t COpmlList::SetEnabled(const char* url, bool on) {
  COpmlEntry* entry = Find(url);
  if (entry == nullptr) return 0;
  entry->flags = on ? (entry->flags | kOpmlEnabledFlag) : (entry->flags & ~kOpmlEnabledFlag);
  return entry->flags;
}

COpmlPendingRegistry::~COpmlPendingRegistry() = default;

void COpmlPendingRegistry::Record(const char* listName, const char* url, int64_t time) {
  auto* list = static_cast<CPendingList*>(lists_.Find(listName));
  if (list == nullptr) {
    list = new CPendingList(listName);
    lists_.AddItem(list, true, true);
  }
  // Dropping an earlier item first leaves one per URL with the latest time. Changes recorded at
  // 100 and 200 before a flush therefore end as time 200 and raise the count by one, not two.
  list->urls.RemoveAndDelete(url);
  list->urls.AddItem(new CNamedItem(url, intptr_t(time)), true, true);
}

void COpmlPendingRegistry::FlushAll(CLogFile* log) {
  for (auto* item = static_cast<CPendingList*>(lists_.First()); item != nullptr;
       item = static_cast<CPendingList*>(item->Next())) {
    COpmlList list(item->listName_.c_str(), log);
    // A list that did not load is left as it is on disk.
    if (list.Load() == 0) {
      item->urls.DeleteItems();
      continue;
    }
    // A URL that has since left the list is skipped, as RecordModification changes nothing when it
    // finds no entry.
    for (CNamedItem* url = item->urls.First(); url != nullptr; url = url->Next())
      list.RecordModification(url->name, int64_t(url->value));
    // The changes are let go before the save, so a failed save is logged but not tried again at
    // the next flush.
    item->urls.DeleteItems();
    if (!list.Save() && log != nullptr)
      log->LogF(kLogError, kLogGeneral, "OPML list '%s' could not be saved", item->listName_.c_str());
  }
  // The lists are removed only after the loop, because the walk still needs each item to reach the
  // next one.
  lists_.DeleteItems();
}

}  // namespace vireloft
