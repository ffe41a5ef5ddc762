#include "app/feeds/feed_download_job.h"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "app/feeds/feed.h"
#include "app/feeds/feed_health.h"
#include "app/feeds/feeds_module.h"
#include "app/feeds/opml_list.h"
#include "app/notify/user_agent.h"
#include "app/stories/feed_parser.h"
#include "shared/base/charset/body_charset.h"
#include "shared/base/charset/charset_table.h"
#include "shared/base/charset/utf8_chars.h"
#include "shared/base/io/files.h"
#include "shared/base/mime/mime_types.h"
#include "shared/base/text/byte_scan.h"
#include "shared/base/text/hashes.h"
#include "shared/core/log/log_file.h"
#include "shared/net/socket/socket_errors.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

constexpr int kStatusTooLarge = 413;
constexpr int kStatusUnsupported = 415;
// A feed not updated for a failure of this host (its cache not written),
// not of the server: no HTTP status.
constexpr int kStatusLocalFailure = -1;

// The value of the first head line named name (case ignored), up to its
// line end, blanks trimmed; false when there is none.
bool HeadValue(const CStrBuf& head, const char* name, std::string& value) {
  std::string_view text(head.data != nullptr ? head.data : "", size_t(head.length));
  const size_t nameLength = std::strlen(name);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > nameLength && line[nameLength] == ':' &&
        strncasecmp(line.data(), name, nameLength) == 0) {
      line.remove_prefix(nameLength + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      value.assign(line);
      return true;
    }
    at = end + 1;
  }
  return false;
}

bool Inflate(const CStrBuf& input, CStrBuf& output, int windowBits, int limit) {
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(input.data);
  stream.avail_in = uInt(input.length);
  char piece[65536];
  int result = Z_OK;
  bool ok = true;
  while (result != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = sizeof piece;
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) {
      ok = false;
      break;
    }
    const int produced = int(sizeof piece - stream.avail_out);
    if (output.length + int64_t(produced) > limit) {
      ok = false;
      break;
    }
    output.AppendBytes(produced, piece);
    if (result == Z_OK && produced == 0 && stream.avail_in == 0) {
      ok = false;  // truncated
      break;
    }
  }
  inflateEnd(&stream);
  return ok;
}

// Whether body ends with the end tag of a feed's root element, blanks
// after it allowed: one that does not may be cut.
bool EndsWithFeedRootEnd(const CStrBuf& body) {
  std::string_view text(body.data != nullptr ? body.data : "", size_t(body.length));
  const size_t last = text.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos || text[last] != '>') return false;
  text = text.substr(0, last);
  text = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);  // npos + 1: all blanks
  return text.ends_with("</rss") || text.ends_with("</feed") || text.ends_with("</rdf:RDF");
}

}  // namespace

bool InflateBody(CStrBuf& body, int limit) {
  CStrBuf output;
  // gzip or zlib by their headers, else a raw deflate stream.
  if (!Inflate(body, output, 15 + 32, limit)) {
    output.Empty();
    if (!Inflate(body, output, -15, limit)) return false;
  }
  body.Assign(output.length, output.data);
  return true;
}

bool ReadBodyByHttpCharset(CStrBuf& body, const char* contentType, CStrBuf* note) {
  const std::string http = ContentTypeCharset(contentType);
  if (http.empty() || body.length == 0) return false;
  const BodyCharset withHeader = DecideBodyCharset(body.data, body.length, http.c_str());
  // Every charset decided here reads ASCII alike: the body alone is decided
  // only where it could read otherwise, or for the note.
  const bool ascii = AllAscii(body.data, body.data + body.length);
  if (ascii && (note == nullptr || withHeader.unknownName.empty())) return false;
  const BodyCharset alone = DecideBodyCharset(body.data, body.length, nullptr);
  if (note != nullptr && !withHeader.unknownName.empty() && alone.unknownName.empty())
    note->Format("charset '%s' is not known; read as %s", withHeader.unknownName.c_str(),
                 withHeader.name.c_str());
  if (ascii || withHeader.SameCharset(alone)) return false;
  // The cache is read without the header: the body is kept in UTF-8 behind
  // a byte-order mark, which outweighs any declaration.
  CStrBuf text;
  text.Assign(body.length, body.data);
  if (!withHeader.IsUtf8() && !ReadFeedBodyAsUtf8(withHeader, text)) return false;
  CStrBuf marked("\xEF\xBB\xBF");
  marked.AppendBytes(text.length, text.data);
  body.TakeFrom(marked);
  return true;
}

void HideSecretHeaders(const char* head, CStrBuf& out) {
  static const char* const kSecret[] = {"Cookie", "Set-Cookie", "Authorization", "Proxy-Authorization"};
  std::string_view text(head != nullptr ? head : "");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    const size_t lineEnd = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, lineEnd - at);
    bool hidden = false;
    for (const char* name : kSecret) {
      const size_t n = std::strlen(name);
      if (line.size() > n && line[n] == ':' && strncasecmp(line.data(), name, n) == 0) {
        out.AppendBytes(int(n), line.data());
        out.Append(": [hidden]");
        if (line.back() == '\n') out.Append(line.size() > 1 && line[line.size() - 2] == '\r' ? "\r\n" : "\n");
        hidden = true;
        break;
      }
    }
    if (!hidden) out.AppendBytes(int(line.size()), line.data());
    at = lineEnd;
  }
}

CFeedDownloadJob::CFeedDownloadJob(CFeed* downloadFeed)
    : CHttpJob(downloadFeed, downloadFeed->url.c_str(), downloadFeed->feedName.c_str(), nullptr),
      feed(downloadFeed) {
  heldBodyLimit = kFeedBodyHeldBytes;
  // A feed of a downloaded list goes only where a remote may send us.
  if (feed->NamedByRemote()) namedByRemote = 1;
  SetProductUserAgent(*this);
  feed->downloadJob = this;
}

CFeedDownloadJob::~CFeedDownloadJob() {
  if (feed->downloadJob == this) feed->downloadJob = nullptr;
}

void CFeedDownloadJob::OnStart() {
  feed->downloading = true;
  CLogFile* log = feed->owner->log.get();
  if (log == nullptr) return;
  if (redirectCount == 0 && retryCount == 0) {
    if (log->level >= kLogFull && (log->typeMask & 8) != 0) {
      log->LogF(kLogMessage, kLogFull, "Downloading feed '%s' (%s)", feed->feedName.c_str(),
                feed->url.c_str());
    } else {
      log->LogF(kLogMessage, kLogVerbose, "Downloading feed '%s'", feed->feedName.c_str());
    }
  } else if (retryCount > 0 && redirectCount == 0) {
    log->LogF(kLogMessage, kLogDebug, "Retrying feed '%s' : %d", feed->feedName.c_str(), retryCount);
  } else {
    CStrBuf target;
    GetUrl(target);
    log->LogF(kLogMessage, kLogDebug, "Redirecting feed '%s' to %s", feed->feedName.c_str(), target.c_str());
  }
  TrackPermanentRedirect();
  if (tls != 0 && acceptUntrusted != 0)
    log->LogF(kLogWarning, kLogGeneral, "Feed '%s': the server's certificate is accepted even when untrusted",
              feed->feedName.c_str());
}

bool IsFeedDocument(const CStrBuf& body) {
  // The head of the body is enough: what may stand before the root is
  // looked at in its first bytes, UTF-16 read as UTF-8.
  constexpr int kHead = 8192;
  std::string_view text(body.data != nullptr ? body.data : "", size_t(std::min(body.length, kHead)));
  CStrBuf utf8;
  int mark = 0;
  const Utf16Order utf16 = DetectUtf16(text.data(), int(text.size()), &mark);
  if (utf16 != Utf16Order::kNone) {
    if (!AppendUtf16AsUtf8(text.data() + mark, int(text.size()) - mark, utf16, utf8)) return false;
    text = std::string_view(utf8.data != nullptr ? utf8.data : "", size_t(utf8.length));
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (;;) {
    const size_t open = text.find_first_not_of(" \t\r\n");
    if (open == std::string_view::npos || text[open] != '<') return false;
    text.remove_prefix(open);
    // Declaration, processing instructions, comments and the document type
    // (with an internal subset) before the root.
    const char* close = nullptr;
    if (text.starts_with("<?")) {
      close = "?>";
    } else if (text.starts_with("<!--")) {
      close = "-->";
    } else if (text.starts_with("<!")) {
      const size_t subset = text.find('[');
      const size_t end = text.find('>');
      close = subset != std::string_view::npos && subset < end ? "]>" : ">";
    }
    if (close == nullptr) break;
    const size_t end = text.find(close, 2);
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + std::strlen(close));
  }
  text.remove_prefix(1);
  const size_t nameEnd = text.find_first_of(" \t\r\n/>");
  if (nameEnd == std::string_view::npos) return false;
  const std::string_view name = text.substr(0, nameEnd);
  return name == "rss" || name == "feed" || name == "rdf:RDF";
}

int CheckFeedBody(CStrBuf& body, const CStrBuf& responseHead, CStrBuf* charsetNote) {
  std::string contentType;
  const bool typed = HeadValue(responseHead, "Content-Type", contentType);
  // Any other type is taken when the body turns out a feed document.
  const bool feedType = !typed || IsFeedContentType(contentType.c_str()) ||
                        strncasecmp(contentType.c_str(), "text/html", 9) == 0;
  if (body.length > kMaxFeedBytes) return feedType ? kStatusTooLarge : kStatusUnsupported;
  std::string encoding;
  if (HeadValue(responseHead, "Content-Encoding", encoding) && !encoding.empty() &&
      strcasecmp(encoding.c_str(), "identity") != 0) {
    if (strcasecmp(encoding.c_str(), "gzip") != 0 && strcasecmp(encoding.c_str(), "x-gzip") != 0 &&
        strcasecmp(encoding.c_str(), "deflate") != 0)
      return kStatusUnsupported;
    if (!InflateBody(body, kMaxFeedBytes)) return feedType ? kStatusTooLarge : kStatusUnsupported;
  }
  if (!feedType && !IsFeedDocument(body)) return kStatusUnsupported;
  if (typed) ReadBodyByHttpCharset(body, contentType.c_str(), charsetNote);
  return 0;
}

int StoreFeedBody(const CStrBuf& body, const char* cachePath, bool* cacheWriteFailed) {
  if (cacheWriteFailed != nullptr) *cacheWriteFailed = false;
  // The cache is read only when it has the body's length; a cache that
  // cannot be read counts as changed.
  FileStat cached;
  if (GetFileInfo(cachePath, &cached) == 0 && (cached.mode & kFileStatRegular) != 0 &&
      cached.size == body.length) {
    std::unique_ptr<CStrBuf> old = ReadWholeFile(cachePath, nullptr, nullptr, "rb");
    if (old != nullptr && old->length == body.length &&
        (body.length == 0 || std::memcmp(old->data, body.data, size_t(body.length)) == 0))
      return 204;
  }
  if (!ReplaceFeedCache(cachePath, body)) {
    if (cacheWriteFailed != nullptr) *cacheWriteFailed = true;
    return 500;
  }
  return 200;
}

int StoreNewFeedBody(const CStrBuf& body, const char* cachePath, bool* cacheWriteFailed) {
  platform::UnlinkedFile written;
  WriteNewFeedCache(cachePath, body, &written);
  return StoreWrittenFeedBody(written, body, cachePath, cacheWriteFailed);
}

int StoreWrittenFeedBody(platform::UnlinkedFile& written, const CStrBuf& body, const char* cachePath,
                         bool* cacheWriteFailed) {
  if (cacheWriteFailed != nullptr) *cacheWriteFailed = false;
  if (platform::LinkUnlinkedFile(written)) return 200;
  if (errno == EEXIST) return StoreFeedBody(body, cachePath, cacheWriteFailed);
  if (cacheWriteFailed != nullptr) *cacheWriteFailed = true;
  return 500;
}

int TakeFeedBody(CStrBuf& body, const CStrBuf& responseHead, const char* cachePath, bool* cacheWriteFailed) {
  if (cacheWriteFailed != nullptr) *cacheWriteFailed = false;
  const int checked = CheckFeedBody(body, responseHead);
  return checked != 0 ? checked : StoreFeedBody(body, cachePath, cacheWriteFailed);
}

void ReadValidators(const CStrBuf& responseHead, CFeedValidators& validators) {
  std::string etag;
  std::string lastModified;
  HeadValue(responseHead, "ETag", etag);
  HeadValue(responseHead, "Last-Modified", lastModified);
  validators.Set(lastModified.c_str(), etag.c_str());
}

bool FeedTakeWritesMarker(int status, bool markerMissing, int64_t bodyBytes) {
  return status != 200 || !markerMissing || bodyBytes <= 0;
}

CCombiningLock& FeedFolderLock() {
  static CCombiningLock lock;
  return lock;
}

CFeedBodyWork::~CFeedBodyWork() {
  if (!bodyPath.IsEmpty()) DeleteFileIfExists(bodyPath.c_str());
}

int64_t CFeedBodyWork::BodyBytes() const {
  return bodyPath.IsEmpty() ? int64_t(body.length) : GetFileLength(bodyPath.c_str());
}

void CFeedBodyWork::Run() {
  if (ofCache) {
    ParseOwnCopy(cachePath.c_str(), texts, parse, &cacheRead);
    return;
  }
  if (!bodyPath.IsEmpty()) {
    std::unique_ptr<CStrBuf> read = ReadWholeFile(bodyPath.c_str(), nullptr, nullptr, "rb");
    if (read != nullptr) body.TakeFrom(*read);
    DeleteFileIfExists(bodyPath.c_str());
    bodyPath.Empty();
  }
  status = CheckFeedBody(body, responseHead, &charsetNote);
  if (status != 0 && status != kStatusUnsupported) return;
  if (status == 0 && !cacheMissing && !EndsWithFeedRootEnd(body)) {
    TakeParsedBeforeTurn();
    return;
  }
  if (status != 0 || !cacheMissing) {
    TakeInTurn(nullptr);
    return;
  }
  // A new cache's body is written unnamed before the turn: only its link
  // changes the folder.
  platform::UnlinkedFile written;
  WriteNewFeedCache(cachePath.c_str(), body, &written);
  if (parseBesideTurn)
    TakeNewBodyBesideTurn(written);
  else
    TakeInTurn(&written);
}

void CFeedBodyWork::FileSteps(platform::UnlinkedFile* written) {
  if (status == 0 && keepCache_) {
    // A cut body is parsed, but the cache keeps the copy it has.
    status = 200;
  } else if (status == 0) {
    status = written != nullptr ? StoreWrittenFeedBody(*written, body, cachePath.c_str(), &cacheWriteFailed)
                                : StoreFeedBody(body, cachePath.c_str(), &cacheWriteFailed);
    if (cacheWriteFailed) cacheWriteError = errno != 0 ? errno : EIO;
  }
  markerLeftOut = !FeedTakeWritesMarker(keepCache_ ? 204 : status, markerMissing, body.length);
  // The validators are kept with the cache, for the first request after a
  // restart or a reconfiguration: in the status marker, written anew with
  // them after the cache, so that they never name a cache they did not
  // come with (an OPML feed, without a marker, in a file of their own).
  bool writeValidators = false;
  if ((status == 200 || status == 204) && !keepCache_) {
    ReadValidators(responseHead, validators);
    writeValidators = !(validators.IsEmpty() && previousValidators.IsEmpty()) &&
                      (status == 200 || !validators.SameAs(previousValidators));
  }
  if (statusPath.length == 0) {
    if (writeValidators &&
        !WriteFeedValidators(FeedValidatorsPath(cachePath.c_str()).c_str(), validators, cachePath.c_str()))
      validatorsWriteError = errno != 0 ? errno : EIO;
  } else if (writeValidators && !(markerLeftOut && validators.IsEmpty())) {
    // A new cache without a marker needs one only to hold validators: made
    // with the cache's time, the fetch's, as it would stand without one.
    const int64_t time = markerLeftOut ? kFeedCacheTime : 0;
    markerLeftOut = false;
    if (!WriteFeedStatusValidators(statusPath.c_str(), validators, cachePath.c_str(), time))
      markerWriteError = errno != 0 ? errno : EIO;
  } else if (!markerLeftOut && !WriteFeedStatusMarker(statusPath.c_str(), markerMissing)) {
    markerWriteError = errno != 0 ? errno : EIO;
  }
  // The lent seen cache's file is read in this turn too when the parse
  // will use it (Count reads an unloaded cache back).
  if (ParsesBody() && parse.seenCache != nullptr && parse.seenCache->Unloaded()) parse.seenCache->Count();
}

bool CFeedBodyWork::ParsesBody() const { return status == 200 || (status == 204 && !storiesOfCache); }

void CFeedBodyWork::TakeInTurn(platform::UnlinkedFile* written) {
  // The feed's file steps in one turn (perhaps run by the worker that
  // holds it); its parse runs beside the others'.
  FeedFolderLock().Run([&] { FileSteps(written); });
  if (status != 200 && status != 204) return;
  // A 204 body is the cache's bytes: parsed as the cache would be, unless
  // the feed holds their stories already.
  if (!ParsesBody()) {
    parse.unchanged = true;
    return;
  }
  ParseFeedBody(&body, contentTime, texts, parse);
}

void CFeedBodyWork::TakeNewBodyBesideTurn(platform::UnlinkedFile& written) {
  // The link is almost always the cache's whole story (200): the body is
  // parsed while the folder's turn comes round, and the parse set aside
  // in the rare take that does not want it. The file steps keep the body
  // as received (a link that falls back writes or compares it); the parse
  // changes a copy in place.
  CStrBuf parsed;
  parsed.Assign(body.length, body.data);
  CCombiningLock::Pending fileSteps;
  FeedFolderLock().Start(fileSteps, [this, &written] { FileSteps(&written); });
  ParseFeedStories(&parsed, contentTime, texts, parse);
  parsed.Empty();
  FeedFolderLock().Finish(fileSteps);
  // The seen cache's entries are read in the turn: touched after it.
  if (KeepsParse()) TouchParsedStories(parse);
}

bool CFeedBodyWork::KeepsParse() {
  if (status != 200 && status != 204) {
    parse.Forget();
    return false;
  }
  if (!ParsesBody()) {
    parse.Forget();
    parse.unchanged = true;
    return false;
  }
  return true;
}

void CFeedBodyWork::TakeParsedBeforeTurn() {
  // The file steps keep the body as received; the parse changes a copy.
  CStrBuf parsed;
  parsed.Assign(body.length, body.data);
  ParseFeedStories(&parsed, contentTime, texts, parse);
  parsed.Empty();
  keepCache_ = parse.result == kFeedCut;
  FeedFolderLock().Run([this] { FileSteps(nullptr); });
  if (!KeepsParse()) return;
  parse.cacheKept = keepCache_;
  TouchParsedStories(parse);
}

namespace {

// answered: the server's status (200 also for a body the same as the
// cache, which the feed counts as 204).
void LogCompletion(CFeed* feed, CLogFile* log, int answered) {
  NoteFeedStatus(*feed, platform::WallClockNow(), log);
  if (log == nullptr) return;
  if (feed->status != 200 && feed->status != 204 && feed->status != 304) {
    // The warning before this line named the failure; the feed keeps the
    // stories it had.
    log->LogF(kLogMessage, kLogVerbose, "Feed '%s' (%s) not updated (%ld).", feed->feedName.c_str(),
              feed->url.c_str(), long(feed->status));
    log->Flush(0);
    return;
  }
  if (log->level > kLogFull && (log->typeMask & 8) != 0) {
    log->LogF(kLogMessage, kLogFull, "Feed '%s' (%s) complete (%ld%s).", feed->feedName.c_str(),
              feed->url.c_str(), long(answered), answered == 200 && feed->status == 204 ? ", unchanged" : "");
  } else if (log->level > kLogVerbose && (log->typeMask & 8) != 0) {
    log->LogF(kLogMessage, kLogFull, "Feed '%s' (%s) complete.", feed->feedName.c_str(), feed->url.c_str());
  } else {
    log->LogF(kLogMessage, kLogVerbose, "Feed '%s' complete.", feed->feedName.c_str());
  }
  log->Flush(0);
}

// "at HH:MM:SS" (local time) for a time to come, "now" for one past,
// "not scheduled" for none.
void FormatAttemptTime(int64_t when, CStrBuf& out) {
  if (when <= 0 || when == CFeedSchedule::kNotDue) {
    out.Set("not scheduled");
    return;
  }
  if (when <= platform::WallClockNow()) {
    out.Set("now");
    return;
  }
  const time_t at = time_t(when);
  struct tm local {};
  localtime_r(&at, &local);
  out.Format("at %04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
}

void WriteDebugRecord(CFeed* feed, const CStrBuf& record) {
  if (feed->DebugLogPath().length == 0 || record.length == 0) return;
  CDiskFile file;
  if (file.OpenPath(feed->DebugLogPath().c_str(), OpenAppend)) {
    file.WriteBuffer(record, true);
    file.Close();
  }
}

}  // namespace

void AttachFeedBody(CFeed* feed, CFeedBodyWork& work) {
  CLogFile* log = feed->owner->log.get();
  // Work cut short by an exception is a failed take; its parse is not used.
  if (!work.completed) work.status = 500;
  // A take cut short may have replaced the cache all the same.
  if (!work.completed || work.cacheWriteFailed) feed->storiesOfCache = false;
  feed->status = work.status;
  // The next fetch makes the marker without a look for it.
  if (work.markerLeftOut) feed->markerMissing = true;
  // A local write that failed is named as such, never as the server's
  // answer: the download worked, the feed keeps its previous stories.
  if (work.cacheWriteFailed) {
    feed->status = kStatusLocalFailure;
    CStrBuf text;
    text.Format("cannot write the cache file '%s': %s", feed->cachePath.c_str(),
                std::strerror(work.cacheWriteError));
    feed->SetRareText(&FeedRareTexts::failureText, text.c_str());
    if (log != nullptr)
      log->LogF(kLogError, kLogGeneral, "Feed '%s': not updated: %s", feed->feedName.c_str(), text.c_str());
  }
  if (work.markerWriteError != 0 && log != nullptr)
    log->LogF(kLogWarning, kLogGeneral, "Feed '%s': cannot write the status file '%s': %s",
              feed->feedName.c_str(), work.statusPath.c_str(), std::strerror(work.markerWriteError));
  if (work.validatorsWriteError != 0 && log != nullptr)
    log->LogF(kLogWarning, kLogGeneral, "Feed '%s': cannot write the validators file '%s': %s",
              feed->feedName.c_str(), FeedValidatorsPath(work.cachePath.c_str()).c_str(),
              std::strerror(work.validatorsWriteError));
  if (work.status == 200 || work.status == 204) {
    // The same body again may come with new validators: the next request
    // sends those, so that the server can answer 304.
    if (work.status == 200 && feed->OpmlSource().length > 0) feed->owner->RecordOpmlChange(feed);
    feed->validators = std::move(work.validators);
  }
  WriteDebugRecord(feed, work.debugRecord);
  // One word on the body's charset: the parse's, else the header's.
  if (log != nullptr && !work.charsetNote.IsEmpty() && work.parse.stories.CharsetNote().IsEmpty())
    log->LogF(kLogWarning, kLogGeneral, "Feed '%s': %s", feed->feedName.c_str(), work.charsetNote.c_str());
  // The failure's own line above says why it was not updated.
  feed->ApplyParse(work.cacheWriteFailed ? nullptr : log, work.contentTime, work.parse);
  if (!work.cacheWriteFailed) LogCompletion(feed, log, 200);
  feed->EndDownload();
}

void CFeedDownloadJob::TrackPermanentRedirect() {
  // Every hop from the configured URL permanent: the last one is the new URL.
  if (redirectCount == 0 || (redirectCount > 1 && movedTo_.IsEmpty())) return;
  if (redirectStatus == 301 || redirectStatus == 308) {
    movedStatus_ = redirectStatus;
    GetUrl(movedTo_);
  } else {
    movedTo_.Empty();
  }
}

void CFeedDownloadJob::OnComplete() {
  CLogFile* log = feed->owner->log.get();
  if (!movedTo_.IsEmpty() && responseStatus >= 200 && responseStatus < 400)
    NoteFeedMoved(*feed, movedStatus_, movedTo_.c_str(), log);
  std::unique_ptr<CFeedBodyWork> work;
  if (responseStatus == 200) {
    CStrBuf body;
    if (bodyHeld) {
      body.TakeFrom(responseBody);
      work = std::make_unique<CFeedBodyWork>();
    } else if (spoolFile == nullptr || spoolFilePath.IsEmpty()) {
      feed->status = 204;
    } else if (GetFileLength(spoolFilePath.c_str()) > kMaxFeedBytes) {
      feed->status = kStatusTooLarge;
    } else {
      // The work takes the spool file over and reads it on its turn.
      work = std::make_unique<CFeedBodyWork>();
      work->bodyPath.Set(spoolFilePath.c_str());
      spoolFilePath.Empty();
    }
    if (work != nullptr) {
      work->body.TakeFrom(body);
      work->responseHead.Assign(responseHead.length, responseHead.data);
      work->cachePath.Set(feed->cachePath.c_str());
      work->statusPath.Set(feed->StatusPath().c_str());
      // The work writes the marker; a failed write only costs the next one
      // a look.
      work->markerMissing = feed->markerMissing;
      feed->markerMissing = false;
      work->cacheMissing = feed->cacheMissing;
      feed->cacheMissing = false;
      work->texts = feed->ParseTexts();
      work->contentTime = platform::WallClockNow();
      work->storiesOfCache = feed->storiesOfCache;
      work->previousValidators.Set(feed->validators.LastModified(), feed->validators.ETag());
      if (feed->DebugLogPath().length > 0) BuildDebugRecord(work->debugRecord);
      // The feed stays busy until the module attaches the result.
      if (feed->owner->HandOffBody(feed, work)) return;
      work->Run();
      work->completed = true;
      AttachFeedBody(feed, *work);
      return;
    }
    if (feed->status == 204) feed->WriteStatusMarker();
  } else if (responseStatus == 204 || responseStatus == 304 || responseStatus == 400 ||
             responseStatus == 404) {
    feed->WriteStatusMarker();
    feed->status = responseStatus;
  } else {
    feed->status = responseStatus;
  }
  CStrBuf record;
  if (feed->DebugLogPath().length > 0) BuildDebugRecord(record);
  WriteDebugRecord(feed, record);
  feed->Parse(log);
  LogCompletion(feed, log, responseStatus);
  feed->EndDownload();
}

void CFeedDownloadJob::OnFailure(int final, int code, const char* text) {
  (void) final;
  // A download whose body a worker holds has completed already.
  if (!feed->busy || feed->bodyWork != 0) return;
  feed->status = code < 0 ? code : -1;
  if (code == kSocketOwnAddress) {
    // The log names where the refused URL pointed.
    CStrBuf where(text != nullptr ? text : "");
    CStrBuf target;
    GetUrl(target);
    where.AppendFormat(": %s", target.c_str());
    feed->SetRareText(&FeedRareTexts::failureText, where.c_str());
  } else {
    feed->SetRareText(&FeedRareTexts::failureText, text);
  }
  CLogFile* log = feed->owner->log.get();
  feed->Parse(log);
  feed->EndDownload();
  const std::string what = FailureWithCause(code, text, false);
  if (log != nullptr) {
    CStrBuf next;
    FormatAttemptTime(feed->scheduledDue, next);
    log->LogF(kLogWarning, kLogGeneral, "Feed '%s' (%s) failed: %s after %ld bytes received; next attempt %s",
              feed->feedName.c_str(), feed->url.c_str(), what.c_str(), long(attemptBytes), next.c_str());
    log->Flush(0);
  }
  NoteFeedFailed(*feed, platform::WallClockNow(), 0, FailureWithCause(code, text, true).c_str(), log);
}

std::string CFeedDownloadJob::FailureWithCause(int code, const char* text, bool withCode) const {
  std::string out = text != nullptr ? text : "";
  if (withCode) out += " (" + std::to_string(code) + ")";
  const std::string cause = ConnectFailureCause(host.c_str(), code, text);
  if (!cause.empty()) out += ": " + cause;
  return out;
}

void CFeedDownloadJob::OnRetry(int code, const char* text, int64_t nextAttempt) {
  CLogFile* log = feed->owner->log.get();
  if (log == nullptr) return;
  CStrBuf next;
  FormatAttemptTime(nextAttempt, next);
  const std::string what = FailureWithCause(code, text, true);
  log->LogF(kLogWarning, kLogGeneral, "Feed '%s' (%s): %s after %ld bytes received; retry %d %s",
            feed->feedName.c_str(), feed->url.c_str(), what.c_str(), long(attemptBytes), retryCount,
            next.c_str());
  log->Flush(0);
  NoteFeedFailed(*feed, platform::WallClockNow(), 0, what.c_str(), log);
}

void CFeedDownloadJob::BuildDebugRecord(CStrBuf& record) {
  const time_t now = time_t(platform::WallClockNow());
  struct tm local {};
  localtime_r(&now, &local);
  record.Format("%02d/%02d/%4d %02d:%02d:%02d ", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec);
  CStrBuf stamp(record);
  record.AppendFormat("%s: Feed: '%s' requested last modified: %ld\r\n", stamp.c_str(),
                      feed->feedName.c_str(), long(feed->lastContent));
  CStrBuf request;
  BuildRequest(request);
  record.Append("Request sent:\r\n");
  HideSecretHeaders(request.c_str(), record);
  record.Append("\r\nHeader received:\r\n");
  HideSecretHeaders(responseHead.c_str(), record);
  record.Append("\r\n");
}

COpmlDownloadJob::COpmlDownloadJob(CFeedsModule* module, const char* entryText,
                                   std::shared_ptr<OpmlFetchResult> result)
    : CHttpJob(module, entryText, nullptr, nullptr),
      entry(entryText),
      module_(module),
      result_(std::move(result)) {
  SetProductUserAgent(*this);
}

COpmlDownloadJob::~COpmlDownloadJob() {
  if (result_ != nullptr) result_->done = true;
}

void COpmlDownloadJob::OnComplete() {
  if (entry.length == 0 || responseStatus < 200 || responseStatus > 299) return;
  const int64_t size =
      spoolFile != nullptr && !spoolFilePath.IsEmpty() ? GetFileLength(spoolFilePath.c_str()) : 0;
  if (spoolFile == nullptr || spoolFilePath.IsEmpty() || size > kMaxOpmlBytes) {
    if (module_->log != nullptr && spoolFile != nullptr)
      module_->log->LogF(kLogWarning, kLogGeneral,
                         "OPML list '%s' refused: %lld bytes, more than the limit of %d", entry.c_str(),
                         static_cast<long long>(size), kMaxOpmlBytes);
    return;
  }
  std::unique_ptr<CStrBuf> text = ReadWholeFile(spoolFilePath.c_str(), nullptr, nullptr, "rb");
  if (text == nullptr || text->length == 0) return;
  COpmlList list(entry.c_str(), module_->log.get());
  if (list.Merge(*text) != 0 || !list.Save()) return;
  if (result_ != nullptr) list.Write(result_->text);
}

void COpmlDownloadJob::OnFailure(int, int, const char* text) {
  CLogFile* log = module_->log.get();
  if (log == nullptr) return;
  if (responseTooLarge) {
    CStrBuf size;
    if (contentLength >= 0)
      size.Format("%lld bytes", static_cast<long long>(contentLength));
    else
      size.Format("more than %lld bytes", static_cast<long long>(attemptBytes));
    log->LogF(kLogWarning, kLogGeneral, "OPML list '%s' refused: %s, more than the limit of %d",
              entry.c_str(), size.c_str(), kMaxOpmlBytes);
  } else {
    log->LogF(kLogWarning, kLogGeneral, "OPML list '%s' failed: %s", entry.c_str(),
              text != nullptr ? text : "");
  }
  log->Flush(0);
}

}  // namespace vireloft
