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

std::string Request(CHttpJob& job) {
  CStrBuf out;
  job.BuildRequest(out);
  return std::string(out.c_str(), size_t(out.length));
}

// Runs a python3 snippet with the file as its argument; its exit code.
int RunPython(const std::string& code, const std::string& file) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", code, file};
  pid_t pid = platform::SpawnProcess("/usr/bin/python3", argv, nullptr);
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
    EXPECT_EQ(Request(job), std::string("GET ") + c.path + " HTTP/1.1\r\nHost: " + c.hostHeader + "\r\n\r\n");
  }
}

TEST(HttpJob, UnsafeUrlsAreRefused) {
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
    EXPECT_TRUE(job.host.IsEmpty());
    EXPECT_EQ(job.GetHeader("Host"), nullptr);
    EXPECT_EQ(pool.AddUrl(url, "n", ""), 0);
  }
  EXPECT_EQ(pool.AddUrl("", "n", ""), 0);
  EXPECT_EQ(pool.AddUrl("host/feed.xml", "n", ""), 0);
  EXPECT_EQ(pool.AddUrl("http://host:65535/feed.xml", "n", ""), 1);
  EXPECT_EQ(pool.queue.waiting.Count(), 1);
}

TEST(HttpJob, HeadersBodiesAndRebuiltRequests) {
  CHttpJob job(nullptr, "http://host/feed.xml", "n", "");
  job.SetHeader("Accept", "a");
  job.SetHeader("X-One", "1");
  job.SetHeader("accept", "b");  // moves to the end with its new value
  job.SetIfModifiedSince(0);
  job.SetIfModifiedSince(784111777);
  EXPECT_EQ(Request(job),
            "GET /feed.xml HTTP/1.1\r\nHost: host\r\nX-One: 1\r\naccept: b\r\n"
            "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");

  CHttpJob form(nullptr, "http://host:8080/post", "n", "");
  form.bodyKind = kHttpBodyForm;
  form.AddParam(kHttpParamString, "a", "1");
  form.AddParam(kHttpParamString, "b", "x y");
  const std::string expected =
      "POST /post HTTP/1.1\r\nContent-Length: 11\r\nHost: host:8080\r\n\r\na=1&b=x%20y";
  CStrBuf first;
  EXPECT_FALSE(form.WriteRequest(first));
  EXPECT_EQ(std::string(first.c_str()), expected);
  CStrBuf again;
  form.WriteRequest(again);
  EXPECT_TRUE(again.IsEmpty());  // written once per attempt
  form.ResetRequest();
  EXPECT_EQ(form.status, kJobRedirected);
  CStrBuf rebuilt;
  form.WriteRequest(rebuilt);
  EXPECT_EQ(std::string(rebuilt.c_str()), expected);

  CHttpJob bare;
  bare.host.Set("h");
  EXPECT_EQ(Request(bare), "Host: h\r\n\r\n");
}

TEST(HttpJob, XmlRpcAndSoapBodiesEscapeTheirValues) {
  testing::TempDir dir;
  CHttpJob rpc(nullptr, "http://rpc.example.test/RPC2", "n", "");
  rpc.bodyKind = kHttpBodyXmlRpc;
  rpc.AddParam(kHttpParamString, "methodName", "weblogUpdates.ping");
  rpc.AddParam(kHttpParamString, "name", "Tom & Jerry <news>");
  rpc.AddParam(kHttpParamString, "url", "http://example.test/feed?a=1&b=2");
  rpc.AddParamInt("count", 42);
  rpc.AddParam(kHttpParamBoolean, "on", "1");
  std::string request = Request(rpc);
  const size_t bodyAt = request.find("\r\n\r\n") + 4;
  ASSERT_NE(request.find("Content-Length: " + std::to_string(request.size() - bodyAt) + "\r\n"),
            std::string::npos);
  {
    std::ofstream out(dir / "call.xml", std::ios::binary);
    out << request.substr(bodyAt);
  }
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
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 % 251);
  {
    std::ofstream(dir / "one.bin", std::ios::binary) << big;
    std::ofstream(dir / "two \"q\".txt", std::ios::binary) << "second file\r\n";
  }
  CHttpJob job(nullptr, "http://up.example.test/upload", "n", "");
  job.AddUploadFile((dir / "one.bin").c_str());
  job.AddUploadFile((dir / "two \"q\".txt").c_str());
  job.AddUploadFile((dir / "missing.bin").c_str());  // an empty part
  CStrBuf request;
  int steps = 0;
  while (job.WriteRequest(request)) ++steps;
  EXPECT_GT(steps, 3);
  std::string text(request.c_str(), size_t(request.length));
  const size_t bodyAt = text.find("\r\n\r\n") + 4;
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
  EXPECT_TRUE(std::ifstream(dir / "one.bin").good());
  EXPECT_TRUE(std::ifstream(dir / "two \"q\".txt").good());
}

TEST(HttpClientPool, CancelJobsRemovesTheOwnersWaitingJobsOnly) {
  CHttpClientMultiplexer pool("p", 1);
  int feedA = 0;
  int feedB = 0;
  for (void* owner : {&feedA, &feedB, &feedB, &feedB, &feedA})
    pool.AddJob(new CHttpJob(owner, "http://h.example.test/", "n", ""));
  pool.queue.Activate(pool.queue.waiting.head->next);  // a running job of feed B stays
  EXPECT_EQ(pool.CancelJobs(&feedB), 2);
  EXPECT_EQ(pool.queue.waiting.Count(), 2);
  EXPECT_EQ(pool.queue.active.Count(), 1);
  pool.MarkHostInUse("h.example.test");
  EXPECT_FALSE(pool.IsHostFree("H.Example.TEST"));
  EXPECT_EQ(pool.CancelJobs(nullptr), 2);
  EXPECT_TRUE(pool.IsHostFree("h.example.test"));
  EXPECT_EQ(pool.queue.active.Count(), 1);
}

}  // namespace
}  // namespace vireloft
