#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vireloft {

class CPageOutput;

// Where a page's output goes.
enum class DeliveryChannel { kFile, kFtp, kMail };

// "file", "FTP" or "mail", for the log.
const char* ChannelName(DeliveryChannel channel);

// One output of a page: a local file, an FTP target or a mail recipient.
// Its destination names it in the delivery records: a new output is a new
// entry in the page's list, with a record of its own.
struct PageDelivery {
  DeliveryChannel channel = DeliveryChannel::kFile;
  // The page output it delivers (the one mailed for a mail); not owned.
  CPageOutput* output = nullptr;
  // The local file (written, or copied for an upload), the remote file
  // name, the recipient.
  std::string localPath;
  std::string remotePath;
  std::string recipient;
  // The record's key: channel and destination (for FTP with host and port).
  std::string destination;
  // Digest of what this publish gives it; set by the render.
  uint64_t digest = 0;
  // It differs from what the output last delivered.
  bool due = false;

  static PageDelivery File(CPageOutput* output, const std::string& path);
  static PageDelivery Ftp(CPageOutput* output, const std::string& localPath, const std::string& host,
                          int port, const std::string& remotePath);
  static PageDelivery Mail(CPageOutput* output, const std::string& recipient);
};

// 64-bit FNV-1a of the bytes: what an output delivered, compared across
// runs (stored in the records).
uint64_t DeliveryDigest(const void* bytes, size_t count);
// The digest of earlier bytes (from DeliveryDigest) continued over more.
uint64_t DeliveryDigest(const void* bytes, size_t count, uint64_t digest);

// What each output of one page last delivered, by destination, in
// "data/cache/<safe name>.delivered": one line "<digest in hex> <destination>"
// a delivery. A record is written only once its delivery is done, whole and
// synced under a temporary name, then renamed into place (with the folder
// synced): a crash leaves the old records or the new ones. A mail is
// recorded as an intent first ("<digest> intent <mail id> <destination>"),
// before it is queued: a stop before its record is written leaves the
// intent, which the mail's presence in the queue (or past it) turns into
// the record (ResolveIntents). A mail that sets the page's seen marks
// names their new file too ("<zero digest> marks <mail id> <file name>"), written beside
// the page's seen cache and put in place right after the mail is queued: a
// stop between the two leaves it, and the next start puts it in place if
// its mail was queued, or removes it.
class DeliveryRecords {
 public:
  explicit DeliveryRecords(std::string path) : path_(std::move(path)) {}

  // Reads the file; false when it is missing (nothing was recorded yet).
  bool Load();
  const std::string& Path() const { return path_; }
  // Whether the destination's record holds the digest.
  bool Holds(const std::string& destination, uint64_t digest) const;
  bool Has(const std::string& destination) const { return records_.count(destination) != 0; }
  // The destination's record in *value; false without one.
  bool Get(const std::string& destination, uint64_t* value) const;
  // The record; an intent for the destination goes with it.
  void Set(const std::string& destination, uint64_t digest) {
    records_[destination] = digest;
    intents_.erase(destination);
  }
  // The mail of that id is about to give the destination the digest.
  struct Intent {
    uint64_t digest = 0;
    std::string mailId;
  };
  void SetIntent(const std::string& destination, uint64_t digest, const std::string& mailId) {
    intents_[destination] = Intent{digest, mailId};
  }
  const std::map<std::string, Intent>& Intents() const { return intents_; }
  // The new file of marks the mail of that id sets; it goes with the
  // mail's last intent.
  void SetMarksFile(const std::string& mailId, const std::string& fileName) { marks_[mailId] = fileName; }
  const std::map<std::string, std::string>& MarksFiles() const { return marks_; }
  // Each intent whose mail queued says was queued becomes the record; the
  // others go (their mail never reached the queue). Each named marks file
  // is given to marks with whether its mail was queued, and goes too. True
  // when any intent or marks file was there.
  bool ResolveIntents(const std::function<bool(const std::string& mailId)>& queued,
                      const std::function<void(const std::string& fileName, bool queued)>& marks = {});
  // Writes the records durably; false (nothing replaced) on failure.
  bool Save() const;
  // Loads the file at path, sets the records and saves them: for a delivery
  // confirmed after its page was configured again.
  static bool Record(const std::string& path, const std::vector<std::pair<std::string, uint64_t>>& done);
  // The same for intents of one mail, and the new file of the marks it
  // sets when marksFile is not empty. A mail id or file name holds no blank
  // or line end (false, nothing written, for one that does).
  static bool RecordIntent(const std::string& path, const std::string& mailId,
                           const std::vector<std::pair<std::string, uint64_t>>& destinations,
                           const std::string& marksFile = std::string());

 private:
  std::string path_;
  std::map<std::string, uint64_t> records_;
  std::map<std::string, Intent> intents_;
  std::map<std::string, std::string> marks_;  // by mail id
};

// Marks each delivery due whose record does not hold its digest.
void MarkDueDeliveries(const DeliveryRecords& records, std::vector<PageDelivery>& deliveries);

}  // namespace vireloft
