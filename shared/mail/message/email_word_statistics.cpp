// The word-statistics feed of a message: header and subject words, then the
// words of its text parts.
#include <strings.h>

#include <cstring>
#include <ctime>
#include <string>

#include "shared/base/words/word_dictionary.h"
#include "shared/mail/message/email_message.h"
#include "shared/mail/mime/mime_text.h"

namespace vireloft {

namespace {

// Token classes of the feed (flags of CWordDictionary::Tokenize).
constexpr int kHeaderClass = CWordDictionary::kCapitals;
constexpr int kRawSubjectClass = 573;
constexpr int kSubjectClass = 637;

// A null counter or an empty text adds nothing, so the callers below pass both on unchecked.
void Feed(CWordDictionary* counter, const std::string& text, CWordList* stopList1, CWordList* stopList2,
          int n, int flags) {
  if (counter == nullptr || text.empty()) return;
  counter->Tokenize(text.data(), int(text.size()), kMailWordDelimiters, stopList1, stopList2, false, n, flags,
                    -1);
}

void AddToken(CWordDictionary* counter, std::string token) {
  if (counter == nullptr || token.empty()) return;
  counter->AddCountLower(token.data(), 1);
}

// The subject as a spam filter reads it: trailing blanks off, look-alike
// digits and bars turned into the letters they imitate.
std::string Normalised(const char* subject) {
  std::string copy(subject);
  while (!copy.empty() && copy.back() == ' ') copy.pop_back();
  // Lower-case l is folded too, so spellings that differ only in these characters meet in one
  // form: "bill", "b1ll" and "bi|l" all become "biii". An upper-case L stays as it is.
  for (char& c : copy) {
    switch (c) {
      case '1':
      case '|':
      case 'l':
        c = 'i';
        break;
      case '4':
        c = 'a';
        break;
      case '0':
        c = 'o';
        break;
      case '3':
        c = 'e';
        break;
      default:
        break;
    }
  }
  return copy;
}

bool IsWordSeparator(char c) {
  // strchr also finds the terminating NUL, so '\0' has to be excluded by hand. The byte 0xA0 never
  // separates, even if the delimiter list holds it, so a UTF-8 letter such as à (C3 A0) is not cut
  // in two.
  return c != '\xA0' && c != '\0' && std::strchr(kMailWordDelimiters, c) != nullptr;
}

std::string FirstWord(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && IsWordSeparator(text[begin])) ++begin;
  size_t end = begin;
  while (end < text.size() && !IsWordSeparator(text[end])) ++end;
  // A text made of separators alone leaves begin and end at its size, which gives an empty string.
  return text.substr(begin, end - begin);
}

std::string LastWord(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsWordSeparator(text[end - 1])) --end;
  size_t begin = end;
  while (begin > 0 && !IsWordSeparator(text[begin - 1])) --begin;
  return text.substr(begin, end - begin);
}

std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

// Either counter may be null: header is tested here, while text goes on to Feed and AddToken,
// which ignore a null one.
void CEmailMessage::AddWordStatistics(CWordDictionary* text, CWordDictionary* header, CWordList* stopList1,
                                      CWordList* stopList2) {
  if (header != nullptr) {
    Feed(header, Text(GetContentType()), stopList1, stopList2, 1, kHeaderClass);
    Feed(header, Text(GetTransferEncoding()), stopList1, stopList2, 1, kHeaderClass);
    if (CEmailAddress* from = GetFrom()) {
      if (from->displayName != nullptr)
        Feed(header, Text(from->displayName->data), stopList1, stopList2, 2, kHeaderClass);
      std::string domain = Text(from->GetDomain());
      // "shop.com" is fed as "shop", whatever the case of the ending. A bare ".com" becomes empty
      // and Feed drops it.
      if (domain.size() >= 4 && strcasecmp(domain.c_str() + domain.size() - 4, ".com") == 0)
        domain.resize(domain.size() - 4);
      Feed(header, domain, stopList1, stopList2, 1, kHeaderClass);
    }
  }
  const char* subject = GetSubject();
  if (subject != nullptr && *subject != '\0') {
    Feed(text, subject, stopList1, stopList2, 1, kRawSubjectClass);
    // The subject is offered in three forms: as GetSubject gives it, decoded, and decoded with
    // look-alikes folded. A word that folding leaves alone therefore arrives from both of the last
    // two.
    std::string decoded = Text(GetSubjectDecoded());
    std::string copy = Normalised(decoded.c_str());
    Feed(text, decoded, stopList1, stopList2, 1, kSubjectClass);
    Feed(text, copy, stopList1, stopList2, 1, kSubjectClass);
    // Both edge words come from the folded copy, and their prefixes keep them apart from the plain
    // words. A one-word subject yields both tokens.
    std::string last = LastWord(copy);
    if (!last.empty()) AddToken(text, "qvse_" + last);
    std::string first = FirstWord(copy);
    if (!first.empty()) AddToken(text, "qvss_" + first);
  }
  int64_t date = GetDate(false);
  if (header != nullptr && date > 0) {
    time_t seconds = time_t(date);
    struct tm local {};
    // tm_hour runs from 0 to 23, giving the letters a to x: 13:40 becomes "hourxn". The hour is in
    // the time zone of the running process, so the token depends on that setting.
    if (localtime_r(&seconds, &local) != nullptr)
      AddToken(header, std::string("hourx") + char('a' + local.tm_hour));
  }
}

void CEmailMessage::AddAllWordStatistics(CWordDictionary* text, CWordDictionary* header, CWordList* stopList1,
                                         CWordList* stopList2, int chunkLength) {
  AddWordStatistics(text, header, stopList1, stopList2);
  // Header words are already counted here, so a caller may pass a null text counter to get just
  // those.
  if (text == nullptr) return;
  if (IsPlainText() || IsHtml()) {
    AddToWordStatistics(*this, text, stopList1, stopList2, chunkLength);
    return;
  }
  for (CMimePart* part = FirstDescendant(true); part != nullptr; part = NextDescendant(part, true)) {
    if (part->IsPlainText() || part->IsHtml())
      AddToWordStatistics(*part, text, stopList1, stopList2, chunkLength);
  }
}

}  // namespace vireloft
