#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/pages/page.h"
#include "app/pages/page_base.h"
#include "shared/base/template/template.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CApplication;
class CConfigFile;
class CEmailStore;
class CFeedsModule;
class CFtpClientMultiplexer;
class CFtpJob;
class CQueuedJob;
class CXmlNode;

// Seconds a due page waits for the feeds it takes that are still in a
// download attempt, counted from its first wait or from the last download
// that ended, whichever is later: a feed still downloading after that
// keeps its previous stories for this publish.
inline constexpr int kSlowFeedWaitSeconds = 5;

// How long the service's publish step may go on taking feeds in before the
// loop gets its turn (the control server, downloads): one feed a turn over
// tens of thousands of feeds spends more on the turns than on the feeds.
inline constexpr int64_t kIntakeStepMicros = 1000;

// A publish whose files could not be written or whose mail could not be
// queued is tried again after a pause that doubles from the first to the
// last, and stays there until a publish completes.
inline constexpr int64_t kPublishRetryFirstSeconds = 5;
inline constexpr int64_t kPublishRetryLastSeconds = 300;

// The state files earlier versions named after the pages' names (seen
// cache, delivery records, the older ".published" record, last mail) are
// given to the pages' stems: renamed where one name of the configuration
// had the old name, copied to each where several did (the file held what
// the last of them wrote), then removed, unless the old name is still a
// page's stem. A file of the new stem is kept as it is.
void TakeOverLegacyPageFiles(const std::vector<std::string>& names, CLogFile* log);

// Name of the page publisher's FTP pool.
inline constexpr char kFtpPoolName[] = "FTPClient";
// FTP connections before the configuration says otherwise.
inline constexpr int kDefaultFtpConnections = 4;

// Turns feeds into pages, one small step per main-loop turn: picks the next
// due page whose feeds have ended their download attempts (or wait for a
// retry, or kept the page waiting kSlowFeedWaitSeconds), offers it its feeds
// (intakeStepMicros a step), then publishes it (files, e-mail, FTP) and reports
// finished uploads. Durability order of a publish: the seen caches of the
// feeds it took are on disk before its files are written and its mail is
// queued, and its own seen cache (the marks) before the page is done. With
// skip-seen mail the marks are written and synced beside the cache's file
// while the mail is made, and put in place right after it is queued. The
// saves are written by the loop's save batch on its writer thread, and the
// refreshes of the page's own seen cache (its text grows with the stories
// of every feed the page takes) made on its refresh thread; the engine
// waits for them step by step (Waiting), never blocking the loop. A publish
// whose files, upload copies or mail could not be written locally (a full
// disk) goes again after a pause (kPublishRetryFirstSeconds, doubling).
// Holds the pages, the default XML templates, the FTP pool and the e-mail
// sender. The publish (Step and its phases, the FTP queue and results,
// Configure and Clear) checks the main loop's thread; a preview thread
// renders a page of its own through RenderPreview.
class CPublishingEngine : public CPageTemplates {
 public:
  explicit CPublishingEngine(CServiceComponent* module);
  ~CPublishingEngine() override;

  // One publish step: 1 when it worked on a page (or waits for the files
  // of one), 0 when none was ready.
  virtual int Step();
  // The last step only waited: for the seen caches of the current page to
  // be written or refreshed, or for the download attempts of a due page's
  // feeds.
  // Nothing to do until the writer or a download reports.
  bool Waiting() const { return waiting_; }
  // Deletes every page, last first.
  virtual void Clear();
  // Blocks until the memory a round's publishes freed went back to the
  // system, when it is being given back.
  void WaitForMemoryRelease();
  // Whether at least one page index was configured.
  virtual bool Configure(CXmlNode* descriptor, CConfigFile* configuration);

  // A null name gives the product name; a null address keeps the address.
  void SetEmailSender(const char* senderName, const char* senderAddress);
  // Takes the job into the FTP pool's queue (nothing for null).
  void QueueFtpUpload(CFtpJob* job);
  void ReportFtpResults();
  // Whether an upload of the digest to the destination of the page whose
  // records are at recordsPath is queued and not yet reported.
  bool UploadInFlight(const std::string& recordsPath, const std::string& destination, uint64_t digest) const;
  // Renders a page configured (index 0) from settings over the feeds'
  // current stories, writing nothing; false when no page configures.
  // Runs on a preview thread.
  bool RenderPreview(CApplication* application, CConfigFile* settings, CStrBuf* htmlOut, CStrBuf* xmlOut);
  // Whether the settings configure an enabled page, as a preview reads them.
  bool PreviewPageConfigures(CApplication* application, CConfigFile* settings);

  // Whether a feed the page takes changed its content since the page was
  // last published: the IsDue rule for the module's feeds, looking only at
  // the changes the page has not looked at yet (its ChangesSeen moves past
  // those that cannot make it due).
  bool TakesChangedFeed(CPageBase* page);
  // Whether a feed the page takes is in its first download attempt, with
  // no content yet (its stories are still to come).
  bool AwaitsFirstContent(CPageBase* page);
  CFtpClientMultiplexer* FtpPool() const { return ftpPool_.get(); }
  // When the page's failed publish is tried again (0: none failed).
  int64_t RetryTime(const CPageBase* page) const;
  CLogFile* Log() const;

  // Fields in their documented order.
  CFeedsModule* feedsModule = nullptr;  // set by the application
  int pageIndex = 0;
  CTemplate defaultXmlTitle;
  CTemplate defaultXmlDescription;
  CTemplate defaultHostComment;
  CTemplate defaultXmlHeader;
  CTemplate defaultXmlStory;
  CTemplate defaultXmlFooter;
  int ftpPending = 0;
  CEmailStore* queueStore = nullptr;  // not owned
  CStrBuf senderAddress;
  CStrBuf senderName;
  CPage* currentPage = nullptr;
  CStrBuf hostName;  // the local computer name
  // The name mails are made under (Message-ID, the default sender): the
  // configured public host name, else the computer's full name, else its
  // name.
  CStrBuf mailHostName;
  // Microseconds one step may spend taking feeds in, checked after each
  // feed the page takes; 0 offers one taken feed a step. The order the
  // feeds are taken in, and so the page, is the same either way.
  int64_t intakeStepMicros = 0;
  // The intake's look-ups in the page's seen cache are made on a thread of
  // their own while the loop takes the stories into the stream (the service
  // sets it); false makes each on the loop as its story is taken, the same
  // cache and page in steps that never wait for the thread.
  bool touchesApart = false;
  // The spool ids of the page mails this engine queued: one sent and
  // removed since is still known to have been queued (a page's mail intent
  // whose record could not be written).
  std::set<std::string> queuedMails;

 private:
  // Where the current page stands: waiting for the refresh of its seen
  // cache that opens the intake, taking in its feeds, waiting for their
  // seen caches before its files are written, waiting for the marks its
  // mail sets to be written beside its cache before the mail is queued,
  // waiting for its own marks after it; done. The last two are the answers
  // of a phase that ends the step: the page waits for the writer (or a
  // refresh), or the step's share of the intake is spent.
  enum class Phase { kIntakeCache, kIntake, kFeedCaches, kHeldMarks, kPageMarks, kDone, kWait, kNextStep };
  // Each phase's work; the phase to go on with.
  Phase DoIntakeCache();
  Phase DoIntake();
  Phase DoFeedCaches();
  Phase DoHeldMarks();
  Phase DoPageMarks();
  // Looks for the next due page whose feeds are ready and makes it the
  // current one; false when none is (the round starts again next step).
  bool PickPage();

  // Whether the page may start: no feed it takes is in a download attempt
  // (one waiting for a retry does not count), or it has waited long enough.
  bool FeedsReadyFor(CPageBase* page, int64_t now);
  // A feed the current page took, with the number of its last content
  // change then: a change after it was taken makes the page due again.
  struct TakenFeed {
    CFeed* feed;
    uint64_t changeNumber;
  };
  // True when the saves of every cache are on disk (or failed and were
  // logged); otherwise hands the waiting ones to the writer.
  static bool CachesOnDisk(const std::vector<CSeenUrlCache*>& caches);
  // True when no refresh of the cache is being made apart (collecting one
  // that was finished).
  static bool RefreshMade(CSeenUrlCache* cache);
  // True when the cache's held save is written (or none is held);
  // otherwise hands it to the writer when that is free.
  static bool HeldSaveWritten(CSeenUrlCache* cache);
  // Hands the seen-cache saves waiting in the loop's batch to its writer,
  // unless it is writing (they go when it is done): a page about to wait
  // for them has them written meanwhile.
  static void StartWaitingSaves();
  // Whether a step that began taking feeds in at the monotonic tick began
  // has had its share (always, without a budget).
  bool IntakeStepSpent(int64_t began) const;
  // The current page is done; the next one is looked for.
  void EndPage();
  // Writes the page's files; with skip-seen mail due, the marks the mail
  // sets are held (CPage::HoldMarks) and the mail made meanwhile.
  void WritePageFiles(CPage* page, CLogFile* log);
  // The rest of the publish (the mail, then the FTP job) once the files
  // are written; marks the page published, whether or not it published.
  void SendPage(CPage* page, CLogFile* log);

  // Notes whether the page's publish completed: one that did not is
  // tried again after its pause, longer at each failure in a row.
  void NoteOutcome(CPage* page, CLogFile* log);

  // A page whose last publish did not complete: when it goes again, and
  // the pause that led there.
  struct Retry {
    int64_t at = 0;
    int64_t pause = 0;
  };
  std::map<const CPageBase*, Retry> retries_;

  // An upload queued and not yet reported: the page's delivery records and,
  // for each operation of its job in order, what to record when it is done.
  struct PendingUpload {
    std::string recordsPath;
    std::vector<std::pair<std::string, uint64_t>> operations;
  };

  std::unique_ptr<CFtpClientMultiplexer> ftpPool_;
  // The uploads in the pool's queue, by job; recorded as they are reported.
  std::map<const CQueuedJob*, PendingUpload> uploads_;
  // The thread of the pages' look-ups (CPageBase::StartPublish).
  CWorkPool touchPool_{1, "page-touch"};
  // The thread that gives a round's freed memory back (PickPage).
  CWorkPool releasePool_{1, "page-release"};
  // The feeds module's configuration count when the cursor was set.
  int feedGeneration_ = -1;
  Phase phase_ = Phase::kIntake;
  // The feeds the current page takes, as offered to it.
  std::vector<TakenFeed> takenFeeds_;
  // Feeds ahead of the intake whose caches the feeds module's body workers
  // read and parse (CFeedsModule::ParseCacheAway), in intake order: the
  // intake waits for the front one's work. A window of them at a time, from
  // the walk's cursor on; both go with the cursor of the intake.
  std::deque<CFeed*> parsesAhead_;
  CFeed* parseCursor_ = nullptr;
  bool parseWalkEnded_ = false;
  // Hands off the caches of the feeds after the walk's cursor, up to the
  // window, that the current page takes and wants parsed.
  void ParseCachesAhead();
  void ForgetParsesAhead();
  // The current page's files were published (Publish answered non-zero).
  bool pagePublished_ = false;
  // Its marks are held; its mail is made once the writer has them.
  bool mailToPrepare_ = false;
  bool waiting_ = false;
  // A publish ended: the memory it freed goes back when the round does.
  bool memoryToRelease_ = false;
};

// The page publisher component ("Page Publisher", section "pages"): owns
// the publishing engine and answers "ClearPublisherCache",
// "GetHTMLPagePreview" and "GetXMLPagePreview" (checked on the main
// loop's thread).
class CPagePublisherModule : public CPublisherModule {
 public:
  CPagePublisherModule();
  ~CPagePublisherModule() override;

  int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) override;
  int HandleCommand(const char* command, int flag, CHttpRequest* request, CSendBuffer* reply) override;
  long MemoryUsage(CStrBuf& detail) override;
  std::string NotStartedReason() const override;

  CPublishingEngine* Engine() const { return static_cast<CPublishingEngine*>(engine.get()); }
};

}  // namespace vireloft
