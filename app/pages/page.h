#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/pages/page_base.h"
#include "app/pages/page_delivery.h"
#include "app/pages/page_output.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/template/template.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CEmailMessage;
class CEmailStore;
class CFtpJob;
class CPublishingEngine;

// Folder of the last mailed HTML per page.
inline constexpr char kLastEmailFolder[] = "data/lastemail";
// Folder of the copies an FTP upload sends.
inline constexpr char kFtpCopyFolder[] = "temp/ftp";

// Removes the copies in kFtpCopyFolder that uploads of an earlier run left
// (an upload removes its copy when it ends; a killed run cannot). Called at
// start, before any upload is queued; answers how many went.
int RemoveStaleFtpCopies();
// Folder of the temporary store a page e-mail is built in.
inline constexpr char kEmailProcessFolder[] = "emailprocess";
// Folder of the page e-mail's temporary HTML file.
inline constexpr char kPageTempFolder[] = "temp";
// The delivery records that hold a schedule-only page's next scheduled
// mail and the time of its last one (as their digests).
inline constexpr char kScheduleNextRecord[] = "schedule next";
inline constexpr char kScheduleMailedRecord[] = "schedule mailed";
// A next scheduled mail at most a cycle and this much after now is kept: a
// step of the clock back by up to this much (less an hour for a change of
// daylight-saving time) repeats no mailed boundary. One further ahead (a
// clock set back by more) is due at the boundary after now.
inline constexpr int64_t kScheduleAheadSlack = 2 * 86400;
// Display name of the built-in page e-mail sender.
inline constexpr char kDefaultSenderName[] = "News updater";

// A render prints its stories on several threads, in contiguous runs, when
// it prints this many or more and the machine has more than one hardware
// thread; fewer are printed on the calling thread alone.
inline constexpr int kPageSplitStories = 2048;
// Each run holds this many stories or more.
inline constexpr int kPageRunStories = 1024;
// At most this many runs (and no more than the hardware threads).
inline constexpr int kPageRenderThreads = 8;

// A publishable page: the page base with its outputs (CPageOutput: the HTML
// and XML pages, each with its file, its FTP upload and, for the HTML, the
// e-mail). Render, publish, upload and mail loop over the outputs. Files are
// replaced atomically, so a web server never serves half a page, and all of
// a publish's files together, so it never serves one publish's HTML beside
// another's XML; names made from page names stay in their folders.
// Owned by the engine's page list, or by a preview thread. Publish, the
// mail and upload members and the schedule's clock check the main loop's
// thread; a preview's page configures and renders on its own thread.
class CPage : public CPageBase {
 public:
  explicit CPage(CPublishingEngine& engine);
  ~CPage() override;

  bool Configure(int index, CConfigFile* configuration, CXmlNode* descriptor, const char* section,
                 CLogFile* log) override;
  // The outputs, in the order they are rendered, written and uploaded.
  const std::vector<std::unique_ptr<CPageOutput>>& Outputs() const { return outputs_; }
  // Adds an output after the others (its deliveries have records of their
  // own, by their destinations).
  void AddOutput(std::unique_ptr<CPageOutput> output);
  CPageOutput& HtmlOutput() const { return *htmlOutput_; }
  CPageOutput& XmlOutput() const { return *xmlOutput_; }
  // The output the mail is made of; null when none is.
  CPageOutput* MailedOutput() const;

  // One output's text of a render pass (appended to).
  struct OutputText {
    CPageOutput* output;
    CStrBuf* text;
  };
  // The texts one render pass makes, in the page's order of outputs.
  using Texts = std::vector<OutputText>;
  // Renders the texts; the number of stories written. With onlyUnsent the
  // sent stories are skipped and the written ones marked in seenCache.
  int Render(const Texts& texts, bool onlyUnsent, CSeenUrlCache* seenCache, CLogFile* log);
  // Renders made by this page: one a publish, and one more for a mail of
  // the unsent stories only.
  int rendersMade = 0;
  // The same for the HTML and XML texts, each only when its flag is on.
  int Render(bool html, bool xml, CStrBuf* htmlOut, CStrBuf* xmlOut, bool onlyUnsent,
             CSeenUrlCache* seenCache, CLogFile* log) {
    return Render(HtmlXmlTexts(html ? htmlOut : nullptr, xml ? xmlOut : nullptr), onlyUnsent, seenCache, log);
  }
  // Whether stories were written or the no-story message is published.
  bool PublishIfStories(bool html, bool xml, CStrBuf* htmlOut, CStrBuf* xmlOut, bool onlyUnsent,
                        CLogFile* log);
  int Publish(CLogFile* log) override;
  // With skip-seen mail due, the marks the mail sets (which stories it
  // sends) are written and synced beside the seen cache's file by the save
  // batch (CSeenUrlCache::RefreshForCommit), for CreateEmail to rename into
  // place right after the mail's own rename into the queue. The mail's
  // intent names that file: a stop between the two renames leaves it for
  // the next start, which puts it in place (RecordQueuedMails), so the
  // stories are not mailed again. True when held (wait for
  // SeenCache()->NewFileWritten() before CreateEmail).
  bool HoldMarks();
  // 0 queued; negative when the mail could not be made or queued (the
  // page's seen cache is then read back from its file, and held marks are
  // dropped). Held marks are put in place right after the mail is queued.
  // Queues the mail PrepareEmail made, if it made one.
  int CreateEmail(CLogFile* log, CEmailStore* queueStore, const char* senderName, const char* senderAddress);
  // The first part of CreateEmail, made ahead (while held marks are being
  // written): the message made and saved in kEmailProcessFolder, for the
  // next CreateEmail to queue. Dropped (its file removed) when the page
  // goes first.
  void PrepareEmail(CLogFile* log, CEmailStore* queueStore, const char* senderName,
                    const char* senderAddress);
  // The upload job of this publish (caller owns), or null: the FTP
  // outputs that differ from their records and are not being uploaded
  // already. uploads gets, for each operation of the job in order, the
  // destination and digest to record once it is confirmed.
  CFtpJob* CreateFtpJob(CLogFile* log, std::vector<std::pair<std::string, uint64_t>>* uploads = nullptr);
  // The page's deliveries as configured (each output's local file, then
  // each one's FTP target, then the mail recipients), digests not yet set.
  std::vector<PageDelivery> ConfiguredDeliveries() const;
  // The deliveries of the last Publish, each with the digest of what it
  // was given and whether that differs from its record (what it last
  // delivered): only those are written, mailed or uploaded.
  const std::vector<PageDelivery>& Deliveries() const { return deliveries_; }
  // An output of the last publish that was due could not be given it
  // locally (its files not written, its mail not queued): the publish is
  // to be tried again.
  bool DeliveryFailed() const { return deliveryFailed_; }
  // Mail is on (enabled, with recipients); the last Publish made it due.
  bool EmailOn() const { return email != 0; }
  bool EmailDue() const { return emailDue != 0; }
  // An output is uploaded (CreateFtpJob has work to look at).
  bool UploadsOn() const;
  // The remote name of the HTML page ("page:ftpfilename").
  const char* FtpFileName() const { return ftpFileName.c_str(); }
  // "data/cache/<safe name>.delivered".
  std::string DeliveryRecordsPath() const;
  // The schedule-only state as delivery records, to be saved with them.
  void AddScheduleRecords(std::vector<std::pair<std::string, uint64_t>>& records) const;
  bool ClearCache() override;
  // The scheduled mail too is due at the first boundary after now.
  void ClockStepped(int64_t now, int64_t step) override;
  int RenderXmlOnly(CStrBuf& xmlOut);

  // --- Tags (page_tags.cpp) ---
  // See RenderHtmlStory.
  void RenderXmlStory(CStrBuf& output, CPageStory* story, int position, int total, CTimeMasks* masks);
  void RenderXmlChannelTags(CStrBuf& output, const PageTimes& times);
  void RenderXmlFooter(CStrBuf& output, const PageTimes& times);

  // Appends "<!-- Publisher: <program> Host: <computer> Time: <UTC date>
  // <UTC time> GMT -->"; the program is "DLL" without an application.
  static void DefaultHostComment(CStrBuf& output);

  // "data/lastemail/<safe page name>.html".
  void LastEmailPath(CStrBuf& out) const;

  CPublishingEngine& owner;

  // The most threads a render prints its stories on (0: the hardware
  // threads, at most kPageRenderThreads); 1 prints them on the calling
  // thread alone.
  int storyThreads = 0;

  // The FTP server of the page's uploads ("ftp://" taken off).
  const char* FtpHost() const { return ftpHost.c_str(); }
  // Uploads the server cannot confirm the size of are renamed into place.
  bool FtpAcceptsUnverified() const { return ftpAcceptUnverified != 0; }
  // Mail only at the page's schedule: the time of the last scheduled
  // mail, and the boundary from which the next is due (0: at the next
  // publish).
  bool ScheduleOnly() const { return scheduleOnly != 0; }
  int64_t LastEmailTime() const { return lastEmailTime; }
  int64_t NextEmailTime() const { return nextEmailTime; }
  // A scheduled mail (or its "no stories") went at now: the next is due
  // at the first boundary after it.
  void ScheduledMailAt(int64_t now);
  // The temporary file the last Publish wrote the mail's HTML to ("" when
  // none).
  const char* EmailTempFile() const { return emailTempFile.c_str(); }

  // Fields in their documented order; the outputs' switches and names,
  // the FTP server and the mail's state are private below (they change
  // only through Configure, Publish and CreateEmail).
  CStr xmlFile;
  CStrBuf xmlLink;
  CTemplate xmlTitleTemplate;
  CTemplate xmlDescriptionTemplate;
  CTemplate xmlHeaderTemplate;
  CTemplate xmlStoryTemplate;
  CTemplate xmlFooterTemplate;
  int hostComment = 1;
  CTemplate hostCommentTemplate;

 private:
  // The two outputs read their settings here.
  friend class CHtmlPageOutput;
  friend class CXmlPageOutput;

  int ftp = 0;
  CStrBuf ftpHost;
  int ftpPort = 21;
  int ftpPassive = 1;
  CStrBuf ftpUser;
  CStrBuf ftpPassword;
  CStr ftpFileName;
  int ftpAcceptUnverified = 0;
  std::unique_ptr<CStringList> recipients;
  int email = 0;
  int skipSeen = 0;
  int scheduleOnly = 0;
  // Kept with the delivery records (kScheduleNextRecord,
  // kScheduleMailedRecord).
  int64_t lastEmailTime = 0;
  int64_t nextEmailTime = 0;
  int emailDue = 0;
  CStrBuf emailTempFile;
  int html = 1;
  int xml = 0;
  int xmlToFtp = 0;
  CStr xmlFtpFileName;
  std::vector<std::unique_ptr<CPageOutput>> outputs_;
  CPageOutput* htmlOutput_ = nullptr;
  CPageOutput* xmlOutput_ = nullptr;
  std::vector<PageDelivery> deliveries_;
  bool deliveryFailed_ = false;

  // The texts of the HTML and XML outputs (null ones not rendered).
  Texts HtmlXmlTexts(CStrBuf* html, CStrBuf* xml) const;
  // One output's part in a render: its UTF-8 text and, when the digests
  // are taken, the masks of that text's time values.
  struct RenderTarget {
    CPageOutput* output;
    CStrBuf* utf8;
    CTimeMasks* masks;  // null: not noted
  };
  // Copies a page file into the FTP folder and adds its upload.
  void AddUpload(CFtpJob*& job, const char* source, const char* remote, const char* fallbackExtension,
                 CLogFile* log);
  void WriteLastEmail(const CStrBuf& text);
  // Reads the schedule-only state from the delivery records; without it,
  // from the last-email file of an earlier version. A next mail further
  // ahead than a clock step back can leave it is taken from now.
  void LoadSchedule(CLogFile* log);
  // The keys of the stream's stories in order, one a line.
  std::string StreamKeys() const;
  // The record of earlier versions: the keys of the stories last mailed
  // and uploaded, "data/cache/<safe name>.published".
  std::string PublishedKeysPath() const;
  // A render that takes its outputs as chunks of stories are printed (see
  // RenderStoryChunks).
  struct StreamedRender;
  // What a publish's render may make beside its UTF-8 texts: for a page
  // of many stories whose outputs' headers declare their charsets, the
  // texts as written, in pieces, and their masked digests, taken while the
  // stories are printed (the UTF-8 texts then hold the header and footer
  // alone).
  // Each of the render's targets in order.
  struct WrittenTexts {
    std::vector<CStrBuf*> texts;  // filled from the pieces when asked (StreamedRender::Assemble)
    std::vector<uint64_t> digests;
    std::unique_ptr<StreamedRender> render;  // holds the pieces; null when none were made
    bool Made() const { return render != nullptr; }
  };
  // Renders the targets' texts as UTF-8; the time values written to a
  // text are noted in its masks. The stories written.
  int RenderUtf8(const std::vector<RenderTarget>& targets, bool onlyUnsent, CSeenUrlCache* seenCache,
                 CLogFile* log, WrittenTexts* written = nullptr);
  // Appends stories [begin, end) of the render's stories to the targets.
  void RenderStories(const std::vector<CPageStory*>& stories, int begin, int end,
                     const std::vector<RenderTarget>& targets);
  // The same for every story, in runs rendered on threads of their own
  // and appended in order.
  void RenderStoryRuns(const std::vector<CPageStory*>& stories, int runs,
                       const std::vector<RenderTarget>& targets);
  // The same, the outputs taken as chunks of stories are printed: the
  // chunks printed on threads, then digested and joined in order on this
  // one (which prints a chunk itself when no thread has taken it).
  void RenderStoryChunks(const std::vector<CPageStory*>& stories, int threads, StreamedRender& render);
  // Sets the digests of the targets' outputs from their UTF-8 texts with
  // their time values masked (the build time and the stories' dates at a
  // fixed time).
  static void SetDigests(const std::vector<RenderTarget>& targets);
  // Each delivery takes the digest of its output.
  void TakeDigests();
  // A page without delivery records that has the record of an earlier
  // version showing the same stories: its outputs are recorded as
  // delivered, nothing is sent. The old record goes either way.
  void AdoptEarlierRecord(DeliveryRecords& records, CLogFile* log);
  void LogUnchanged(const PageDelivery& delivery, CLogFile* log) const;

  // A mail made, not yet queued: the message saved in its process store.
  struct BuiltEmail {
    std::unique_ptr<CEmailStore> process;
    std::unique_ptr<CEmailMessage> message;
    int result = -1;     // 0: saved, ready to be moved into the queue
    bool tried = false;  // there was a page to mail and a queue: a failure is logged
    bool saved = false;
    // Its spool file in the process store: the mail's id is in its name.
    std::string spoolPath;
    // The last mail's time before this one was made: a mail not queued
    // leaves it.
    int64_t previousEmailTime = 0;
    int64_t previousNextEmail = 0;
  };
  // The message of this publish's mail made and saved in the process
  // folder.
  void BuildEmail(CLogFile* log, CEmailStore* queueStore, const char* senderName, const char* senderAddress,
                  BuiltEmail& built);
  // Removes a prepared message that was never queued.
  void DropPreparedEmail();
  // Turns the records' mail intents into records where their mail was
  // queued (in this run, or found in the relay's stores) and drops the
  // rest; true when there were any. The marks files they name go to marks
  // (DeliveryRecords::ResolveIntents).
  bool ResolveMailIntents(DeliveryRecords& records,
                          const std::function<void(const std::string&, bool)>& marks = {}) const;
  // The same on the records file, written back, with the held marks its
  // intents name placed or removed (PlaceHeldMarks).
  void RecordQueuedMails(CLogFile* log);
  // The held marks' new file of that name, found at a start: put in place
  // over the seen cache when their mail was queued, removed otherwise.
  void PlaceHeldMarks(const std::string& name, bool queued, CLogFile* log);

  std::unique_ptr<BuiltEmail> preparedEmail_;

  // The mail is read from the temporary file, not the published page.
  bool mailFromTemp_ = false;
};

}  // namespace vireloft
