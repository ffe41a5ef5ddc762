/*
 * Checks how an HTTP client job turns a URL, headers and parameters into request bytes, and how a
 * pool queues and cancels such jobs. A job is filled through its setters or its public fields,
 * then BuildRequest or repeated WriteRequest calls append the result to a string buffer. Most
 * checks compare that text byte for byte, while XML and multipart bodies go through a file to a
 * Python parser, which judges them independently of the C++ code. Both write calls leave the
 * buffer alone when a control byte is found, and requestFault then tells why. WriteRequest sends a
 * request once, until ResetRequest arms it again.
 */
#include "shared/net/http/http_job.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "shared/net/http/http_client_multiplexer.h"
#include "shared/platform/process/spawn.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// The string is built from the buffer's length, so a NUL inside a body doesn't cut it short. The
// result of BuildRequest is dropped, so a refused request shows up as an empty string.
std::string Request(CHttpJob& job) {
  CStrBuf out;
  job.BuildRequest(out);
  return std::string(out.c_str(), size_t(out.length));
}

// Runs a python3 snippet with the file as its argument; its exit code.
int RunPython(const std::string& code, const std::string& file) {
  // The list starts with the program's own name. After -c, Python puts the next argument in
  // sys.argv[1], which is where the snippets look for the file.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", code, file};
  pid_t pid = platform::SpawnProcess("/usr/bin/python3", argv, nullptr);
  // A failed spawn gives -1, which can't be mistaken for the 0 the callers expect. A failed assert
  // in a snippet ends Python with a nonzero code.
  return pid > 0 ? platform::WaitProcess(pid) : -1;
}

TEST(HttpJob, UrlsSplitIntoTargetHostHeaderAndPath) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    int tls;
    const char* path;
    const char* hostHeader;
  };
  // The Host header carries the port only when it differs from the scheme's default: 443 is
  // dropped for https, but 80 is kept there. A webcal URL and one without a scheme both count as
  // plain http on port 80. The scheme is matched in any case, while the host keeps its spelling.
  const Case cases[] = {
      {"https://feeds.example.test/a b", "feeds.example.test", 443, 1, "/a%20b", "feeds.example.test"},
      {"http://host:8080", "host", 8080, 0, "/", "host:8080"},
      {"HTTP://Host.Example.test/x?y=1", "Host.Example.test", 80, 0, "/x?y=1", "Host.Example.test"},
      {"webcal://cal.example.test/c.ics", "cal.example.test", 80, 0, "/c.ics", "cal.example.test"},
      {"https://h.example.test:443/", "h.example.test", 443, 1, "/", "h.example.test"},
      {"https://h.example.test:80/", "h.example.test", 80, 1, "/", "h.example.test:80"},
      {"plain.example.test/feed", "plain.example.test", 80, 0, "/feed", "plain.example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    CHttpJob job(nullptr, c.url, "n", "");
    EXPECT_TRUE(job.urlError.IsEmpty());
    EXPECT_STREQ(job.host.c_str(), c.host);
    EXPECT_EQ(job.port, c.port);
    EXPECT_EQ(job.tls, c.tls);
    EXPECT_STREQ(job.GetPath(), c.path);
    // Comparing the whole request also shows that a new job sends no header besides Host.
    EXPECT_EQ(Request(job), std::string("GET ") + c.path + " HTTP/1.1\r\nHost: " + c.hostHeader + "\r\n\r\n");
  }
}

TEST(HttpJob, UnsafeUrlsAreRefused) {
  // Control bytes in the host or path, ports outside 1 to 65535, a port that is empty or not all
  // digits, and an empty host.
  const char* const bad[] = {
      "http://host/a\r\nX-Evil: 1",
      "http://ho\nst/",
      "http://host/\x7f",
      "http://host/a\tb",
      "http://host:0/",
      "http://host:65536/",
      "http://host:8o/",
      "http://host:/",
      "http:///path",
  };
  CHttpClientMultiplexer pool("p", 1);
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    CHttpJob job(nullptr, url, "n", "");
    EXPECT_FALSE(job.urlError.IsEmpty());
    // A refused URL leaves neither a host nor a Host header behind, so no half-parsed target can
    // be used later.
    EXPECT_TRUE(job.host.IsEmpty());
    EXPECT_EQ(job.GetHeader("Host"), nullptr);
    // AddUrl returns 0 when it queues nothing.
    EXPECT_EQ(pool.AddUrl(url, "n", ""), 0);
  }
  EXPECT_EQ(pool.AddUrl("", "n", ""), 0);
  // The pool is stricter than the job itself: a CHttpJob takes a URL without a scheme, AddUrl
  // doesn't.
  EXPECT_EQ(pool.AddUrl("host/feed.xml", "n", ""), 0);
  // 65535 is the highest valid port, the neighbour of the refused 65536 above.
  EXPECT_EQ(pool.AddUrl("http://host:65535/feed.xml", "n", ""), 1);
  // Only the one accepted URL is waiting, so the refused ones left no job in the queue.
  EXPECT_EQ(pool.queue.waiting.Count(), 1);
}

TEST(HttpJob, HeadersBodiesAndRebuiltRequests) {
  CHttpJob job(nullptr, "http://host/feed.xml", "n", "");
  job.SetHeader("Accept", "a");
  job.SetHeader("X-One", "1");
  job.SetHeader("accept", "b");  // moves to the end with its new value
  // Zero stands for no known time. It must leave no header of its own, as the request below has a
  // single If-Modified-Since line.
  job.SetIfModifiedSince(0);
  job.SetIfModifiedSince(784111777);
  EXPECT_EQ(Request(job),
            "GET /feed.xml HTTP/1.1\r\nHost: host\r\nX-One: 1\r\naccept: b\r\n"
            "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");

  CHttpJob form(nullptr, "http://host:8080/post", "n", "");
  form.bodyKind = kHttpBodyForm;
  form.AddParam(kHttpParamString, "a", "1");
  form.AddParam(kHttpParamString, "b", "x y");
  // The length is that of the encoded body: "a=1" is 3 bytes, "&" 1 and "b=x%20y" 7, together 11.
  // The unencoded value would give 9.
  const std::string expected =
      "POST /post HTTP/1.1\r\nContent-Length: 11\r\nHost: host:8080\r\n\r\na=1&b=x%20y";
  CStrBuf first;
  // False means that nothing is left to write, not that the call failed: the complete request is
  // in the buffer.
  EXPECT_FALSE(form.WriteRequest(first));
  EXPECT_EQ(std::string(first.c_str()), expected);
  CStrBuf again;
  form.WriteRequest(again);
  EXPECT_TRUE(again.IsEmpty());  // written once per attempt
  // The reset keeps the parameters and headers, so the next attempt writes the same bytes, again
  // with a single Content-Length.
  form.ResetRequest();
  EXPECT_EQ(form.status, kJobRedirected);
  CStrBuf rebuilt;
  form.WriteRequest(rebuilt);
  EXPECT_EQ(std::string(rebuilt.c_str()), expected);

  // A job made without a URL has no request line to write. Its Host line comes from the host
  // field, because no Host header was set.
  CHttpJob bare;
  bare.host.Set("h");
  EXPECT_EQ(Request(bare), "Host: h\r\n\r\n");
}

// A header is found, replaced and removed by its whole name: "User" is not
// "User-Agent", whichever of the three asks.
TEST(HttpJob, AHeaderIsMatchedByItsWholeName) {
  CHttpJob job(nullptr, "http://host/feed.xml", "n", "");
  job.SetHeader("User-Agent", "agent");
  // "User" is a prefix of "User-Agent", so a comparison that stopped at the shorter name would
  // overwrite the agent.
  job.SetHeader("User", "u1");
  EXPECT_STREQ(job.GetHeader("User-Agent"), "agent");
  EXPECT_STREQ(job.GetHeader("User"), "u1");
  job.SetHeader("user", "u2");
  EXPECT_STREQ(job.GetHeader("User-Agent"), "agent");
  EXPECT_STREQ(job.GetHeader("User"), "u2");
  // The replaced header takes the spelling of the last call, "user", though lookups ignore case.
  EXPECT_EQ(Request(job), "GET /feed.xml HTTP/1.1\r\nHost: host\r\nUser-Agent: agent\r\nuser: u2\r\n\r\n");
  job.RemoveHeader("User");
  EXPECT_STREQ(job.GetHeader("User-Agent"), "agent");
  EXPECT_EQ(job.GetHeader("User"), nullptr);
  job.SetHeader("User-Agent", "other");
  EXPECT_EQ(Request(job), "GET /feed.xml HTTP/1.1\r\nHost: host\r\nUser-Agent: other\r\n\r\n");
}

// An attempt that asks the server to close writes "Connection: close" in
// place of the keep-alive the browser headers ask for.
TEST(HttpJob, AClosingAttemptAsksForTheClose) {
  CHttpJob job(nullptr, "http://host/feed.xml", "n", "");
  job.SetBrowserHeaders();
  EXPECT_NE(Request(job).find("\r\nConnection: Keep-Alive\r\n"), std::string::npos);
  // The flag is applied when the request is built, so it works even though the browser headers
  // were set earlier.
  job.closeConnection = true;
  const std::string request = Request(job);
  EXPECT_EQ(request.find("Keep-Alive"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nConnection: close\r\n"), std::string::npos) << request;
  // First and last match at the same place means one Connection line. The check above has already
  // ruled out that there is none.
  EXPECT_EQ(request.find("Connection:"), request.rfind("Connection:"));
}

// Whoever filled a field, the writer sends no control byte from it: the
// request is refused, nothing is written, and the failure names the field.
// A tab passes inside a header value only; body parts stay in the body.
TEST(HttpJob, ControlBytesInOutsideTextNeverReachTheWire) {
  // The NUL needs the counted constructor, as a plain literal would give an empty string. 0x1f is
  // the last byte below the space and 0x7f is the one control above the printable range.
  const std::string controls[] = {"\r\n", "\r",   "\n", std::string(1, '\0'), "\x01", "\x1b",
                                  "\x1f", "\x7f", "\t"};
  struct Field {
    const char* name;
    const char* fault;  // null: written, the head untouched
    void (*fill)(CHttpJob& job, const std::string& text);
    bool tabPasses;  // a tab is written as it is
  };
  const Field fields[] = {
      {"path", "Request refused: control character in the path",
       [](CHttpJob& job, const std::string& text) { job.SetPath(("/a" + text + "X-Injected: yes").c_str()); },
       false},
      {"query", "Request refused: control character in the path",
       [](CHttpJob& job, const std::string& text) { job.SetPath(("/feed?q=1" + text + "b").c_str()); },
       false},
      {"host", "Request refused: control character in the host",
       [](CHttpJob& job, const std::string& text) {
         // Sets the field directly, past the URL parser, and drops the Host header made by the
         // constructor. The writer then has to take the Host line from the field and check it.
         job.host.Set(("h.example.test" + text + "X-Injected: yes").c_str());
         job.RemoveHeader("Host");
       },
       false},
      {"host header", "Request refused: control character in header Host",
       [](CHttpJob& job, const std::string& text) {
         const std::string value = "h.example.test" + text + "X-Injected: yes";
         // This overload takes the lengths of name and value, so a NUL in the value reaches the
         // job instead of ending it.
         job.SetHeader(4, "Host", int(value.size()), value.c_str());
       },
       true},
      {"validator header", "Request refused: control character in header If-None-Match",
       [](CHttpJob& job, const std::string& text) {
         const std::string value = "\"e1\"" + text + "X-Injected: yes";
         job.SetHeader(13, "If-None-Match", int(value.size()), value.c_str());
       },
       true},
      {"content type", "Request refused: control character in header Content-Type",
       [](CHttpJob& job, const std::string& text) {
         job.SetContentType(("text/xml" + text + "X-Injected: yes").c_str());
       },
       true},
      {"header name", "Request refused: control character in a header name",
       [](CHttpJob& job, const std::string& text) {
         const std::string name = "X" + text + "X-Injected";
         // A tab is refused here, unlike in a value, because a header name can't contain one.
         job.SetHeader(int(name.size()), name.c_str(), 3, "yes");
       },
       false},
      {"soap path", "Request refused: control character in the path",
       [](CHttpJob& job, const std::string& text) {
         job.bodyKind = kHttpBodySoap;
         job.AddParam(kHttpParamString, "proc", "");
         job.SetPath(("/RPC2" + text + "X-Injected: yes").c_str());
       },
       false},
      {"procedure name", nullptr,
       [](CHttpJob& job, const std::string& text) {
         // The procedure name is written into the body, after the blank line that ends the head,
         // so a line break in it can't start a new header.
         job.bodyKind = kHttpBodySoap;
         job.AddParam(kHttpParamString, ("proc" + text + "X-Injected: yes").c_str(), "");
       },
       false},
      {"method name", nullptr,
       [](CHttpJob& job, const std::string& text) {
         job.bodyKind = kHttpBodyXmlRpc;
         job.AddParam(kHttpParamString, "methodName", ("m" + text + "X-Injected: yes").c_str());
       },
       false},
      {"callback", nullptr,
       [](CHttpJob& job, const std::string& text) {
         job.bodyKind = kHttpBodyForm;
         job.AddParam(kHttpParamString, "path", ("/cb" + text + "X-Injected: yes").c_str());
         // Parameter names are outside text as much as their values, so both carry the control
         // byte here.
         job.AddParam(kHttpParamString, ("notify" + text + "X-Injected: yes").c_str(), "p");
       },
       false},
  };
  for (const Field& field : fields) {
    for (const std::string& control : controls) {
      // The label shows the last byte only, so "\r\n" and "\n" both read as byte 10.
      SCOPED_TRACE(std::string(field.name) + " with byte " + std::to_string(int(control.back())));
      CHttpJob job(nullptr, "http://h.example.test/feed.xml", "n", "");
      // The rows with "header" in their name pass explicit lengths and keep the NUL. In the others
      // "/a\0X-Injected: yes" arrives as "/a", which is a valid path and has to be written.
      field.fill(job, control);
      // a NUL cuts a C string before it reaches the job
      const bool cut = control[0] == '\0' && std::string(field.name).find("header") == std::string::npos;
      // For example, a tab in the path is refused, a tab in the Host header is written, and a line
      // feed is refused in both.
      const bool refused = field.fault != nullptr && !cut && !(control == "\t" && field.tabPasses);
      CStrBuf out;
      // The marker shows that a refusal leaves the buffer as it was, and that a successful build
      // appends to it rather than replacing it.
      out.Set("kept");
      EXPECT_EQ(job.BuildRequest(out), !refused);
      if (refused) {
        EXPECT_STREQ(out.c_str(), "kept");
        EXPECT_STREQ(job.requestFault.c_str(), field.fault);
        // the send step writes nothing either
        CStrBuf sent;
        // WriteRequest also returns false after a complete request, so the empty buffer and the
        // fault are what tell a refusal apart.
        EXPECT_FALSE(job.WriteRequest(sent));
        EXPECT_TRUE(sent.IsEmpty());
        EXPECT_STREQ(job.requestFault.c_str(), field.fault);
        continue;
      }
      EXPECT_TRUE(job.requestFault.IsEmpty());
      // Skips the 4 bytes of "kept", so the offsets below count from the start of the request.
      const std::string text(out.c_str() + 4, size_t(out.length - 4));
      const size_t end = text.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << text;
      // The 2 extra bytes keep the line break of the last header, so each line in head ends in
      // "\r\n" and the loop below sees complete pairs.
      const std::string head = text.substr(0, end + 2);
      EXPECT_EQ(head.find("\r\nX-Injected"), std::string::npos) << head;
      // Many servers take a lone line feed as a line end, so that form counts as an injected
      // header too.
      EXPECT_EQ(head.find("\nX-Injected"), std::string::npos) << head;
      for (size_t i = 0; i + 1 < head.size(); ++i) {
        const auto byte = static_cast<unsigned char>(head[i]);
        // Only a complete pair is skipped. A lone CR or LF falls through to the check below and
        // fails it.
        if (byte == '\r' && head[i + 1] == '\n') {
          ++i;
          continue;
        }
        EXPECT_TRUE((byte >= 0x20 && byte != 0x7f) || byte == '\t') << "byte " << int(byte) << " at " << i;
      }
      // what the head announces is exactly the body that follows
      const size_t length = head.find("Content-Length: ");
      if (length != std::string::npos) {
        // The body starts 4 bytes after end, past the blank line. "Content-Length: " is 16
        // characters long, so the number runs from length + 16 to the next line break.
        EXPECT_EQ(std::to_string(text.size() - end - 4),
                  head.substr(length + 16, head.find("\r\n", length) - length - 16));
      }
    }
  }
}

TEST(HttpJob, AHeaderWithANulIsRefusedUntilSetAgainOrRemoved) {
  CHttpJob job(nullptr, "http://h.example.test/", "n", "");
  // The explicit 5 takes in the NUL and the "cd" behind it. Cut at the NUL, the value would be a
  // harmless "ab" and the build would succeed.
  job.SetHeader(6, "X-Note", 5, std::string("ab\0cd", 5).c_str());
  CStrBuf out;
  EXPECT_FALSE(job.BuildRequest(out));
  EXPECT_STREQ(job.requestFault.c_str(), "Request refused: control character in header X-Note");
  // Setting the header again in another case replaces the bad value and lifts the refusal with it.
  // The refused build left out empty, so it can be used again as it is.
  job.SetHeader("x-note", "abcd");
  EXPECT_TRUE(job.BuildRequest(out));
  EXPECT_EQ(std::string(out.c_str()), "GET / HTTP/1.1\r\nHost: h.example.test\r\nx-note: abcd\r\n\r\n");
  job.SetHeader(6, "X-Note", 5, std::string("ab\0cd", 5).c_str());
  job.RemoveHeader("X-NOTE");
  // Builds append, so the previous request has to go before the next exact comparison.
  out.Empty();
  EXPECT_TRUE(job.BuildRequest(out));
  EXPECT_EQ(std::string(out.c_str()), "GET / HTTP/1.1\r\nHost: h.example.test\r\n\r\n");
}

TEST(HttpJob, XmlRpcAndSoapBodiesEscapeTheirValues) {
  testing::TempDir dir;
  CHttpJob rpc(nullptr, "http://rpc.example.test/RPC2", "n", "");
  rpc.bodyKind = kHttpBodyXmlRpc;
  // This parameter becomes the name of the called method and not an argument: the parser below
  // finds it apart from the four values that follow.
  rpc.AddParam(kHttpParamString, "methodName", "weblogUpdates.ping");
  rpc.AddParam(kHttpParamString, "name", "Tom & Jerry <news>");
  rpc.AddParam(kHttpParamString, "url", "http://example.test/feed?a=1&b=2");
  rpc.AddParamInt("count", 42);
  rpc.AddParam(kHttpParamBoolean, "on", "1");
  std::string request = Request(rpc);
  const size_t bodyAt = request.find("\r\n\r\n") + 4;
  // The announced length must match the escaped body, where "&" already takes 5 bytes as "&amp;".
  ASSERT_NE(request.find("Content-Length: " + std::to_string(request.size() - bodyAt) + "\r\n"),
            std::string::npos);
  {
    std::ofstream out(dir / "call.xml", std::ios::binary);
    out << request.substr(bodyAt);
  }
  // The arguments must come back unescaped and in the order they were added. The count has to be
  // typed as a number, since the string '42' wouldn't equal 42 in Python.
  EXPECT_EQ(
      RunPython(
          "import sys, xmlrpc.client\n"
          "params, method = xmlrpc.client.loads(open(sys.argv[1], 'rb').read())\n"
          "assert method == 'weblogUpdates.ping', method\n"
          "assert params == ('Tom & Jerry <news>', 'http://example.test/feed?a=1&b=2', 42, True), params\n",
          dir / "call.xml"),
      0)
      << request;

  CHttpJob soap(nullptr, "http://soap.example.test/notify", "n", "");
  soap.bodyKind = kHttpBodySoap;
  soap.AddParam(kHttpParamString, "notify", "");
  soap.AddParam(kHttpParamString, "url", "http://example.test/?a=1&b=<2>");
  request = Request(soap);
  EXPECT_NE(request.find("\r\nSOAPAction: /notify\r\n"), std::string::npos);
  {
    std::ofstream out(dir / "soap.xml", std::ios::binary);
    out << request.substr(request.find("\r\n\r\n") + 4);
  }
  // ElementTree replaces a namespace prefix by its full name, so the type attribute is found
  // whichever prefix the writer used.
  EXPECT_EQ(RunPython("import sys, xml.etree.ElementTree as ET\n"
                      "root = ET.parse(sys.argv[1]).getroot()\n"
                      "url = root.find('.//url')\n"
                      "assert url.text == 'http://example.test/?a=1&b=<2>', url.text\n"
                      "assert url.get('{http://www.w3.org/1999/XMLSchema-instance}type') == 'xsd:string'\n",
                      dir / "soap.xml"),
            0)
      << request;
}

TEST(HttpJob, MultipartUploadsReadBackAndLeaveTheirFiles) {
  testing::TempDir dir;
  std::string big(150000, '\0');
  // The pattern repeats after 251 bytes, a prime, so a lost or doubled block of 4096 bytes, say,
  // would shift the rest and show up. It also includes NUL, CR and LF, and the Python snippet
  // computes the same bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 % 251);
  {
    std::ofstream(dir / "one.bin", std::ios::binary) << big;
    // The quotes would end the quoted file name in the part's header early, so they have to arrive
    // as underscores. The content ends in a line break like the one before a boundary, and it must
    // not be swallowed.
    std::ofstream(dir / "two \"q\".txt", std::ios::binary) << "second file\r\n";
  }
  CHttpJob job(nullptr, "http://up.example.test/upload", "n", "");
  job.AddUploadFile((dir / "one.bin").c_str());
  job.AddUploadFile((dir / "two \"q\".txt").c_str());
  // The unreadable file still gets its part, so the parser below counts three parts and the third
  // has no content.
  job.AddUploadFile((dir / "missing.bin").c_str());  // an empty part
  CStrBuf request;
  int steps = 0;
  while (job.WriteRequest(request)) ++steps;
  // WriteRequest returns true while more is to come and adds a piece per call, so the large file
  // must take several calls.
  EXPECT_GT(steps, 3);
  std::string text(request.c_str(), size_t(request.length));
  const size_t bodyAt = text.find("\r\n\r\n") + 4;
  // The length is sent in the head, before the content, so it has to cover all three parts and the
  // boundaries exactly.
  ASSERT_NE(text.find("Content-Length: " + std::to_string(text.size() - bodyAt) + "\r\n"), std::string::npos);
  {
    std::ofstream out(dir / "upload.body", std::ios::binary);
    out << text.substr(bodyAt);
  }
  // read the way a CGI server reads a form upload
  EXPECT_EQ(RunPython("import sys, io, warnings\n"
                      "warnings.simplefilter('ignore')\n"
                      "import cgi\n"
                      "body = open(sys.argv[1], 'rb').read()\n"
                      "env = {'REQUEST_METHOD': 'POST', 'CONTENT_LENGTH': str(len(body)),\n"
                      "       'CONTENT_TYPE': 'multipart/form-data; boundary=-------HTTPBoundary'}\n"
                      "form = cgi.FieldStorage(fp=io.BytesIO(body), environ=env)\n"
                      "parts = form.list\n"
                      "assert len(parts) == 3, len(parts)\n"
                      "data = bytes((i * 31 % 251) for i in range(150000))\n"
                      "assert parts[0].filename == 'one.bin' and parts[0].value == data\n"
                      "assert parts[1].filename == 'two _q_.txt', parts[1].filename\n"
                      "assert parts[1].value == b'second file\\r\\n', parts[1].value\n"
                      "assert parts[2].value == b''\n",
                      dir / "upload.body"),
            0);
  // Uploading only reads the files, so both must still be there afterwards.
  EXPECT_TRUE(std::ifstream(dir / "one.bin").good());
  EXPECT_TRUE(std::ifstream(dir / "two \"q\".txt").good());
}

TEST(HttpClientPool, CancelJobsRemovesTheOwnersWaitingJobsOnly) {
  CHttpClientMultiplexer pool("p", 1);
  // Only the addresses of these variables matter, as owner marks that the pool compares.
  int feedA = 0;
  int feedB = 0;
  for (void* owner : {&feedA, &feedB, &feedB, &feedB, &feedA})
    pool.AddJob(new CHttpJob(owner, "http://h.example.test/", "n", ""));
  // The queue is A B B B A, so head->next is the first job of B. Once it is active, A B B A are
  // left waiting.
  pool.queue.Activate(pool.queue.waiting.head->next);  // a running job of feed B stays
  // The two waiting jobs of B go. The active one isn't counted or removed, though it has the same
  // owner.
  EXPECT_EQ(pool.CancelJobs(&feedB), 2);
  EXPECT_EQ(pool.queue.waiting.Count(), 2);
  EXPECT_EQ(pool.queue.active.Count(), 1);
  // A null owner matches any waiting job, here the two of A, and again leaves the active job
  // alone.
  EXPECT_EQ(pool.CancelJobs(nullptr), 2);
  EXPECT_EQ(pool.queue.waiting.Count(), 0);
  EXPECT_EQ(pool.queue.active.Count(), 1);
}

}  // namespace
}  // namespace vireloft
