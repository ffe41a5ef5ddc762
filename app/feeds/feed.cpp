#include "app/feeds/feed.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "app/feeds/feed_setting_reads.h"
#include "app/feeds/feeds_module.h"
#include "app/feeds/opml_list.h"
#include "app/feeds/setting_range.h"
#include "app/stories/feed_parser.h"
#include "app/stories/story_stream.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/text/hashes.h"
#include "shared/base/time/date.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/net/http/http_job.h"
#include "shared/net/http/http_response.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/threads/thread_checker.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

constexpr int kFeedFolderMode = 0700;

// The modification time of a regular file of at least one byte, else 0.
int64_t CacheFileTime(const char* path) {
  FileStat st;
  if (GetFileInfo(path, &st) != 0 || (st.mode & kFileStatRegular) == 0 || st.size < 1) return 0;
  return st.writeTime;
}

}  // namespace

void ParseOwnCopy(const char* cachePath, const FeedParseTexts& texts, FeedParseOutcome& out,
                  CFeedCacheIdentity* read) {
  const CFeedCacheIdentity file = CFeedCacheIdentity::Of(cachePath);
  std::unique_ptr<CStrBuf> body;
  if (file.present && file.size <= kMaxFeedBytes) body = ReadWholeFile(cachePath, nullptr, nullptr, "rb");
  if (read != nullptr) {
    // Replaced while it was read: unknown, which matches no file.
    *read = file.SameFile(CFeedCacheIdentity::Of(cachePath)) ? file : CFeedCacheIdentity();
  }
  // The cache is written only when its content changed, so the file's time
  // is that change's (now for a file without one). A story the feed's seen
  // cache knows keeps the date recorded there (TouchSeenStories).
  const int64_t written = file.present && file.size > 0 ? file.writeTime : 0;
  ParseFeedBody(body.get(), written > 0 ? written : platform::WallClockNow(), texts, out);
}

int LocalSecondsOfDay(int64_t time) {
  struct tm fields {};
  if (!platform::LocalBrokenDown(time, &fields)) return 0;
  return fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec;
}

CFeed::CFeed(CFeedsModule* module) : owner(module) {}

CFeed::~CFeed() {
  if (bodyWork != 0 && owner != nullptr) owner->ForgetBodyWork(bodyWork);
  if (seenCache != nullptr) seenCache->Save();
  if (subscribed && owner != nullptr) owner->DetachSubscription(this);
}

void CFeed::SetFileStem(const char* stem) {
  cachePath.Set(kFeedFolder);
  cachePath.AppendChar('/');
  cachePath.Append(stem);
  cachePath.Append(".xml");
}

namespace {
// What a feed without rare texts answers.
const FeedRareTexts kNoRareTexts;
}  // namespace

const FeedRareTexts& CFeed::Rare() const { return rare_ != nullptr ? *rare_ : kNoRareTexts; }

void CFeed::SetRareText(CStrBuf FeedRareTexts::*field, const char* text) {
  if (rare_ == nullptr) {
    if (text == nullptr || *text == '\0') return;
    rare_ = std::make_unique<FeedRareTexts>();
  }
  ((*rare_).*field).Set(text != nullptr ? text : "");
}

void CFeed::SetFailingSince(int64_t when) {
  if (rare_ == nullptr) {
    if (when == 0) return;
    rare_ = std::make_unique<FeedRareTexts>();
  }
  rare_->failingSince = when;
}

void CFeed::TakeRareText(CStrBuf FeedRareTexts::*field, CStrBuf& text) {
  if (rare_ == nullptr) {
    if (text.length == 0) return;
    rare_ = std::make_unique<FeedRareTexts>();
  }
  ((*rare_).*field).TakeFrom(text);
}

bool CFeed::Configure(int index, CXmlNode* descriptor, CConfigFile* configuration) {
  if (configuration == nullptr || descriptor == nullptr) return false;
  CFeedSettingReads settings(configuration, descriptor, false);
  return Configure(index, settings);
}

bool CFeed::Configure(int index, CFeedSettingReads& settings) {
  if (settings.GetString("feeds:feed:name", feedName, index) != 0 || feedName.length == 0) return false;
  if (settings.GetString("feeds:feed:url", url, index) != 0 || url.length == 0) return false;
  CStrBuf stem;
  owner->ClaimFileStem(feedName.c_str(), url.c_str(), stem);
  SetFileStem(stem.c_str());
  statusMarker_ = true;

  int flag = 1;
  settings.GetBool("feeds:feed:enable", flag, index);
  enabled = flag != 0;
  flag = 1;
  settings.GetBool("feeds:feed:ifmodified", flag, index);
  ifModified = flag != 0;
  if (settings.GetTimeOfDay("feeds:feed:time", timeOfDay, index) == -1)
    settings.GetTimeOfDay("feeds:defaulttime", timeOfDay, -1);
  int hours = 0;
  const SettingRange* cycleSetting = &kFeedCycleSetting;
  if (settings.GetInt("feeds:feed:cycle", hours, index) == -1) {
    settings.GetInt("feeds:defaultcycle", hours, -1);
    cycleSetting = &kDefaultCycleSetting;
  }
  cycle = CycleSeconds(*cycleSetting, hours, feedName.c_str(), owner->log.get());
  flag = 0;
  settings.GetBool("feeds:feed:bypassproxy", flag, index);
  bypassProxy = flag != 0;
  settings.GetInt("feeds:feed:maxretries", maxRetries, index);
  CStrBuf text;
  settings.GetString("feeds:feed:feednote", text, index);
  SetRareText(&FeedRareTexts::feedNote, text.c_str());
  settings.GetString("feeds:feed:imageurl", text, index);
  SetRareText(&FeedRareTexts::imageUrl, text.c_str());
  settings.GetString("feeds:feed:category", text, index);
  SetRareText(&FeedRareTexts::category, text.c_str());
  flag = 0;
  settings.GetBool("feeds:feed:allowuntrusted", flag, index);
  allowUntrusted = flag != 0;

  // Files the module's listing of the folder does not show are not there.
  // Their paths are made in one buffer: the cache's, then with each suffix.
  std::string path(cachePath.c_str(), size_t(cachePath.length));
  cacheMissing = !owner->MayHoldFeedFile(path.c_str());
  lastContent = contentChange = cacheMissing ? 0 : CacheFileTime(path.c_str());
  path += ".validators";
  // Validators are kept in the marker; a file of an earlier version beside
  // the cache is taken over at the first download.
  validatorsFile_ = owner->MayHoldFeedFile(path.c_str());
  path.resize(size_t(cachePath.length));
  path += ".stat";  // StatusPath
  FileStat marker;
  markerMissing = !owner->MayHoldFeedFile(path.c_str());
  const bool marked =
      !markerMissing && GetFileInfo(path.c_str(), &marker) == 0 && (marker.mode & kFileStatRegular) != 0;
  lastFetch = marked ? marker.writeTime : lastContent;
  validatorsUnread_ = !cacheMissing && (!markerMissing || validatorsFile_);
  // Made when first used: a feed between parses keeps only its file. One
  // the folder's listing does not show starts empty, read from nowhere.
  if (seenCache == nullptr) {
    seenCacheDeferred_ = true;
    path += ".cache";  // SeenCachePath
    seenCacheListedMissing_ = !owner->MayHoldFeedFile(path.c_str());
  }
  // The boundary is counted from the last fetch's local clock time.
  interval = lastFetch > 0 ? SecondsToPeriodEnd(LocalSecondsOfDay(lastFetch), cycle) : 0;
  parsed = false;
  status = 200;
  parseResult = 0;
  SetRareText(&FeedRareTexts::errorText, nullptr);
  SetName(url.c_str());
  CStr logPath;
  settings.GetPath("feeds:feed:debugconnlogfile", logPath, index);
  SetRareText(&FeedRareTexts::debugLogPath, logPath.c_str());
  return true;
}

bool CFeed::ConfigureFromOpml(const COpmlEntry& entry, const char* source, CXmlNode* descriptor,
                              CConfigFile* configuration) {
  feedName.Set(entry.text.c_str());
  url.Set(entry.xmlUrl.c_str());
  if (feedName.length == 0 || url.length == 0) return false;
  // A disabled outline gives no feed and claims no cache name.
  if (!entry.Enabled()) return false;
  SetRareText(&FeedRareTexts::opmlSource, source);
  CStrBuf stem;
  owner->ClaimFileStem(feedName.c_str(), url.c_str(), stem);
  SetFileStem(stem.c_str());
  statusMarker_ = false;
  enabled = entry.Enabled();
  // Time of day and cycle are Feed0's unless the outline gives its own;
  // no other setting of Feed0 applies (kOpmlSettingsFromFeed0).
  int hours = 0;
  ReadSettingFromFeed0(configuration, descriptor, "feeds:feed:time", timeOfDay);
  ReadSettingFromFeed0(configuration, descriptor, "feeds:feed:cycle", hours);
  if (entry.downloadTime != 0) timeOfDay = entry.downloadTime;
  SettingRange cycleSetting = kFeedCycleSetting;
  if (entry.downloadCycle != 0) {
    // The outline's own value, held to the range of the setting it stands for.
    hours = entry.downloadCycle;
    cycleSetting = DescribedSettingRange(descriptor, kFeedCycleSetting.name, kFeedCycleSetting.unitSeconds,
                                         "opml downloadcycle");
  }
  cycle = CycleSeconds(cycleSetting, hours, feedName.c_str(), owner != nullptr ? owner->log.get() : nullptr);
  lastContent = entry.lastModified != 0 ? entry.lastModified : CacheFileTime(cachePath.c_str());
  contentChange = lastContent;
  lastFetch = 0;
  validatorsUnread_ = lastContent > 0;
  interval = SecondsToPeriodEnd(timeOfDay, cycle);
  status = 200;
  parseResult = 0;
  SetRareText(&FeedRareTexts::errorText, nullptr);
  SetName(url.c_str());
  return enabled;
}

bool CFeed::NamedByRemote() const { return IsDownloadedOpmlList(OpmlSource().c_str()); }

bool CFeed::IsDue(int64_t now) const {
  if (!enabled || busy || bodyWork != 0) return false;
  return lastFetch == 0 || now - lastFetch > interval;
}

void CFeed::MarkDownloadStarted() {
  interval = SecondsToPeriodEnd(timeOfDay, cycle);
  parsed = false;
  lastFetch = platform::WallClockNow();
  busy = true;
  Reschedule();
}

void CFeed::ForceDue() {
  if (enabled && !busy) lastFetch = 0;
  Reschedule();
}

void CFeed::ClockSteppedBack(int64_t now) {
  if (lastFetch == 0) return;
  // Counted from lastFetch, which may now lie ahead of the clock; a busy
  // download takes the same boundary when it ends (ApplyParse).
  interval = NextLocalOccurrence(now, timeOfDay, cycle) - lastFetch;
  Reschedule();
}

void CFeed::Reschedule() {
  if (owner != nullptr) owner->ScheduleFeed(this);
}

void CFeed::EndDownload() {
  if (!busy) return;
  busy = false;
  downloading = false;
  retired = false;
  Reschedule();
  owner->DownloadEnded();
}

bool WriteFeedStatusMarker(const char* path, bool knownMissing) {
  if (path == nullptr || *path == '\0') return true;
  // Only the file's time counts; a marker lost in a power cut, or left
  // empty by a crash, makes the feed due early, nothing worse. One that
  // exists takes the fetch time where it lies, without a write; a missing
  // one is made in place, without a temporary file and a rename (each a
  // turn of the feed folder's lock that every writer of the folder waits
  // for).
  const int64_t now = platform::WallClockNow();
  if (!knownMissing && platform::SetFileTimes(path, now, now)) return true;
  platform::Env* env = platform::Env::Current();
  const int fd = env->Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    bool written = env->Write(fd, "0", 1) == 1;
    written = env->Close(fd) == 0 && written;
    if (!written) {
      // The marker made here goes: an empty one would stand for a fetch.
      const int error = errno;
      env->Unlink(path);
      errno = error;
      return false;
    }
    // The time is the service's clock's, as for a marker that exists.
    return platform::SetFileTimes(path, now, now);
  }
  // There after all (the hint was wrong): it takes the time. Anything else
  // (a link to a missing file) goes the long way.
  if (errno == EEXIST && platform::SetFileTimes(path, now, now)) return true;
  return platform::ReplaceFileAtomically(path, "0", 1, platform::kKeepMode, platform::Durability::kUnsynced);
}

bool ReplaceFeedCache(const char* path, const CStrBuf& body) {
  // No sync: a cache lost or torn by a power cut fails its parse and is
  // downloaded again (ForgetCache). The folder is made when the first
  // write finds it missing, not looked at before each write.
  for (int attempt = 0;; ++attempt) {
    if (platform::ReplaceFileAtomically(path, body.data, size_t(body.length), platform::kKeepMode,
                                        platform::Durability::kUnsynced))
      return true;
    if (attempt > 0 || errno != ENOENT || !CreateFolderPath(kFeedFolder, kFeedFolderMode)) return false;
  }
}

bool WriteNewFeedCache(const char* path, const CStrBuf& body, platform::UnlinkedFile* out) {
  // As ReplaceFeedCache: no sync, the folder made when it is missing.
  for (int attempt = 0;; ++attempt) {
    if (platform::WriteUnlinkedFile(path, body.data, size_t(body.length), out)) return true;
    if (attempt > 0 || errno != ENOENT || !CreateFolderPath(kFeedFolder, kFeedFolderMode)) return false;
  }
}

bool CreateFeedCache(const char* path, const CStrBuf& body) {
  platform::UnlinkedFile file;
  WriteNewFeedCache(path, body, &file);
  return platform::LinkUnlinkedFile(file);
}

namespace {
std::atomic<uint64_t> bodiesParsed{0};
}  // namespace

uint64_t FeedBodiesParsed() { return bodiesParsed.load(std::memory_order_relaxed); }

void ParseFeedBody(CStrBuf* body, int64_t contentTime, const FeedParseTexts& texts, FeedParseOutcome& out) {
  ParseFeedStories(body, contentTime, texts, out);
  TouchParsedStories(out);
}

void ParseFeedStories(CStrBuf* body, int64_t contentTime, const FeedParseTexts& texts,
                      FeedParseOutcome& out) {
  out.missing = body == nullptr || body->length == 0;
  out.contentTime = contentTime;
  if (out.missing) return;
  bodiesParsed.fetch_add(1, std::memory_order_relaxed);
  out.crc = Crc32(body->length, body->data);
  out.stories.collectText = texts.collectText;
  out.result =
      ParseFeed(out.stories, *body, contentTime, out.errorText, texts.feedName.c_str(), texts.url.c_str(),
                texts.feedNote.c_str(), texts.imageUrl.c_str(), texts.category.c_str());
  // The feed keeps the list until its next parse: its array is fitted here,
  // beside the stories, rather than by the main loop among the bodies it
  // passes on (a small block kept there holds a page of them resident).
  out.stories.stories.ShrinkToFit();
}

void FeedParseOutcome::Forget() {
  missing = true;
  crc = 0;
  result = 0;
  errorText.Empty();
  stories.DeleteStories();
}

void TouchParsedStories(FeedParseOutcome& out) {
  if (out.missing || out.seenCache == nullptr || !FeedResultHasStories(out.result)) return;
  TouchSeenStories(out.stories, *out.seenCache);
  out.seenCache->PrepareRefresh();
  out.seenTouched = true;
}

void TouchSeenStories(CStoryList& stories, CSeenUrlCache& cache, bool redate) {
  // The clock itself: a cached reading is only as fresh as this thread's
  // last calls.
  const int64_t now = platform::WallClockNow();
  for (int i = 0; i < stories.Count(); ++i) {
    CStory* story = stories.At(i);
    if (story->key.length == 0) continue;
    // A story dated by its feed is first seen at the date it was first
    // given (the time of the content that brought it, never after this
    // read), not at this read.
    const bool feedDated = redate && story->dateOfFeed && story->date > 0;
    const int64_t given = feedDated ? std::min(story->date, now) : now;
    bool found = false;
    CSeenUrlEntry* entry = cache.TouchOrAdd(story->key.c_str(), given, now, &found);
    if (feedDated) {
      // It keeps the date it was first given: a read of the same content
      // later, after a start or a reload, or of a changed feed that still
      // holds it, never moves it, nor does a read while the clock stands
      // stepped back.
      if (!found || entry->firstSeen <= 0) entry->firstSeen = given;
      story->date = entry->firstSeen;
      story->firstSeen = entry->firstSeen;
    } else if (found) {
      story->firstSeen = entry->firstSeen;
    }
  }
}

void CFeedValidators::Set(const char* lastModified, const char* etag) {
  // A text the request writer would refuse (a control byte other than a
  // tab) is no validator: it would fail every later download of the feed.
  if (HasWireControl(lastModified, true)) lastModified = "";
  if (HasWireControl(etag, true)) etag = "";
  // Measured to their first NUL, which is where the reads end.
  const size_t modifiedLength = std::strlen(lastModified);
  const size_t etagLength = std::strlen(etag);
  if (modifiedLength == 0 && etagLength == 0) {
    texts_.reset();
    return;
  }
  std::unique_ptr<char[]> texts(new char[modifiedLength + etagLength + 2]);
  std::memcpy(texts.get(), lastModified, modifiedLength + 1);
  std::memcpy(texts.get() + modifiedLength + 1, etag, etagLength + 1);
  texts_ = std::move(texts);
}

std::string FeedValidatorsPath(const char* cachePath) { return std::string(cachePath) + ".validators"; }

namespace {

constexpr char kValidatorsHeading[] = "vireloft feed validators 1\n";
constexpr char kValidatorsEnd[] = "end\n";
// A validators file longer than this is none (a server's texts are short).
constexpr int64_t kMaxValidatorsBytes = 16384;

// The identity line of a cache file: "cache <inode> <size> <time>".
bool CacheIdentity(const char* cachePath, std::string& out, int64_t* writeTime = nullptr) {
  FileStat st;
  if (GetFileInfo(cachePath, &st) != 0 || (st.mode & kFileStatRegular) == 0) return false;
  out = "cache " + std::to_string(st.inode) + " " + std::to_string(st.size) + " " +
        std::to_string(st.writeTime) + "\n";
  if (writeTime != nullptr) *writeTime = st.writeTime;
  return true;
}

// The validators' text for the cache at cachePath; false (out empty) for
// none, or a cache that is not there. cacheTime (when given) takes the
// cache's time.
bool ValidatorsText(const CFeedValidators& validators, const char* cachePath, std::string& out,
                    int64_t* cacheTime = nullptr) {
  out.clear();
  std::string identity;
  if (validators.IsEmpty() || !CacheIdentity(cachePath, identity, cacheTime)) return false;
  out = kValidatorsHeading;
  out += identity;
  out += "Last-Modified: " + std::string(validators.LastModified()) + "\n";
  out += "ETag: " + std::string(validators.ETag()) + "\n";
  out += kValidatorsEnd;
  if (int64_t(out.size()) <= kMaxValidatorsBytes) return true;
  out.clear();
  return false;
}

// The validators of text (as ValidatorsText writes it) while the cache at
// cachePath is the one they came with.
bool ParseValidatorsText(std::string_view text, const char* cachePath, CFeedValidators& out) {
  std::string identity;
  if (!text.starts_with(kValidatorsHeading) || !text.ends_with(kValidatorsEnd) ||
      !CacheIdentity(cachePath, identity))
    return false;
  text.remove_prefix(std::strlen(kValidatorsHeading));
  text.remove_suffix(std::strlen(kValidatorsEnd));
  if (!text.starts_with(identity)) return false;
  text.remove_prefix(identity.size());
  std::string_view lines[2];
  static constexpr std::string_view kNames[] = {"Last-Modified: ", "ETag: "};
  for (int i = 0; i < 2; ++i) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos || !text.starts_with(kNames[i])) return false;
    lines[i] = text.substr(kNames[i].size(), end - kNames[i].size());
    text.remove_prefix(end + 1);
  }
  if (!text.empty()) return false;
  out.Set(std::string(lines[0]).c_str(), std::string(lines[1]).c_str());
  return true;
}

// The whole file at path, up to limit bytes; false when longer or unread.
bool ReadSmallFile(const char* path, int64_t limit, std::string& out) {
  platform::Env* env = platform::Env::Current();
  const int fd = env->Open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  out.clear();
  char buffer[4096];
  bool read = true;
  while (int64_t(out.size()) <= limit) {
    const ssize_t got = env->Read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      read = got == 0;
      break;
    }
    out.append(buffer, size_t(got));
  }
  env->Close(fd);
  return read && int64_t(out.size()) <= limit;
}

// What a status marker holds before its validators.
constexpr char kMarkerByte[] = "0";
constexpr char kMarkerWithValidators[] = "0\n";

}  // namespace

bool WriteFeedValidators(const char* path, const CFeedValidators& validators, const char* cachePath) {
  platform::Env* env = platform::Env::Current();
  std::string text;
  if (!ValidatorsText(validators, cachePath, text)) return env->Unlink(path) == 0 || errno == ENOENT;
  // Written in place, without a sync or a rename: a file torn by a power
  // cut lacks its end line and reads as none.
  const int fd = env->Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool written = env->Write(fd, text.data(), text.size()) == ssize_t(text.size());
  written = env->Close(fd) == 0 && written;
  if (!written) {
    // A cut file would read as none: it goes rather than stay.
    const int error = errno;
    env->Unlink(path);
    errno = error;
  }
  return written;
}

bool ReadFeedValidators(const char* path, const char* cachePath, CFeedValidators& out) {
  std::string text;
  return ReadSmallFile(path, kMaxValidatorsBytes, text) && ParseValidatorsText(text, cachePath, out);
}

bool WriteFeedStatusValidators(const char* path, const CFeedValidators& validators, const char* cachePath,
                               int64_t keepTime) {
  if (path == nullptr || *path == '\0') return true;
  std::string text;
  int64_t cacheTime = 0;
  text = ValidatorsText(validators, cachePath, text, &cacheTime) ? kMarkerWithValidators + text : kMarkerByte;
  int64_t time = keepTime;
  if (keepTime == kFeedCacheTime) time = cacheTime;
  if (time <= 0) time = platform::WallClockNow();
  platform::Env* env = platform::Env::Current();
  // In place, as the time-only marker is made: no temporary file and rename
  // (each a turn of the feed folder's lock). A link is not followed: it
  // goes the long way, replaced by a file.
  const int fd = env->Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno != ELOOP) return false;
    return platform::ReplaceFileAtomically(path, text.data(), text.size(), platform::kKeepMode,
                                           platform::Durability::kUnsynced) &&
           platform::SetFileTimes(path, time, time);
  }
  bool written = env->Write(fd, text.data(), text.size()) == ssize_t(text.size());
  written = env->Close(fd) == 0 && written;
  if (written && platform::SetFileTimes(path, time, time)) return true;
  // A cut marker goes: an empty one would stand for a fetch.
  const int error = errno;
  env->Unlink(path);
  errno = error;
  return false;
}

bool ReadFeedStatusValidators(const char* path, const char* cachePath, CFeedValidators& out) {
  std::string text;
  if (path == nullptr || *path == '\0' ||
      !ReadSmallFile(path, kMaxValidatorsBytes + int64_t(std::strlen(kMarkerWithValidators)), text))
    return false;
  const std::string_view view(text);
  return view.starts_with(kMarkerWithValidators) &&
         ParseValidatorsText(view.substr(std::strlen(kMarkerWithValidators)), cachePath, out);
}

const CFeedValidators& CFeed::RequestValidators() {
  if (std::exchange(validatorsUnread_, false) && validators.IsEmpty()) {
    if (statusMarker_) {
      if (!ReadFeedStatusValidators(StatusPath().c_str(), cachePath.c_str(), validators) && validatorsFile_)
        ReadFeedValidators(FeedValidatorsPath(cachePath.c_str()).c_str(), cachePath.c_str(), validators);
    } else {
      ReadFeedValidators(FeedValidatorsPath(cachePath.c_str()).c_str(), cachePath.c_str(), validators);
    }
  }
  return validators;
}

bool CFeed::TakeOverValidatorsFile() {
  if (!std::exchange(validatorsFile_, false) || !statusMarker_) return true;
  const std::string oldPath = FeedValidatorsPath(cachePath.c_str());
  const std::string markerPath = StatusPath();
  CFeedValidators kept;
  if (ReadFeedValidators(oldPath.c_str(), cachePath.c_str(), kept) &&
      !ReadFeedStatusValidators(markerPath.c_str(), cachePath.c_str(), kept)) {
    // The marker keeps the fetch it records; one missing is made with the
    // cache's time, which stood for the fetch.
    FileStat st;
    int64_t time = 0;
    if (!markerMissing && GetFileInfo(markerPath.c_str(), &st) == 0 && (st.mode & kFileStatRegular) != 0)
      time = st.writeTime;
    if (time <= 0) time = CacheFileTime(cachePath.c_str());
    if (!WriteFeedStatusValidators(markerPath.c_str(), kept, cachePath.c_str(), time)) {
      const int error = errno;
      validatorsFile_ = true;
      if (CLogFile* log = owner != nullptr ? owner->log.get() : nullptr)
        log->LogF(kLogWarning, kLogGeneral, "Feed '%s': cannot write the status file '%s': %s",
                  feedName.c_str(), markerPath.c_str(), std::strerror(error));
      return false;
    }
    markerMissing = false;
  }
  // Taken over, or none that still holds for the cache.
  platform::Env::Current()->Unlink(oldPath.c_str());
  return true;
}

bool CFeed::WriteStatusMarker() {
  const bool missing = markerMissing;
  markerMissing = false;
  const std::string path = StatusPath();
  if (WriteFeedStatusMarker(path.c_str(), missing)) return true;
  const int error = errno;
  if (CLogFile* log = owner != nullptr ? owner->log.get() : nullptr)
    log->LogF(kLogWarning, kLogGeneral, "Feed '%s': cannot write the status file '%s': %s", feedName.c_str(),
              path.c_str(), std::strerror(error));
  return false;
}

std::string CFeed::StatusPath() const {
  if (!statusMarker_) return std::string();
  return std::string(cachePath.c_str()) + ".stat";
}

bool CFeed::ReplaceCache(const CStrBuf& body) {
  // The stories are no longer those of the cache, whether or not it was
  // written whole.
  storiesOfCache = false;
  cacheMissing = false;
  return ReplaceFeedCache(cachePath.c_str(), body);
}

void CFeed::ForgetCache() {
  storiesOfCache = false;
  lastContent = 0;
  validators.Clear();
  // Nor after a restart: the marker keeps its time without them, and a
  // validators file goes.
  validatorsUnread_ = false;
  validatorsFile_ = false;
  const std::string markerPath = StatusPath();
  FileStat marker;
  if (!markerPath.empty() && GetFileInfo(markerPath.c_str(), &marker) == 0 &&
      (marker.mode & kFileStatRegular) != 0 && marker.size > 1)
    WriteFeedStatusValidators(markerPath.c_str(), CFeedValidators(), cachePath.c_str(), marker.writeTime);
  platform::Env::Current()->Unlink(FeedValidatorsPath(cachePath.c_str()).c_str());
  lastFetch = 0;
  Reschedule();
}

bool CFeed::AcceptPushedBody(const char* text, int length) {
  if (text == nullptr || length < 0 || length > kMaxFeedBytes) return false;
  CStrBuf body;
  body.AppendBytes(length, text);
  if (!ReplaceCache(body)) {
    const int error = errno;
    if (CLogFile* log = owner != nullptr ? owner->log.get() : nullptr)
      log->LogF(kLogError, kLogGeneral,
                "Feed '%s': pushed update not taken: cannot write the cache file '%s': %s", feedName.c_str(),
                cachePath.c_str(), std::strerror(error));
    return false;
  }
  WriteStatusMarker();
  // A pushed body counts as a fetch of it, as its marker says after a start.
  const int64_t now = platform::WallClockNow();
  lastFetch = lastContent = contentChange = now;
  Reschedule();
  if (owner != nullptr) owner->NoteContentChange(this);
  // The next intake parses the pushed body, not the old one again.
  parsed = false;
  return true;
}

FeedParseTexts CFeed::ParseTexts() const {
  return FeedParseTexts{feedName.c_str(),   url.c_str(),        FeedNote().c_str(),
                        ImageUrl().c_str(), Category().c_str(), stories.collectText};
}

CFeedCacheIdentity CFeedCacheIdentity::Of(const char* path) {
  CFeedCacheIdentity identity;
  identity.known = true;
  FileStat st;
  if (GetFileInfo(path, &st) != 0 || (st.mode & kFileStatRegular) == 0) return identity;
  identity.present = true;
  identity.device = st.device;
  identity.inode = st.inode;
  identity.size = st.size;
  identity.writeTime = st.writeTime;
  return identity;
}

bool CFeedCacheIdentity::SameFile(const CFeedCacheIdentity& other) const {
  if (!known || !other.known) return false;
  if (!present || !other.present) return present == other.present;
  return device == other.device && inode == other.inode && size == other.size && writeTime == other.writeTime;
}

bool CFeed::WantsCacheParse() const {
  if (parsed || !enabled || busy || bodyWork != 0) return false;
  // A 304 whose stories are the cache's needs no parse (Parse).
  return status == 200 || status == 204 || (status == 304 && !storiesOfCache);
}

void CFeed::TakeCacheParse(CLogFile* log, FeedParseOutcome& outcome, const CFeedCacheIdentity& read) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (WantsCacheParse() && read.SameFile(CFeedCacheIdentity::Of(cachePath.c_str()))) {
    ApplyParse(log, platform::WallClockNow(), outcome);
    return;
  }
  if (outcome.seenCache != nullptr && seenCache == nullptr) {
    // Its touches are undone: the file holds every save of it.
    seenCache = std::move(outcome.seenCache);
    seenCache->LoadWhenUsed();
  }
}

void CFeed::Parse(CLogFile* log) {
  if (parsed || !enabled) return;
  const int64_t now = platform::WallClockNow();
  FeedParseOutcome outcome;
  if (status == 304 && storiesOfCache && CacheFileTime(cachePath.c_str()) != 0) {
    // The server and the cache agree and the stories are the cache's (a
    // cache removed meanwhile goes the long way, and is fetched again).
    outcome.unchanged = true;
  } else if (status == 200 || status == 204 || status == 304) {
    // The cache is the feed's own copy here (a download's new body is
    // parsed by its body work).
    ParseOwnCopy(cachePath.c_str(), ParseTexts(), outcome);
  }
  ApplyParse(log, now, outcome);
}

namespace {

// Moves the stories of a parse, and what it noted with them, into a feed's
// list; from is left empty. The feed keeps the parse's array, fitted by the
// parse's thread (see ParseFeedBody), until its next parse.
void TakeParsedStories(CStoryList& to, CStoryList& from) {
  to.TakeStoriesFrom(from);
  to.utf8 = from.utf8;
}

}  // namespace

void CFeed::ApplyParse(CLogFile* log, int64_t now, FeedParseOutcome& outcome) {
  // A lent seen cache comes back. Touches whose stories the feed does not
  // take (or a parse cut short left) are undone: its file holds every save
  // of it, and the entries are read from there again when next used.
  const bool lent = outcome.seenCache != nullptr && seenCache == nullptr;
  if (lent) seenCache = std::move(outcome.seenCache);
  bool took = false;
  // The parse touched its stories in the lent cache.
  bool touchedAway = lent && outcome.seenTouched;
  if (parsed || !enabled) {
    if (lent) seenCache->LoadWhenUsed();
    return;
  }
  if (status == 200 || status == 204 || status == 304) {
    // Only a download's answer is a fetch: a read of the feed's own copy
    // (a page's first intake after a start) keeps the last fetch and
    // content times the files gave, and with them the schedule and the
    // If-Modified-Since of the next request.
    if (busy) {
      // A download that ends by the boundary counted from its start is due
      // right after that boundary, however many seconds it took.
      if (lastFetch > 0 && now <= lastFetch + interval) interval = lastFetch + interval - now;
      lastFetch = now;
      if (status != 304) lastContent = now;
    } else if (status != 304 && !outcome.missing && !outcome.unchanged) {
      lastContent = outcome.contentTime;
    }
    if (status == 304) {
      if (log != nullptr)
        log->LogF(kLogMessage, kLogDebug, "Feed '%s': Not modified since last request (%ld)",
                  feedName.c_str(), 304L);
      SetRareText(&FeedRareTexts::errorText, nullptr);
      parseResult = 0;
    }
    // The cache holds bytes the server did not just send: a copy from before
    // a restart, a pushed body or one a 304 kept.
    const bool ownCopy = !busy || status == 304;
    if (outcome.unchanged) {
      // The feed keeps its stories; they are touched in the seen cache
      // only when its age would otherwise run out for them.
      if (!subscribed) owner->SubscribeFeed(this, stories.ChannelElement());
      if (now - seenTouched >= kFeedSeenCacheAge / 2 && SeenCache() != nullptr) {
        // Pages hold these stories: their dates stay as they are.
        RefreshSeenCache(false, false);
        took = true;
      }
    } else if (outcome.missing) {
      if (log != nullptr)
        log->LogF(kLogWarning, kLogGeneral, "Feed '%s': XML file missing", feedName.c_str());
      if (ownCopy) ForgetCache();
      storiesOfCache = false;
    } else {
      // A cut body left the cache as it was: a feed that shows no stories
      // yet (the first download after a start) takes those of the cache
      // first, so that the rule below holds from the first cycle. The cut
      // body's touches in the lent cache go (its file is read back).
      if (outcome.cacheKept && !storiesTaken) {
        if (std::exchange(touchedAway, false)) seenCache->LoadWhenUsed();
        if (TakeCachedStories()) took = true;
      }
      // A repaired body holding fewer than half the stories the feed shows
      // (a download cut short) leaves them in place.
      const bool repaired = IsRepairedFeedResult(outcome.result);
      const bool keepPrevious = repaired && storiesTaken && outcome.stories.Count() * 2 < stories.Count();
      if (outcome.cacheKept && log != nullptr)
        log->LogF(kLogWarning, kLogGeneral,
                  "Feed '%s' (%s): the body is cut; the cache keeps its previous copy", feedName.c_str(),
                  url.c_str());
      // Nothing changed when neither the cache nor the stories did.
      if (outcome.crc != contentCrc && !(outcome.cacheKept && keepPrevious)) {
        contentCrc = outcome.crc;
        contentChange = lastContent;
        if (owner != nullptr) owner->NoteContentChange(this);
      }
      if (log != nullptr && !outcome.stories.CharsetNote().IsEmpty())
        log->LogF(kLogWarning, kLogGeneral, "Feed '%s': %s", feedName.c_str(),
                  outcome.stories.CharsetNote().c_str());
      if (log != nullptr && outcome.stories.RepairedBytes() > 0)
        log->LogF(kLogWarning, kLogGeneral, "Feed '%s': %d bytes that are not UTF-8 read as windows-1252",
                  feedName.c_str(), outcome.stories.RepairedBytes());
      if (keepPrevious) {
        if (log != nullptr)
          log->LogF(kLogWarning, kLogGeneral, "Feed '%s': %s; its %d previous stories stay", feedName.c_str(),
                    outcome.errorText.c_str(), stories.Count());
        parseResult = outcome.result;
        TakeRareText(&FeedRareTexts::errorText, outcome.errorText);
        // Stories of a cache that stays are still the cache's.
        if (!outcome.cacheKept) storiesOfCache = false;
      } else if (outcome.result != 0 && !repaired) {
        // The stories of the previous parse stay.
        if (log != nullptr)
          log->LogF(kLogWarning, kLogGeneral, "Feed '%s': %s", feedName.c_str(), outcome.errorText.c_str());
        SetRareText(&FeedRareTexts::errorText, nullptr);
        parseResult = 0;
        if (ownCopy) ForgetCache();
        storiesOfCache = false;
      } else {
        // The stories are replaced and dated under their lock.
        CMutexLock guard(storiesLock);
        TakeParsedStories(stories, outcome.stories);
        storiesTaken = true;
        // Parsed from the cache, or from a body that is now the cache.
        storiesOfCache = !outcome.cacheKept;
        if (repaired && log != nullptr)
          log->LogF(kLogWarning, kLogGeneral, "Feed '%s': %s", feedName.c_str(), outcome.errorText.c_str());
        parseResult = outcome.result;
        TakeRareText(&FeedRareTexts::errorText, outcome.errorText);
        owner->SubscribeFeed(this, stories.ChannelElement());
        RefreshSeenCache(touchedAway);
        took = true;
      }
      if (outcome.result == kFeedCut) {
        // A cut body is no copy to keep: the feed's own is fetched whole
        // at once, a download's at the next cycle without validators.
        if (ownCopy) {
          ForgetCache();
        } else {
          validators.Clear();
          lastContent = 0;
        }
      }
    }
  } else {
    if (log != nullptr) {
      CStrBuf reason;
      if (status > 0) {
        GetHttpStatusText(status, reason, true);
      } else {
        reason.Format("%d %s", status, FailureText().c_str());
      }
      log->LogF(kLogWarning, kLogGeneral, "Feed '%s': Error retrieving XML over HTTP: %s", feedName.c_str(),
                reason.c_str());
    }
    // The feed keeps the stories it shows; one that shows none yet (the
    // first download after a start failed or was refused) takes those of
    // its cache, as it would have before the download (without what the
    // parse of a body not taken touched in the lent cache).
    if (!storiesTaken && std::exchange(touchedAway, false)) seenCache->LoadWhenUsed();
    if (!storiesTaken && TakeCachedStories()) {
      took = true;
      if (log != nullptr)
        log->LogF(kLogMessage, kLogVerbose, "Feed '%s': the %d stories of its cached copy stay",
                  feedName.c_str(), stories.Count());
    }
  }
  if (lent && !took) seenCache->LoadWhenUsed();
  parsed = true;
  // The fetch time moved.
  Reschedule();
  if (log != nullptr) log->Flush(0);
}

void CFeed::ParseKeptCopy(CLogFile* log) {
  if (storiesTaken || !enabled || !TakeCachedStories()) return;
  if (log != nullptr)
    log->LogF(kLogMessage, kLogDebug, "Feed '%s': still downloading, its previous stories are used",
              feedName.c_str());
}

bool CFeed::TakeCachedStories() {
  FeedParseOutcome outcome;
  ParseOwnCopy(cachePath.c_str(), ParseTexts(), outcome);
  if (outcome.missing || !FeedResultHasStories(outcome.result)) return false;
  // First-seen times from the seen cache, saved as a parse saves them: a
  // page shows these stories.
  if (SeenCache() != nullptr) {
    TouchSeenStories(outcome.stories, *seenCache);
    seenCache->Refresh();
    seenTouched = platform::WallClockNow();
  } else if (statusMarker_) {
    // A worker holds the seen cache: its file dates the stories as the
    // cache would (nothing is written).
    CSeenUrlCache saved(SeenCachePath().c_str(), kFeedSeenCacheAge);
    if (saved.Load()) TouchSeenStories(outcome.stories, saved);
  }
  CMutexLock guard(storiesLock);
  TakeParsedStories(stories, outcome.stories);
  storiesTaken = true;
  storiesOfCache = true;
  return true;
}

void CFeed::MakeSeenCache() {
  seenCache = std::make_unique<CSeenUrlCache>(SeenCachePath().c_str(), kFeedSeenCacheAge);
  seenCache->SetLog(owner->log.get());
  seenCache->SetSaveSync(CSeenUrlCache::SaveSync::kNewEntries);
  // Used once per parse: read then, and out of memory in between.
  seenCache->SetResident(false);
  // The listing is the configuration's: a cache made again later may
  // have been saved since.
  if (std::exchange(seenCacheListedMissing_, false)) {
    seenCache->LoadMissing();
  } else {
    seenCache->LoadWhenUsed();
  }
  seenCacheDeferred_ = false;
}

CSeenUrlCache* CFeed::SeenCache() {
  if (seenCache == nullptr && seenCacheDeferred_) MakeSeenCache();
  return seenCache.get();
}

void CFeed::ReleaseIdleSeenCache() {
  if (seenCache == nullptr || !seenCache->Idle()) return;
  seenCache.reset();
  seenCacheDeferred_ = true;
}

void CFeed::RefreshSeenCache(bool touched, bool redate) {
  if (SeenCache() == nullptr) return;
  if (!touched) TouchSeenStories(stories, *seenCache, redate);
  seenTouched = platform::WallClockNow();
  // Written by the loop's save batch when one is current.
  seenCache->Refresh();
}

bool CFeed::AddStoriesToStream(CStoryStream& stream, CSeenUrlCache* pageCache, CLogFile* log,
                               std::vector<CSeenTouch>* touches) {
  stream.BeginFeed();
  if (stream.FeedMayMatch(stories) == 0) return false;
  if (stream.maxStoriesPerFeed > 0) stories.Sort(stream.sortOrder);
  const int64_t now = platform::WallClockNow();
  int accepted = 0;
  for (int i = 0; i < stories.Count(); ++i) {
    CStory* story = stories.At(i);
    int mark = 0;
    if (touches != nullptr) {
      if (story->key.length > 0) {
        touches->push_back({CStoryRef::Share(story), now});
        mark = kSentAfterTouches;
      }
    } else if (pageCache != nullptr && story->key.length > 0) {
      // A new entry is last seen now: one dated by an old story would age
      // out at the next save and the story count as new again.
      bool found = false;
      CSeenUrlEntry* entry = pageCache->TouchOrAdd(story->key.c_str(), story->date, now, &found);
      if (found) mark = entry->Mark();
    }
    if (stream.AddFeedStory(story, mark, now, log) != 0 && stream.maxStoriesPerFeed > 0) {
      if (++accepted >= stream.maxStoriesPerFeed) break;
    }
  }
  return true;
}

}  // namespace vireloft
