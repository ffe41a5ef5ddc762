#include "app/pages/page_base.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "app/feeds/feed.h"
#include "app/feeds/feed_schedule.h"
#include "app/feeds/setting_range.h"
#include "app/feeds/state_file_name.h"
#include "shared/base/charset/charset_converter.h"
#include "shared/base/charset/utf8_chars.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/text/encodings.h"
#include "shared/base/time/date.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "shared/platform/threads/thread_checker.h"
#include "shared/platform/time/clock.h"
#include "shared/service/app/application.h"

namespace vireloft {
namespace {

CPageTemplates* g_instance = nullptr;
// Feeds walked between two looks at the control server.
constexpr int kFeedsBetweenServes = 256;
// Stories marked after their look-ups between two looks.
constexpr int kStoriesMarkedBetweenServes = 4096;

// A look at the control server from the loop's long work.
void ServeControlFromLongWork() {
  if (CApplication::Instance != nullptr) CApplication::Instance->ServeControlWhileBusy();
}
// Stories whose look-ups go to the touch pool together.
constexpr size_t kTouchesAWork = 4096;
// Refreshes a page's seen cache, apart from the loop when it is large or
// still to be read.
void RefreshPageCache(CSeenUrlCache& cache) {
  if (cache.Unloaded() || cache.Count() >= kPageCacheApartEntries) {
    cache.RefreshInBackground();
  } else {
    cache.Refresh();
  }
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

struct LegacyTag {
  const char* old;
  const char* tag;
};
constexpr LegacyTag kLegacyTags[] = {
    {"$date$", "<?QVT_DATE?>"},
    {"$time$", "<?QVT_TIME?>"},
    {"$time12h$", "<?QVT_TIME12H?>"},
    {"$scount$", "<?QVT_STORYCOUNT?>"},
    {"$title$", "<?QVT_TITLE?>"},
    {"$link$", "<?QVT_LINK?>"},
    {"$desc$", "<?QVT_DESCRIPTION?>"},
    {"$src$", "<?QVT_SOURCE?>"},
    {"$srcurl$", "<?QVT_SOURCEURL?>"},
    {"$enclosureurl$", "<?QVT_ENCLOSUREURL?>"},
    {"$enclosurlength$", "<?QVT_ENCLOSURELENGTH?>"},
    {"$enclosuretype$", "<?QVT_ENCLOSURETYPE?>"},
    {"$xmltitle$", "<?QVT_XML_TITLE?>"},
    {"$xmllink$", "<?QVT_XML_LINK?>"},
    {"$xmldescription$", "<?QVT_XML_DESCRIPTION?>"},
};

// Names of a list setting (falling back to the section-wide key); the
// built-in names when fewer than count. Settings are UTF-8; a name that is
// not is an older setting in windows-1252 and is converted.
void ReadNames(CConfigFile* configuration, CXmlNode* descriptor, const char* key, const char* fallback,
               const char* section, int index, int count, const char* const* builtIn, CStringList& out) {
  out.FreeItems();
  CStringList* raw = nullptr;
  int rc = configuration->GetStringList(descriptor, key, &raw, section, index, -1);
  std::unique_ptr<CStringList> list(raw);
  if (rc != 0) {
    raw = nullptr;
    configuration->GetStringList(descriptor, fallback, &raw, section, -1, -1);
    list.reset(raw);
  }
  if (list != nullptr && list->count >= count) {
    CCharsetConverter converter;
    for (int i = 0; i < count; ++i) {
      CStrBuf name(list->GetAt(i));
      if (!IsValidUtf8(name.length, name.data))
        converter.ConvertString(kCharsetWindows1252, kCharsetUtf8, name);
      out.AddCopy(name.c_str());
    }
    return;
  }
  for (int i = 0; i < count; ++i) out.AddCopy(builtIn[i]);
}

// A template from its key, or the publisher's default when the key takes
// its descriptor default.
void LoadPageTemplate(CConfigFile* configuration, CXmlNode* descriptor, const char* key, const char* section,
                      int index, const CTemplate& fallback, CTemplate& out, CLogFile* log, const char* name) {
  CStrBuf text;
  if (configuration->GetString(descriptor, key, text, section, index, -1) != 0) {
    out.CopyFrom(fallback);
    return;
  }
  ConvertLegacyTags(text);
  out.LoadBuffer(&text, log, name);
}

}  // namespace

// --- Legacy tags ---

int ConvertLegacyLengthTags(CStrBuf& text, const char* prefix, const char* tagName) {
  int count = 0;
  const int prefixLength = int(std::strlen(prefix));
  int from = 0;
  while (from < text.length) {
    const char* found = std::strstr(text.c_str() + from, prefix);
    if (found == nullptr) break;
    const int start = int(found - text.c_str());
    int at = start + prefixLength;
    long n = 0;
    int digits = 0;
    while (at < text.length && std::isdigit(static_cast<unsigned char>(text.data[at])) && digits < 9) {
      n = n * 10 + (text.data[at] - '0');
      ++at;
      ++digits;
    }
    CStrBuf tag;
    int end = 0;  // one past the old form
    if (n <= 0) {
      const char* dollar = std::strchr(text.c_str() + at, '$');
      end = dollar != nullptr ? int(dollar - text.c_str()) + 1 : text.length;
      tag.Format("<?QVT_%s?>", tagName);
    } else {
      const char c = at < text.length ? text.data[at] : '\0';
      const char* unit = "CHAR";
      int after = at;
      if (c == 'w' || c == 'c') {
        unit = c == 'w' ? "WORD" : "CHAR";
        after = at + 1;
      } else if (c != '$' && std::strncmp(text.c_str() + at, "...", 3) != 0) {
        // Anything else: the text up to the next "$" goes.
        const char* dollar = std::strchr(text.c_str() + at, '$');
        end = dollar != nullptr ? int(dollar - text.c_str()) + 1 : text.length;
        tag.Format("<?QVT_%s_%ldCHAR?>", tagName, n);
      }
      if (end == 0) {
        const bool dots = std::strncmp(text.c_str() + after, "...", 3) == 0;
        if (dots) after += 3;
        // The character after the unit or the dots is taken as the closing "$".
        end = after < text.length ? after + 1 : text.length;
        tag.Format("<?QVT_%s_%ld%s%s?>", tagName, n, unit, dots ? "..." : "");
      }
    }
    text.ReplaceRange(end - start, start, tag.length, tag.data);
    from = start + tag.length;
    ++count;
  }
  return count;
}

int ConvertLegacyTags(CStrBuf& text) {
  if (text.length == 0) return 0;
  int count = 0;
  for (const LegacyTag& entry : kLegacyTags) {
    const int oldLength = int(std::strlen(entry.old));
    const int tagLength = int(std::strlen(entry.tag));
    int from = 0;
    while (from < text.length) {
      const char* found = std::strstr(text.c_str() + from, entry.old);
      if (found == nullptr) break;
      const int at = int(found - text.c_str());
      text.ReplaceRange(oldLength, at, tagLength, entry.tag);
      from = at + tagLength;
      ++count;
    }
  }
  count += ConvertLegacyLengthTags(text, "$title", "TITLE");
  count += ConvertLegacyLengthTags(text, "$desc", "DESCRIPTION");
  return count;
}

int64_t PageBoundaryAfter(int64_t after, int64_t timeOfDay, int64_t cycle) {
  constexpr int64_t kDay = 86400;
  if (cycle < kDay) return NextLocalOccurrence(after, timeOfDay, cycle);
  // Readings of the local calendar: start, start + cycle, ... from its day 0.
  const int64_t start = (timeOfDay % kDay + kDay) % kDay / 60 * 60;
  const int64_t local = after + platform::LocalUtcOffsetAt(after);
  // From the last reading at or before after's, less one for a change of
  // the offset between them.
  int64_t k = local >= start ? (local - start) / cycle - 1 : -1;
  for (;; ++k) {
    const int64_t reading = start + k * cycle;
    // The instant the clock first shows the reading: the next occurrence
    // of its time of day after an instant half a day before it.
    const int64_t before = reading - kDay / 2;
    const int64_t instant = NextLocalOccurrence(before - platform::LocalUtcOffsetAt(before),
                                                (reading % kDay + kDay) % kDay, kDay);
    if (instant > after) return instant;
  }
}

// --- CPageBase ---

CPageBase::CPageBase(CPageTemplates& defaultTemplates) : defaults(defaultTemplates) {}

CPageBase::~CPageBase() { SettleTouches(); }

void CPageBase::SafeName(CStrBuf& out) const {
  const std::string stem =
      StateFileStem(std::string_view(name.c_str(), size_t(name.length)), StemBytes::kStrict);
  out.Assign(int(stem.size()), stem.data());
}

bool CPageBase::Configure(int index, CConfigFile* configuration, CXmlNode* descriptor, const char* section,
                          CLogFile* log) {
  CStrBuf text;
  if (configuration->GetString(descriptor, "page:name", text, section, index, -1) != 0 || text.length == 0)
    return false;
  name.Set(text.c_str());
  configuration->GetBool(descriptor, "page:enable", enabled, section, index, -1);
  if (enabled == 0) return true;

  stream.Configure(index, configuration, descriptor, section);
  configuration->GetPath(descriptor, "page:page", outputPath, section, index, -1);
  configuration->GetTimeOfDay(descriptor, "page:time", timeOfDay, section, index, -1);
  CLogFile* settingLog = log != nullptr ? log : settingLog_;
  int hours = 24;
  configuration->GetInt(descriptor, "page:cycle", hours, section, index, -1);
  cycle = CycleSeconds(kPageCycleSetting, hours, name.c_str(), settingLog);
  lastPublish = 0;
  publishInterval = 0;

  CStrBuf safe;
  SafeName(safe);
  cachePath.Format("%s/%s.cache", kPageCacheFolder, safe.c_str());
  int days = 0;
  configuration->GetInt(descriptor, "page:cacheurldays", days, section, index, -1);
  days = int(ClampSetting(kPageCacheDaysSetting, days, name.c_str(), settingLog));
  if (preview) {
    // A preview neither reads nor touches the real page's cache.
    seenCache.reset();
  } else if (days != 0) {
    cacheAge = int(days * kPageCacheDaysSetting.unitSeconds);
    if (seenCache == nullptr) {
      if (!IsFolder(kPageCacheFolder)) CreateFolderPath(kPageCacheFolder, kPageFolderMode);
      seenCache = std::make_unique<CSeenUrlCache>(cachePath.c_str(), cacheAge);
      seenCache->SetLog(log);
      // Read when first used: the refresh that opens the first intake
      // reads it away from the loop (it holds the keys of every story the
      // page took lately, tens of megabytes over many feeds).
      seenCache->LoadWhenUsed();
    } else {
      seenCache->maxAge = cacheAge;
    }
  } else {
    cacheAge = 0;
    seenCache.reset();
    DeleteFileIfExists(cachePath.c_str());
  }

  LoadPageTemplate(configuration, descriptor, "page:templatestory", section, index, defaults.defaultStory,
                   storyTemplate, log, "templatestory");
  LoadPageTemplate(configuration, descriptor, "page:templateheader", section, index, defaults.defaultHeader,
                   headerTemplate, log, "templateheader");
  LoadPageTemplate(configuration, descriptor, "page:templatefooter", section, index, defaults.defaultFooter,
                   footerTemplate, log, "templatefooter");
  configuration->GetBool(descriptor, "page:nostorypublish", noStoryPublish, section, index, -1);
  LoadPageTemplate(configuration, descriptor, "page:nostorymessage", section, index, defaults.defaultNoStory,
                   noStoryTemplate, noStoryPublish != 0 ? log : nullptr,
                   noStoryPublish != 0 ? "nostorypublish" : nullptr);

  if (configuration->GetString(descriptor, "page:defaultimageurl", defaultImageUrl, section, index, -1) != 0)
    configuration->GetString(descriptor, "defaultimageurl", defaultImageUrl, section, -1, -1);
  if (configuration->GetString(descriptor, "page:dateformat", dateFormat, section, index, -1) != 0)
    configuration->GetString(descriptor, "defaultdateformat", dateFormat, section, -1, -1);
  ReadNames(configuration, descriptor, "page:monthsofyear", "defaultmonthsofyear", section, index, 12,
            kMonths, monthNames);
  ReadNames(configuration, descriptor, "page:daysofweek", "defaultdaysofweek", section, index, 7, kDays,
            dayNames);
  return true;
}

int CPageBase::IsDue(int64_t now, CFeed* firstFeed) {
  if (enabled != 0 && (lastPublish == 0 || now - lastPublish > publishInterval)) return 1;
  for (CFeed* feed = firstFeed; feed != nullptr; feed = static_cast<CFeed*>(feed->Next())) {
    if (feed->changeNumber > publishedChange && stream.AcceptsFeed(feed->feedName.c_str()) != 0) return 1;
  }
  return 0;
}

void CPageBase::BeginIntake() {
  if (preview || cacheRefreshed_) return;
  // The cache written and read back. Its text is made from every entry
  // (tens of megabytes for a page over many feeds): away from the loop
  // where a batch takes the file and the cache is large.
  if (seenCache != nullptr) RefreshPageCache(*seenCache);
  cacheRefreshed_ = true;
}

int CPageBase::AddFeedStories(CFeed* feed, CLogFile* log) {
  if (feed == nullptr || stream.AcceptsFeed(feed->feedName.c_str()) == 0) return 0;
  if (!preview) {
    BeginIntake();
    if (!intakeSized_) {
      intakeSized_ = true;
      // The stories of the feeds still to come, given room at once. A walk
      // over every feed: the control server is answered on the way.
      size_t coming = 0;
      int walked = 0;
      for (CFeed* next = feed; next != nullptr; next = static_cast<CFeed*>(next->Next())) {
        if (next->enabled && stream.AcceptsFeed(next->feedName.c_str()) != 0)
          coming += size_t(next->stories.Count());
        if (++walked % kFeedsBetweenServes == 0) ServeControlFromLongWork();
      }
      stream.ExpectStories(coming);
      // The room is made at once: tens of megabytes over many feeds.
      ServeControlFromLongWork();
      // The cache holds the keys of the last publish, which mostly come
      // again: room for those beyond them, not for both sets over again.
      if (seenCache != nullptr) {
        const size_t held = size_t(seenCache->Count());
        seenCache->Reserve(coming > held ? coming - held : 0);
      }
    }
    // A download that has not ended (running, or waiting for a retry) is
    // not parsed from under it: the page takes the feed's previous stories.
    if (feed->busy) {
      feed->ParseKeptCopy(log);
    } else {
      feed->Parse(log);
    }
  }
  CMutexLock guard(feed->storiesLock);
  const bool apart = !preview && touchPool != nullptr && seenCache != nullptr;
  const bool took =
      feed->AddStoriesToStream(stream, preview ? nullptr : seenCache.get(), log, apart ? &touches_ : nullptr);
  guard.Unlock();
  if (touches_.size() >= kTouchesAWork) FlushTouches();
  return took ? 1 : 0;
}

namespace {

// Look-ups of stories in a page's seen cache, made in the order taken.
class CSeenTouchWork : public CWorkItem {
 public:
  CSeenTouchWork(CSeenUrlCache* touched, std::vector<CSeenTouch> taken)
      : cache(touched), touches(std::move(taken)) {}
  void Run() override {
    for (; made < touches.size(); ++made) {
      const CStory& story = *touches[made].story;
      bool found = false;
      cache->TouchOrAdd(story.key.c_str(), story.date, touches[made].now, &found);
    }
  }

  CSeenUrlCache* cache;
  std::vector<CSeenTouch> touches;
  size_t made = 0;  // those made, also when one failed
};

}  // namespace

void CPageBase::FlushTouches() {
  if (touches_.empty()) return;
  std::unique_ptr<CWorkItem> work = std::make_unique<CSeenTouchWork>(seenCache.get(), std::move(touches_));
  touches_.clear();
  // Without a thread to make them, made here.
  if (touchPool == nullptr || !touchPool->Submit(work)) work->Run();
}

void CPageBase::SettleTouches() {
  if (touchPool != nullptr) touchPool->WaitIdle();
}

bool CPageBase::TouchesMade() {
  FlushTouches();
  if (touchPool != nullptr) {
    for (std::unique_ptr<CWorkItem>& work : touchPool->TakeFinished()) {
      // One that failed (out of memory) is made again here, from where it
      // stopped, and throws as the intake on the loop would.
      if (!work->completed) work->Run();
    }
    if (touchPool->Outstanding() > 0) return false;
  }
  int walked = 0;
  for (CPageStory* story = stream.First(); story != nullptr; story = stream.Next(story)) {
    if (++walked % kStoriesMarkedBetweenServes == 0) ServeControlFromLongWork();
    if (story->sent != kSentAfterTouches) continue;
    const CSeenUrlEntry* entry = seenCache != nullptr ? seenCache->Find(story->Story().key.c_str()) : nullptr;
    story->sent = entry != nullptr ? entry->Mark() : 0;
  }
  return true;
}

void CPageBase::MarkPublished() {
  SettleTouches();
  touchPool = nullptr;
  lastPublish = platform::WallClockNow();
  publishInterval = NextBoundary(lastPublish) + 10 - lastPublish;
  // Changes before this number are in this publish, or were taken after
  // their feed was (changedAfterTake).
  publishedChange = LastChangeNumber();
  stream.RemoveAll(ServeControlFromLongWork);
  if (seenCache != nullptr) {
    // The cache stays loaded: a bare save would leave it empty, and the next
    // intake would write that over the file. The refresh takes the marks
    // as they are now.
    RefreshPageCache(*seenCache);
    seenCache->markAll = false;
  }
  // With a save batch current the refresh is made and the file written by
  // its threads: the publishing engine waits for them before the page is
  // done.
  cacheRefreshed_ = false;
  intakeSized_ = false;
}

void CPageBase::ClockStepped(int64_t now, int64_t step) {
  if (feedWaitSince != 0) feedWaitSince += step;
  if (lastPublish == 0) return;
  // Due this much after lastPublish, which may now lie ahead of the clock.
  publishInterval = NextBoundary(now) + 10 - lastPublish;
}

bool CPageBase::ClearCache() {
  if (seenCache == nullptr) return true;
  SettleTouches();
  return seenCache->Clear();
}

// --- CPageTemplates ---

CPageTemplates::CPageTemplates(CServiceComponent* module) : owner(module) { g_instance = this; }

CPageTemplates::~CPageTemplates() {
  if (g_instance == this) g_instance = nullptr;
}

CPageTemplates* CPageTemplates::Instance() { return g_instance; }

void CPageTemplates::DeletePages() {
  while (!pages.empty()) pages.pop_back();
}

int CPageTemplates::LoadDefaults(CConfigFile* configuration, CXmlNode* descriptor, const char* section) {
  CLogFile* log = owner != nullptr ? owner->log.get() : nullptr;
  struct {
    const char* key;
    CTemplate* target;
  } defaults[] = {{"defaulttemplateheader", &defaultHeader},
                  {"defaulttemplatestory", &defaultStory},
                  {"defaulttemplatenostory", &defaultNoStory},
                  {"defaulttemplatefooter", &defaultFooter}};
  for (auto& entry : defaults) {
    CStrBuf text;
    configuration->GetString(descriptor, entry.key, text, section, -1, -1);
    ConvertLegacyTags(text);
    entry.target->LoadBuffer(&text, log, entry.key);
  }
  return 1;
}

void CPageTemplates::ClockStepped(int64_t now, int64_t step) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  for (const auto& page : pages) page->ClockStepped(now, step);
}

CFeed* CPageTemplates::SkipDisabledFeeds() {
  while (feedCursor != nullptr && !feedCursor->enabled) feedCursor = static_cast<CFeed*>(feedCursor->Next());
  return feedCursor;
}

// --- CPublisherModule ---

CPublisherModule::CPublisherModule(const char* displayName, const char* section)
    : CServiceComponent(displayName, section) {}

CPublisherModule::~CPublisherModule() { engine.reset(); }

CLogFile* CPublisherModule::CreateLog() { return new CLockedLogFile(DisplayName(), 0, 1); }

long CPublisherModule::MemoryUsage(CStrBuf& /*detail*/) { return BaseMemoryUsage(); }

int CPublisherModule::HandleCommand(const char* command, int /*flag*/, CHttpRequest* request,
                                    CSendBuffer* reply) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (command != nullptr && strcasecmp(command, "ClearPublisherCache") == 0)
    return ClearPublisherCache(request, reply);
  return kServiceMethodNotFound;
}

int CPublisherModule::ClearPublisherCache(CHttpRequest* request, CSendBuffer* reply) {
  const char* wanted = request != nullptr ? request->GetQueryParam(9, "publisher", true) : nullptr;
  if (wanted == nullptr && request != nullptr) wanted = request->GetFormField(9, "publisher", true);
  bool cleared = false;
  if (wanted != nullptr && engine != nullptr) {
    for (const auto& page : engine->pages) {
      if (std::strcmp(page->GetName(), wanted) == 0) {
        cleared = page->ClearCache();
        break;
      }
    }
  }
  if (reply != nullptr) reply->Append(cleared ? "Cache cleared\n" : "Cache not found\n");
  return kServiceSuccess;
}

}  // namespace vireloft
