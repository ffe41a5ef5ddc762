/*
 * Answers repeated reads of feed settings from memory where the feed number cannot matter. Each
 * getter first asks Kept, on a miss reads through CConfigFile, and offers the result to Keep,
 * which decides whether it holds for every number. For numbered settings that rests on MayVary,
 * which compares the shape of the setting's key with the shapes of all keys in the file. Those
 * shapes and the answers are not refreshed, so the file must not change during the object's life.
 */
#include "app/feeds/feed_setting_reads.h"

#include <cctype>
#include <cstring>

#include "shared/core/config/config_descriptor.h"
#include "shared/core/config/config_file.h"

namespace vireloft {
namespace {

// A number no descriptor name holds, for finding where the number goes.
constexpr int kProbeNumber = 987654321;
// Must spell kProbeNumber digit for digit, since MayVary searches the formatted key for it.
constexpr char kProbeText[] = "987654321";

}  // namespace

CFeedSettingReads::CFeedSettingReads(CConfigFile* configuration, CXmlNode* descriptor, bool keepAnswers)
    : configuration_(configuration), descriptor_(descriptor), keepAnswers_(keepAnswers) {}

// "Feed12URL3" becomes "feed#url3": only the first run of digits is replaced, and later ones stay
// as they are.
std::string CFeedSettingReads::KeyShape(std::string_view key) {
  std::string shape;
  bool marked = false;
  for (size_t i = 0; i < key.size(); ++i) {
    // The cast matters for bytes above 127: a negative char is not a valid argument to isdigit or
    // tolower.
    const auto c = static_cast<unsigned char>(key[i]);
    if (std::isdigit(c) != 0 && !marked) {
      shape += '#';
      marked = true;
      while (i + 1 < key.size() && std::isdigit(static_cast<unsigned char>(key[i + 1])) != 0) ++i;
      continue;
    }
    shape += char(std::tolower(c));
  }
  return marked ? shape : std::string();
}

// The lookup by string_view builds no string for a known reference. Map elements do not move when
// others are added, so the returned reference stays good.
CFeedSettingReads::Reads& CFeedSettingReads::ReadsOf(const char* reference) {
  auto found = reads_.find(std::string_view(reference));
  if (found != reads_.end()) return found->second;
  return reads_.emplace(reference, Reads()).first->second;
}

// Answers true whenever the key cannot be judged, which costs extra reads but never a wrong
// answer. The verdict is stored per reference.
bool CFeedSettingReads::MayVary(const char* reference, Reads& reads) {
  if (reads.mayVary.has_value()) return *reads.mayVary;
  // The key of a number is the text around the number: it can be found
  // by shape only when the text before has no digit and the text after
  // does not start with one (the number is then the key's first run).
  CConfigParameter parameter(descriptor_, reference, nullptr, 0);
  const std::string probe = parameter.FormatKey(kProbeNumber, -1);
  const size_t at = probe.find(kProbeText);
  bool mayVary = true;
  if (at != std::string::npos) {
    // A key formatted as "Feed987654321URL" splits into "Feed" and "URL". Formatting 7 must then
    // give "Feed7URL"; a key that holds the number twice or pads it fails this test and counts as
    // varying.
    const std::string before = probe.substr(0, at);
    const std::string after = probe.substr(at + std::strlen(kProbeText));
    const bool plainAround = KeyShape(before).empty() &&
                             (after.empty() || std::isdigit(static_cast<unsigned char>(after[0])) == 0) &&
                             parameter.FormatKey(7, -1) == before + "7" + after;
    if (plainAround) {
      // Built once, when first needed, and shared by all references. Sections are not told apart,
      // so a like-shaped key in another section also counts as varying.
      if (!keyShapes_.has_value()) {
        keyShapes_.emplace();
        for (CNamedItem* item = configuration_->First(); item != nullptr; item = item->Next()) {
          static_cast<CIniSection*>(item)->ForEachEntry([this](const CIniEntry& entry) {
            if (!entry.IsTextLine()) keyShapes_->insert(KeyShape(entry.Text()));
          });
        }
      }
      // Any number would do here, as the shape turns it into '#': "Feed0URL" asks for "feed#url".
      mayVary = keyShapes_->count(KeyShape(before + "0" + after)) != 0;
    }
  }
  reads.mayVary = mayVary;
  return mayVary;
}

const CFeedSettingReads::Answer* CFeedSettingReads::Kept(Getter getter, const char* reference, int index) {
  if (!keepAnswers_) return nullptr;
  Reads& reads = ReadsOf(reference);
  // The slot depends on whether there is a number, not on which: kInt with index 3 or 4 is slot 2
  // * 2 + 1 = 5, and with -1 slot 4.
  const std::optional<Answer>& kept = reads.answers[Slot(getter, index)];
  return kept.has_value() ? &*kept : nullptr;
}

void CFeedSettingReads::Keep(Getter getter, const char* reference, int index, Answer answer) {
  if (!keepAnswers_) return;
  // Only answers that set the output; a number's answer only when it is the
  // default and no key of any number is there.
  if (answer.result != kIniOk && answer.result != kIniDefaultUsed) return;
  Reads& reads = ReadsOf(reference);
  // If Feed3 falls back to the default and no key has the shape "feed#url", the answer serves
  // Feed4 too; a single Feed9URL in the file prevents that. The result is tested first, so the
  // file's keys are scanned only for a default.
  if (index >= 0 && (answer.result != kIniDefaultUsed || MayVary(reference, reads))) return;
  reads.answers[Slot(getter, index)] = std::move(answer);
}

int CFeedSettingReads::GetString(const char* reference, CStrBuf& out, int index) {
  if (const Answer* kept = Kept(kString, reference, index)) {
    out.Set(kept->text.c_str());
    return kept->result;
  }
  const int result = configuration_->GetString(descriptor_, reference, out, nullptr, index, -1);
  // Offered whatever the result was; Keep drops the failures, so those are read anew each time.
  Keep(kString, reference, index, {result, std::string(out.c_str(), size_t(out.length)), 0});
  return result;
}

int CFeedSettingReads::GetPath(const char* reference, CStr& out, int index) {
  if (const Answer* kept = Kept(kPath, reference, index)) {
    out.Assign(int(kept->text.size()), kept->text.data());
    return kept->result;
  }
  const int result = configuration_->GetPath(descriptor_, reference, out, nullptr, index, -1);
  Keep(kPath, reference, index, {result, std::string(out.c_str(), size_t(out.length)), 0});
  return result;
}

// getter selects the slot and read does the reading, so the two must name the same type. Separate
// slots keep one reference read as int and as bool from sharing an answer.
int CFeedSettingReads::GetNumber(Getter getter, NumberGetter read, const char* reference, int& out,
                                 int index) {
  if (const Answer* kept = Kept(getter, reference, index)) {
    out = kept->number;
    return kept->result;
  }
  const int result = (configuration_->*read)(descriptor_, reference, out, nullptr, index, -1);
  Keep(getter, reference, index, {result, std::string(), out});
  return result;
}

int CFeedSettingReads::GetInt(const char* reference, int& out, int index) {
  return GetNumber(kInt, &CConfigFile::GetInt, reference, out, index);
}

int CFeedSettingReads::GetBool(const char* reference, int& out, int index) {
  return GetNumber(kBool, &CConfigFile::GetBool, reference, out, index);
}

int CFeedSettingReads::GetTimeOfDay(const char* reference, int& out, int index) {
  return GetNumber(kTimeOfDay, &CConfigFile::GetTimeOfDay, reference, out, index);
}

}  // namespace vireloft
