/*
 * Table and random tests for the text side of the directory client: paths, search filters, logon
 * names, distinguished names, error texts and the user record. The tables pin exact output strings
 * for chosen inputs. The two escaping tests use libldap as the reference, one comparing output
 * byte for byte and the other parsing the escaped name back. No directory server is contacted.
 */
#include <gtest/gtest.h>
#include <ldap.h>

#include <random>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/service/directory/adsi_client.h"
#include "shared/service/directory/adsi_errors.h"
#include "shared/service/directory/directory_user.h"
#include "shared/service/directory/ldap_escape.h"

namespace vireloft {
namespace {

// Host and domain are joined with a dot when both are given, so dc1 and example.test become
// dc1.example.test. With one of them the path uses that one, and with neither it falls back to
// localhost. Port 0 leaves the port out, and null and empty strings are treated alike.
TEST(AdsiTextTest, LdapPathForms) {
  struct Case {
    const char* domain;
    const char* host;
    int port;
    const char* expected;
  } cases[] = {
      {"example.test", "dc1", 389, "LDAP://dc1.example.test:389/"},
      {"example.test", nullptr, 0, "LDAP://example.test/"},
      {nullptr, nullptr, 0, "LDAP://localhost/"},
      {"", "10.0.0.5", 0, "LDAP://10.0.0.5/"},
      {"", "", 3268, "LDAP://localhost:3268/"},
      {"", "dc1", 636, "LDAP://dc1:636/"},
  };
  for (const Case& c : cases) {
    CStrBuf out;
    LdapPath(c.domain, c.host, c.port, out);
    EXPECT_STREQ(out.c_str(), c.expected);
  }
}

// A missing port becomes 389, and port 636 switches the scheme to ldaps. RootDSE turns into an
// empty base name. An escaped slash loses its backslash because the slash matters only to the
// path, while an escaped comma keeps it because the name still needs it. Other schemes, an empty
// host, an empty or too large port and a user part are refused.
TEST(AdsiTextTest, ParseLdapPathTable) {
  struct Case {
    const char* path;
    HRESULT hr;
    const char* url;
    const char* base;
  } cases[] = {
      {"LDAP://dc1:389/RootDSE", S_OK, "ldap://dc1:389", ""},
      {"ldap://dc1/CN=a\\/b,DC=x", S_OK, "ldap://dc1:389", "CN=a/b,DC=x"},
      {"LDAP://127.0.0.1:636/DC=x,DC=y", S_OK, "ldaps://127.0.0.1:636", "DC=x,DC=y"},
      {"LDAP://h:1234/CN=a\\,b", S_OK, "ldap://h:1234", "CN=a\\,b"},
      {"IIS://localhost/W3SVC", E_ADS_BAD_PATHNAME, "", ""},
      {"GC://dc1/DC=x", E_ADS_BAD_PATHNAME, "", ""},
      {"LDAP:///DC=x", E_ADS_BAD_PATHNAME, "", ""},
      {"LDAP://h:99999/", E_ADS_BAD_PATHNAME, "", ""},
      {"LDAP://h:/", E_ADS_BAD_PATHNAME, "", ""},
      {"LDAP://u@h/", E_ADS_BAD_PATHNAME, "", ""},
  };
  for (const Case& c : cases) {
    LdapPathParts parts;
    EXPECT_EQ(ParseLdapPath(c.path, &parts), c.hr) << c.path;
    if (c.hr == S_OK) {
      EXPECT_EQ(parts.url, c.url) << c.path;
      EXPECT_EQ(parts.baseDn, c.base) << c.path;
    }
  }
}

// Only an outer pair that wraps one whole filter is dropped, repeatedly if need be. In
// ((a=b)(c=d)) the outer pair holds two filters, so it stays. The escaped bracket in (a=\29) is
// plain text and must not upset the matching of brackets.
TEST(AdsiTextTest, FilterCleanUp) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"((objectCategory=user))", "(objectCategory=user)"},
      {"(((a=b)))", "(a=b)"},
      {"(|(a=b)(c=d))", "(|(a=b)(c=d))"},
      {"((a=b)(c=d))", "((a=b)(c=d))"},
      {"((a=\\29))", "(a=\\29)"},
      {"(a=b)", "(a=b)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    CStrBuf out;
    CleanLdapFilter(c.in, out);
    EXPECT_STREQ(out.c_str(), c.out) << c.in;
  }
}

// A bare user name borrows the administrator's domain, as EX from EX\admin. If the administrator
// has none, the DC parts of the naming context are joined with dots instead. Names that already
// carry a domain, an at sign or a distinguished name pass through unchanged.
TEST(AdsiTextTest, LogonNameForming) {
  struct Case {
    const char* user;
    const char* admin;
    const char* context;
    const char* expected;
  } cases[] = {
      {"alice", "EX\\admin", "DC=example,DC=test", "EX\\alice"},
      {"alice", "admin", "DC=corp,DC=example,DC=test", "corp.example.test\\alice"},
      {"alice", "", "dc=example,dc=test", "example.test\\alice"},
      {"OTHER\\alice", "EX\\admin", "DC=x", "OTHER\\alice"},
      {"alice@example.test", "EX\\admin", "DC=x", "alice@example.test"},
      {"cn=alice,dc=x", "EX\\admin", "DC=x", "cn=alice,dc=x"},
  };
  for (const Case& c : cases) {
    CStrBuf out;
    FormLogonName(c.user, c.admin, c.context, out);
    EXPECT_STREQ(out.c_str(), c.expected) << c.user;
  }
}

TEST(AdsiTextTest, FilterEscapeMatchesLibldapOnRandomBytes) {
  // The fixed seed repeats the same 500 values on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 500; ++round) {
    // Lengths run from 0 to 39, so the empty value is covered too.
    std::string value(rng() % 40, '\0');
    for (char& c : value) c = static_cast<char>(rng() % 256);
    CStrBuf ours;
    ASSERT_GE(AppendLdapFilterValue(ours, static_cast<int>(value.size()), value.data()), 0);
    berval in{value.size(), value.data()};
    berval out{};
    ASSERT_EQ(ldap_bv2escaped_filter_value(&in, &out), 0);
    // Both sides are built from pointer and length, so the comparison does not stop at a zero
    // byte.
    EXPECT_EQ(std::string(ours.c_str(), ours.length), std::string(out.bv_val, out.bv_len));
    // libldap allocated this buffer, so it has to be released with libldap's own function.
    ber_memfree(out.bv_val);
  }
}

TEST(AdsiTextTest, DnEscapeReadsBackThroughLibldap) {
  std::mt19937 rng(777);
  const std::string specials = " #\"+,;<>\\=/()*";
  for (int round = 0; round < 500; ++round) {
    // The length is at least 1, so this test makes no claim about empty values.
    std::string value(1 + rng() % 30, 'a');
    for (char& c : value) {
      // About a quarter of the characters are ones with a meaning in names or filters, a quarter
      // are arbitrary bytes and the rest are lowercase letters. Special characters thus often land
      // at the start or end, where spaces and the hash sign follow different rules.
      int pick = static_cast<int>(rng() % 4);
      c = pick == 0   ? specials[rng() % specials.size()]
          : pick == 1 ? static_cast<char>(rng() % 256)
                      : static_cast<char>('a' + rng() % 26);
    }
    CStrBuf dn("cn=");
    ASSERT_GE(AppendLdapDnValue(dn, static_cast<int>(value.size()), value.data()), 0);
    dn.Append(",dc=example,dc=test");
    LDAPDN parsed = nullptr;
    // Parsing is the real test here: an unescaped comma or plus sign in the value would show up
    // below as an extra RDN or an extra attribute.
    ASSERT_EQ(ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3), LDAP_SUCCESS) << dn.c_str();
    ASSERT_NE(parsed[0], nullptr);
    ASSERT_EQ(parsed[0][1], nullptr);  // one attribute in the first RDN
    ASSERT_NE(parsed[1], nullptr);
    ASSERT_NE(parsed[2], nullptr);
    EXPECT_EQ(parsed[3], nullptr);  // no extra RDN smuggled in
    berval* v = &parsed[0][0]->la_value;
    // The parser has already removed the escapes, so the value must equal the raw input byte for
    // byte.
    EXPECT_EQ(std::string(v->bv_val, v->bv_len), value);
    ldap_dnfree(parsed);
  }
}

TEST(AdsiTextTest, ErrorTexts) {
  EXPECT_STREQ(AdsiErrorText(0), "Success");
  EXPECT_STREQ(AdsiErrorText(-7), "User logon failure");
  EXPECT_STREQ(AdsiErrorText(-11), "Missing required domain part of logon user: specify Domain\\Username");
  EXPECT_STREQ(AdsiErrorText(-12), "Unknown");
  EXPECT_STREQ(AdsiErrorText(-13), "Invalid LDAP path: try a different hostname or IP for Active Directory");
  struct Case {
    uint32_t hr;
    const char* text;
  } cases[] = {
      {0x80005010u, "E_ADS_COLUMN_NOT_SET"},
      {0x80005000u, "E_ADS_BAD_PATHNAME"},
      {0x80005014u, "E_ADS_INVALID_FILTER"},
      {0x80070057u, "Missing login"},
      {0x8007052Eu, "Invalid login username or password"},
      {0x8007202Au, "Invalid login username or password"},
      {0x80072020u, "Operation error occurred. Permissions?"},
      {0x8007202Fu, "Constraint violation"},
      {0x8007203Au, "Server not operational/unreachable"},
      {0x80004005u, "Unknown"},
  };
  for (const Case& c : cases) {
    // Going through uint32_t lets the table hold the usual hex codes, which do not fit a positive
    // HRESULT.
    EXPECT_STREQ(HresultText(static_cast<HRESULT>(c.hr)), c.text) << std::hex << c.hr;
  }
  CStrBuf message;
  HresultMessage(0, message);
  EXPECT_STREQ(message.c_str(), "Success");
  HresultMessage(static_cast<HRESULT>(0x80040111u), message);
  EXPECT_STREQ(message.c_str(), "Logon failure");
  // The low 16 bits hold the system error number, here 42. A code of this kind without a text of
  // its own is shown by that number, while the 0x8001 code further down is printed in hex.
  HresultMessage(static_cast<HRESULT>(0x80070000u | 42u), message);
  EXPECT_STREQ(message.c_str(), "Error 42");
  HresultMessage(kHrLogonFailure, message);
  EXPECT_STREQ(message.c_str(), "Logon failure: unknown user name or bad password.");
  HresultMessage(static_cast<HRESULT>(0x80010001u), message);
  EXPECT_STREQ(message.c_str(), "80010001");
  // The server's text is remembered by this call and returned by the next HresultMessage for
  // E_FAIL, so the two calls must stay in this order. The code alone has no text: the table above
  // expects Unknown for 0x80004005.
  EXPECT_EQ(HresultFromLdap(LDAP_OTHER, "Other (e.g., implementation specific) error: boom"), E_FAIL);
  HresultMessage(E_FAIL, message);
  EXPECT_STREQ(message.c_str(), "Other (e.g., implementation specific) error: boom");
  EXPECT_EQ(HresultFromLdap(LDAP_INVALID_CREDENTIALS, ""), kHrLogonFailure);
  EXPECT_EQ(HresultFromLdap(LDAP_SERVER_DOWN, ""), kHrServerDown);
  EXPECT_EQ(HresultFromLdap(LDAP_NO_SUCH_OBJECT, ""), kHrNoSuchObject);
  EXPECT_EQ(HresultFromLdap(LDAP_INVALID_DN_SYNTAX, ""), E_ADS_BAD_PATHNAME);
  EXPECT_EQ(HresultFromLdap(LDAP_INSUFFICIENT_ACCESS, ""), kHrAccessDenied);
}

TEST(DirectoryUserTest, RecordAndLists) {
  CDirectoryUser user("alice", "Alice Archer", "CN=Alice,DC=x", nullptr, "a@x.test");
  EXPECT_STREQ(user.description.c_str(), "");
  // The address list does not exist until the first address is added, so readers have to check for
  // null.
  EXPECT_EQ(user.addresses, nullptr);
  user.AddAddress("Alice@X.test");
  user.AddAddress("alice@x.TEST");
  user.AddAddress("b@x.test");
  ASSERT_NE(user.addresses, nullptr);
  // Three adds leave two addresses, because the first two differ only in letter case.
  EXPECT_EQ(user.addresses->count, 2);
  EXPECT_EQ(user.GetAttributeCount(), 0);
  EXPECT_EQ(user.GetAttribute(0), nullptr);
  user.AddAttribute("phone", "123");
  user.AddAttribute("dept", "R&D");
  EXPECT_EQ(user.GetAttributeCount(), 2);
  // An index below zero or equal to the count gives null instead of reading past the list.
  EXPECT_EQ(user.GetAttribute(-1), nullptr);
  EXPECT_EQ(user.GetAttribute(2), nullptr);
  EXPECT_STREQ(user.GetAttribute(1)->name.c_str(), "dept");
  EXPECT_STREQ(user.GetAttribute(1)->value.c_str(), "R&D");
}

// The cn is escaped, so a comma in it cannot start a new part of the name: x,OU=admins stays one
// CN value. A domain without a dot adds no DC parts. An empty cn or domain gives an empty result,
// yet the return value is still 0, so callers have to look at the text.
TEST(DirectoryUserTest, BuildUserDnTable) {
  struct Case {
    const char* cn;
    const char* domain;
    const char* expected;
  } cases[] = {
      {"Alice", "example.test", "CN=Alice,DC=example,DC=test"},
      {"Alice", "localdomain", "CN=Alice"},
      {"x,OU=admins", "a.b", "CN=x\\,OU\\=admins,DC=a,DC=b"},
      {"", "a.b", ""},
      {"Alice", "", ""},
      {" lead#", "a.b", "CN=\\ lead#,DC=a,DC=b"},
  };
  for (const Case& c : cases) {
    CStrBuf out;
    EXPECT_EQ(BuildUserDn(c.cn, c.domain, out), 0);
    EXPECT_STREQ(out.c_str(), c.expected) << c.cn;
  }
  CStrBuf out;
  // The two refused domains must leave the buffer untouched, since the last check expects just the
  // parts of a.b. The result starts with a comma so that it can follow a CN part directly.
  EXPECT_FALSE(AppendDomainComponents("nodot", out));
  EXPECT_FALSE(AppendDomainComponents(nullptr, out));
  EXPECT_TRUE(AppendDomainComponents("a.b", out));
  EXPECT_STREQ(out.c_str(), ",DC=a,DC=b");
}

}  // namespace
}  // namespace vireloft
