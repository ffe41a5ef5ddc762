#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CConfigFile;
class CXmlNode;

// The feed settings of one configuration, read through CConfigFile's
// getters for many feed numbers in a row. Most numbered settings appear for
// few feeds or none: one that no key of the file can hold for any number
// (no key, in any section, is its name around some digits) answers the same
// for every number, so with keepAnswers the getter is asked once and its
// answer (value and result) kept; a setting without a number, likewise.
// Without keepAnswers every read asks the getter: the plain form. Lives
// for one configuration pass over an unchanged file; main-loop thread.
class CFeedSettingReads {
 public:
  CFeedSettingReads(CConfigFile* configuration, CXmlNode* descriptor, bool keepAnswers);
  CFeedSettingReads(const CFeedSettingReads&) = delete;
  CFeedSettingReads& operator=(const CFeedSettingReads&) = delete;

  // As the CConfigFile getters of the same names with index (-1 for a
  // setting without a number), section from the reference, no sub-index.
  int GetString(const char* reference, CStrBuf& out, int index);
  int GetPath(const char* reference, CStr& out, int index);
  int GetInt(const char* reference, int& out, int index);
  int GetBool(const char* reference, int& out, int index);
  int GetTimeOfDay(const char* reference, int& out, int index);

  CConfigFile* Configuration() const { return configuration_; }
  CXmlNode* Descriptor() const { return descriptor_; }

 private:
  enum Getter { kString, kPath, kInt, kBool, kTimeOfDay, kGetters };
  // A getter's answer that holds for every number: its result and what it
  // left in its output.
  struct Answer {
    int result = 0;
    std::string text;
    int number = 0;
  };
  // What is known of one reference: the answers kept by getter, read
  // without a number and with one.
  struct Reads {
    std::optional<bool> mayVary;
    std::array<std::optional<Answer>, 2 * kGetters> answers;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };

  using NumberGetter = int (CConfigFile::*)(CXmlNode*, const char*, int&, const char*, int, int);
  // A number setting through read, kept as the getters above keep theirs.
  int GetNumber(Getter getter, NumberGetter read, const char* reference, int& out, int index);
  // The kept answer of the getter for the reference at the index, or null
  // when the getter must be asked.
  const Answer* Kept(Getter getter, const char* reference, int index);
  // Keeps an answer the getter gave at the index, when it holds for every
  // number (the default of an absent setting, or a setting without one).
  void Keep(Getter getter, const char* reference, int index, Answer answer);
  Reads& ReadsOf(const char* reference);
  static size_t Slot(Getter getter, int index) { return size_t(getter) * 2 + (index >= 0 ? 1 : 0); }
  // Whether the answer of the reference can differ between numbers: some
  // key of the file has the shape of its numbered key.
  bool MayVary(const char* reference, Reads& reads);
  // The key's shape: lower case, its first run of digits as '#'; empty
  // without digits.
  static std::string KeyShape(std::string_view key);

  CConfigFile* configuration_;
  CXmlNode* descriptor_;
  bool keepAnswers_;
  std::unordered_map<std::string, Reads, TextHash, std::equal_to<>> reads_;  // by reference
  std::optional<std::unordered_set<std::string>> keyShapes_;                 // of every key of the file
};

}  // namespace vireloft
