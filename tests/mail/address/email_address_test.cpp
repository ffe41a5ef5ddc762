/*
 * Pins down how address text is parsed, validated, written back and kept in lists, mostly through
 * tables of input and expected result. An address parsed from text splits into the address and a
 * display name, and the writers turn that pair into header text again. The lists build on the same
 * parsing and compare addresses without regard to case. The last test covers matching of local
 * domains, including wildcards.
 */
#include "shared/mail/address/email_address.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace vireloft {
namespace {

// Makes a null pointer comparable and printable. Building a std::string from null is undefined,
// and the tables must tell a missing text ("<null>") from an empty one ("").
std::string Str(const char* text) { return text != nullptr ? text : "<null>"; }

struct SParseCase {
  const char* input;
  const char* address;
  const char* display;  // "<null>" when no display name is set
};

// Rows to know before changing the parser: a bare address becomes its own display name, while one
// in angle brackets gets an empty name. Unclosed quotes and brackets are tolerated. Without
// brackets the first word is taken as the address, even if it has no @ sign. A backslash does not
// protect a closing quote, so it stays in the name.
TEST(EmailAddressParse, Table) {
  const SParseCase cases[] = {
      {"\"John Smith\" <john@example.com>", "john@example.com", "John Smith"},
      {"John Smith <john@example.com>", "john@example.com", "John Smith"},
      {"john@example.com", "john@example.com", "john@example.com"},
      {"john@example.com (John Smith)", "john@example.com", "(John Smith)"},
      {"<john@example.com>", "john@example.com", ""},
      {"<john@example.com> John", "john@example.com", "John"},
      {"\"John Smith\" john@example.com", "john@example.com", "John Smith"},
      {"\"John <john@example.com>", "john@example.com", "John"},
      {"Jim \"Jimbo\" Smith <jim@example.com>", "jim@example.com", "Jim \"Jimbo"},
      {"first second@example.com", "first", "second@example.com"},
      {"John <john@example.com", "john@example.com", "John"},
      {"John john@example.com>", "john@example.com", "John"},
      {"a@example.com, b@example.com", "a@example.com", "b@example.com"},
      {"a@example.com,", "a@example.com,", "a@example.com,"},
      {"<>", "<null>", ""},
      {"< >", "<null>", ""},
      {"  'Pat' <pat@example.com>  ", "pat@example.com", "Pat"},
      {"\"back\\\" <b@example.com>", "b@example.com", "back\\"},
      {"", "<null>", "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    CEmailAddress address(c.input, nullptr);
    EXPECT_EQ(Str(address.GetAddress()), c.address);
    EXPECT_EQ(Str(address.displayName ? address.displayName->c_str() : nullptr), c.display);
  }
}

// Entries of a configured recipient list: a bare address or one with a
// display name.
TEST(EmailAddressParse, ListEntries) {
  const SParseCase cases[] = {
      {"reader@example.org", "reader@example.org", "reader@example.org"},
      {"  reader@example.org ", "reader@example.org", "reader@example.org"},
      {"Second Reader <newsreader@example.test>", "newsreader@example.test", "Second Reader"},
      {"\"Second Reader\" <newsreader@example.test>", "newsreader@example.test", "Second Reader"},
      {"<newsreader@example.test>", "newsreader@example.test", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    CEmailAddress address;
    address.ParseListEntry(c.input);
    EXPECT_EQ(Str(address.GetAddress()), c.address);
    EXPECT_EQ(Str(address.displayName ? address.displayName->c_str() : nullptr), c.display);
    // Entries must be usable as recipients, so the strict form is asked for, which refuses an
    // empty address.
    EXPECT_TRUE(address.IsValid(false));
  }
}

// The stored name stays encoded, and GetDisplayName decodes it on reading: =C3=B6 becomes the two
// bytes of one UTF-8 letter. WriteTo with false puts the stored text in quotes, and with true it
// decodes first and encodes anew as base64.
TEST(EmailAddressParse, EncodedDisplayNameIsDecodedButWrittenRaw) {
  CEmailAddress address("=?utf-8?Q?J=C3=B6rg?= <j@example.com>", "UTF-8");
  EXPECT_STREQ(address.GetDisplayName(), "J\xC3\xB6rg");
  CStrBuf raw;
  address.WriteTo(raw, false);
  EXPECT_STREQ(raw.c_str(), "\"=?utf-8?Q?J=C3=B6rg?=\" <j@example.com>");
  CStrBuf decoded;
  address.WriteTo(decoded, true);
  EXPECT_STREQ(decoded.c_str(), "=?UTF-8?B?SsO2cmc=?= <j@example.com>");
}

struct SValidCase {
  const char* text;
  bool valid;       // IsValid(false)
  bool validEmpty;  // IsValid(true)
  bool looksLike;   // LooksLikeEmailAddress(text, false)
  bool validText;   // IsValidEmailAddressText(text, false)
};

// The two text functions agree on every row. IsValid is stricter in two cases: it wants a domain
// of at least four bytes, and an @ sign that is not too far into the text. "<>" and the empty text
// pass only where an empty address is allowed.
TEST(EmailAddressValidity, Table) {
  // Here the @ is at index 126 and the domain starts at 127. In the next string they are at 128
  // and 129, which IsValid refuses although the text checks accept it. Both strings must outlive
  // the table, which holds only their c_str() pointers.
  const std::string at127 = std::string(126, 'a') + "@example.com";
  const std::string at128 = std::string(128, 'a') + "@example.com";
  const SValidCase cases[] = {
      {"a@b.c", false, false, true, true},  // three-byte domain
      {"a@bb.c", true, true, true, true},   // four bytes
      {"user@[10.0.0.1]", true, true, true, true},
      {"user@[10.0.0.1", false, false, false, false},
      {"user@-example.com", false, false, false, false},
      {"user@example.com-", false, false, false, false},
      {"user@*.example.com", true, true, true, true},
      {".user@example.com", false, false, false, false},
      {"user.@example.com", false, false, false, false},
      {"user@ex\xE4mple.com", false, false, false, false},
      {"a@b@example.com", false, false, false, false},
      {"user@exa_mple.com", false, false, false, false},
      {"<>", false, true, false, false},
      {"", false, true, false, false},
      {at127.c_str(), true, true, true, true},
      {at128.c_str(), false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CEmailAddress address(c.text, nullptr);
    // parsing "<>" leaves an empty text; check the raw-text forms too
    CEmailAddress stored(int(std::strlen(c.text)), c.text, 0, nullptr);
    EXPECT_EQ(stored.IsValid(false), c.valid);
    EXPECT_EQ(stored.IsValid(true), c.validEmpty);
    EXPECT_EQ(LooksLikeEmailAddress(c.text, false), c.looksLike);
    EXPECT_EQ(IsValidEmailAddressText(CStrBuf(c.text), false), c.validText);
  }
  // With the flag set, an empty address passes, even when written as brackets around a blank. An
  // empty domain passes without a flag.
  EXPECT_TRUE(LooksLikeEmailAddress("", true));
  EXPECT_TRUE(IsValidEmailAddressText(CStrBuf("< >"), true));
  EXPECT_TRUE(IsValidDomainText(""));
}

TEST(EmailAddressParts, ReadingNeverWritesAndOffsetsAreBounded) {
  CEmailAddress address("first.last@mail.example.com", nullptr);
  EXPECT_EQ(address.GetLocalPart(), "first.last");
  // The stem is the domain without its last label, and the top level keeps its leading dot, so the
  // two join up to the full domain.
  EXPECT_EQ(address.GetDomainStem(), "mail.example");
  EXPECT_STREQ(address.GetTopLevel(), ".com");
  EXPECT_STREQ(address.GetDomain(), "mail.example.com");
  // Read again after the getters to prove that none of them cut the stored text in place.
  EXPECT_STREQ(address.GetAddress(), "first.last@mail.example.com");
  // The @ is at index 130, too far in for the domain to be reached. The domain getters then return
  // null, so callers have to check for it.
  const std::string far = std::string(130, 'a') + "@example.com";
  CEmailAddress distant(far.c_str(), nullptr);
  EXPECT_EQ(distant.GetDomain(), nullptr);
  EXPECT_EQ(distant.GetTopLevel(), nullptr);
  EXPECT_FALSE(distant.IsValid(false));
  // Detach hands the buffer to the caller, who releases it with free, not delete. The object holds
  // no address afterwards.
  char* detached = address.Detach();
  EXPECT_STREQ(detached, "first.last@mail.example.com");
  EXPECT_EQ(address.GetAddress(), nullptr);
  std::free(detached);
}

struct SWriteCase {
  const char* input;
  const char* written;
};

// A plain ASCII name is quoted, and others are encoded. Bytes C3 A9 are valid UTF-8 and labelled
// so, whereas a lone E9 is not and goes out as windows-1252. A name with a quote inside is encoded
// even though it is ASCII, since quoting it would end the string early.
TEST(EmailAddressWrite, NamesAreQuotedOrEncodedNeverBroken) {
  const SWriteCase cases[] = {
      {"\"John Smith\" <john@example.com>", "\"John Smith\" <john@example.com>"},
      {"john@example.com", "\"john@example.com\" <john@example.com>"},
      {"<john@example.com>", "<john@example.com>"},
      {"\"Caf\xC3\xA9\" <c@example.com>", "=?UTF-8?B?Q2Fmw6k=?= <c@example.com>"},
      {"\"Caf\xE9\" <c@example.com>", "=?windows-1252?B?Q2Fm6Q==?= <c@example.com>"},
      {"Jim \"Jimbo\" Smith <jim@example.com>", "=?UTF-8?B?SmltICJKaW1ibw==?= <jim@example.com>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    CEmailAddress address(c.input, nullptr);
    CStrBuf out;
    address.WriteTo(out, false);
    EXPECT_STREQ(out.c_str(), c.written);
  }
  // Built from raw text without parsing, so the name holds a line break. Written as it stands, it
  // would start a second header line, and both writers must keep it out.
  CEmailAddress injected(10, "a@evil.xx", 22, "x\r\nBcc: b@evil.example");
  CStrBuf out;
  injected.WriteTo(out, false);
  EXPECT_EQ(std::string(out.c_str()).find_first_of("\r\n"), std::string::npos);
  char* full = injected.FormatFull();
  EXPECT_EQ(std::string(full).find_first_of("\r\n"), std::string::npos);
  std::free(full);
  CEmailAddress empty;
  CStrBuf none;
  empty.WriteTo(none, false);
  // An empty address still writes a pair of brackets, but FormatFull returns null, so its result
  // needs a check before use.
  EXPECT_STREQ(none.c_str(), "<>");
  EXPECT_EQ(empty.FormatFull(), nullptr);
}

TEST(EmailAddressList, HeaderTextKeepsQuotedCommasAndStopsAtTheEnd) {
  CEmailAddressList list;
  // the answer is the last entry's: a duplicate here
  EXPECT_FALSE(list.SetFromHeaderText("\"Smith, John\" <j@example.com>, ,  b@example.com,B@EXAMPLE.COM"));
  ASSERT_EQ(list.count, 2);
  EXPECT_STREQ(list.GetAddressAt(0), "j@example.com");
  EXPECT_STREQ(list.GetDisplayNameAt(0), "Smith, John");
  EXPECT_STREQ(list.GetAddressAt(1), "b@example.com");
  // The argument is parsed like any address, so its display name and letter case do not affect the
  // match.
  EXPECT_EQ(list.IndexOf("\"x\" <B@Example.com>"), 1);
  EXPECT_EQ(list.IndexOf(""), -1);
  // a trailing backslash inside quotes escapes nothing past the end
  EXPECT_FALSE(list.SetFromHeaderText("\"abc\\"));
  // Setting from text replaces the old content even when nothing usable is found, so the two
  // earlier entries are gone.
  EXPECT_EQ(list.count, 0);
  CStrBuf written;
  list.SetFromHeaderText("a@example.com, \"B\" <b@example.com>");
  EXPECT_EQ(list.WriteTo(written, false), 2);
  EXPECT_STREQ(written.c_str(), "\"a@example.com\" <a@example.com>, \"B\" <b@example.com>");
}

TEST(EmailAddressList, UniqueAddsRemovalsAndCopies) {
  CEmailAddressList list;
  EXPECT_TRUE(list.AddText("a@example.com"));
  EXPECT_TRUE(list.AddText("A@example.com"));  // duplicates allowed here
  EXPECT_FALSE(list.AddUniqueText("a@EXAMPLE.com"));
  EXPECT_FALSE(list.AddText("not-an-address"));
  EXPECT_FALSE(list.AddUniqueText(""));
  EXPECT_TRUE(list.AddUniqueText("c@example.com"));
  ASSERT_EQ(list.count, 3);
  list.RemoveAt(0);
  // Removing one of two equal addresses must not make the other unfindable; only after the second
  // removal may a unique add succeed again.
  EXPECT_TRUE(list.ContainsText("a@example.com"));  // the second copy stays
  list.RemoveAt(0);
  EXPECT_FALSE(list.ContainsText("a@example.com"));
  EXPECT_TRUE(list.AddUniqueText("a@example.com"));

  CEmailAddressList other;
  other.AddText("\"C\" <c@example.com>");
  other.AddText("d@example.com");
  // The list holds c and a at this point. The copy of c is refused and d is added, giving three,
  // and the result is still true.
  EXPECT_TRUE(list.AppendUniqueCopies(&other));
  EXPECT_EQ(list.count, 3);
  EXPECT_FALSE(list.AppendCopies(nullptr));
  // Both c and d match entries of the other list, which leaves a as the only one.
  EXPECT_EQ(list.RemoveAll(other), 2);
  ASSERT_EQ(list.count, 1);
  EXPECT_STREQ(list.GetAddressAt(0), "a@example.com");
  EXPECT_EQ(list.GetAddressAt(5), nullptr);
}

// Comparing each new entry with all earlier ones would take about 1.25 billion comparisons for
// 50,000 adds. No time limit is asserted, so a slow lookup shows only in the running time.
TEST(EmailAddressList, ManyUniqueAddsStayFast) {
  CEmailAddressList list;
  for (int i = 0; i < 50000; ++i) {
    std::string text = "user" + std::to_string(i) + "@example.com";
    ASSERT_TRUE(list.AddUniqueText(text.c_str()));
  }
  EXPECT_FALSE(list.AddUniqueText("USER49999@example.com"));
}

// Commas, blanks, line breaks and a leading @ all separate entries. That leaves example.com,
// mail.example.net and other.test as domains, while *.example.org goes to the wildcards.
TEST(LocalDomainList, LoadSplitsAndMatchesWildcards) {
  CLocalDomainList domains;
  domains.Load("example.com, *.example.org\r\nmail.example.net @other.test");
  EXPECT_EQ(domains.domains.count, 3);
  EXPECT_EQ(domains.wildcards.count, 1);
  EXPECT_TRUE(domains.IsLocal("EXAMPLE.com"));
  EXPECT_TRUE(domains.IsLocal("a.example.org"));
  EXPECT_FALSE(domains.IsLocal("example.de"));
  // The primary domain has to be one already loaded: a match in any case returns 1, an unknown
  // name 0.
  EXPECT_EQ(domains.SetPrimary("Mail.Example.Net"), 1);
  EXPECT_STREQ(domains.GetPrimary(), "mail.example.net");
  EXPECT_EQ(domains.SetPrimary("missing.test"), 0);
}

}  // namespace
}  // namespace vireloft
