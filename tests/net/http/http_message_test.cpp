/*
 * Checks the HTTP message code in both directions: the heads and error pages the server writes,
 * and the requests, uploads and raw heads it reads. Most tests run a table of inputs through one
 * call and compare exact text, because a peer sees nothing but those bytes. Request tests start
 * from raw text, while upload tests first put the body in a spool file inside a temporary folder.
 * The rest covers values carried by messages: masked secrets, digest responses, session
 * identifiers and user agent classes. One test replaces the wall clock and has to put it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "shared/base/text/encodings.h"
#include "shared/net/http/http_request.h"
#include "shared/net/http/http_response.h"
#include "shared/net/http/http_server_connection.h"
#include "shared/net/http/user_agent.h"
#include "shared/net/http/web_session.h"
#include "shared/platform/time/clock.h"
#include "tests/net/http/request_fixture.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// Matches the function type that SetWallClockSource takes. Its day of the month has a single
// digit, so the output shows whether a date is written as 5 or 05.
int64_t FixedSunday() { return 1736071200; }  // Sun, 5 Jan 2025 10:00:00 GMT

// The space after the number stays even when the reason phrase is empty, as with 423, and a number
// without a phrase of its own, such as 999, is written as Unknown.
TEST(HttpResponseHeader, StatusLinesAndReasonPhrases) {
  const struct {
    int status;
    int minor;
    const char* line;
  } cases[] = {
      {200, 1, "HTTP/1.1 200 OK\r\n"},
      {423, 0, "HTTP/1.0 423 \r\n"},
      {999, 1, "HTTP/1.1 999 Unknown\r\n"},
      {404, 1, "HTTP/1.1 404 Not Found\r\n"},
  };
  for (const auto& c : cases) {
    CHttpResponseHeader head;
    head.statusCode = c.status;
    head.httpMinorVersion = c.minor;
    CStrBuf out;
    EXPECT_EQ(head.Write(out), 1);
    // rfind with position 0 can match only at the start, so this is a prefix check and leaves the
    // later header lines open.
    EXPECT_EQ(std::string(out.c_str()).rfind(c.line, 0), 0u) << out.c_str();
  }
  CStrBuf text;
  // Negative codes stand for failures that never produced an HTTP status, and they share the same
  // text lookup.
  GetHttpStatusText(-1, text, false);
  EXPECT_STREQ(text.c_str(), "Connect failed");
}

// Line breaks inside a value are dropped, not replaced: text/html, CR LF, Set-Cookie becomes the
// single line text/htmlSet-Cookie. The injected words survive, but as part of the value and not as
// a header of their own.
TEST(HttpResponseHeader, DateHasNoLeadingZeroAndValuesCannotSplitTheHead) {
  // The Date line is taken from the wall clock, so the clock must be fixed before Write for the
  // exact text to hold.
  platform::SetWallClockSource(FixedSunday);
  CHttpResponseHeader head;
  head.contentType.Set("text/html\r\nSet-Cookie: x=1");
  head.connection.Set("close\nX-Evil: 1");
  head.acceptRanges.Set("bytes\r\n\r\n<html>");
  head.lastModified = FixedSunday();
  CStrBuf out;
  head.Write(out);
  // Reset right after Write and ahead of the checks, so the fixed time does not leak into tests
  // that run later in the same process.
  platform::SetWallClockSource(nullptr);
  const std::string text = out.c_str();
  EXPECT_NE(text.find("Date: Sun, 5 Jan 2025 10:00:00 GMT\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Last-Modified: Sun, 5 Jan 2025 10:00:00 GMT\r\n"), std::string::npos);
  EXPECT_NE(text.find("Content-Type: text/htmlSet-Cookie: x=1\r\n"), std::string::npos) << text;
  // Exactly one blank line: the end of the head.
  EXPECT_EQ(text.find("\r\n\r\n"), text.size() - 4);
  // X-Evil may still appear inside the Connection value; only a line break in front of it would
  // turn it into a header.
  EXPECT_EQ(text.find("\nX-Evil"), std::string::npos);
}

// Positions are inclusive and cut to the content. With 100 bytes, -10 means the last ten, 90 to
// 99; -500 would start at -400 and is moved to 0; 50-5000 ends at 99, which leaves 99 - 50 + 1 =
// 50 bytes.
TEST(HttpResponseHeader, ByteRangesStayInsideTheContent) {
  const struct {
    const char* range;
    const char* contentRange;
    const char* length;
  } cases[] = {
      {"bytes=0-9", "bytes 0-9/100", "10"},
      {"bytes=90-", "bytes 90-99/100", "10"},
      {"bytes=-10", "bytes 90-99/100", "10"},
      {"bytes=-500", "bytes 0-99/100", "100"},  // a suffix longer than the content
      {"bytes=50-5000", "bytes 50-99/100", "50"},
  };
  for (const auto& c : cases) {
    CHttpResponseHeader head;
    head.contentLength = 100;
    // ParseRange sees only the header text. The range meets the content length inside Write, so
    // both fields must be set before that call.
    ParseRange(c.range, head.byteRanges);
    CStrBuf out;
    head.Write(out);
    const std::string text = out.c_str();
    // No status is set in this test, so the 206 comes from Write finding a range.
    EXPECT_NE(text.find("206 Partial Content"), std::string::npos);
    EXPECT_NE(text.find(std::string("Content-Range: ") + c.contentRange + "\r\n"), std::string::npos)
        << c.range << "\n"
        << text;
    EXPECT_NE(text.find(std::string("Content-Length: ") + c.length + "\r\n"), std::string::npos) << c.range;
  }
}

TEST(HttpResponseHeader, ErrorReplyCarriesThePageAndItsLength) {
  CStrBuf out;
  // For an error status the page is appended to the head in the same buffer, so the output is a
  // whole reply and not just its head.
  EXPECT_EQ(WriteHttpResponseHead(out, 404, "/x", -2, -1, "text/html", 1, 0, nullptr, 1, 1), 1);
  const std::string text = out.c_str();
  // Four bytes for the CR LF CR LF that ends the head; the body starts right after them.
  const size_t body = text.find("\r\n\r\n") + 4;
  CStrBuf page;
  // The expected page comes from the same writer the reply uses, so wording can change freely
  // while the body and the announced length must still agree with it.
  const int length = WriteHtmlErrorPage(404, page);
  EXPECT_EQ(text.substr(body), page.c_str());
  EXPECT_NE(text.find("Content-Length: " + std::to_string(length) + "\r\n"), std::string::npos);
  EXPECT_NE(text.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(std::string(page.c_str()).find("404 Not Found"), std::string::npos);
}

TEST(HttpResponseHeader, DigestChallengeOffersAuthOnlyWithOpaqueEqualToNonce) {
  CHttpResponseHeader head;
  // One call sets both the 401 status and the complete header line, including its closing CR LF.
  head.SetAuthChallenge(1, "r@x", nullptr, "NONCE", "NONCE", true);
  EXPECT_EQ(head.statusCode, 401);
  EXPECT_STREQ(head.authChallenge.c_str(),
               "WWW-Authenticate: Digest realm=\"r@x\", nonce=\"NONCE\", qop=\"auth\", opaque=\"NONCE\", "
               "stale=\"true\", algorithm=\"MD5\"\r\n");
}

using RequestFixture = testing::ParsedRequest;

// Without a question mark the first ampersand splits path and query, so /page&x=1 gives /page and
// x=1. A request line with no version counts as minor version 0.
TEST(HttpRequest, RequestLinePathQueryAndVersion) {
  const struct {
    const char* raw;
    const char* method;
    const char* path;
    const char* query;
    int minor;
  } cases[] = {
      {"GET /a/b.html?x=1&y=2 HTTP/1.1\r\n\r\n", "GET", "/a/b.html", "x=1&y=2", 1},
      {"GET /page&x=1 HTTP/1.0\r\n\r\n", "GET", "/page", "x=1", 0},
      {"POST /p HTTP/1.1\r\nHost: h\r\n\r\n", "POST", "/p", nullptr, 1},
      {"GET /old\r\n\r\n", "GET", "/old", nullptr, 0},
  };
  for (const auto& c : cases) {
    RequestFixture f(c.raw);
    EXPECT_STREQ(f.request.method.c_str(), c.method);
    EXPECT_STREQ(f.request.GetPath(), c.path) << c.raw;
    // A missing query is a null pointer, not an empty string, so callers can tell the two apart.
    if (c.query == nullptr)
      EXPECT_EQ(f.request.GetQueryString(), nullptr);
    else
      EXPECT_STREQ(f.request.GetQueryString(), c.query);
    EXPECT_EQ(f.request.httpMinorVersion, c.minor) << c.raw;
  }
}

// The number before each name is the length of that name, for example 9 for ftempfile and 11 for
// user-agent with its colon.
TEST(HttpRequest, ParametersDecodeOnceAndMatchWholeNames) {
  RequestFixture f(
      "POST /f?v=%2541&n=a+b HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "User-Agent: test\r\n\r\nab=1&a=2&img.x=3&ftempfile=/etc/passwd&c=x%26y\r\n");
  // %25 decodes to a percent sign, so %2541 must give %41; a second pass would turn that into A.
  // The lookup is repeated to show that reading a value does not decode the stored text again.
  EXPECT_STREQ(f.request.GetQueryParam(1, "v", true), "%41");
  EXPECT_STREQ(f.request.GetQueryParam(1, "v", true), "%41");
  EXPECT_STREQ(f.request.GetQueryParam(1, "n", true), "a b");
  // The field ab comes first in the body, so a match on the start of a name would return 1 here.
  EXPECT_STREQ(f.request.GetFormField(1, "a", false), "2");
  // Fields are split before they are decoded, otherwise %26 would act as a separator and cut the
  // value to x. The line break that ends the body is not part of the value either.
  EXPECT_STREQ(f.request.GetFormField(1, "c", true), "x&y");
  // An image button arrives as its name plus .x and .y coordinates, so img is found through img.x.
  EXPECT_EQ(f.request.IsImageButton(3, "img"), 1);
  // A client field cannot pose as an upload's temporary path.
  EXPECT_EQ(f.request.GetFormField(9, "ftempfile", false), nullptr);
  EXPECT_TRUE(f.request.GetUploadedFiles().empty());
  // The name is passed with its colon, and upper or lower case makes no difference.
  EXPECT_STREQ(f.request.GetHeader(11, "user-agent:"), "test");
  auto values = f.request.GetFormFieldValues(1, "a");
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->count, 1);
}

// The list alternates names and values, so three pairs give 6 entries and the values sit at odd
// indexes. A name without an equals sign, like b, gets an empty value. The split works in the
// caller's buffer, which is cut to the bare path, so the text has to be a writable array.
TEST(HttpRequest, SplitUrlQueryDecodesPairs) {
  char text[] = "/x?a=1%20&b&c=d HTTP/1.1";
  std::unique_ptr<CStringList> list;
  EXPECT_EQ(SplitUrlQuery(int(sizeof(text) - 1), text, list), 6);
  EXPECT_STREQ(text, "/x");
  EXPECT_STREQ(list->GetAt(1), "1 ");
  EXPECT_STREQ(list->GetAt(3), "");
  EXPECT_STREQ(list->GetAt(5), "d");
  char plain[] = "/x";
  std::unique_ptr<CStringList> none;
  EXPECT_EQ(SplitUrlQuery(2, plain, none), 0);
}

// A multipart body spooled to a file, parsed by the request.
struct MultipartFixture {
  // The text holds only the request head; the body exists only in the spool file that is passed to
  // Init. The head carries no Content-Length.
  MultipartFixture(const std::string& boundaryText, const std::string& body)
      : folder(),
        text(("POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + boundaryText + "\r\n\r\n")
                 .c_str()) {
    auto spool = std::make_unique<CSpoolFile>();
    EXPECT_EQ(spool->Create(folder.path().c_str()), 0);
    spool->Write(body.data(), int(body.size()));
    request.tempFolder.Set(folder.path().c_str());
    request.Init(0, "127.0.0.1", text.length, &text, spool);
    // Set after Init and before a test asks for fields or uploads, since the parts cannot be told
    // apart without it.
    request.boundary.Assign(int(boundaryText.size()), boundaryText.data());
  }
  // Members are destroyed in reverse order: the request goes first, then the text it was given,
  // then the folder with its files. Keep this order.
  testing::TempDir folder;
  CStrBuf text;
  CHttpRequest request;
};

// Binary mode keeps CR LF pairs unchanged on platforms that translate line ends. A file that
// cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(HttpRequest, MultipartKeepsEveryFileByteAndSkipsInjectedNames) {
  std::string data;
  // The letters repeat every 26 bytes and not at a power of two, so a block that is lost, doubled
  // or moved shows up in the comparison.
  for (int i = 0; i < 200000; ++i) data += char('a' + (i * 7) % 26);
  // Puts a line break that starts no boundary across offset 65536 of the data: CR is the last byte
  // before it and LF the first one after.
  data[65535] = '\r';
  data[65536] = '\n';
  const std::string b = "XyZ";
  // Five parts: a real file, a name containing separators, a name reserved for upload paths, a
  // file input left empty and a plain field.
  const std::string body =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"d.bin\"\r\n" +
      "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"a&x=1\"\r\n\r\nv\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"ftempfile\"\r\n\r\n/etc/passwd\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"e\"; filename=\"\"\r\n\r\n\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1 2\r\n--" + b + "--\r\n";
  MultipartFixture f(b, body);
  const auto& uploads = f.request.GetUploadedFiles();
  // An assertion that stops the test, because the next lines index the first upload. The part with
  // an empty filename is not an upload.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_STREQ(uploads[0]->fileName.c_str(), "d.bin");
  EXPECT_STREQ(uploads[0]->contentType.c_str(), "application/octet-stream");
  // Compared through EXPECT_TRUE so that a failure does not print 200000 bytes.
  EXPECT_TRUE(ReadAll(uploads[0]->path.c_str()) == data);
  EXPECT_STREQ(f.request.GetFormField(1, "f", true), "d.bin");
  // Also shows that the part named a&x=1 did not add a field x with another value; the next checks
  // show that it left no field a.
  EXPECT_STREQ(f.request.GetFormField(1, "x", true), "1 2");
  EXPECT_STREQ(f.request.GetFormField(1, "e", true), "");
  EXPECT_EQ(f.request.GetFormField(1, "a", false), nullptr);
  EXPECT_EQ(f.request.GetFormField(9, "ftempfile", false), nullptr);
  // Copied before Clear, which releases the upload entries and removes their temporary files.
  const std::string path = uploads[0]->path.c_str();
  f.request.Clear();
  EXPECT_FALSE(std::ifstream(path).good());
}

// The boundary alone is 65536 bytes long. The parser has to come to an end and still find the one
// field.
TEST(HttpRequest, MultipartWithAHugeBoundaryEnds) {
  const std::string b(65536, 'b');
  MultipartFixture f(
      b, "--" + b + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--" + b + "--\r\n");
  EXPECT_STREQ(f.request.GetFormField(1, "x", false), "1");
}

// Status 0 means accepted. Bare LF line ends and a repeated but equal Content-Length pass.
// Anything that two readers could frame differently is refused with 400, such as a lone CR, a
// blank before the colon, a folded line, or a length next to chunked. A transfer coding that is
// not supported gives 501.
TEST(HttpHead, RefusedHeadsAndTheirStatuses) {
  const struct {
    const char* head;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"GET / HTTP/1.1\nHost: a\n\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nX: a\rContent-Length: 5\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"GARBAGE\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    const CHttpHeadInfo info = CheckHttpHead(c.head, int(std::strlen(c.head)));
    EXPECT_EQ(info.status, c.status) << c.head;
  }
}

TEST(HttpHead, SecretsAreMasked) {
  const std::string raw =
      "POST /login HTTP/1.1\r\nAuthorization: Basic am9objpzZWNyZXQ=\r\nCookie: sid=abc\r\n\r\n"
      "user=john&password=hunter2&x=1";
  const std::string masked = MaskHttpSecrets(raw.data(), int(raw.size()));
  EXPECT_EQ(masked.find("am9objpzZWNyZXQ"), std::string::npos);
  EXPECT_EQ(masked.find("abc"), std::string::npos);
  EXPECT_EQ(masked.find("hunter2"), std::string::npos);
  // The mask stops at the ampersand, so the field after the password stays readable.
  EXPECT_NE(masked.find("password=***&x=1"), std::string::npos);
}

TEST(HttpHead, NamedFieldsAreMasked) {
  const std::vector<std::string> fields = {"QVT_PASS", "setusrpassword", "formtoken", "secureid"};
  // One buffer covers the three places a field can occur: the request line, a multipart part and
  // form text. Each also needs its own way of finding where the value ends.
  const std::string raw =
      "POST /x?secureid=SID1&QVT_PASS=QP1 HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"formtoken\"\r\n\r\nTOK1\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"xsetusrpassword\"\r\n\r\nkeep\r\n--b--\r\n"
      "setusrpassword=NEW1&setusrpassword2=keep2&mysecureid=keep3";
  const std::string masked = MaskHttpSecrets(raw.data(), int(raw.size()), &fields);
  for (const char* secret : {"SID1", "QP1", "TOK1", "NEW1"})
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
  // Longer names that merely contain a listed one stay.
  for (const char* kept : {"keep\r\n", "keep2", "keep3"})
    EXPECT_NE(masked.find(kept), std::string::npos) << kept;
  EXPECT_NE(masked.find("secureid=***&QVT_PASS=*** HTTP/1.1"), std::string::npos);
}

// The environment variable takes precedence over the path built into the test. Lines are split at
// the first equals sign, so a value may contain more of them. A missing file yields an empty map.
std::map<std::string, std::string> ReadFixture(const char* name) {
  const char* root = std::getenv("VIRELOFT_FIXTURES");
  std::ifstream in(std::string(root != nullptr ? root : VIRELOFT_FIXTURES) + "/http/" + name);
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

TEST(Digest, WorkedExampleOfTheRfc) {
  auto v = ReadFixture("rfc2617_digest.txt");
  // Stops here if the fixture was not found; otherwise the lookups below would quietly insert
  // empty strings.
  ASSERT_FALSE(v.empty());
  char* response = ComputeDigestResponse(v["username"].c_str(), v["realm"].c_str(), v["password"].c_str(),
                                         v["method"].c_str(), v["uri"].c_str(), v["nonce"].c_str(),
                                         v["nc"].c_str(), v["cnonce"].c_str(), 1, v["qop"].c_str());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(std::string(response), v["response"]);
  // The response is allocated with malloc and belongs to the caller.
  std::free(response);
}

// Both spellings give the same values: quotes are removed, a comma inside them does not split, and
// unquoted values are accepted.
TEST(Digest, HeaderParamsSplitAtCommasAndBlanksOutsideQuotes) {
  for (const char* text : {"username=\"a b\",realm=\"r,1\",nc=\"00000001\",opaque=\"o\"",
                           "username=\"a b\", realm=\"r,1\", nc=00000001, opaque=o"}) {
    CHttpHeaderParams params(text);
    EXPECT_STREQ(params.Get("username"), "a b") << text;
    EXPECT_STREQ(params.Get("realm"), "r,1");
    EXPECT_STREQ(params.Get("nc"), "00000001");
    EXPECT_STREQ(params.Get("opaque"), "o");
  }
}

TEST(WebSession, IdentifierDecodesToKeyAndTime) {
  CWebSession session;
  session.NewId("prefix,with,commas");
  ASSERT_GT(session.identifier.length, 0);
  EXPECT_EQ(session.identifier.Find("\n"), nullptr);
  char* decoded = nullptr;
  Base64Decode(session.identifier.c_str(), &decoded);
  // The decoded text is the key, a comma and the time. The prefix has commas too, so the split
  // must be made at the last one.
  const std::string text = decoded;
  std::free(decoded);
  EXPECT_EQ(text.substr(0, text.rfind(',')), session.Key());
  EXPECT_EQ(std::string(session.Key()).rfind("prefix,with,commas", 0), 0u);
  CWebSession other;
  other.NewId("prefix,with,commas");
  // The same prefix twice must still give different keys.
  EXPECT_STRNE(other.Key(), session.Key());
}

TEST(WebSession, VariablesAndClientTimeOffset) {
  CWebSession session;
  session.SetVariable("a", "1");
  session.SetVariable("a", "2");
  session.SetVariableInt("n", 42);
  EXPECT_STREQ(session.GetVariable("a"), "2");
  EXPECT_EQ(session.GetVariableInt("n"), 42);
  EXPECT_EQ(session.GetVariableInt("none"), 0);
  // The offset is the first time minus the second: 11:00 less 10:00 is 3600 seconds. Times that
  // cannot be read leave the earlier offset in place, as the second call shows.
  session.SetClientTimeOffset("20250105T110000Z", "20250105T100000");
  EXPECT_EQ(session.clientTimeOffset, 3600);
  session.SetClientTimeOffset("20250105", "");
  EXPECT_EQ(session.clientTimeOffset, 3600);
}

TEST(UserAgent, ClassificationTable) {
  CUserAgentInfo info;
  info.Parse("Mozilla/5.0 (Linux; Android 13) AppleWebKit/537.36");
  EXPECT_EQ(info.mobile, 1);
  EXPECT_EQ(info.mobileKind, 7);
  EXPECT_EQ(info.system, 1);
  // Parses into the same object again, so system going from 1 to 0 shows that old results are
  // overwritten.
  info.Parse("Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");
  EXPECT_EQ(info.system, 0);
  EXPECT_EQ(info.browser, 0);
  int system = -1;
  EXPECT_EQ(DetectSystem("Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", &system), 1);
  EXPECT_EQ(system, 28);
  CStrBuf family, product;
  int a, b, c, d;
  // system still holds 28 from the call above, so the 0 checked below must have been written by
  // this one.
  DetectBrowser("Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0", family, &a, &b,
                product, &c, &d, &system);
  EXPECT_STREQ(product.c_str(), "Firefox");
  EXPECT_EQ(c, 115);
  EXPECT_EQ(system, 0);
}

}  // namespace
}  // namespace vireloft
