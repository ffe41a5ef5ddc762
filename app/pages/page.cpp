#include "app/pages/page.h"

#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/pages/page_charset.h"
#include "app/pages/publishing_engine.h"
#include "app/stories/description_pack.h"
#include "shared/base/charset/charset_table.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/text/byte_scan.h"
#include "shared/base/time/date.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/mail/address/email_address.h"
#include "shared/mail/message/email_message.h"
#include "shared/mail/mime/mime_part.h"
#include "shared/mail/store/email_store.h"
#include "shared/mail/store/item_store.h"
#include "shared/net/ftp/ftp_job.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/thread_annotations.h"
#include "shared/platform/threads/thread_checker.h"
#include "shared/platform/time/clock.h"
#include "shared/service/app/application.h"

namespace vireloft {

namespace {

// The runs a render prints its stories in (see kPageSplitStories); threads
// as CPage::storyThreads.
int StoryRuns(int stories, int threads) {
  if (stories < kPageSplitStories) return 1;
  if (threads <= 0) threads = int(std::thread::hardware_concurrency());
  threads = std::min(threads, kPageRenderThreads);
  return std::max(1, std::min(threads, stories / kPageRunStories));
}

// True on the main loop's thread while it publishes a page (CServingScope):
// the publish's long steps answer the control server's status requests on
// the way, and it waits for its threads answering them.
thread_local bool tServesControl = false;

class CServingScope {
 public:
  CServingScope() : previous_(tServesControl) {
    DCHECK_ON_MAIN_LOOP_THREAD();
    tServesControl = true;
  }
  ~CServingScope() { tServesControl = previous_; }
  CServingScope(const CServingScope&) = delete;
  CServingScope& operator=(const CServingScope&) = delete;

 private:
  bool previous_;
};

// Answers the control server when this thread publishes on the main loop
// (at most every CServiceApp::kBusyServeMs); nothing on any other thread.
void ServeControlIfPublishing() {
  if (tServesControl && CApplication::Instance != nullptr) CApplication::Instance->ServeControlWhileBusy();
}

// The stories a thread prints between two looks at the control server.
constexpr int kStoriesBetweenServes = 32;
// The stories walked over (collected, or their printed chunks freed)
// between two looks.
constexpr int kStoriesWalkedBetweenServes = 4096;

// The threads of a RunSideBySide still running, and their ends.
struct CRunningThreads {
  CMutex lock;
  CCondition ended;
  int count GUARDED_BY(lock) = 0;
};

// Runs task(0) to task(count - 1) side by side: task 0 on this thread, each
// other on a thread of its own, or after task 0 on this thread when its
// thread cannot be made. Returns once all have ended, throwing again the
// first exception a task threw. A publish on the main loop answers the
// control server while it waits for the other threads.
template <class Task>
void RunSideBySide(int count, const Task& task) {
  if (count <= 0) return;
  std::vector<std::exception_ptr> failures(static_cast<size_t>(count));
  const auto guarded = [&](int index) {
    try {
      task(index);
    } catch (...) {
      failures[size_t(index)] = std::current_exception();
    }
  };
  CRunningThreads running;
  const auto threadTask = [&](int index) {
    guarded(index);
    CMutexLock hold(running.lock);
    --running.count;
    running.ended.NotifyOne();
  };
  std::vector<std::thread> threads;
  threads.reserve(size_t(count));
  int made = 1;
  for (; made < count; ++made) {
    try {
      {
        CMutexLock hold(running.lock);
        ++running.count;
      }
      threads.emplace_back(threadTask, made);
    } catch (const std::exception&) {
      CMutexLock hold(running.lock);
      --running.count;
      break;
    }
  }
  guarded(0);
  for (int index = made; index < count; ++index) guarded(index);
  if (tServesControl) {
    CMutexLock hold(running.lock);
    while (running.count > 0) {
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(CServiceApp::kBusyServeMs);
      if (running.ended.WaitUntil(running.lock, until)) continue;
      hold.Unlock();
      ServeControlIfPublishing();
      hold.Lock();
    }
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

// Runs task on a thread of its own when this thread publishes on the main
// loop, answering the control server while it waits; here otherwise.
template <class Task>
void RunApartWhenPublishing(const Task& task) {
  if (!tServesControl) {
    task();
    return;
  }
  RunSideBySide(2, [&task](int index) {
    if (index == 1) task();
  });
}

// One copy into a page's text; the source, when given, released once
// copied.
struct PageCopy {
  const char* from;
  int length;
  char* to;
  CStrBuf* release = nullptr;
};

// Makes the copies on up to threads threads side by side (a copy's cost
// is mostly the fresh memory it fills).
void CopySideBySide(const std::vector<PageCopy>& copies, int threads) {
  const int copiers = int(std::min(copies.size(), size_t(std::max(threads, 1))));
  RunSideBySide(copiers, [&copies, copiers](int first) {
    for (size_t at = size_t(first); at < copies.size(); at += size_t(copiers)) {
      const PageCopy& copy = copies[at];
      if (copy.length > 0) std::memcpy(copy.to, copy.from, size_t(copy.length));
      if (copy.release != nullptr) copy.release->Release();
    }
  });
}

// Text of a "page:" key, or of its section-wide default when the key takes
// its descriptor default.
void ReadWithDefault(CConfigFile* configuration, CXmlNode* descriptor, const char* key, const char* fallback,
                     const char* section, int index, CStrBuf& out) {
  if (configuration->GetString(descriptor, key, out, section, index, -1) != 0)
    configuration->GetString(descriptor, fallback, out, section, -1, -1);
}

void ReadIntWithDefault(CConfigFile* configuration, CXmlNode* descriptor, const char* key,
                        const char* fallback, const char* section, int index, int& out, bool boolean) {
  const int rc = boolean ? configuration->GetBool(descriptor, key, out, section, index, -1)
                         : configuration->GetInt(descriptor, key, out, section, index, -1);
  if (rc == 0) return;
  if (boolean) {
    configuration->GetBool(descriptor, fallback, out, section, -1, -1);
  } else {
    configuration->GetInt(descriptor, fallback, out, section, -1, -1);
  }
}

// A configured XML template, or a copy of the default; the number of legacy
// tags replaced.
int LoadXmlTemplate(CConfigFile* configuration, CXmlNode* descriptor, const char* key, const char* section,
                    int index, const CTemplate& fallback, CTemplate& out, CLogFile* log, const char* name,
                    bool emptyTakesDefault) {
  CStrBuf text;
  const int rc = configuration->GetString(descriptor, key, text, section, index, -1);
  if (rc != 0 || (emptyTakesDefault && text.length == 0)) {
    out.CopyFrom(fallback);
    return 0;
  }
  const int replaced = ConvertLegacyTags(text);
  out.LoadBuffer(&text, log, name);
  return replaced;
}

// The folder part of a path ("" when it has none).
std::string FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* back = std::strrchr(path, '\\');
  if (back != nullptr && (slash == nullptr || back > slash)) slash = back;
  return slash != nullptr ? std::string(path, size_t(slash - path)) : std::string();
}

// Published pages are read by a web server running as another user: their
// folders and files are readable by all, whatever the service's umask.
// Everything else the page writes stays the owner's.
constexpr int kPublishedFolderMode = 0755;
constexpr int kPublishedFileMode = 0644;

// The folder is there once its creation returns: no pause after it.
void EnsureFolder(const std::string& folder, int mode = kPageFolderMode) {
  if (folder.empty() || IsFolder(folder.c_str())) return;
  CreateFolderPath(folder.c_str(), mode, mode == kPublishedFolderMode);
}

// A new empty file in folder with a name no other process can take.
std::string MakeTempFile(const char* folder) {
  if (!IsFolder(folder)) CreateFolderPath(folder, kPageFolderMode);
  std::string pattern = std::string(folder) + "/pgXXXXXX.htm";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemps(name.data(), 4);
  if (fd < 0) return "";
  close(fd);
  return name.data();
}

}  // namespace

CPage::CPage(CPublishingEngine& engine) : CPageBase(engine), owner(engine) {
  AddOutput(MakeHtmlOutput(*this));
  htmlOutput_ = outputs_.back().get();
  AddOutput(MakeXmlOutput(*this));
  xmlOutput_ = outputs_.back().get();
}

void CPage::AddOutput(std::unique_ptr<CPageOutput> output) { outputs_.push_back(std::move(output)); }

CPageOutput* CPage::MailedOutput() const {
  for (const auto& output : outputs_)
    if (output->Mailed()) return output.get();
  return nullptr;
}

bool CPage::UploadsOn() const {
  for (const auto& output : outputs_)
    if (*output->UploadName() != '\0') return true;
  return false;
}

CPage::Texts CPage::HtmlXmlTexts(CStrBuf* htmlText, CStrBuf* xmlText) const {
  Texts texts;
  if (htmlText != nullptr) texts.push_back({htmlOutput_, htmlText});
  if (xmlText != nullptr) texts.push_back({xmlOutput_, xmlText});
  return texts;
}

CPage::~CPage() {
  DropPreparedEmail();
  if (emailTempFile.length > 0) DeleteFileIfExists(emailTempFile.c_str());
}

void CPage::LastEmailPath(CStrBuf& out) const {
  CStrBuf safe;
  SafeName(safe);
  out.Format("%s/%s.html", kLastEmailFolder, safe.c_str());
}

std::string CPage::PublishedKeysPath() const {
  CStrBuf safe;
  SafeName(safe);
  return std::string(kPageCacheFolder) + "/" + safe.c_str() + ".published";
}

std::string CPage::StreamKeys() const {
  std::string keys;
  for (CPageStory* story = Stories().First(); story != nullptr; story = Stories().Next(story)) {
    keys += !story->key().IsEmpty() ? story->key().c_str() : story->duplicateKey.c_str();
    keys += '\n';
  }
  return keys;
}

bool CPage::Configure(int index, CConfigFile* configuration, CXmlNode* descriptor, const char* section,
                      CLogFile* log) {
  settingLog_ = log;
  const bool result = CPageBase::Configure(index, configuration, descriptor, section, log);
  settingLog_ = nullptr;
  if (!result || !IsEnabled()) return result;
  // A save of the page's marks that fails is reported in the publisher's log.
  if (SeenCache() != nullptr) SeenCache()->SetLog(log);

  configuration->GetBool(descriptor, "page:ftp", ftp, section, index, -1);
  ReadWithDefault(configuration, descriptor, "page:ftphost", "defaultftphost", section, index, ftpHost);
  if (strncasecmp(ftpHost.c_str(), "ftp://", 6) == 0) ftpHost.KeepMid(6, ftpHost.length - 6);
  ReadIntWithDefault(configuration, descriptor, "page:ftpport", "defaultftpport", section, index, ftpPort,
                     false);
  ReadIntWithDefault(configuration, descriptor, "page:ftppasv", "defaultftppasv", section, index, ftpPassive,
                     true);
  ReadWithDefault(configuration, descriptor, "page:ftpuser", "defaultftpuser", section, index, ftpUser);
  if (configuration->GetPassword(descriptor, "page:ftppass", ftpPassword, section, index, -1) != 0)
    configuration->GetPassword(descriptor, "defaultftppass", ftpPassword, section, -1, -1);
  configuration->GetPath(descriptor, "page:ftpfilename", ftpFileName, section, index, -1);
  configuration->GetBool(descriptor, "page:ftpacceptunverified", ftpAcceptUnverified, section, index, -1);

  configuration->GetBool(descriptor, "page:enablexml", xml, section, index, -1);
  configuration->GetBool(descriptor, "page:enablehtml", html, section, index, -1);
  int emailOn = 0;
  configuration->GetBool(descriptor, "page:enableemail", emailOn, section, index, -1);
  CStringList* list = nullptr;
  configuration->GetStringList(descriptor, "page:emaillist", &list, section, index, -1);
  recipients.reset(list);
  email = emailOn != 0 && recipients != nullptr && recipients->count > 0 ? 1 : 0;

  // A mail queued before a stop whose record was not written is delivered:
  // recorded now, before the relay may send it and remove it, and before
  // the schedule it recorded is read.
  if (!IsPreview()) RecordQueuedMails(log);
  configuration->GetBool(descriptor, "page:emailscheduleonly", scheduleOnly, section, index, -1);
  if (scheduleOnly != 0 && !IsPreview()) LoadSchedule(log);
  configuration->GetBool(descriptor, "page:emailskipseen", skipSeen, section, index, -1);

  configuration->GetPath(descriptor, "page:xmlfilename", xmlFile, section, index, -1);
  configuration->GetString(descriptor, "page:xmllink", xmlLink, section, index, -1);
  configuration->GetBool(descriptor, "page:xmlpublishtoftp", xmlToFtp, section, index, -1);
  configuration->GetPath(descriptor, "page:xmlftpxmlfilename", xmlFtpFileName, section, index, -1);

  long legacy = 0;
  legacy += LoadXmlTemplate(configuration, descriptor, "page:xmltitle", section, index, owner.defaultXmlTitle,
                            xmlTitleTemplate, log, "xmltitle", true);
  legacy += LoadXmlTemplate(configuration, descriptor, "page:xmldescription", section, index,
                            owner.defaultXmlDescription, xmlDescriptionTemplate, log, "xmldescription", true);
  legacy += LoadXmlTemplate(configuration, descriptor, "page:xmltemplateheader", section, index,
                            owner.defaultXmlHeader, xmlHeaderTemplate, log, "xmltemplateheader", false);
  legacy += LoadXmlTemplate(configuration, descriptor, "page:xmltemplatestory", section, index,
                            owner.defaultXmlStory, xmlStoryTemplate, log, "xmltemplatestory", false);
  legacy += LoadXmlTemplate(configuration, descriptor, "page:xmltemplatefooter", section, index,
                            owner.defaultXmlFooter, xmlFooterTemplate, log, "xmltemplatefooter", false);

  configuration->GetBool(descriptor, "page:xmlhostcomment", hostComment, section, index, -1);
  CStrBuf comment;
  if (configuration->GetString(descriptor, "page:xmlhostcommenttemplate", comment, section, index, -1) != 0) {
    hostCommentTemplate.CopyFrom(owner.defaultHostComment);
  } else {
    hostCommentTemplate.LoadBuffer(&comment, nullptr, nullptr);
  }
  if (legacy > 0 && log != nullptr)
    log->LogF(kLogConfig, kLogDebug,
              "Page %s has %ld old format tags, eg. $title$ remain - consider updating to the <?QVT_TITLE?> "
              "format",
              GetName(), legacy);
  for (const auto& output : outputs_) output->Configure(configuration, descriptor, section, index, log);
  return result;
}

void CPage::ClockStepped(int64_t now, int64_t step) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  CPageBase::ClockStepped(now, step);
  if (scheduleOnly == 0 || email == 0) return;
  // The boundaries of a scheduled mail stay where they are: one mailed is
  // not mailed again when the clock shows it again, one the step passed
  // is due now (the page publishes at once).
  if (nextEmailTime - now > Cycle() + kScheduleAheadSlack) nextEmailTime = NextBoundary(now);
  if (nextEmailTime <= now) DueFrom(now);
}

void CPage::LoadSchedule(CLogFile* log) {
  const int64_t now = platform::WallClockNow();
  DeliveryRecords records(DeliveryRecordsPath());
  uint64_t next = 0, mailed = 0;
  if (records.Load() && records.Get(kScheduleNextRecord, &next)) {
    nextEmailTime = int64_t(next);
    lastEmailTime = records.Get(kScheduleMailedRecord, &mailed) ? int64_t(mailed) : 0;
  } else {
    // An earlier version kept only the last mail, as its file's time.
    CStrBuf path;
    LastEmailPath(path);
    lastEmailTime = IsRegularFile(path.c_str()) ? std::max<int64_t>(GetFileModifiedTime(path.c_str()), 0) : 0;
    nextEmailTime = lastEmailTime != 0 ? NextBoundary(lastEmailTime) : 0;
  }
  if (nextEmailTime - now > Cycle() + kScheduleAheadSlack) {
    if (log != nullptr)
      log->LogF(kLogMessage, kLogGeneral,
                "Page '%s': its next scheduled mail lay %ld seconds ahead; now the next boundary", GetName(),
                long(nextEmailTime - now));
    nextEmailTime = NextBoundary(now);
  }
}

void CPage::ScheduledMailAt(int64_t now) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  lastEmailTime = now;
  nextEmailTime = NextBoundary(now);
}

void CPage::AddScheduleRecords(std::vector<std::pair<std::string, uint64_t>>& records) const {
  if (scheduleOnly == 0) return;
  records.emplace_back(kScheduleNextRecord, uint64_t(nextEmailTime));
  records.emplace_back(kScheduleMailedRecord, uint64_t(lastEmailTime));
}

// Stories a chunk of a streamed render holds.
constexpr int kStreamChunkStories = 64;

struct CPage::StreamedRender {
  struct Chunk {
    // Each output's part of the chunk, in the render's order.
    struct Text {
      CStrBuf utf8;
      CTimeMasks masks;
      WrittenPart part;    // the text as written (the UTF-8 one moved in when joined)
      WrittenPart masked;  // the same with its time values masked
      // The UTF-8 text is the text as written (ConvertChunk): part and
      // masked stay empty, and the masked form is digested from its spans.
      bool asWritten = false;
    };
    std::vector<Text> texts;
    std::atomic<int> printed{0};
    std::exception_ptr failure;
  };

  // One output: its header, its chunks in order and its footer joined into
  // its text as written, and the same with their time values masked
  // digested. The parts are converted where they are printed.
  struct Output {
    Output(const RenderTarget& target, int charset, int slot)
        : target(target),
          kind(target.output->CharsetRule()),
          charset(charset),
          slot(slot),
          utf8(*target.utf8),
          join(kind, charset),
          maskedJoin(kind, charset) {}

    // The conversions of [begin, end) of text, its time values in masks.
    void Convert(const CStrBuf& text, const CTimeMasks& masks, int begin, int end, WrittenPart& part,
                 WrittenPart& maskedPart) const {
      CStrBuf maskedText;
      masks.ForEachMaskedSpan(text, begin, end, [&maskedText](const char* bytes, int length) {
        maskedText.AppendBytes(length, bytes);
      });
      // UTF-8 is written as it stands.
      if (charset == kCharsetUtf8) {
        maskedPart.body.TakeFrom(maskedText);
        return;
      }
      ConvertWrittenPart(kind, charset, end - begin, text.data + begin, part);
      ConvertWrittenPart(kind, charset, maskedText.length, maskedText.data, maskedPart);
    }
    // [begin, end) of the output's own text: the header, then the footer.
    void TakeOwn(int begin, int end) {
      WrittenPart& part = own.emplace_back();
      WrittenPart& maskedPart = own.emplace_back();
      Convert(utf8, *target.masks, begin, end, part, maskedPart);
      if (charset == kCharsetUtf8) part.body.AppendBytes(end - begin, utf8.data + begin);
      Take(part, maskedPart);
    }
    // The conversions of a printed chunk's text, where it was printed. A
    // text that converts to itself (the charset is UTF-8, or the text and
    // its masked time values are ASCII) is not copied: it is written as it
    // stands, and its masked form digested from its spans when joined.
    void ConvertChunk(Chunk::Text& text) const {
      text.asWritten =
          charset == kCharsetUtf8 ||
          (AllAscii(text.utf8.data, text.utf8.data + text.utf8.length) && text.masks.MaskedTextsAscii());
      if (!text.asWritten) Convert(text.utf8, text.masks, 0, text.utf8.length, text.part, text.masked);
    }
    // Its text of a printed chunk, converted; the UTF-8 text goes (into
    // the join, when it is the text as written).
    void TakeChunk(Chunk& chunk) {
      Chunk::Text& text = chunk.texts[size_t(slot)];
      if (!text.asWritten) {
        text.utf8.Release();
        Take(text.part, text.masked);
        return;
      }
      DigestMaskedSpans(text.utf8, text.masks);
      text.part.body.TakeFrom(text.utf8);
      join.Add(text.part);
    }
    // The digest goes on over the text with its time values masked, as
    // maskedJoin.Add of that text would take it: after the bytes the join
    // holds for a cut, unless it is empty.
    void DigestMaskedSpans(const CStrBuf& text, const CTimeMasks& masks) {
      bool cut = false;
      masks.ForEachMaskedSpan(text, [&](const char* bytes, int length) {
        if (length <= 0) return;
        if (!cut) {
          maskedJoin.Cut();
          DigestPieces();
          cut = true;
        }
        digest = DeliveryDigest(bytes, size_t(length), digest);
      });
    }
    void Take(WrittenPart& part, WrittenPart& maskedPart) {
      join.Add(part);
      maskedJoin.Add(maskedPart);
      DigestPieces();
    }
    // The masked pieces joined since the last call, digested.
    void DigestPieces() {
      const std::vector<CWrittenJoin::Piece>& pieces = maskedJoin.Pieces();
      for (; digested < pieces.size(); ++digested)
        digest = DeliveryDigest(pieces[digested].bytes, size_t(pieces[digested].length), digest);
    }
    uint64_t FinishDigest() {
      maskedJoin.Finish();
      DigestPieces();
      return digest;
    }

    const RenderTarget target;
    const PageTextKind kind;
    const int charset;
    const int slot;  // in the render's targets and a chunk's texts
    CStrBuf& utf8;   // the header, then the footer after it
    int headerLength = 0;
    CWrittenJoin join, maskedJoin;
    size_t digested = 0;  // of maskedJoin's pieces
    uint64_t digest = DeliveryDigest(nullptr, 0);
    std::deque<WrittenPart> own;
  };

  // Streamed when each output's header decides its charset; the headers
  // taken.
  bool Begin(const std::vector<RenderTarget>& targets) {
    std::vector<int> charsets;
    for (const RenderTarget& target : targets) {
      bool decided = true;
      charsets.push_back(DeclaredPageCharset(target.output->CharsetRule(), target.utf8->length,
                                             target.utf8->data, &decided));
      if (!decided) return false;
    }
    for (size_t slot = 0; slot < targets.size(); ++slot)
      outputs.push_back(std::make_unique<Output>(targets[slot], charsets[slot], int(slot)));
    for (auto& output : outputs) {
      output->headerLength = output->utf8.length;
      output->TakeOwn(0, output->headerLength);
    }
    return true;
  }

  // Takes the footers: the digests are set, the texts as written are in
  // pieces, to be copied later on up to threads threads.
  void Finish(WrittenTexts& written, int threads) {
    written.digests.clear();
    for (auto& output : outputs) {
      output->TakeOwn(output->headerLength, output->utf8.length);
      output->join.Finish();
      written.digests.push_back(output->FinishDigest());
    }
    copiers = threads;
  }

  // The pieces of the text as written of the output at slot.
  std::vector<platform::BytePiece> Pieces(int slot) const {
    std::vector<platform::BytePiece> pieces;
    for (const CWrittenJoin::Piece& piece : outputs[size_t(slot)]->join.Pieces())
      pieces.push_back(platform::BytePiece{piece.bytes, size_t(piece.length)});
    return pieces;
  }

  // Every chunk's texts go, the control server answered on the way (a page
  // of many stories frees tens of megabytes here); the joins' pieces point
  // into them: for the render's end only.
  void ReleaseChunks() {
    constexpr int kChunksBetweenServes = kStoriesWalkedBetweenServes / kStreamChunkStories;
    // Last first, as the render's own end frees them: freed first to
    // last, with the status answered between, 100 MB more of a page of
    // 280,000 stories stayed resident after the cycle.
    for (int at = chunkCount - 1; at >= 0; --at) {
      if (at % kChunksBetweenServes == 0) ServeControlIfPublishing();
      std::vector<Chunk::Text>().swap(chunks[size_t(at)].texts);
    }
  }

  // The masked texts, digested, go.
  void ReleaseMasked() {
    for (int at = 0; at < chunkCount; ++at)
      for (Chunk::Text& text : chunks[size_t(at)].texts) text.masked.body.Release();
  }

  // Fills the written texts from the pieces, copying side by side; each
  // chunk's piece goes once copied. Once: the pieces are gone then.
  void Assemble(WrittenTexts& written) {
    std::vector<PageCopy> copies;
    for (auto& output : outputs) {
      CStrBuf* text = written.texts[size_t(output->slot)];
      const int64_t bytes = int64_t{text->length} + output->join.Length();
      if (bytes < INT_MAX - 16) text->Reserve(int(bytes), false);
      if (bytes >= text->capacity) {
        // No room: appended one by one, as far as they go.
        for (const CWrittenJoin::Piece& piece : output->join.Pieces())
          text->AppendBytes(piece.length, piece.bytes);
        continue;
      }
      for (const CWrittenJoin::Piece& piece : output->join.Pieces()) {
        copies.push_back(PageCopy{piece.bytes, piece.length, text->data + text->length, piece.part});
        text->length += piece.length;
      }
      text->data[text->length] = '\0';
    }
    CopySideBySide(copies, copiers);
  }

  std::vector<std::unique_ptr<Output>> outputs;
  std::unique_ptr<Chunk[]> chunks;
  int chunkCount = 0;
  int copiers = 1;
};

int CPage::Render(const Texts& texts, bool onlyUnsent, CSeenUrlCache* cache, CLogFile* log) {
  // Rendered as UTF-8, then written in the charset each output declares.
  std::deque<CStrBuf> utf8(texts.size());
  std::vector<RenderTarget> targets;
  for (size_t i = 0; i < texts.size(); ++i) targets.push_back({texts[i].output, &utf8[i], nullptr});
  const int total = RenderUtf8(targets, onlyUnsent, cache, log);
  for (size_t i = 0; i < texts.size(); ++i)
    AppendPageOutput(texts[i].output->CharsetRule(), utf8[i], *texts[i].text);
  return total;
}

int CPage::RenderUtf8(const std::vector<RenderTarget>& targets, bool onlyUnsent, CSeenUrlCache* cache,
                      CLogFile* log, WrittenTexts* written) {
  ++rendersMade;
  // Each output's times, noted in its own masks.
  const int64_t now = platform::WallClockNow();
  std::deque<PageTimes> times;
  for (const RenderTarget& target : targets) {
    if (target.masks != nullptr) target.masks->Watch(*target.utf8);
    times.emplace_back(now, target.masks);
  }
  for (size_t i = 0; i < targets.size(); ++i) targets[i].output->RenderHeader(*targets[i].utf8, times[i]);

  Stream().Trim();
  if (Stream().sortOrder == kSortSourceUp) Stream().SortBy(CompareSourceUp);
  if (Stream().sortOrder == kSortSourceDown) Stream().SortBy(CompareSourceDown);

  std::vector<CPageStory*> collected;
  for (CPageStory* story = Stream().First(); story != nullptr; story = Stream().Next(story)) {
    if (collected.size() % kStoriesWalkedBetweenServes == kStoriesWalkedBetweenServes - 1)
      ServeControlIfPublishing();
    if (onlyUnsent) {
      if (story->sent != 0) continue;
      if (cache != nullptr && story->key().length > 0) {
        if (CSeenUrlEntry* entry = cache->Find(story->key().c_str())) entry->SetMarked(true);
      }
    }
    collected.push_back(story);
  }
  const int total = int(collected.size());
  const int runs = StoryRuns(total, storyThreads);
  const bool allWatched = std::all_of(targets.begin(), targets.end(),
                                      [](const RenderTarget& target) { return target.masks != nullptr; });
  std::unique_ptr<StreamedRender> streamed;
  if (runs > 1 && written != nullptr && allWatched && written->texts.size() == targets.size()) {
    streamed = std::make_unique<StreamedRender>();
    if (!streamed->Begin(targets)) streamed.reset();
  }
  if (streamed != nullptr) {
    RenderStoryChunks(collected, runs, *streamed);
  } else if (runs > 1) {
    RenderStoryRuns(collected, runs, targets);
  } else {
    RenderStories(collected, 0, total, targets);
  }
  // A render of unsent stories alone keeps the texts of the others.
  if (!onlyUnsent) RawTexts().EndRender();
  bool noStoryMessage = false;
  if (total == 0 && PublishesNoStory())
    for (size_t i = 0; i < targets.size(); ++i)
      if (targets[i].output->RenderNoStory(*targets[i].utf8, times[i])) noStoryMessage = true;
  if (log != nullptr && (total > 0 || noStoryMessage))
    for (const RenderTarget& target : targets)
      log->LogF(kLogMessage, kLogFull, "Published %s page (%ld stories) '%s' to '%s'", target.output->Label(),
                long(total), GetName(), target.output->File());
  for (size_t i = 0; i < targets.size(); ++i) targets[i].output->RenderFooter(*targets[i].utf8, times[i]);
  if (streamed != nullptr) {
    streamed->Finish(*written, runs);
    written->render = std::move(streamed);
  }
  return total;
}

void CPage::RenderStories(const std::vector<CPageStory*>& stories, int begin, int end,
                          const std::vector<RenderTarget>& targets) {
  // A story's date is written in several forms, each also at the masking time.
  const platform::LocalTimeMemoScope remembered;
  const int total = int(stories.size());
  for (int i = begin; i < end; ++i) {
    for (const RenderTarget& target : targets)
      target.output->RenderStory(*target.utf8, stories[size_t(i)], i + 1, total, target.masks);
    if ((i - begin) % kStoriesBetweenServes == kStoriesBetweenServes - 1) ServeControlIfPublishing();
  }
}

void CPage::RenderStoryRuns(const std::vector<CPageStory*>& stories, int runs,
                            const std::vector<RenderTarget>& targets) {
  // Each run prints into texts and masks of its own, one each a target.
  struct RunText {
    CStrBuf text;
    CTimeMasks masks;
  };
  std::vector<std::deque<RunText>> parts(static_cast<size_t>(runs));
  for (auto& run : parts) run.resize(targets.size());
  const int total = int(stories.size());
  CSharedInflations inflations(stories.size());
  RunSideBySide(runs, [&](int index) {
    const CSharedInflations::Scope scope(inflations);
    std::deque<RunText>& run = parts[size_t(index)];
    std::vector<RenderTarget> runTargets;
    for (size_t slot = 0; slot < targets.size(); ++slot) {
      RunText& text = run[slot];
      if (targets[slot].masks != nullptr) text.masks.Watch(text.text);
      runTargets.push_back(
          {targets[slot].output, &text.text, targets[slot].masks != nullptr ? &text.masks : nullptr});
    }
    RenderStories(stories, int(int64_t{total} * index / runs), int(int64_t{total} * (index + 1) / runs),
                  runTargets);
  });
  // Each output is given room for all its runs at once. The runs' texts
  // are copied into it side by side, and each goes once copied: the page
  // is held about once. Their masks follow in order on this thread.
  std::vector<PageCopy> copies;
  for (size_t slot = 0; slot < targets.size(); ++slot) {
    CStrBuf* output = targets[slot].utf8;
    CTimeMasks* masks = targets[slot].masks;
    int64_t bytes = output->length;
    for (const auto& run : parts) bytes += run[slot].text.length;
    if (bytes < INT_MAX - 16) output->Reserve(int(bytes), false);
    if (bytes >= output->capacity) {
      // No room: appended one by one, as far as they go.
      for (auto& run : parts) {
        const int offset = output->length;
        output->Append(run[slot].text);
        if (masks != nullptr) masks->Append(*output, run[slot].masks, run[slot].text, offset);
        run[slot].text.Release();
      }
      continue;
    }
    for (auto& run : parts) {
      CStrBuf& from = run[slot].text;
      if (masks != nullptr) masks->Append(*output, run[slot].masks, from, output->length);
      copies.push_back(PageCopy{from.data, from.length, output->data + output->length, &from});
      output->length += from.length;
    }
    output->data[output->length] = '\0';
  }
  CopySideBySide(copies, runs);
}

void CPage::RenderStoryChunks(const std::vector<CPageStory*>& stories, int threads, StreamedRender& render) {
  using Chunk = StreamedRender::Chunk;
  const int total = int(stories.size());
  const int count = (total + kStreamChunkStories - 1) / kStreamChunkStories;
  render.chunks = std::make_unique<Chunk[]>(size_t(count));
  render.chunkCount = count;
  for (int at = 0; at < count; ++at) render.chunks[size_t(at)].texts.resize(render.outputs.size());
  CSharedInflations inflations(stories.size());
  const auto print = [&](int index) {
    Chunk& chunk = render.chunks[size_t(index)];
    const CSharedInflations::Scope scope(inflations);
    try {
      std::vector<RenderTarget> targets;
      for (const auto& output : render.outputs) {
        Chunk::Text& text = chunk.texts[size_t(output->slot)];
        text.masks.Watch(text.utf8);
        targets.push_back({output->target.output, &text.utf8, &text.masks});
      }
      const int begin = index * kStreamChunkStories;
      RenderStories(stories, begin, std::min(total, begin + kStreamChunkStories), targets);
      for (const auto& output : render.outputs) output->ConvertChunk(chunk.texts[size_t(output->slot)]);
    } catch (...) {
      chunk.failure = std::current_exception();
    }
    chunk.printed.store(1, std::memory_order_release);
    chunk.printed.notify_all();
  };
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  RunSideBySide(threads, [&](int index) {
    if (index > 0) {
      for (int chunk = next.fetch_add(1); chunk < count && !stop.load(); chunk = next.fetch_add(1))
        print(chunk);
      return;
    }
    try {
      for (int at = 0; at < count; ++at) {
        // While it is printed, chunks no thread has taken are printed here
        // (it, when none has).
        Chunk& chunk = render.chunks[size_t(at)];
        while (chunk.printed.load(std::memory_order_acquire) == 0) {
          const int free = next.fetch_add(1);
          if (free >= count) {
            chunk.printed.wait(0, std::memory_order_acquire);
            break;
          }
          print(free);
        }
        if (chunk.failure) std::rethrow_exception(chunk.failure);
        for (auto& output : render.outputs) output->TakeChunk(chunk);
        ServeControlIfPublishing();
      }
    } catch (...) {
      stop = true;
      throw;
    }
  });
}

bool CPage::PublishIfStories(bool htmlOn, bool xmlOn, CStrBuf* htmlOut, CStrBuf* xmlOut, bool onlyUnsent,
                             CLogFile* log) {
  const int written = Render(htmlOn, xmlOn, htmlOut, xmlOut, onlyUnsent, nullptr, log);
  return written > 0 || PublishesNoStory();
}

namespace {

// A page file written beside its target before the publish knows whether
// it is due: synced and put in place when it is, removed when not.
struct FileDraft {
  size_t delivery = 0;  // in the page's deliveries_
  std::string path;     // as configured, for the log
  // Its text: the render's pieces, or else the whole text once converted.
  std::vector<platform::BytePiece> pieces;
  const CStrBuf* text = nullptr;
  platform::PendingReplacement file;
  int error = 0;         // of a write that failed
  bool pending = false;  // the temporary file is there, ours to remove
};

// The drafts of one publish; each not put in place is removed with them.
class CFileDrafts {
 public:
  CFileDrafts() = default;
  CFileDrafts(const CFileDrafts&) = delete;
  CFileDrafts& operator=(const CFileDrafts&) = delete;
  ~CFileDrafts() { Discard(); }

  // Removes each draft's temporary file (after a placement, the file it
  // replaced).
  void Discard() {
    for (FileDraft& draft : drafts)
      if (std::exchange(draft.pending, false)) platform::DiscardReplacement(draft.file);
  }

  // Writes each beside its target, unsynced (folders created). Logs
  // nothing: any thread.
  void Write() {
    for (FileDraft& draft : drafts) {
      EnsureFolder(FolderOf(draft.path.c_str()), kPublishedFolderMode);
      errno = 0;
      if (draft.pieces.empty()) draft.pieces.push_back({draft.text->data, size_t(draft.text->length)});
      size_t bytes = 0;
      for (const platform::BytePiece& piece : draft.pieces) bytes += piece.count;
      if (bytes > 0 &&
          platform::WriteReplacement(DiskPath(draft.path.c_str()).c_str(), draft.pieces, kPublishedFileMode,
                                     platform::Durability::kUnsynced, &draft.file)) {
        draft.pending = true;
        continue;
      }
      draft.error = bytes == 0 ? ENODATA : errno != 0 ? errno : EIO;
    }
  }

  std::vector<FileDraft> drafts;
};

// Syncs the drafts and puts them in place so that either all replace their
// targets or none does; false, logged, when one could not be written or
// put in place.
bool PlaceFileDrafts(const char* page, const std::vector<FileDraft*>& files, CLogFile* log) {
  enum class Placed { kExchanged, kCreated, kRenamed };
  std::vector<Placed> placed;
  const char* failedPath = nullptr;
  int failedError = 0;
  const auto syncAll = [&files] {
    for (FileDraft* draft : files) {
      errno = 0;
      if (draft->pending && !platform::SyncReplacement(draft->file)) draft->error = errno != 0 ? errno : EIO;
    }
  };
  RunApartWhenPublishing(syncAll);
  // Each file is tried, so that the log names every one that fails.
  for (FileDraft* draft : files) {
    if (draft->error == 0) continue;
    if (log != nullptr)
      log->LogF(kLogError, kLogCritical, "Page '%s': cannot write '%s': %s", page, draft->path.c_str(),
                std::strerror(draft->error));
    if (failedPath == nullptr) failedPath = draft->path.c_str();
  }
  if (failedPath != nullptr) {
    if (log != nullptr)
      log->LogF(kLogError, kLogCritical, "Page '%s': publish not completed: its files keep the last publish",
                page);
    return false;
  }
  for (size_t i = 0; failedPath == nullptr && i < files.size(); ++i) {
    FileDraft& draft = *files[i];
    if (platform::ExchangePaths(draft.file.temp.c_str(), draft.file.target.c_str())) {
      placed.push_back(Placed::kExchanged);
      continue;
    }
    // No target yet, or a file system that cannot exchange: a rename.
    const bool missing = errno == ENOENT;
    if (missing || errno == EINVAL) {
      const bool renamed = platform::CommitReplacement(draft.file);
      // Renamed into place, or removed by the rename that failed.
      draft.pending = false;
      if (renamed) {
        placed.push_back(missing ? Placed::kCreated : Placed::kRenamed);
        continue;
      }
    }
    failedPath = draft.path.c_str();
    failedError = errno;
  }
  // The temporary names hold the replaced files now; they go with the
  // drafts.
  if (failedPath == nullptr) return true;
  // Those already in place go back; a rename without an exchange cannot.
  if (log != nullptr)
    log->LogF(kLogError, kLogCritical, "Page '%s': cannot put '%s' in place: %s", page, failedPath,
              failedError != 0 ? std::strerror(failedError) : "rename failed");
  for (size_t i = 0; i < placed.size(); ++i) {
    if (placed[i] == Placed::kExchanged) {
      platform::ExchangePaths(files[i]->file.temp.c_str(), files[i]->file.target.c_str());
    } else if (placed[i] == Placed::kCreated) {
      DeleteFileIfExists(files[i]->file.target.c_str());
    }
  }
  if (log != nullptr)
    log->LogF(kLogError, kLogCritical, "Page '%s': publish not completed: its files keep the last publish",
              page);
  return false;
}

}  // namespace

void CPage::WriteLastEmail(const CStrBuf& text) {
  EnsureFolder(kLastEmailFolder);
  CStrBuf path;
  LastEmailPath(path);
  errno = 0;
  if (WriteWholeFile(path.c_str(), text.length, text.data, "wb", 1, 0) == text.length) return;
  if (CLogFile* log = owner.Log())
    log->LogF(kLogError, kLogCritical, "Page '%s': cannot write '%s': %s", GetName(), path.c_str(),
              errno != 0 ? std::strerror(errno) : "write failed");
}

std::string CPage::DeliveryRecordsPath() const {
  CStrBuf safe;
  SafeName(safe);
  return std::string(kPageCacheFolder) + "/" + safe.c_str() + ".delivered";
}

std::vector<PageDelivery> CPage::ConfiguredDeliveries() const {
  std::vector<PageDelivery> list;
  for (const auto& output : outputs_)
    if (output->On() && *output->File() != '\0')
      list.push_back(PageDelivery::File(output.get(), output->File()));
  for (const auto& output : outputs_)
    if (output->On() && *output->File() != '\0' && *output->UploadName() != '\0')
      list.push_back(
          PageDelivery::Ftp(output.get(), output->File(), ftpHost.c_str(), ftpPort, output->UploadName()));
  CPageOutput* mailed = MailedOutput();
  for (int i = 0; email != 0 && mailed != nullptr && recipients != nullptr && i < recipients->count; ++i)
    list.push_back(PageDelivery::Mail(mailed, recipients->GetAt(i)));
  return list;
}

void CPage::SetDigests(const std::vector<RenderTarget>& targets) {
  // The digest of an output is of the text it would be written as.
  for (const RenderTarget& target : targets) {
    const PageTextKind kind = target.output->CharsetRule();
    CWrittenDigest digest(kind, DeclaredPageCharset(kind, target.utf8->length, target.utf8->data));
    target.masks->ForEachMaskedSpan(*target.utf8,
                                    [&digest](const char* bytes, int length) { digest.Add(bytes, length); });
    target.output->digest_ = digest.Finish();
  }
}

void CPage::TakeDigests() {
  for (PageDelivery& delivery : deliveries_) delivery.digest = delivery.output->Digest();
}

void CPage::AdoptEarlierRecord(DeliveryRecords& records, CLogFile* log) {
  const std::string keysPath = PublishedKeysPath();
  // No earlier version's record: no keys, not the keys of an empty page.
  if (!IsRegularFile(keysPath.c_str())) return;
  std::unique_ptr<CStrBuf> last = ReadWholeFile(keysPath.c_str(), nullptr, nullptr, "rb");
  if (std::string(last->data, size_t(last->length)) == StreamKeys()) {
    for (const PageDelivery& delivery : deliveries_) records.Set(delivery.destination, delivery.digest);
    if (!records.Save()) {
      if (log != nullptr)
        log->LogF(kLogError, kLogCritical, "Page '%s': cannot write '%s': %s", GetName(),
                  records.Path().c_str(), std::strerror(errno));
      return;
    }
    if (log != nullptr)
      log->LogF(kLogMessage, kLogVerbose,
                "Page '%s' holds the same stories as its last publish: recorded as delivered, not sent again",
                GetName());
  }
  DeleteFileIfExists(keysPath.c_str());
}

void CPage::LogUnchanged(const PageDelivery& delivery, CLogFile* log) const {
  if (log == nullptr) return;
  const std::string& target = delivery.channel == DeliveryChannel::kMail  ? delivery.recipient
                              : delivery.channel == DeliveryChannel::kFtp ? delivery.remotePath
                                                                          : delivery.localPath;
  log->LogF(kLogMessage, kLogDebug, "Page '%s' unchanged for %s '%s'", GetName(),
            ChannelName(delivery.channel), target.c_str());
}

int CPage::Publish(CLogFile* log) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  // A page of every story holds the loop for a second: the status is
  // answered meanwhile.
  const CServingScope serving;
  for (const auto& output : outputs_) output->BeginPublish();
  deliveryFailed_ = false;
  // The one render gives the digests and counts the stories.
  deliveries_ = ConfiguredDeliveries();
  // Each output that is on: its text as UTF-8, as written, and the masks
  // of its time values. slotOf gives an output's place among the render's
  // targets (-1: not rendered).
  struct OutputTexts {
    CStrBuf utf8, text;
    CTimeMasks masks;
  };
  std::deque<OutputTexts> texts(outputs_.size());
  std::vector<int> slotOf(outputs_.size(), -1);
  std::vector<RenderTarget> targets;
  // A page of many stories may have its texts as written and its digests
  // made while it is printed.
  WrittenTexts written;
  // The mailed output is rendered for the mail even when its file is off.
  const CPageOutput* mailedOutput = email != 0 ? MailedOutput() : nullptr;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    if (!outputs_[i]->On() && outputs_[i].get() != mailedOutput) continue;
    slotOf[i] = int(targets.size());
    targets.push_back({outputs_[i].get(), &texts[i].utf8, &texts[i].masks});
    written.texts.push_back(&texts[i].text);
  }
  const auto indexOf = [this](const CPageOutput* output) {
    for (size_t i = 0; i < outputs_.size(); ++i)
      if (outputs_[i].get() == output) return i;
    return outputs_.size();
  };
  const int count = RenderUtf8(targets, false, nullptr, nullptr, &written);
  const int published = count > 0 || PublishesNoStory() ? 1 : 0;
  if (published == 0) {
    deliveries_.clear();
    if (log != nullptr) log->LogF(kLogMessage, kLogFull, "Page '%s' not published: No stories.", GetName());
    return 0;
  }
  for (const auto& output : outputs_)
    if (output->On() && *output->File() == '\0' && log != nullptr)
      log->LogF(kLogError, kLogCritical, output->NoFileMessage(), GetName());

  // The texts as written are converted when an output takes them, unless
  // the render made them; the UTF-8 texts go then.
  bool rendered = false;
  const auto convertTexts = [&] {
    if (written.Made()) {
      written.render->Assemble(written);
      return;
    }
    for (size_t slot = 0; slot < targets.size(); ++slot)
      AppendPageOutput(targets[slot].output->CharsetRule(), *targets[slot].utf8, *written.texts[slot]);
  };
  const auto textsConverted = [&] {
    for (const RenderTarget& target : targets) target.utf8->Release();
    rendered = true;
  };
  const auto renderTexts = [&] {
    if (rendered) return;
    convertTexts();
    textsConverted();
  };
  if (written.Made())
    for (size_t slot = 0; slot < targets.size(); ++slot)
      targets[slot].output->digest_ = written.digests[slot];

  // The page's files are converted and written beside their targets on a
  // thread of their own while the digests are taken and compared (a sync
  // waits until the publish knows which are due): a publish that changes
  // nothing removes them unsynced. Each replaces its target only when all
  // are written: a reader never sees a new HTML page beside an old XML one.
  CFileDrafts drafts;
  for (size_t i = 0; i < deliveries_.size(); ++i) {
    const PageDelivery& delivery = deliveries_[i];
    if (delivery.channel != DeliveryChannel::kFile) continue;
    const size_t index = indexOf(delivery.output);
    FileDraft draft;
    draft.delivery = i;
    draft.path = delivery.localPath;
    draft.text = &texts[index].text;
    // Written from the render's pieces: the whole text is copied only for
    // a mail.
    if (written.Made()) draft.pieces = written.render->Pieces(slotOf[index]);
    drafts.drafts.push_back(std::move(draft));
  }
  DeliveryRecords records(DeliveryRecordsPath());
  bool mailsResolved = false;
  RunSideBySide(drafts.drafts.empty() ? 1 : 2, [&](int index) {
    if (index == 1) {
      if (!written.Made()) convertTexts();
      drafts.Write();
      if (written.Made()) written.render->ReleaseMasked();
      return;
    }
    if (!written.Made()) SetDigests(targets);
    TakeDigests();
    // Each output is given what differs from what it last delivered,
    // whatever brought the publish about.
    if (!records.Load()) AdoptEarlierRecord(records, log);
    // A mail queued whose record could not be written is delivered.
    mailsResolved = ResolveMailIntents(records);
    MarkDueDeliveries(records, deliveries_);
  });
  if (mailsResolved && !records.Save()) {
    deliveryFailed_ = true;
    if (log != nullptr)
      log->LogF(kLogError, kLogCritical, "Page '%s': cannot write '%s': %s", GetName(),
                records.Path().c_str(), std::strerror(errno));
  }
  if (!drafts.drafts.empty() && !written.Made()) textsConverted();

  // The "Published" lines follow the replacement, so a failed publish has
  // none.
  std::vector<FileDraft*> toPlace;
  for (FileDraft& draft : drafts.drafts) {
    const PageDelivery& delivery = deliveries_[draft.delivery];
    if (!delivery.due && IsRegularFile(delivery.localPath.c_str())) {
      delivery.output->written_ = true;
      LogUnchanged(delivery, log);
      continue;
    }
    toPlace.push_back(&draft);
  }
  if (!toPlace.empty()) {
    if (PlaceFileDrafts(GetName(), toPlace, log)) {
      for (const FileDraft* draft : toPlace) {
        const PageDelivery& delivery = deliveries_[draft->delivery];
        delivery.output->written_ = true;
        if (log != nullptr)
          log->LogF(kLogMessage, kLogFull, "Published %s page (%ld stories) '%s' to '%s'",
                    delivery.output->Label(), long(count), GetName(), delivery.localPath.c_str());
        records.Set(delivery.destination, delivery.digest);
      }
      if (!records.Save() && log != nullptr)
        log->LogF(kLogError, kLogCritical, "Page '%s': cannot write '%s': %s", GetName(),
                  records.Path().c_str(), std::strerror(errno));
    } else {
      deliveryFailed_ = true;
    }
  }

  emailDue = 0;
  bool mailDue = false;
  for (const PageDelivery& delivery : deliveries_) {
    if (delivery.channel != DeliveryChannel::kMail) continue;
    if (delivery.due) {
      mailDue = true;
    } else {
      LogUnchanged(delivery, log);
    }
  }
  if (mailDue && MailAwaitsFeeds() && log != nullptr)
    log->LogF(kLogMessage, kLogFull, "Page '%s': its e-mail waits for the first download of its feeds",
              GetName());
  if (mailDue && !MailAwaitsFeeds()) {
    const int64_t now = platform::WallClockNow();
    emailDue = 1;
    if (scheduleOnly != 0 && nextEmailTime != 0) {
      if (now < nextEmailTime) emailDue = 0;
      if (log != nullptr)
        log->LogF(kLogMessage, kLogDebug,
                  "Page '%s': %s time, TimeNow %ld TimeSince %ld LastEmail %ld EmailTimeToWait %ld",
                  GetName(), emailDue != 0 ? "Scheduled" : "Not Scheduled", long(now),
                  long(now - lastEmailTime), long(lastEmailTime), long(nextEmailTime - lastEmailTime));
    }
    // A mail of the whole page is read from the mailed output's file when
    // that was written (there are mail deliveries_: there is one mailed).
    CPageOutput& mailed = *MailedOutput();
    mailFromTemp_ = !mailed.On() || *mailed.File() == '\0' || skipSeen != 0 || !mailed.Written();
    CStrBuf mailHtml;
    if (emailDue != 0 && skipSeen != 0) {
      const int unsent = Render(Texts{{&mailed, &mailHtml}}, true, SeenCache(), nullptr);
      if (unsent == 0) {
        emailDue = 0;
        if (log != nullptr)
          log->LogF(kLogMessage, kLogFull, "Not sending email for '%s': No new stories.", GetName());
        if (scheduleOnly != 0) {
          WriteLastEmail(CStrBuf("no stories"));
          ScheduledMailAt(now);
          std::vector<std::pair<std::string, uint64_t>> schedule;
          AddScheduleRecords(schedule);
          if (!DeliveryRecords::Record(DeliveryRecordsPath(), schedule) && log != nullptr)
            log->LogF(kLogError, kLogCritical, "Page '%s': cannot write '%s': %s", GetName(),
                      DeliveryRecordsPath().c_str(), std::strerror(errno));
        }
      } else if (SeenCache() != nullptr) {
        SeenCache()->markAll = true;
      }
    } else if (emailDue != 0 && mailFromTemp_) {
      renderTexts();
      const CStrBuf& text = texts[indexOf(&mailed)].text;
      mailHtml.Assign(text.length, text.data);
    }
    if (emailDue != 0 && mailFromTemp_) {
      if (emailTempFile.length == 0) emailTempFile.Set(MakeTempFile(kPageTempFolder).c_str());
      if (emailTempFile.length == 0 || WriteWholeFile(emailTempFile.c_str(), mailHtml.length, mailHtml.data,
                                                      "wb", 1, 0) != mailHtml.length) {
        if (log != nullptr)
          log->LogF(kLogError, kLogCritical, "Page '%s': cannot write '%s': %s", GetName(),
                    emailTempFile.length > 0 ? emailTempFile.c_str() : kPageTempFolder, std::strerror(errno));
      }
    }
  }
  // What a page of many stories held goes with the status answered in
  // between: its texts and the render's pieces (tens of megabytes) are
  // freed on this thread (freed on another, much of them stayed resident),
  // the files its drafts replaced removed on a thread of their own.
  if (count >= kPageSplitStories) {
    RunSideBySide(2, [&](int index) {
      if (index == 1) {
        drafts.Discard();
        return;
      }
      if (written.Made()) written.render->ReleaseChunks();
      written.render.reset();
      for (OutputTexts& text : texts) {
        ServeControlIfPublishing();
        text.utf8.Release();
        text.text.Release();
      }
    });
  }
  if (log != nullptr) log->Flush(0);
  return published;
}

bool CPage::HoldMarks() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (email == 0 || emailDue == 0 || skipSeen == 0 || SeenCache() == nullptr || !SeenCache()->markAll)
    return false;
  // As the page's other refreshes: a small cache's text is made at once,
  // a large one's on the refresh thread.
  return SeenCache()->RefreshForCommit(SeenCache()->Count() >= kPageCacheApartEntries);
}

namespace {

// The folders of the relay's stores a queued mail passes through (the
// service sets them up there): a mail found in one was queued.
constexpr const char* kMailStoreFolders[] = {"emailqueue", "emailout", "emailretry", "emailsent",
                                             "emailerror"};

// The id part of a spool file's name ("<store name>_<id>.qvtl"), which
// stays the same in every store the mail moves to.
std::string SpoolIdOf(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t cut = name.find('_');
  if (cut == std::string::npos || name.size() < 5 || name.compare(name.size() - 5, 5, ".qvtl") != 0)
    return std::string();
  return name.substr(cut + 1, name.size() - 5 - cut - 1);
}

// Whether the mail of that spool id was queued: by this run (queued), or
// it is in the queue or past it.
bool MailQueued(const std::string& id, const std::set<std::string>& queued) {
  if (id.empty()) return false;
  if (queued.count(id) != 0) return true;
  const std::string suffix = "_" + id + ".qvtl";
  for (const char* folder : kMailStoreFolders) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    }
  }
  return false;
}

}  // namespace

bool CPage::ResolveMailIntents(DeliveryRecords& records,
                               const std::function<void(const std::string&, bool)>& marks) const {
  return records.ResolveIntents([this](const std::string& id) { return MailQueued(id, owner.queuedMails); },
                                marks);
}

void CPage::PlaceHeldMarks(const std::string& name, bool queued, CLogFile* log) {
  platform::PendingReplacement file;
  if (!platform::PendingReplacementNamed(CachePath(), name, &file) || !IsRegularFile(file.temp.c_str()))
    return;
  // Only a cache nothing has read or saved since the start takes them: one
  // in use holds newer marks.
  if (!queued || SeenCache() == nullptr || !SeenCache()->Idle()) {
    platform::DiscardReplacement(file);
    return;
  }
  if (platform::CommitReplacement(file) && platform::SyncParentFolder(file.target.c_str())) {
    if (log != nullptr)
      log->LogF(kLogMessage, kLogVerbose,
                "Page '%s': the marks of its mail queued before the stop are in '%s'", GetName(),
                file.target.c_str());
    return;
  }
  if (log != nullptr)
    log->LogF(kLogError, kLogCritical, "Page '%s': cannot put the marks of its queued mail in '%s': %s",
              GetName(), file.target.c_str(), std::strerror(errno));
}

void CPage::RecordQueuedMails(CLogFile* log) {
  DeliveryRecords records(DeliveryRecordsPath());
  if (!records.Load()) return;
  // The marks a mail sets, left beside the seen cache by a stop right
  // after the mail was queued, go in place before the cache is first read.
  if (!ResolveMailIntents(
          records, [this, log](const std::string& name, bool queued) { PlaceHeldMarks(name, queued, log); }))
    return;
  // Kept on disk when this fails: the next publish resolves them again.
  if (!records.Save() && log != nullptr)
    log->LogF(kLogError, kLogCritical, "Page '%s': cannot write '%s': %s", GetName(), records.Path().c_str(),
              std::strerror(errno));
}

void CPage::PrepareEmail(CLogFile* log, CEmailStore* queueStore, const char* senderName,
                         const char* senderAddress) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  DropPreparedEmail();
  preparedEmail_ = std::make_unique<BuiltEmail>();
  BuildEmail(log, queueStore, senderName, senderAddress, *preparedEmail_);
}

void CPage::DropPreparedEmail() {
  if (preparedEmail_ == nullptr) return;
  if (preparedEmail_->saved) preparedEmail_->process->RemoveEmail(preparedEmail_->message.get());
  preparedEmail_.reset();
}

int CPage::CreateEmail(CLogFile* log, CEmailStore* queueStore, const char* senderName,
                       const char* senderAddress) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  emailDue = 0;
  std::unique_ptr<BuiltEmail> built = std::move(preparedEmail_);
  if (built == nullptr) {
    built = std::make_unique<BuiltEmail>();
    BuildEmail(log, queueStore, senderName, senderAddress, *built);
  }
  int result = built->result;
  int queueError = 0;
  // The recipients it is for, recorded as its intent before it is queued:
  // a stop before its record is written finds it queued at the next start.
  std::vector<std::pair<std::string, uint64_t>> mailed;
  for (const PageDelivery& delivery : deliveries_)
    if (delivery.channel == DeliveryChannel::kMail && delivery.due)
      mailed.emplace_back(delivery.destination, delivery.digest);
  const size_t recipients = mailed.size();
  // A scheduled mail's boundary goes with the deliveries_ it makes.
  AddScheduleRecords(mailed);
  const std::string mailId = result == 0 ? SpoolIdOf(built->spoolPath) : std::string();
  // The held marks' new file, named with the intent: a stop after the
  // mail's rename and before theirs leaves it for the next start.
  const std::string marksFile = SeenCache() != nullptr ? SeenCache()->NewFileName() : std::string();
  if (result == 0) {
    errno = 0;
    if (!DeliveryRecords::RecordIntent(DeliveryRecordsPath(), mailId, mailed, marksFile)) {
      if (log != nullptr)
        log->LogF(kLogError, kLogCritical, "Page '%s': cannot write '%s': %s; its e-mail is not queued",
                  GetName(), DeliveryRecordsPath().c_str(),
                  errno != 0 ? std::strerror(errno) : "no mail id to record");
      built->process->RemoveEmail(built->message.get());
      built->saved = false;
      result = -1;
    }
  }
  if (result == 0) {
    built->message->Release();
    // The marks land right behind the mail they were made for, nothing
    // between the two renames; then the mail's folders are synced, and
    // only then the marks' folder (on the save batch's writer).
    CFolderSyncs mailSyncs;
    built->process->Items().SetSyncBatch(&mailSyncs);
    errno = 0;
    result = built->process->MoveEmail(built->message.get(), queueStore, 0);
    queueError = errno;
    built->process->Items().SetSyncBatch(nullptr);
    if (result == 0 && SeenCache() != nullptr)
      SeenCache()->CommitNewFile([&mailSyncs] { mailSyncs.Flush(); });
    mailSyncs.Flush();
  }
  if (result != 0 && built->tried && log != nullptr)
    log->LogF(kLogError, kLogCritical, "Page '%s': the e-mail could not be queued: %s (%d)%s%s", GetName(),
              StoreResultText(result), result, queueError != 0 ? ": " : "",
              queueError != 0 ? std::strerror(queueError) : "");
  if (result == 0) {
    // Queued and synced: its recipients have this page.
    owner.queuedMails.insert(mailId);
    if (!DeliveryRecords::Record(DeliveryRecordsPath(), mailed)) {
      // Its intent stands; the publish goes again and records it then.
      deliveryFailed_ = true;
      if (log != nullptr)
        log->LogF(kLogError, kLogCritical, "Page '%s': cannot write '%s': %s; it is tried again", GetName(),
                  DeliveryRecordsPath().c_str(), std::strerror(errno));
    }
    if (log != nullptr)
      log->LogF(kLogMessage, kLogVerbose, "Page '%s' mailed to %ld recipients", GetName(), long(recipients));
  }
  if (result != 0 && queueStore != nullptr) {
    // Its recipients have not been given this publish: their records stay,
    // and the publish goes again.
    deliveryFailed_ = true;
    lastEmailTime = built->previousEmailTime;
    nextEmailTime = built->previousNextEmail;
    if (log != nullptr)
      log->LogF(kLogError, kLogCritical, "Page '%s': publish not completed: its e-mail was not queued",
                GetName());
  }
  if (result != 0 && skipSeen != 0 && SeenCache() != nullptr) {
    // The stories marked for this mail go out with the next one.
    SeenCache()->DiscardNewFile();
    SeenCache()->Load();
    SeenCache()->markAll = false;
  }
  return result;
}

void CPage::BuildEmail(CLogFile* log, CEmailStore* queueStore, const char* senderName,
                       const char* senderAddress, BuiltEmail& built) {
  if (log != nullptr) log->LogF(kLogMessage, kLogFull, "Creating email for page %s", GetName());
  int& result = built.result;
  result = -1;
  built.previousEmailTime = lastEmailTime;
  built.previousNextEmail = nextEmailTime;
  std::unique_ptr<CStrBuf> text;
  const CPageOutput* mailed = MailedOutput();
  const char* source = mailFromTemp_ ? emailTempFile.c_str() : mailed != nullptr ? mailed->File() : "";
  if (*source != '\0') text = ReadWholeFile(source, nullptr, nullptr, "rb");
  if (text != nullptr && scheduleOnly != 0) {
    WriteLastEmail(*text);
    ScheduledMailAt(platform::WallClockNow());
  }
  if (mailFromTemp_ && emailTempFile.length > 0) {
    DeleteFileIfExists(emailTempFile.c_str());
    emailTempFile.Empty();
  }

  if ((text == nullptr || text->length == 0) && queueStore != nullptr && log != nullptr)
    log->LogF(kLogError, kLogCritical, "Page '%s': no e-mail made: its text '%s' %s", GetName(), source,
              text == nullptr ? "cannot be read" : "is empty");
  if (text != nullptr && text->length > 0 && queueStore != nullptr) {
    built.tried = true;
    built.process = std::make_unique<CEmailStore>("Email process", 0);
    built.process->Setup("Email process", kEmailProcessFolder, 0);
    built.message = std::make_unique<CEmailMessage>();
    CEmailMessage& message = *built.message;
    const char* mailHost = owner.mailHostName.length > 0 ? owner.mailHostName.c_str() : nullptr;
    const int created = message.CreateInStore(&built.process->Items(), mailHost, platform::WallClockNow());
    if (created != 0 && log != nullptr)
      log->LogF(kLogError, kLogCritical, "Page '%s': the e-mail cannot be created in '%s': %s", GetName(),
                kEmailProcessFolder, std::strerror(errno));
    if (created == 0) {
      CStrBuf sender;
      if (senderAddress != nullptr && *senderAddress != '\0' && senderName != nullptr &&
          *senderName != '\0') {
        sender.Format("<%s> \"%s\"", senderAddress, senderName);
      } else {
        sender.Format("<postmaster@%s> \"%s\"",
                      owner.mailHostName.length > 0 ? owner.mailHostName.c_str() : "localhost",
                      kDefaultSenderName);
      }
      CStrBuf subject;
      subject.Format("Latest news from '%s'", GetName());
      message.SetSubject(subject.c_str());
      message.SetFrom(sender.c_str());
      message.SetSender(sender.c_str());
      message.SetClientAddress("127.0.0.1");
      message.SetDate(platform::WallClockNow());
      CStrBuf body;
      body.Assign(text->length, text->data);
      // The encoder appends the CR LF that ends the page in the mail; the
      // message writer ends the body with one of its own, so the encoded
      // one goes.
      body.ToQuotedPrintable(76);
      if (body.length >= 2 && std::memcmp(body.data + body.length - 2, "\r\n", 2) == 0)
        body.KeepMid(0, body.length - 2);
      message.SetBody(kMimeHtml, kMimeQuotedPrintable, body);
      // A body with a content type and a transfer encoding is MIME.
      message.SetMimeVersion("1.0");
      // The body is the page's bytes: it is in the charset the page declares.
      CStrBuf contentType;
      contentType.Format("text/html; charset=\"%s\"", PageMailCharset(text->length, text->data));
      message.SetContentTypeString(contentType.c_str());
      // The recipients whose record differs: the others have this page.
      for (const PageDelivery& delivery : deliveries_) {
        if (delivery.channel != DeliveryChannel::kMail || !delivery.due) continue;
        const char* entry = delivery.recipient.c_str();
        CEmailAddress address;
        address.ParseListEntry(entry);
        message.AddRecipientAndTo(&address, true);
        if (log != nullptr) log->LogF(kLogMessage, kLogDebug, "Adding recipient %s", entry);
      }
      const std::string path = message.StorePath();
      built.spoolPath = path;
      errno = 0;
      result = message.Save();
      built.saved = result == 0;
      if (result != 0 && log != nullptr)
        log->LogF(kLogError, kLogCritical, "Page '%s': the e-mail '%s' cannot be written: %s", GetName(),
                  path.c_str(), errno != 0 ? std::strerror(errno) : StoreResultText(result));
    }
  }
}

void CPage::AddUpload(CFtpJob*& job, const char* source, const char* remote, const char* extension,
                      CLogFile* log) {
  if (job == nullptr) {
    job = new CFtpJob();
    job->SetServer(ftpHost.c_str(), ftpPort, ftpPassive);
    job->SetLogin(ftpUser.c_str(), ftpPassword.c_str(), nullptr);
    job->acceptUnverifiedSize = ftpAcceptUnverified;
    // Until the server confirms it, not only at the next publish.
    job->retryUploads = 1;
  }
  std::string component;
  const char* slash = std::strrchr(source, '/');
  const char* back = std::strrchr(source, '\\');
  if (back != nullptr && (slash == nullptr || back > slash)) slash = back;
  component = slash != nullptr ? slash + 1 : source;
  if (component.empty() || component == "." || component == "..") {
    CStrBuf safe;
    SafeName(safe);
    component = std::string(safe.c_str()) + extension;
  }
  CStrBuf copy;
  copy.Format("%s/%s", kFtpCopyFolder, component.c_str());
  if (!IsFolder(kFtpCopyFolder)) CreateFolderPath(kFtpCopyFolder, kPageFolderMode);
  MakeUniqueFileName(copy, false);
  errno = 0;
  const bool copied = CopyFileWithOptions(source, copy.c_str(), "wb", true, true, true, kPageFolderMode);
  const int error = errno;
  if (IsRegularFile(copy.c_str()) && GetFileLength(copy.c_str()) > 0) {
    // Each upload has a temporary name of its own on the server.
    job->AddOperation(kFtpStore, copy.c_str(), remote, 1, kFtpOwnTemporaryName);
  } else {
    DeleteFileIfExists(copy.c_str());
    // A copy that could not be written is a local failure: the publish
    // goes again.
    if (!copied) deliveryFailed_ = true;
    if (log != nullptr && !copied)
      log->LogF(kLogError, kLogCritical, "Page '%s': not uploading '%s': cannot write its copy '%s': %s",
                GetName(), source, copy.c_str(), error != 0 ? std::strerror(error) : "copy failed");
    else if (log != nullptr)
      log->LogF(kLogError, kLogCritical, "Not uploading empty file '%s' (%s)", source, copy.c_str());
  }
}

int RemoveStaleFtpCopies() {
  int removed = 0;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(kFtpCopyFolder, error)) {
    std::error_code itemError;
    if ((item.is_regular_file(itemError) || item.is_symlink(itemError)) &&
        std::filesystem::remove(item.path(), itemError))
      ++removed;
  }
  return removed;
}

CFtpJob* CPage::CreateFtpJob(CLogFile* log, std::vector<std::pair<std::string, uint64_t>>* uploads) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  CFtpJob* job = nullptr;
  const std::string recordsPath = DeliveryRecordsPath();
  for (const PageDelivery& delivery : deliveries_) {
    if (delivery.channel != DeliveryChannel::kFtp) continue;
    if (!delivery.output->Written()) continue;
    if (!delivery.due || owner.UploadInFlight(recordsPath, delivery.destination, delivery.digest)) {
      LogUnchanged(delivery, log);
      continue;
    }
    const int before = job != nullptr ? job->OperationCount() : 0;
    AddUpload(job, delivery.localPath.c_str(), delivery.remotePath.c_str(), delivery.output->CopyExtension(),
              log);
    if (uploads != nullptr && job != nullptr && job->OperationCount() > before)
      uploads->emplace_back(delivery.destination, delivery.digest);
  }
  if (job != nullptr && job->Operation(0) == nullptr) {
    delete job;
    job = nullptr;
  }
  return job;
}

bool CPage::ClearCache() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  const bool result = CPageBase::ClearCache();
  CStrBuf path;
  LastEmailPath(path);
  DeleteFileIfExists(path.c_str());
  return result;
}

int CPage::RenderXmlOnly(CStrBuf& xmlOut) {
  CPageOutput& output = XmlOutput();
  if (!output.On()) return 0;
  const PageTimes times(platform::WallClockNow());
  CStrBuf utf8;
  output.RenderHeader(utf8, times);
  Stream().Trim();
  const int total = Stream().Count();
  int position = 0;
  for (CPageStory* story = Stream().First(); story != nullptr; story = Stream().Next(story))
    output.RenderStory(utf8, story, ++position, total, nullptr);
  output.RenderFooter(utf8, times);
  AppendPageOutput(output.CharsetRule(), utf8, xmlOut);
  return 1;
}

}  // namespace vireloft
