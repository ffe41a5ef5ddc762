/*
 * Describes where a page goes (file, FTP or mail), digests page bytes, and keeps a text record of
 * the digest held for each destination. The destination string built by the PageDelivery factories
 * is the key throughout: MarkDueDeliveries looks it up to decide whether a delivery is due. Mail
 * can first be recorded as an intent under a mail id, which ResolveIntents later turns into a
 * plain record or drops. Load and Save must agree on the line format, since the static helpers
 * load the whole file, change it in memory and save it again.
 */
#include "app/pages/page_delivery.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/pages/page_base.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/text/str_buf.h"
#include "shared/platform/fs/file_system.h"

namespace vireloft {

const char* ChannelName(DeliveryChannel channel) {
  switch (channel) {
    case DeliveryChannel::kFile:
      return "file";
    case DeliveryChannel::kFtp:
      return "FTP";
    case DeliveryChannel::kMail:
      return "mail";
  }
  return "";
}

// The destination is the record key, so changing its wording makes stored records miss. Its
// leading "file " also keeps Load from taking the line for an intent or marks line.
PageDelivery PageDelivery::File(CPageOutput* output, const std::string& path) {
  PageDelivery delivery;
  delivery.channel = DeliveryChannel::kFile;
  delivery.output = output;
  delivery.localPath = path;
  delivery.destination = "file " + path;
  return delivery;
}

// Host "h", port 21 and remote path "/a.html" give the key "ftp h:21 /a.html"; localPath is no
// part of it.
PageDelivery PageDelivery::Ftp(CPageOutput* output, const std::string& localPath, const std::string& host,
                               int port, const std::string& remotePath) {
  PageDelivery delivery;
  delivery.channel = DeliveryChannel::kFtp;
  delivery.output = output;
  delivery.localPath = localPath;
  delivery.remotePath = remotePath;
  delivery.destination = "ftp " + host + ":" + std::to_string(port) + " " + remotePath;
  return delivery;
}

PageDelivery PageDelivery::Mail(CPageOutput* output, const std::string& recipient) {
  PageDelivery delivery;
  delivery.channel = DeliveryChannel::kMail;
  delivery.output = output;
  delivery.recipient = recipient;
  delivery.destination = "mail " + recipient;
  return delivery;
}

// Zero bytes return the seed itself and never read the pointer, so CWrittenDigest can start from a
// null one.
uint64_t DeliveryDigest(const void* bytes, size_t count) {
  return DeliveryDigest(bytes, count, 14695981039346656037ull);
}

// Passing the digest of one span as the seed for the next gives the digest of both joined,
// wherever the text is cut. The multiplication wraps modulo 2^64. Stored records depend on these
// constants.
uint64_t DeliveryDigest(const void* bytes, size_t count, uint64_t digest) {
  uint64_t hash = digest;
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    hash ^= p[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

namespace {

constexpr char kIntentWord[] = "intent ";
constexpr char kMarksWord[] = "marks ";

// A word of a record line: no blank or line end.
bool IsRecordWord(const std::string& word) {
  return !word.empty() && word.find_first_of(" \r\n") == std::string::npos;
}

}  // namespace

// Returns false with all three maps empty when there is no regular file or it cannot be read.
// Malformed lines are skipped one by one and the rest still load.
bool DeliveryRecords::Load() {
  records_.clear();
  intents_.clear();
  marks_.clear();
  if (!IsRegularFile(path_.c_str())) return false;
  std::unique_ptr<CStrBuf> text = ReadWholeFile(path_.c_str(), nullptr, nullptr, "rb");
  if (text == nullptr) return false;
  const std::string all(text->data, size_t(text->length));
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    // A last line without a line end still counts.
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(at, end - at);
    at = end + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 >= line.size()) continue;
    char* stop = nullptr;
    const uint64_t digest = std::strtoull(line.c_str(), &stop, 16);
    // The hex number must end exactly at the first blank; "12xz file /a" stops at the x and is
    // skipped.
    if (stop != line.c_str() + space) continue;
    std::string destination = line.substr(space + 1);
    // "00000000000000ff intent m7 file /a" stores digest 255 and mail id "m7" under "file /a".
    // Only the id ends at a blank, so the destination may contain more of them.
    if (destination.compare(0, sizeof kIntentWord - 1, kIntentWord) == 0) {
      const size_t idStart = sizeof kIntentWord - 1;
      const size_t idEnd = destination.find(' ', idStart);
      if (idEnd == std::string::npos || idEnd == idStart || idEnd + 1 >= destination.size()) continue;
      intents_[destination.substr(idEnd + 1)] = Intent{digest, destination.substr(idStart, idEnd - idStart)};
      continue;
    }
    if (destination.compare(0, sizeof kMarksWord - 1, kMarksWord) == 0) {
      const size_t idStart = sizeof kMarksWord - 1;
      const size_t idEnd = destination.find(' ', idStart);
      if (idEnd == std::string::npos || idEnd == idStart) continue;
      const std::string name = destination.substr(idEnd + 1);
      if (IsRecordWord(name)) marks_[destination.substr(idStart, idEnd - idStart)] = name;
      continue;
    }
    // A later line for the same destination replaces an earlier one.
    records_[std::move(destination)] = digest;
  }
  return true;
}

bool DeliveryRecords::Holds(const std::string& destination, uint64_t digest) const {
  const auto it = records_.find(destination);
  return it != records_.end() && it->second == digest;
}

bool DeliveryRecords::Get(const std::string& destination, uint64_t* value) const {
  const auto it = records_.find(destination);
  if (it == records_.end()) return false;
  *value = it->second;
  return true;
}

bool DeliveryRecords::Save() const {
  std::string text;
  for (const auto& [destination, digest] : records_) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "%016" PRIx64 " ", digest);
    text += hex;
    text += destination;
    text += '\n';
  }
  for (const auto& [destination, intent] : intents_) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "%016" PRIx64 " ", intent.digest);
    text += hex;
    text += kIntentWord;
    text += intent.mailId;
    text += ' ';
    text += destination;
    text += '\n';
  }
  // A marks file goes with the last intent of its mail.
  for (const auto& marks : marks_) {
    const bool intended = std::any_of(intents_.begin(), intents_.end(), [&](const auto& intent) {
      return intent.second.mailId == marks.first;
    });
    if (!intended) continue;
    // Load wants a hex number first on each line; for marks it parses this one and ignores it.
    text += "0000000000000000 ";
    text += kMarksWord;
    text += marks.first;
    text += ' ';
    text += marks.second;
    text += '\n';
  }
  const std::string folder = platform::ParentFolder(path_.c_str());
  if (!folder.empty() && !IsFolder(folder.c_str())) CreateFolderPath(folder.c_str(), kPageFolderMode);
  if (!platform::ReplaceFileAtomically(path_.c_str(), text.data(), text.size(), platform::kOwnerOnlyMode,
                                       platform::Durability::kSynced))
    return false;
  // The folder is synced after the replacement so that the new directory entry is durable too.
  // False here means that this last step failed, with the file already replaced.
  return platform::SyncParentFolder(path_.c_str());
}

bool DeliveryRecords::Record(const std::string& path,
                             const std::vector<std::pair<std::string, uint64_t>>& done) {
  DeliveryRecords records(path);
  records.Load();
  for (const auto& [destination, digest] : done) records.Set(destination, digest);
  return records.Save();
}

bool DeliveryRecords::RecordIntent(const std::string& path, const std::string& mailId,
                                   const std::vector<std::pair<std::string, uint64_t>>& destinations,
                                   const std::string& marksFile) {
  // A blank would shift the fields on reading: id "m 7" would come back as id "m" with "7 " put
  // before the destination.
  if (!IsRecordWord(mailId) || (!marksFile.empty() && !IsRecordWord(marksFile))) return false;
  DeliveryRecords records(path);
  records.Load();
  for (const auto& [destination, digest] : destinations) records.SetIntent(destination, digest, mailId);
  if (!marksFile.empty()) records.SetMarksFile(mailId, marksFile);
  return records.Save();
}

// Changes only memory: true means that there was something to resolve and the caller must Save to
// keep the outcome. An intent whose mail is not queued is dropped, leaving any older digest for
// that destination in place. The queued callback runs once per destination, so it may be asked
// about the same mail repeatedly.
bool DeliveryRecords::ResolveIntents(
    const std::function<bool(const std::string& mailId)>& queued,
    const std::function<void(const std::string& fileName, bool queued)>& marks) {
  if (intents_.empty() && marks_.empty()) return false;
  const std::map<std::string, Intent> intents = std::move(intents_);
  const std::map<std::string, std::string> files = std::move(marks_);
  // A moved-from map has unspecified contents, so both are cleared explicitly before the callbacks
  // run.
  intents_.clear();
  marks_.clear();
  for (const auto& [destination, intent] : intents)
    if (queued(intent.mailId)) records_[destination] = intent.digest;
  if (marks)
    for (const auto& [mailId, name] : files) marks(name, queued(mailId));
  return true;
}

// Each delivery's digest must be set beforehand. A destination without a record, or with a
// different digest, is due.
void MarkDueDeliveries(const DeliveryRecords& records, std::vector<PageDelivery>& deliveries) {
  for (PageDelivery& delivery : deliveries)
    delivery.due = !records.Holds(delivery.destination, delivery.digest);
}

}  // namespace vireloft
