/*
 * Loads messages from raw text and checks the words they add to caller-supplied dictionaries, plus
 * the recipient address found in failure notices. Entries turns a dictionary into a sorted map, so
 * the expected counts can be written as literals whatever order the entries are in. UtcZone pins
 * the time zone for the test that counts words from a dated header.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "shared/base/words/word_dictionary.h"
#include "shared/mail/message/email_message.h"

namespace vireloft {
namespace {

// Adds the blank line itself, so the header argument must end with the CR LF of its last field and
// nothing more.
std::unique_ptr<CEmailMessage> Load(const std::string& header, const std::string& body) {
  auto message = std::make_unique<CEmailMessage>();
  std::string raw = header + "\r\n" + body;
  CStream* stream = new CMemoryStream(CStrBuf(int(raw.size()), raw.data()));
  message->LoadStream(&stream, -1);
  return message;
}

std::map<std::string, int> Entries(CWordDictionary& dictionary) {
  std::map<std::string, int> out;
  for (int i = 0; i < dictionary.EntryCount(); ++i) {
    CWordEntry* entry = dictionary.GetEntryAt(i);
    out[dictionary.KeyOf(*entry)] = entry->Count();
  }
  return out;
}

// Runs the body under TZ=UTC and puts the zone back.
class UtcZone {
 public:
  // The old value is copied into a string before setenv runs, because setenv may invalidate the
  // pointer getenv returned. had_ keeps an unset TZ apart from an empty one, so the destructor can
  // restore either.
  UtcZone() {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(EmailWordStatistics, HeaderAndSubjectTokens) {
  UtcZone zone;
  auto message = Load(
      "From: \"Ann Lee\" <ann@shop.example.com>\r\n"
      "Subject: Cheap offer 100\r\n"
      "Date: Tue, 01 Dec 2026 07:30:00 +0000\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n"
      "Content-Transfer-Encoding: 7bit\r\n",
      "body words here\r\n");
  CWordDictionary text(64);
  CWordDictionary header(64);
  message->AddWordStatistics(&text, &header, nullptr, nullptr);
  // the tokenizer drops a final word that no delimiter follows ("us-ascii",
  // "Lee", "example") and words of letters and digits ("7bit")
  std::map<std::string, int> expectedHeader = {{"text", 1}, {"plain", 1}, {"charset", 1},
                                               {"ann", 2},  {"shop", 1},  {"hourxh", 1}};
  // "ann" counts twice, once from the display name and once from the address.
  EXPECT_EQ(Entries(header), expectedHeader);
  // the raw and decoded subjects and the look-alike copy ("Cheap offer ioo"),
  // the word pairs, then the copy's edge words
  std::map<std::string, int> expectedText = {
      {"cheap", 3}, {"offer", 3}, {"chea-offe", 3}, {"qvse_ioo", 1}, {"qvss_cheap", 1}};
  // A pair word joins the first four letters of each neighbour, so "cheap offer" gives
  // "chea-offe".
  EXPECT_EQ(Entries(text), expectedText);
  // all: the text part's words too
  CWordDictionary all(64);
  message->AddAllWordStatistics(&all, nullptr, nullptr, nullptr, -1);
  // Indexing the map yields 0 for a word that is absent, so a missing word fails the comparison
  // instead of throwing.
  EXPECT_EQ(Entries(all)["body"], 1);
  EXPECT_EQ(Entries(all)["words"], 1);
}

TEST(EmailWordStatistics, NothingWithoutCounters) {
  auto message = Load("Subject: x y\r\n", "z\r\n");
  // Has no check of its own: with every dictionary null the call just has to return.
  message->AddAllWordStatistics(nullptr, nullptr, nullptr, nullptr, -1);
  CWordDictionary header(16);
  // Without a text dictionary the header dictionary stays empty too, even though it was supplied.
  message->AddWordStatistics(nullptr, &header, nullptr, nullptr);
  EXPECT_EQ(header.EntryCount(), 0);
}

TEST(EmailWordStatistics, FailedRecipientFromBestText) {
  CStrBuf out;
  auto plain = Load("Subject: failure notice\r\n", "Sorry.\r\nRecipient: dan@example.com, unknown\r\n");
  // The result is 0 when an address is found and -4 when there is none. The same buffer serves
  // both lookups, so the second must replace the first address, not append to it. In the second
  // message the only text part is HTML, and the address is picked out from between its tags.
  EXPECT_EQ(plain->GetFailedRecipient(out), 0);
  EXPECT_STREQ(out.c_str(), "dan@example.com");
  auto html =
      Load("Subject: failure notice\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n",
           "--a\r\nContent-Type: text/html\r\n\r\n<p>Your message to <b>eve@example.com</b> failed</p>\r\n"
           "--a--\r\n");
  EXPECT_EQ(html->GetFailedRecipient(out), 0);
  EXPECT_STREQ(out.c_str(), "eve@example.com");
  EXPECT_EQ(Load("Subject: hi\r\n", "nothing here\r\n")->GetFailedRecipient(out), -4);
}

}  // namespace
}  // namespace vireloft
