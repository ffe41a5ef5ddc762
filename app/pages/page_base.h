#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/pages/printed_raw_texts.h"
#include "app/stories/seen_url_cache.h"
#include "app/stories/story_stream.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/template/template.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/threads/work_pool.h"
#include "shared/core/component/service_object.h"
#include "shared/platform/threads/sync.h"

namespace vireloft {

class CConfigFile;
class CFeed;
class CFeedsModule;
class CLogFile;
class CPageBase;
class CPageTemplates;
class CXmlNode;

// Folder of the pages' seen-URL caches.
inline constexpr char kPageCacheFolder[] = "data/cache";
// Mode of the folders pages create.
inline constexpr int kPageFolderMode = 0700;

// The first boundary after the time after of a page's schedule: below a
// day, the times of each local day from timeOfDay, every cycle; a day or
// more, timeOfDay on the days counted in cycles from 1 January 1970 on the
// local calendar (a weekly page's day is a Thursday), so that a start, a
// reload or a step of the clock finds the same boundaries. Each is taken in
// local time where it falls (see NextLocalOccurrence).
int64_t PageBoundaryAfter(int64_t after, int64_t timeOfDay, int64_t cycle);

// Replaces the old "$name$" forms of a template text by tags; the number of
// replacements.
int ConvertLegacyTags(CStrBuf& text);
// The "$title40c...$" forms of one prefix; the number of replacements.
int ConvertLegacyLengthTags(CStrBuf& text, const char* prefix, const char* tagName);

// A page's seen cache of this many entries or more is refreshed, and has
// its held marks made, on the save batch's refresh thread; a smaller one at
// once on the loop (about 0.4 ms a thousand entries, 25 ms at this size).
// On the loop costs less: entries rebuilt on the refresh thread live in
// that thread's heap, about 100 bytes more resident an entry.
inline constexpr int kPageCacheApartEntries = 65536;

// The values a render writes that depend on the time it is made (the page
// times, the stories' dates), noted for each watched output: the byte
// ranges they take and the text each has when written at the masking time.
// A delivery's digest is of the text with those ranges masked, so the same
// stories give the same digest whenever they are rendered.
class CTimeMasks {
 public:
  // Every time value is written as at this time when masked.
  static constexpr int64_t kMaskingTime = 0;

  // Notes the time values written to output from now on.
  void Watch(const CStrBuf& output);
  bool Watches(const CStrBuf& output) const { return Find(output) != nullptr; }
  // [begin, end) of output holds a time value whose masked text is masked.
  void Note(const CStrBuf& output, int begin, int end, const char* masked);
  // The watched output with each noted range replaced by its masked text,
  // given to take(bytes, length) a span at a time, in order.
  template <class Take>
  void ForEachMaskedSpan(const CStrBuf& output, Take&& take) const {
    ForEachMaskedSpan(output, 0, output.length, take);
  }
  // The same for [begin, end) of output, which no noted range crosses.
  template <class Take>
  void ForEachMaskedSpan(const CStrBuf& output, int begin, int end, Take&& take) const {
    int from = begin;
    if (const Watched* entry = Find(output)) {
      for (const Range& range : entry->ranges) {
        if (range.end <= begin) continue;
        if (range.begin >= end) break;
        take(output.data + from, range.begin - from);
        take(masked_.data() + range.maskedAt, range.maskedLength);
        from = range.end;
      }
    }
    take(output.data + from, end - from);
  }
  // The text from, watched by other, was appended to output at offset:
  // the ranges other noted in from become output's, shifted by offset.
  void Append(const CStrBuf& output, const CTimeMasks& other, const CStrBuf& from, int offset);
  // True when every masked text noted is ASCII.
  bool MaskedTextsAscii() const;

 private:
  struct Range {
    int begin, end;
    int maskedAt, maskedLength;  // in masked_
  };
  struct Watched {
    const CStrBuf* output;
    std::vector<Range> ranges;
  };
  const Watched* Find(const CStrBuf& output) const;
  std::vector<Watched> watched_;
  std::string masked_;
};

// What every page has: identity, schedule, templates, the story stream and
// the seen-URL cache, with the scheduling and intake steps the publishing
// engine calls. Owned by the engine's page list (or by a preview); main-loop
// thread, except a preview page, which belongs to its preview thread.
class CPageBase {
 public:
  explicit CPageBase(CPageTemplates& defaults);
  CPageBase(const CPageBase&) = delete;
  CPageBase& operator=(const CPageBase&) = delete;
  virtual ~CPageBase();

  // Whether index has a page (a name), also when it is disabled: false
  // ends the list of pages.
  virtual bool Configure(int index, CConfigFile* configuration, CXmlNode* descriptor, const char* section,
                         CLogFile* log);
  virtual const char* GetName() const { return name.c_str(); }
  virtual const char* GetOutputPath() const { return outputPath.c_str(); }
  // Due by its schedule, or because a feed it takes changed since the last
  // publish (feeds from firstFeed on).
  virtual int IsDue(int64_t now, CFeed* firstFeed);
  // Opens an intake (once per publish, not for a preview): the seen cache is
  // refreshed, so that entries aged out are gone before this publish's
  // stories are looked up. Where a save batch is current the refresh of a
  // large cache, or of one still to be read, is made on its refresh
  // thread; the cache says when it is done (RefreshingInBackground).
  void BeginIntake();
  // Parses the feed (not for a preview; a feed whose download has not
  // ended keeps its previous stories) and takes its stories; 0 when the
  // page does not take the feed. The first one opens the intake
  // (BeginIntake) unless that was done.
  virtual int AddFeedStories(CFeed* feed, CLogFile* log);
  // True once the look-ups of the intake's stories in the seen cache are
  // made, and the listed stories have their sent flags from it; until
  // then the cache is the touch pool's. Hands over those still collected.
  // Call after the last AddFeedStories, before the page is published.
  bool TouchesMade();
  virtual int Publish(CLogFile* log) = 0;
  virtual void MarkPublished();
  // The first boundary of the page's schedule after the time.
  int64_t NextBoundary(int64_t after) const { return PageBoundaryAfter(after, timeOfDay, cycle); }
  // The wall clock stepped by step seconds (now is its new reading): the
  // next scheduled publish is the first boundary after now, and what
  // counts time since a moment keeps counting it.
  virtual void ClockStepped(int64_t now, int64_t step);
  // Whether the cache was saved empty, or there is none.
  virtual bool ClearCache();

  // --- Tags (page_tags.cpp) ---
  // The page times of one render: those written, and each as written at
  // the masking time (see CTimeMasks), noted in the render's masks (null:
  // not noted); the zone is written as it is. Read only by RenderPageTags,
  // which writes them through WriteTimeValue.
  class PageTimes {
   public:
    explicit PageTimes(int64_t now, CTimeMasks* masks = nullptr);

   private:
    friend class CPageBase;
    CStrBuf date, time, time12, zone;
    CStrBuf maskedDate, maskedTime, maskedTime12;
    CTimeMasks* masks;
  };
  // 1 when the token is a page tag (or the blank placeholder) and written;
  // the zone only withZone.
  int RenderPageTags(const char* token, CStrBuf& output, const PageTimes& times, bool withZone,
                     bool unknownComment);
  // HTML templates get no zone; the XML footer passes the page zone.
  void RenderPageTemplate(CTemplate& tmpl, CStrBuf& output, const PageTimes& times, bool unknownComment,
                          bool withZone = false);
  // Notes its time values in masks when masks watches output (masks may
  // be null). Renders of other stories may run beside it on other threads.
  void RenderHtmlStory(CStrBuf& output, CPageStory* story, int position, int total, CTimeMasks* masks);
  // The HTML page's header, no-story message and footer.
  void RenderHtmlHeader(CStrBuf& output, const PageTimes& times) {
    RenderPageTemplate(headerTemplate, output, times, false);
  }
  void RenderHtmlNoStory(CStrBuf& output, const PageTimes& times) {
    RenderPageTemplate(noStoryTemplate, output, times, false);
  }
  void RenderHtmlFooter(CStrBuf& output, const PageTimes& times) {
    RenderPageTemplate(footerTemplate, output, times, false);
  }
  // Writes value after the tag name, URL-encoded when "_ESC" follows it.
  static void WriteTagValue(CStrBuf& output, const char* token, int nameLength, const char* value);

  // The stem of the page's state files (StateFileStem of its name).
  void SafeName(CStrBuf& out) const;
  CSeenUrlCache* SeenCache() const { return seenCache.get(); }

  // --- Settings (set by Configure) ---
  bool IsEnabled() const { return enabled != 0; }
  int Cycle() const { return cycle; }
  const char* CachePath() const { return cachePath.c_str(); }
  // How long the seen cache keeps an entry, in seconds; 0 without a cache.
  int CacheAge() const { return cacheAge; }
  const char* DefaultImageUrl() const { return defaultImageUrl.c_str(); }
  // Whether the page shows its no-story message when it has no story.
  bool PublishesNoStory() const { return noStoryPublish != 0 && noStoryTemplate.GetLiteralCount() > 0; }
  // Makes this a page built for a preview (call before Configure): no
  // seen-URL cache, no feed parsing, no files written or removed.
  void MarkPreview() { preview = true; }
  bool IsPreview() const { return preview; }
  // The host name the page tags write; the page's owner sets it after
  // Configure.
  void SetGeneratingHost(const char* host) { generatingHost.Set(host); }

  // --- Stories ---
  // The stories taken for the next publish (emptied by MarkPublished).
  const CStoryStream& Stories() const { return stream; }
  // Whether the page takes the feed's stories.
  bool TakesFeed(const char* feedName) { return stream.AcceptsFeed(feedName) != 0; }
  // Shows a story made outside a feed's intake as it is, past the
  // stream's filters; the stream takes it.
  void ShowStory(CPageStory* story, int64_t now) { stream.Add(story, now, nullptr, false); }
  // Takes a feed's story as an intake does (filtered, its key made).
  void TakeStory(CStory* story, int sentFlag, int64_t now) {
    stream.AddFeedStory(story, sentFlag, now, nullptr);
  }
  // Empties the stream without publishing.
  void ClearStories() { stream.RemoveAll(); }
  // The raw descriptions the sanitiser had to parse, kept between prints.
  const CPrintedRawTexts& PrintedRawTexts() const { return printedRawTexts; }

  // --- Schedule and the publishing engine's marks ---
  // When the page was last published (0: not yet), and how long after
  // that its schedule makes it due.
  int64_t LastPublish() const { return lastPublish; }
  int64_t PublishInterval() const { return publishInterval; }
  // Due from now on, whatever its schedule says.
  void DueFrom(int64_t now) {
    if (lastPublish != 0) publishInterval = now - lastPublish - 1;
  }
  // The page, due, waits for feeds still downloading: from now, unless it
  // waits already. When the wait began.
  int64_t MarkWaitingForFeeds(int64_t now) {
    if (feedWaitSince == 0) feedWaitSince = now;
    return feedWaitSince;
  }
  // It waits no more (its feeds ended, or it goes without them).
  void EndFeedWait() { feedWaitSince = 0; }
  // The page's mail waits for the first download of a feed it takes (a
  // page mailed before would lack that feed's stories, or have none): the
  // page is published again once that download ended.
  void HoldMailForFeeds(bool held) { mailAwaitsFeeds = held; }
  bool MailAwaitsFeeds() const { return mailAwaitsFeeds; }
  // The feeds module's content changes up to this number have been looked
  // at and none made the page due (see CPublishingEngine::TakesChangedFeed).
  uint64_t ChangesSeen() const { return changesSeen; }
  void NoteChangesSeen(uint64_t number) { changesSeen = number; }
  // A feed the last publish took changed after it was taken: the page is
  // due again.
  bool ChangedAfterTake() const { return changedAfterTake; }
  void NoteChangedAfterTake(bool changed) { changedAfterTake = changed; }
  // The last change number answered when the page was last published: a
  // feed with a higher one changed since (0: every feed with a change).
  uint64_t PublishedChange() const { return publishedChange; }
  // Picked for a publish: what changed after the last take is taken now,
  // and the intake's look-ups in the seen cache are made on touchPool, in
  // order, while the loop takes the next feeds in (one thread; not owned;
  // null: each on the loop as its story is taken), until MarkPublished.
  void StartPublish(CWorkPool* pool) {
    changedAfterTake = false;
    touchPool = pool;
  }

 private:
  // A page built for a preview (MarkPreview).
  bool preview = false;

  // Fields in their documented order.
  CPageTemplates& defaults;
  CStrBuf name;
  CStr outputPath;
  CStrBuf generatingHost;
  int enabled = 0;
  int timeOfDay = 0;
  int cycle = 86400;
  int64_t publishInterval = 0;
  int64_t lastPublish = 0;
  CStoryStream stream;
  // The raw descriptions the sanitiser had to parse, kept between prints.
  CPrintedRawTexts printedRawTexts;
  CStrBuf cachePath;
  int cacheAge = 0;
  std::unique_ptr<CSeenUrlCache> seenCache;
  CTemplate headerTemplate;
  CTemplate storyTemplate;
  CTemplate footerTemplate;
  CTemplate noStoryTemplate;
  int noStoryPublish = 1;
  CStrBuf defaultImageUrl;
  CStrBuf dateFormat;
  CStringList monthNames;
  CStringList dayNames;
  // When the page, due, began waiting for feeds still downloading; 0 when
  // it is not waiting.
  int64_t feedWaitSince = 0;
  bool mailAwaitsFeeds = false;
  uint64_t changesSeen = 0;
  bool changedAfterTake = false;
  uint64_t publishedChange = 0;
  // See StartPublish.
  CWorkPool* touchPool = nullptr;

 protected:
  // The stream and the kept raw texts, for the page's own render.
  CStoryStream& Stream() { return stream; }
  CPrintedRawTexts& RawTexts() { return printedRawTexts; }
  // The page's cache has been refreshed in this publish.
  bool cacheRefreshed_ = false;
  // The stream and the cache were given room for this publish's stories.
  bool intakeSized_ = false;
  // Look-ups collected and not yet handed to the touch pool.
  std::vector<CSeenTouch> touches_;
  // Hands the collected look-ups to the touch pool (made here without one).
  void FlushTouches();
  // Waits until the touch pool made what it was given: the cache is this
  // thread's again.
  void SettleTouches();
  // Where Configure reports settings out of range when it is given no log.
  CLogFile* settingLog_ = nullptr;
  // The only writers of a value that depends on the time of the render
  // (the page times, the stories' dates): written as WriteTagValue writes
  // it, and noted in masks (when it watches output) with its masked form
  // for the digests.
  static void WriteTimeValue(CTimeMasks* masks, CStrBuf& output, const char* token, int nameLength,
                             const char* value, const char* masked);
};

using PageList = std::vector<std::unique_ptr<CPageBase>>;

// The base of the publishing engine: the four default page templates, the
// feed cursor and the pages. The one instance is reachable through
// Instance() (the page preview finds the pages there). Main-loop thread;
// previewLock guards the templates and the page list against a preview
// thread while a configuration deletes or rebuilds them.
class CPageTemplates {
 public:
  explicit CPageTemplates(CServiceComponent* module);
  CPageTemplates(const CPageTemplates&) = delete;
  CPageTemplates& operator=(const CPageTemplates&) = delete;
  virtual ~CPageTemplates();

  static CPageTemplates* Instance();

  virtual int Hook() { return 0; }
  virtual void DeletePages();
  // The section's four default page templates; 1.
  virtual int LoadDefaults(CConfigFile* configuration, CXmlNode* descriptor, const char* section);
  // Every page's schedule after a step of the wall clock (see
  // CPageBase::ClockStepped).
  void ClockStepped(int64_t now, int64_t step);
  // Moves the feed cursor past disabled feeds; the cursor (null at the end).
  CFeed* SkipDisabledFeeds();

  CServiceComponent* owner;  // not owned
  CTemplate defaultHeader;
  CTemplate defaultStory;
  CTemplate defaultFooter;
  CTemplate defaultNoStory;
  CFeed* feedCursor = nullptr;
  PageList pages;
  CCriticalSection previewLock;
};

// The publisher component's base: owns the publishing engine and answers
// "ClearPublisherCache" (checked on the main loop's thread).
class CPublisherModule : public CServiceComponent {
 public:
  CPublisherModule(const char* displayName, const char* section);
  ~CPublisherModule() override;

  int HandleCommand(const char* command, int flag, CHttpRequest* request, CSendBuffer* reply) override;
  CLogFile* CreateLog() override;
  long MemoryUsage(CStrBuf& detail) override;
  int ClearPublisherCache(CHttpRequest* request, CSendBuffer* reply);

  std::unique_ptr<CPageTemplates> engine;
};

}  // namespace vireloft
