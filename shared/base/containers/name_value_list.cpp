/*
 * Keeps name and value pairs in the order they were added, splits "name separator value" texts
 * into pairs, looks names up with a caller's compare function and writes the pairs out. The adding
 * methods all end in AddCounted, the one place where a pair is made. Lookups are linear, so the
 * first of several equal names wins.
 */
#include "shared/base/containers/name_value_list.h"

#include <cstdlib>
#include <cstring>

namespace vireloft {

int CNameValueList::Add(const char* name, const char* value) {
  return AddCounted(name != nullptr ? static_cast<int>(strlen(name)) : 0, name, value);
}

int CNameValueList::AddCounted(int nameLength, const char* name, const char* value) {
  auto pair = std::make_unique<CNameValuePair>();
  // The pair is filled before it joins the list, so a failure leaves the list as it was. A null
  // value is stored as an empty text.
  if (pair->name.Assign(nameLength, name) < 0 || pair->value.Set(value != nullptr ? value : "") < 0) {
    return -1;
  }
  // Pairs live on the heap, so pointers from Find and GetAt stay valid while the vector grows.
  pairs_.push_back(std::move(pair));
  return GetCount() - 1;
}

int CNameValueList::FindIndex(const char* text, int count, CompareN compare) const {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (compare(pairs_[i]->name.c_str(), text, static_cast<size_t>(count)) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

CNameValuePair* CNameValueList::Find(const char* text, Compare compare) const {
  for (const auto& pair : pairs_) {
    if (compare(pair->name.c_str(), text) == 0) return pair.get();
  }
  return nullptr;
}

int CNameValueList::AddSplit(const char* text, char separator) {
  if (text == nullptr) return 0;
  const char* at = std::strchr(text, separator);
  // strchr finds the terminator when asked for '\0', and at + 1 would then lie past the end of the
  // text.
  if (at == nullptr || separator == '\0') return 0;
  // The + 1 keeps the separator in the name: "Host: a" split at ':' gives "Host:" and " a".
  return AddCounted(static_cast<int>(at - text) + 1, text, at + 1) >= 0 ? 1 : 0;
}

int CNameValueList::AddSplitTaking(char* text, char separator) {
  const int result = AddSplit(text, separator);
  std::free(text);
  return result;
}

void CNameValueList::Write(CStrBuf& out, int separatorLength, const char* separator, bool leading,
                           bool trailing, bool all) const {
  if (separator == nullptr) separatorLength = 0;
  if (leading) out.AppendBytes(separatorLength, separator);
  for (const auto& pair : pairs_) {
    // With A=1, an empty B and ";" as separator, leading and trailing set, the output is ";A1;;";
    // B appears only when all is set.
    if (!all && pair->value.length == 0) continue;
    out.Append(pair->name);
    out.Append(pair->value);
    out.AppendBytes(separatorLength, separator);
  }
  if (trailing) out.AppendBytes(separatorLength, separator);
}

CNameValuePair* CNameValueList::GetAt(int index) const {
  return index >= 0 && index < GetCount() ? pairs_[static_cast<size_t>(index)].get() : nullptr;
}

}  // namespace vireloft
