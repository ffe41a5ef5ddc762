// The developer switches of the command line.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/feeds/feeds_module.h"
#include "app/news_service.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/text/hashes.h"
#include "shared/base/threads/thread_base.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/mail/address/email_address.h"
#include "shared/mail/message/email_message.h"
#include "shared/mail/mime/mime_part.h"
#include "shared/mail/smtp/smtp_relay.h"
#include "shared/net/ftp/ftp_client_multiplexer.h"
#include "shared/net/ftp/ftp_job.h"
#include "shared/net/http/sync_client.h"
#include "shared/net/startup/network.h"
#include "shared/platform/random/random_bytes.h"
#include "shared/platform/service/service_host.h"
#include "shared/platform/threads/sync.h"
#include "shared/platform/threads/thread_checker.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

constexpr char kUtf8DefaultOutput[] = "testutf8result.txt";
// Slots run from 0 to 79. AnalyseTextShape scales its values by 79, the last slot, so changing
// this count means changing those factors too.
constexpr int kShapeSlots = 80;
// A length of the shape file's records is capped here before averaging.
constexpr double kShapeLengthCap = 81.0;
constexpr int kIeTimeoutSeconds = 60;
constexpr int kTestFtpSeconds = 120;

// An index past the end and a null list both give null, so callers test for a missing argument in
// one way. A negative index is not caught.
const char* Argument(const CStringList* arguments, int index) {
  return arguments != nullptr && index < arguments->count ? arguments->GetAt(index) : nullptr;
}

bool HasText(const char* text) { return text != nullptr && *text != '\0'; }

// The bytes of a file as they are (no version line taken off); null when
// it cannot be read.
std::unique_ptr<CStrBuf> ReadRaw(const char* path) {
  // The size is measured before the file is opened and compared again with what was read. The
  // limit keeps the later cast to int in range with 16 to spare.
  if (!IsRegularFile(path)) return nullptr;
  const int64_t size = GetFileLength(path);
  if (size < 0 || size > INT32_MAX - 16) return nullptr;
  auto bytes = std::make_unique<CStrBuf>();
  CDiskFile file;
  if (!file.OpenPath(path, OpenRead)) return nullptr;
  if (size > 0) file.ReadAppend(int(size), bytes.get());
  // A short read is treated as a failure, so callers get the whole file or null. An empty file
  // gives an empty buffer, not null, and callers that care must check the length.
  if (!file.Close() || bytes->length != size) return nullptr;
  return bytes;
}

// Written whole, without a version line; 0 or -1.
int WriteRaw(const char* path, const CStrBuf& text) {
  // A partial write counts as failure: the byte count returned must equal the whole length.
  return WriteWholeFile(path, text.length, text.data, "wb", 1, 0) == text.length ? 0 : -1;
}

// "%3.2f, " and the like: the project's formatter has no floating point.
void AppendNumber(CStrBuf& out, const char* format, double value) {
  // Longer results are cut to 63 characters by snprintf. The format must hold exactly one
  // floating-point conversion, since value is the only argument passed.
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  out.Append(text);
}

// One record of the line-shape file, as read.
struct ShapeRecord {
  // Lengths in a record are per line, and a length of 0 means a blank line. A record with no lines
  // keeps all its defaults.
  uint32_t lines = 0;
  double averageLength = 0;
  double averageFilled = 0;
  double blankRatio = 0;
  double ratio = 0;  // first five filled lines over the last five; 0: none
};

// Reads "EML", a count and that many lengths per record; stops at the end
// or at the first record that does not fit in the bytes left.
std::vector<ShapeRecord> ReadShapeRecords(const CStrBuf& bytes) {
  // Here at never passes size, because each step forward is checked against the bytes left. That
  // keeps the unsigned size - at from wrapping round.
  std::vector<ShapeRecord> records;
  size_t at = 0;
  const size_t size = size_t(bytes.length);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data);
  auto read32 = [&](size_t offset) {
    uint32_t value = 0;
    // Copied because the offset need not be aligned for a 32-bit read. The value is taken in the
    // byte order of the machine.
    std::memcpy(&value, data + offset, 4);
    return value;
  };
  // Seven bytes are the three of the mark and the four of the count. A record of 2 lines thus
  // takes 7 + 2 * 4 = 15 bytes.
  while (size - at >= 7 && std::memcmp(data + at, "EML", 3) == 0) {
    const uint32_t n = read32(at + 3);
    at += 7;
    // Multiplied in 64 bits, since a large count times 4 would overflow 32 bits and pass the test.
    // Records read before this one are still returned.
    if (uint64_t(n) * 4 > size - at) break;
    ShapeRecord record;
    record.lines = n;
    uint64_t sum = 0;
    uint32_t blanks = 0;
    std::vector<uint32_t> filled;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t length = read32(at + size_t(i) * 4);
      sum += length;
      if (length == 0) {
        ++blanks;
      } else {
        filled.push_back(length);
      }
    }
    at += size_t(n) * 4;
    if (n > 0) {
      record.blankRatio = double(blanks) / n;
      // The cap applies to the average, not to single lines: lengths 200 and 0 average 100 and are
      // stored as 81.
      record.averageLength = std::min(double(sum) / n, kShapeLengthCap);
      if (!filled.empty())
        record.averageFilled = std::min(double(sum) / double(filled.size()), kShapeLengthCap);
      // With at least 11 filled lines the first five and the last five cannot overlap. Shorter
      // texts keep ratio 0, which AnalyseTextShape leaves out of its ratio figures.
      if (filled.size() > 10) {
        uint64_t first = 0, last = 0;
        for (size_t i = 0; i < 5; ++i) {
          first += filled[i];
          last += filled[filled.size() - 1 - i];
        }
        // Five first lines of 300 bytes together and five last ones of 150 give 2.0. Above 1 the
        // text starts with longer lines than it ends with.
        if (first != 0 && last != 0) record.ratio = double(first) / double(last);
      }
    }
    records.push_back(record);
  }
  return records;
}

// The fraction is cut off and the result held within 0 to 79, so a value at or beyond the top
// lands in the last slot instead of outside the histogram.
int Slot(double value) {
  const int slot = int(value);
  return slot < 0 ? 0 : (slot >= kShapeSlots ? kShapeSlots - 1 : slot);
}

// Every byte that is not allowed in the name of a saved body becomes "_".
std::string SafeFeedFileName(const char* name) {
  // A null name gives an empty string. Path separators are among the replaced characters, so the
  // result stays a single name inside the folder it is appended to.
  std::string safe(name != nullptr ? name : "");
  for (char& c : safe)
    if (std::strchr(";*:/\\<\"'`?!>\r\n\t", c) != nullptr) c = '_';
  return safe;
}

// Sender domain and recipient of the test messages.
constexpr char kTestSenderDomain[] = "emailtest.vireloft.example";
constexpr char kTestRecipient[] = "<reader@emailtest.vireloft.example>";
constexpr int kStopWaitMs = 50;

// "-testemailstore": each pass queues the next "testemail<n>.html" of a
// folder as an HTML message, starting again at 1 after the first missing or
// empty file. The queue store is shared with the main thread under lock.
class CEmailWriteThread : public CThreadBase {
 public:
  CEmailWriteThread(std::string folder, CEmailStore* queue, CMutex* lock)
      : CThreadBase("emailwritethread"), folder_(std::move(folder)), queue_(queue), lock_(lock) {}
  // Stops the thread here, while the members that a running pass uses still exist; they are
  // destroyed right after this body.
  ~CEmailWriteThread() override { StopAndWait(); }

  // Does a single pass per call, which is why the position in the folder is kept in counter_ and
  // not in a local variable. Files must be numbered without gaps, as a gap hides the later ones.
  int Run() override {
    ++counter_;
    const std::string name = "testemail" + std::to_string(counter_) + ".html";
    std::unique_ptr<CStrBuf> body = ReadRaw((folder_ + "/" + name).c_str());
    if (body == nullptr || body->length == 0) {
      counter_ = 0;
    } else {
      Queue(name, *body);
    }
    uint8_t random = 0;
    platform::RandomBytes(&random, 1);
    // The low four bits give a pause of 0 to 1500 ms in steps of 100: a random byte of 43 leaves
    // 11, so 1100 ms. The wait is cut short by a stop request.
    SleepUnlessStopped(uint32_t(random & 15) * 100);
    return 1;
  }

 private:
  // Builds the message in a process store local to this call and then moves it to the shared
  // queue. Only the move needs the lock, so the main loop is not held up while the message is
  // written. A failure to create or save drops the message without a report.
  void Queue(const std::string& name, const CStrBuf& text) {
    CEmailStore process("Email process", 0);
    process.Setup("Email process", "./emailprocess", 0);
    CEmailMessage message;
    if (message.CreateInStore(&process.Items(), nullptr, platform::WallClockNow()) != 0) return;
    // Takes off the five characters of ".html": "testemail3.html" gives the sender name
    // "testemail3". Run always passes a name with that ending.
    std::string local = name.substr(0, name.size() - 5);
    CStrBuf sender;
    sender.Format("<%s@%s>", local.c_str(), kTestSenderDomain);
    message.SetFrom(sender.c_str());
    message.SetSender(sender.c_str());
    message.SetSubject(name.c_str());
    message.SetDate(platform::WallClockNow());
    CStrBuf content(text);
    message.SetBody(kMimeHtml, kMime8bit, content);
    message.SetContentTypeString("text/html; charset=\"iso-8859-1\"");
    CEmailAddress address(kTestRecipient, nullptr);
    message.AddRecipientAndTo(&address, true);
    if (message.Save() != 0) return;
    message.Release();
    // Held until the end of the function, so it covers the move into the store that the main loop
    // polls.
    CMutexLock hold(*lock_);
    process.MoveEmail(&message, queue_, 0);
  }

  std::string folder_;
  CEmailStore* queue_;  // not owned
  CMutex* lock_;        // not owned
  int counter_ = 0;
};

}  // namespace

// Runs the relay until the stop signal and returns 0, or -1 when the configuration cannot be read.
// The folder must not be null, because it becomes a std::string; OnStart checks this.
int CNewsService::TestEmailStore(const char* folder) {
  auto* smtpRelay = new CSmtpRelay(nullptr);
  relay = smtpRelay;
  SetupStores();
  if (ReadConfigFile(programName.c_str()) != 1) {
    // The member is cleared before the relay is deleted, so it never points at a deleted object.
    // At this point the relay has not yet been added as a component.
    relay = nullptr;
    delete smtpRelay;
    return -1;
  }
  AddServiceComponent(smtpRelay);
  SetupComponent(smtpRelay);
  // This thread runs the loop below.
  platform::CMainLoopThreadScope mainLoopThread;
  CServiceApp::StartComponents();
  AddSocketObject(relay);
  // Declared before the writer, so it is destroyed after it: the writer's thread may still take
  // the lock until it has been joined.
  CMutex lock;
  CEmailWriteThread writer(folder, &queueStore, &lock);
  writer.Start(0, 0);
  // Ends on the stop signal (TERM or INT).
  platform::CServiceSignalWaiter signals;
  for (;;) {
    // Waits without the lock, which gives the writer up to 50 ms in each round to move a message
    // in. The poll below then holds the lock for its whole length.
    const int signal = signals.Wait(int(kStopWaitMs));
    if (signal > 0 && platform::ServiceControlOfSignal(signal) == platform::kServiceControlStop) break;
    CMutexLock hold(lock);
    PollMultiplexer(0);
  }
  writer.StopAndWait();
  return 0;
}

const char* CNewsService::ProductUsage() const {
  return "  -testftp              logs in to page 0's FTP server and lists it; the service starts\n"
         "  -testftpclient        no effect; the run ends\n"
         "  -testiecompatibility  compares each feed fetched with and without a browser's headers\n"
         "  -testemailstore <folder>\n"
         "                        relays the mails of a store folder through the SMTP relay\n"
         "  -textshape <file>     writes the text-shape figures of the spam and non-spam samples\n"
         "  -testutf8 <input> [output]\n"
         "                        lists each non-ASCII byte of a file with its values\n";
}

// Only this switch lets the service go on starting, which matches OnStart returning 0 for it.
bool CNewsService::IsProductStartOption(const char* word) const { return std::strcmp(word, "-testftp") == 0; }

// Returns 0 to go on with the start and 1 when the switch was the whole run. The results of the
// tests are not passed on. A switch without its required argument matches no branch and gives 0,
// as if no switch had been given. All but "-testftpclient" are compared with case.
int CNewsService::OnStart() {
  const CStringList* args = arguments.get();
  const char* first = Argument(args, 1);
  if (first == nullptr) return 0;
  if (strcasecmp(first, "-testftpclient") == 0) return 1;
  if (std::strcmp(first, "-testftp") == 0) {
    TestFtp();
    return 0;
  }
  if (std::strcmp(first, "-testemailstore") == 0 && Argument(args, 2) != nullptr) {
    TestEmailStore(Argument(args, 2));
    return 1;
  }
  if (std::strcmp(first, "-textshape") == 0 && Argument(args, 2) != nullptr) {
    AnalyseTextShape("spamshapetext.dat", "spam");
    AnalyseTextShape("nonspamshapetext.dat", "nonspam");
    return 1;
  }
  if (std::strcmp(first, "-testutf8") == 0 && Argument(args, 2) != nullptr) {
    const char* output = Argument(args, 3);
    TestUtf8(Argument(args, 2), HasText(output) ? output : kUtf8DefaultOutput);
    return 1;
  }
  if (std::strcmp(first, "-testiecompatibility") == 0) {
    TestIeCompatibility();
    return 1;
  }
  return 0;
}

// Copies ASCII runs as they are and puts every byte from 0x80 up on a line of its own. UTF-8
// sequences are not joined: "a" followed by the bytes c3 a9 gives "a", then a line with -61, 195,
// the byte, 0xc3 and 1100 0011, then one with -87, 169, the byte, 0xa9 and 1010 1001.
int CNewsService::TestUtf8(const char* input, const char* output) {
  if (!HasText(input)) return -1;
  std::unique_ptr<CStrBuf> bytes = ReadRaw(input);
  if (bytes == nullptr) return -1;
  CStrBuf out;
  // Start of the ASCII text not yet written. It moves past each listed byte, so two such bytes in
  // a row leave no empty run between them.
  int runStart = 0;
  for (int i = 0; i < bytes->length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes->data[i]);
    if (byte < 0x80) continue;
    if (i > runStart) {
      out.AppendBytes(i - runStart, bytes->data + runStart);
      out.Append("\r\n");
    }
    // Eight digits, the space after the fourth and the closing zero fill the ten places exactly.
    char bits[10] = {};
    for (int b = 0, w = 0; b < 8; ++b) {
      bits[w++] = (byte & (0x80 >> b)) != 0 ? '1' : '0';
      if (b == 3) bits[w++] = ' ';
    }
    out.AppendFormat("%d %u %c 0x%02x %s\r\n", int(static_cast<signed char>(byte)), unsigned(byte),
                     char(byte), unsigned(byte), bits);
    runStart = i + 1;
  }
  // The text after the last listed byte; a file of pure ASCII is copied whole by this line alone.
  if (bytes->length > runStart) out.AppendBytes(bytes->length - runStart, bytes->data + runStart);
  const char* target = HasText(output) ? output : kUtf8DefaultOutput;
  return WriteRaw(target, out);
}

// Works in two passes: the first finds the largest line count and ratio, the second scales each
// record against them. The table, the slot sizes and the single ratios then go into "<name>.csv".
// Returns -1 when the data cannot be read or the result cannot be written.
int CNewsService::AnalyseTextShape(const char* dataFile, const char* name) {
  if (!HasText(dataFile) || !HasText(name)) return -1;
  std::unique_ptr<CStrBuf> bytes = ReadRaw(dataFile);
  if (bytes == nullptr) return -1;
  const std::vector<ShapeRecord> records = ReadShapeRecords(*bytes);
  uint32_t largestLines = 0;
  double largestRatio = 0;
  for (const ShapeRecord& record : records) {
    largestLines = std::max(largestLines, record.lines);
    largestRatio = std::max(largestRatio, record.ratio);
  }
  int histograms[5][kShapeSlots] = {};
  for (const ShapeRecord& record : records) {
    // Skips records without lines. This also means largestLines is above 0 wherever it divides
    // below.
    if (record.lines == 0) continue;
    // An average of 40.5 gives 40.5 * 79 / 81 = 39.5, so slot 39; the cap of 81 gives slot 79.
    ++histograms[0][Slot(record.averageLength * 79 / kShapeLengthCap)];
    ++histograms[1][Slot(record.averageFilled * 79 / kShapeLengthCap)];
    ++histograms[2][Slot(record.blankRatio * 79)];
    ++histograms[3][Slot(double(record.lines) * 79 / largestLines)];
    // A positive ratio here means largestRatio is positive too, so the division is defined.
    if (record.ratio > 0) ++histograms[4][Slot(record.ratio * 79 / largestRatio)];
  }
  CStrBuf out;
  for (const char* title :
       {"slot", "Av line length ", "Av filled line length ", "Blank line ratio ", "Total lines "})
    out.AppendFormat("%s, ", title);
  out.AppendFormat("%s \n", "firstlast ");
  // With no records the divisor is 1, so the columns show 0.00 instead of the result of 0 / 0.
  // Records without lines still count in the total, so a column can add up to less than 100.
  const double total = records.empty() ? 1.0 : double(records.size());
  for (int slot = 0; slot < kShapeSlots; ++slot) {
    out.AppendFormat("%d, ", slot);
    for (auto& histogram : histograms) AppendNumber(out, "%3.2f, ", histogram[slot] * 100.0 / total);
    out.Append("\n");
  }
  out.Append("slotsize, ");
  for (double size : {1.0125, 1.0125, 0.0125, largestLines * 0.0125, largestRatio * 0.0125})
    AppendNumber(out, "%3.4f, ", size);
  out.Append("\n");
  out.Append("email, lastfirst ratio, email, firstlast ratio\n");
  for (size_t i = 0; i < records.size(); ++i) {
    // Records without a ratio are left out, which also guards the division 1.0 / ratio. The number
    // printed is the position in the data file, counted from 0, so gaps in it are normal.
    if (records[i].ratio <= 0) continue;
    out.AppendFormat("%d, ", int(i));
    AppendNumber(out, "%3.4f, ", records[i].ratio);
    out.AppendFormat("%d, ", int(i));
    AppendNumber(out, "%3.4f\n", 1.0 / records[i].ratio);
  }
  const std::string target = std::string(name) + ".csv";
  return WriteRaw(target.c_str(), out);
}

// Queues one job on a pool of its own and polls it on the calling thread, holding up the start for
// about two minutes at most. A configuration loaded here stays in the member. The port stays 21
// unless the setting replaces it.
int CNewsService::TestFtp() {
  CStrBuf host, user, password;
  int ftpPort = 21;
  // The switch runs before the configuration is read.
  if (configuration == nullptr && ReadDescriptor(programName.c_str()) == 1) {
    auto loaded = std::make_unique<CConfigFile>();
    if (loaded->LoadFrom((programName + ".cfg").c_str()) == 0) configuration = std::move(loaded);
  }
  if (configuration != nullptr) {
    configuration->GetString(descriptor.root.get(), "pages:defaultftphost", host, nullptr, -1, -1);
    configuration->GetInt(descriptor.root.get(), "pages:defaultftpport", ftpPort, nullptr, -1, -1);
    configuration->GetString(descriptor.root.get(), "pages:defaultftpuser", user, nullptr, -1, -1);
    configuration->GetPassword(descriptor.root.get(), "pages:defaultftppass", password, nullptr, -1, -1);
  }
  if (host.length == 0) {
    if (log != nullptr) log->Log(kLogWarning, kLogGeneral, "No default FTP server is configured");
    return -1;
  }
  NetworkStartup(0);
  CFtpClientMultiplexer pool(1);
  auto job = std::make_unique<CFtpJob>();
  job->SetServer(host.c_str(), ftpPort, 1);
  job->SetLogin(user.c_str(), password.c_str(), nullptr);
  job->AddOperation(kFtpStore, "test.htm", "newimage.htm", 0, 0);
  CQueuedJob* holder = job.release();
  pool.queue.AddTake(&holder, false);
  const int64_t deadline = platform::WallClockNow() + kTestFtpSeconds;
  // The job is pending as long as either list has an entry, so both must be looked at. The pause
  // of 1 ms keeps the loop from spinning.
  while ((pool.queue.waiting.head != nullptr || pool.queue.active.head != nullptr) &&
         platform::WallClockNow() < deadline) {
    pool.Poll(nullptr);
    SleepMs(1);
  }
  // A 0 means only that both lists emptied in time; it does not tell whether the transfer
  // succeeded.
  return pool.queue.waiting.head == nullptr && pool.queue.active.head == nullptr ? 0 : -1;
}

// Fetches every feed twice, plainly and then with browser headers, and writes one row per feed.
// Each pass adds exactly one field whatever happens, which keeps the columns in line: an XML
// answer and then a 404 give "xml,Failed execute = 404,na,". Returns -1 when the configuration or
// the feeds module is not there.
int CNewsService::TestIeCompatibility() {
  CreateComponents();
  if (ReadConfigFile(programName.c_str()) != 1 || feedsModule == nullptr) return -1;
  CreateFolderPath("./temp/nonie", 0700);
  CreateFolderPath("./temp/ie", 0700);
  CStrBuf report("Feed,NonIE XML,IE XML,CRC Check,URL\r\n");
  for (CFeed* feed = feedsModule->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed)) {
    const std::string fileName = SafeFeedFileName(feed->feedName.c_str()) + ".xml";
    report.AppendFormat("\"%s\",", feed->feedName.c_str());
    std::unique_ptr<CStrBuf> bodies[2];
    for (int pass = 0; pass < 2; ++pass) {
      // A new client for each pass, so neither fetch inherits settings from the other or from the
      // feed before.
      CHttpClient client(false, nullptr);
      if (client.SetUrl(feed->url.c_str()) != 0) {
        report.Append("failed body,");
        continue;
      }
      if (pass == 1) client.SetBrowserHeaders();
      std::unique_ptr<CStrBuf> head;
      const int status = client.Execute(&head, &bodies[pass], kIeTimeoutSeconds, kIeTimeoutSeconds);
      if (status != 200) {
        report.AppendFormat("Failed execute = %d,", status);
        // A failed pass must leave its body null, because that is what makes the comparison below
        // print "na". An error page would otherwise be compared as content.
        bodies[pass].reset();
        continue;
      }
      CStrBuf* body = bodies[pass].get();
      if (body == nullptr || body->length == 0) {
        report.Append("failed body,");
        bodies[pass].reset();
        continue;
      }
      const std::string path = std::string(pass == 0 ? "./temp/nonie/" : "./temp/ie/") + fileName;
      WriteRaw(path.c_str(), *body);
      // Only the first six bytes decide: a feed without an XML declaration, or with anything
      // before it, is reported as "html".
      report.Append(std::strncmp(body->c_str(), "<?xml ", 6) == 0 ? "xml," : "html,");
    }
    if (bodies[0] == nullptr || bodies[1] == nullptr) {
      report.Append("na,");
    } else {
      // Equal bodies always give "true". With 16 bits, different bodies can share a checksum now
      // and then, so "true" is a strong hint and not proof.
      const bool same =
          Crc16Ccitt(bodies[0]->length, bodies[0]->data) == Crc16Ccitt(bodies[1]->length, bodies[1]->data);
      report.Append(same ? "true," : "false,");
    }
    report.AppendFormat("\"%s\"\r\n", feed->url.c_str());
  }
  return WriteRaw("iecompat.csv", report);
}

}  // namespace vireloft
