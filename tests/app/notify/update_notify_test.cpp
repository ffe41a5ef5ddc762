/*
 * Checks both halves of feed-update notification: the requests that subscribe to a cloud or hub,
 * and the callbacks that come in afterwards. Requests are built and parsed as text, and a job's
 * answer is a status the test sets before handing the job to the subscriber. Server and subscriber
 * point at each other: a subscription stores a secret in its job, and a push counts as content
 * only when signed with that secret; otherwise it can at most force a download. A recording target
 * collects those effects, and a fake clock drives retries, renewals and the limit on forced
 * downloads, so a job must be subscribed before it can be answered or verified.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/notify/feed_update_server.h"
#include "app/notify/update_subscriber.h"
#include "app/notify/update_subscription_job.h"
#include "shared/base/xml/xml_document.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "tests/app/feeds/feeds_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// Seconds on the fake clock when a fixture begins; expected due times are written as offsets from
// it, such as kStart + 300 for the first retry.
constexpr int64_t kStart = 1800000000;
// The port and the dots matter to the expected texts: in an encoded hub request they appear as
// %3A8000 and 127%2E0%2E0%2E1.
constexpr char kFeedUrl[] = "http://127.0.0.1:8000/News.xml";

// The element of an XML text, out of its document.
std::unique_ptr<CXmlNode> Element(const std::string& xml) {
  CXmlDocument document;
  // A text that does not parse gives null, which most callers assert against before they use the
  // element.
  if (document.Parse(int(xml.size()), xml.c_str()) != 0) return nullptr;
  // The root is moved out because the document is destroyed on return and would take the element
  // with it; the caller owns it from here.
  return std::move(document.root);
}

// The result of BuildRequest is dropped, so a refused request comes back as empty text and the
// caller's searches fail. A test of refusals has to call BuildRequest itself.
std::string RequestText(CHttpJob& job) {
  CStrBuf out;
  job.BuildRequest(out);
  return out.c_str();
}

// The feeds side of the callback server: what it was asked to do.
class RecordingTarget : public CFeedUpdateTarget {
 public:
  // Compares the exact spelling, while the subscriber's own table ignores case.
  bool KnowsFeed(const char* url) override { return known.count(url) != 0; }
  int ForceRedownload(const char* url) override {
    forced.push_back(url);
    return 1;
  }
  // Copies length bytes instead of reading up to a terminator, so the whole body is compared and
  // stays readable after the request is gone.
  int AcceptPushedUpdate(const char* url, const char* body, int length) override {
    accepted.push_back(url);
    bodies.emplace_back(body, size_t(length));
    return 1;
  }
  // Two feeds are known so that a test can show the download limit is kept for each feed
  // separately.
  std::set<std::string> known = {kFeedUrl, "http://127.0.0.1:8000/Other.xml"};
  std::vector<std::string> forced;
  std::vector<std::string> accepted;
  std::vector<std::string> bodies;
};

// Gives the digest as lower-case hex, two digits for each byte: SHA-1's 20 bytes become 40 digits.
// This is the form that follows the algorithm name in a signature header.
std::string Hmac(const EVP_MD* digest, const std::string& key, const std::string& body) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(digest, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(body.data()), body.size(),
       out, &length);
  std::string hex;
  // Two hex digits and the terminator snprintf writes.
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", out[i]);
    hex += pair;
  }
  return hex;
}

TEST(UpdateSubscriptionJob, CloudRegistrationsByProtocol) {
  const struct {
    const char* protocol;
    const char* contentType;
    int bodyKind;
    std::vector<std::string> parts;
  } cases[] = {
      {"xml-rpc",
       "text/xml",
       kHttpBodyXmlRpc,
       {"<methodName>rssCloud.pleaseNotify</methodName>", "<string>msgNotify</string>", "<i4>8082</i4>",
        "<string>http-post</string>", "<string>/action/notify</string>"}},
      {"soap",
       "text/xml",
       kHttpBodySoap,
       {"<rssCloud.pleaseNotify>", "<notifyProcedure xsi:type=\"xsd:string\">msgNotify</notifyProcedure>",
        "<url xsi:type=\"xsd:string\">http://127.0.0.1:8000/News.xml</url>"}},
      {"http-post",
       "application/x-www-form-urlencoded",
       kHttpBodyForm,
       {"notifyProcedure=msgNotify&port=8082&protocol=http%2Dpost&path=%2Faction%2Fnotify&url1=http%3A%2F%"
        "2F"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto cloud = Element(std::string("<cloud domain=\"127.0.0.1\" port=\"5337\" path=\"/RPC2\" "
                                     "registerProcedure=\"rssCloud.pleaseNotify\" protocol=\"") +
                         c.protocol + "\"/>");
    ASSERT_NE(cloud, nullptr);
    CUpdateSubscriptionJob job;
    ASSERT_EQ(job.Configure("News", true, true, "cb.example", 8082, kNotifyPath, kNotifyProcedure,
                            cloud.get(), kFeedUrl),
              0);
    EXPECT_EQ(job.bodyKind, c.bodyKind);
    EXPECT_STREQ(job.host.c_str(), "127.0.0.1");
    EXPECT_EQ(job.port, 5337);
    EXPECT_EQ(job.tls, 0);
    // A cloud registration gets no secret, so nothing pushed under it can be verified as signed
    // content.
    EXPECT_TRUE(job.secret.IsEmpty());
    const std::string text = RequestText(job);
    // rfind from position 0 matches only at the very start, so this pins the request line and not
    // merely its presence somewhere in the text.
    EXPECT_EQ(text.rfind("POST /RPC2 HTTP/1.1\r\n", 0), 0u) << text;
    EXPECT_NE(text.find(std::string("Content-Type: ") + c.contentType), std::string::npos) << text;
    for (const std::string& part : c.parts)
      EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

// Lets an independent XML-RPC reader decode the body. The feed URL holds & and < so that the call
// survives only if both are escaped when written.
TEST(UpdateSubscriptionJob, XmlRpcRegistrationReadsBackInPython) {
  testing::TempDir dir;
  auto cloud = Element(
      "<cloud domain=\"127.0.0.1\" port=\"5337\" path=\"/RPC2\" registerProcedure=\"rssCloud.pleaseNotify\" "
      "protocol=\"xml-rpc\"/>");
  ASSERT_NE(cloud, nullptr);
  CUpdateSubscriptionJob job;
  ASSERT_EQ(job.Configure("News", true, true, "cb", 8082, kNotifyPath, kNotifyProcedure, cloud.get(),
                          "http://a.example/x?a=1&b=<2>"),
            0);
  const std::string text = RequestText(job);
  // Skips the four bytes of the blank line that ends the head; what remains is the XML alone.
  const std::string body = text.substr(text.find("\r\n\r\n") + 4);
  const std::string file = dir / "body.xml";
  FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(body.data(), 1, body.size(), out);
  std::fclose(out);
  const std::string command =
      "/usr/bin/python3 -c \"import sys,xmlrpc.client as x; p,m=x.loads(open(sys.argv[1],"
      "'rb').read()); print(m, repr(p))\" " +
      file;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[1024] = {};
  // The result is kept and asserted only after pclose, because a failed assertion returns at once
  // and would leave the pipe open.
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  ASSERT_TRUE(read);
  // repr shows types as well as values: 8082 without quotes came back as an integer, the others as
  // strings, and the URL has its & and < again.
  EXPECT_STREQ(line,
               "rssCloud.pleaseNotify ('msgNotify', 8082, 'http-post', '/action/notify', "
               "'http://a.example/x?a=1&b=<2>')\n");
}

// Configure answers -2 for an element that yields no usable address: port 0, port 70000 or 99999
// (above 65535), an empty domain or path, a hub link without href, or an element that is neither
// cloud nor hub. The cloud with port 70000 also has an href, which shows that a bad cloud is not
// rescued by reading it as a hub.
TEST(UpdateSubscriptionJob, ElementsThatLeadNowhere) {
  const char* cases[] = {
      "<cloud domain=\"127.0.0.1\" port=\"0\" path=\"/RPC2\" protocol=\"xml-rpc\"/>",
      "<cloud domain=\"\" port=\"80\" path=\"/RPC2\" protocol=\"xml-rpc\"/>",
      "<cloud domain=\"a.example\" port=\"80\" path=\"\" protocol=\"xml-rpc\"/>",
      "<cloud domain=\"a.example\" port=\"70000\" path=\"/r\" href=\"http://hub.example/\"/>",
      "<atom:link rel=\"hub\"/>",
      "<atom:link rel=\"hub\" href=\"http://hub.example:99999/\"/>",
      "<category href=\"http://hub.example/\"/>",
  };
  for (const char* xml : cases) {
    SCOPED_TRACE(xml);
    auto element = Element(xml);
    ASSERT_NE(element, nullptr);
    CUpdateSubscriptionJob job;
    EXPECT_EQ(
        job.Configure("News", true, true, "cb", 8082, kNotifyPath, kNotifyProcedure, element.get(), kFeedUrl),
        -2);
  }
  // This element has a usable address and is still turned down, because the first flag is false.
  auto cloud = Element("<cloud domain=\"a.example\" port=\"80\" path=\"/r\" protocol=\"soap\"/>");
  CUpdateSubscriptionJob job;
  EXPECT_EQ(
      job.Configure("News", false, true, "cb", 8082, kNotifyPath, kNotifyProcedure, cloud.get(), kFeedUrl),
      -2);
  // A missing element and an empty feed URL end in the same -2, so a caller of Configure cannot
  // tell these cases apart by the code.
  EXPECT_EQ(job.Configure("News", true, true, "cb", 8082, kNotifyPath, kNotifyProcedure, nullptr, kFeedUrl),
            -2);
  EXPECT_EQ(job.Configure("News", true, true, "cb", 8082, kNotifyPath, kNotifyProcedure, cloud.get(), ""),
            -2);
}

// A feed's cloud element fills the registration's path, host and Host
// header, and its procedure name: a line break or other control byte in
// them never reaches the wire. The request is refused by its writer with
// the field named, or, for a name that only goes into the body, written
// with its head intact.
TEST(UpdateSubscriptionJob, ControlBytesFromTheFeedNeverReachTheRegistrationsHead) {
  const struct {
    const char* domain;
    const char* path;
    const char* procedure;
    const char* fault;  // null: written
  } cases[] = {
      {"127.0.0.1", "/x&#13;&#10;X-Injected: yes", "p", "Request refused: control character in the path"},
      {"127.0.0.1", "/x&#10;X-Injected: yes", "p", "Request refused: control character in the path"},
      {"127.0.0.1", "/x&#13;X-Injected: yes", "p", "Request refused: control character in the path"},
      {"127.0.0.1", "/x?a=1&#13;&#10;X-Injected: yes", "p", "Request refused: control character in the path"},
      {"127.0.0.1", "/x&#9;y", "p", "Request refused: control character in the path"},
      {"127.0.0.1", "/x&#127;y", "p", "Request refused: control character in the path"},
      {"127.0.0.1&#13;&#10;X-Injected: yes", "/RPC2", "p", "Request refused: control character in the host"},
      {"127.0.0.1&#127;", "/RPC2", "p", "Request refused: control character in the host"},
      {"127.0.0.1", "/RPC2", "p&#13;&#10;X-Injected: yes", nullptr},
      {"127.0.0.1", "/RPC2", "p&#10;&#10;POST /other HTTP/1.1", nullptr},
  };
  for (const auto& c : cases) {
    for (const char* protocol : {"xml-rpc", "soap", "http-post"}) {
      SCOPED_TRACE(std::string(c.domain) + " " + c.path + " " + c.procedure + " " + protocol);
      // The XML parser turns character references into real bytes: &#13;&#10; in the path becomes
      // a carriage return and a line feed by the time Configure reads the attribute.
      auto cloud = Element(std::string("<cloud domain=\"") + c.domain + "\" port=\"5337\" path=\"" + c.path +
                           "\" registerProcedure=\"" + c.procedure + "\" protocol=\"" + protocol + "\"/>");
      ASSERT_NE(cloud, nullptr);
      CUpdateSubscriptionJob job;
      // Configure accepts these values; the refusal comes later, when the request is written.
      ASSERT_EQ(job.Configure("News", true, true, "cb.example", 8082, kNotifyPath, kNotifyProcedure,
                              cloud.get(), kFeedUrl),
                0);
      CStrBuf out;
      EXPECT_EQ(job.BuildRequest(out), c.fault == nullptr);
      if (c.fault != nullptr) {
        // A refusal leaves the buffer empty, so no half-written head can be sent.
        EXPECT_TRUE(out.IsEmpty());
        EXPECT_STREQ(job.requestFault.c_str(), c.fault);
        continue;
      }
      // Built from the stored length, so that a zero byte in the body could not cut the text short
      // and upset the length check below.
      const std::string text(out.c_str(), size_t(out.length));
      const size_t end = text.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      // Keeps the line break of the last header and drops the blank line, so the searches below
      // see header lines only and text in the body cannot match.
      const std::string head = text.substr(0, end + 2);
      EXPECT_EQ(head.rfind("POST /RPC2 HTTP/1.1\r\n", 0), 0u) << head;
      EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
      EXPECT_EQ(head.find("/other"), std::string::npos) << head;
      const size_t length = head.find("Content-Length: ");
      ASSERT_NE(length, std::string::npos);
      // The header name, colon and space take 16 characters, so the number starts there. The body
      // starts 4 bytes after end: for a text of 300 bytes with end at 196, the header must say
      // 100.
      EXPECT_EQ(std::atoi(head.c_str() + length + 16), int(text.size() - end - 4));
    }
  }
}

// Port 80 is left out of the callback address and 8082 is written into it. The secret goes only to
// the https hub. The topic inside the callback is encoded twice: a colon becomes %3A, then its
// percent sign becomes %25, giving %253A, while the separate hub.topic field is encoded once.
TEST(UpdateSubscriptionJob, HubSubscriptionCarriesTheTopicInItsCallback) {
  const struct {
    const char* href;
    int port;
    const char* callback;
    bool secret;
  } cases[] = {
      {"http://hub.example/hub", 80, "hub.callback=http%3A%2F%2Fcb%2Eexample%2Faction%2Fnotify%3Ffeedurl%3D",
       false},
      {"https://hub.example/hub", 8082,
       "hub.callback=http%3A%2F%2Fcb%2Eexample%3A8082%2Faction%2Fnotify%3Ffeedurl%3D", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    auto link = Element(std::string("<atom:link rel=\"hub\" href=\"") + c.href + "\"/>");
    CUpdateSubscriptionJob job;
    ASSERT_EQ(job.Configure("News", true, true, "cb.example", c.port, kNotifyPath, kNotifyProcedure,
                            link.get(), kFeedUrl),
              0);
    const std::string text = RequestText(job);
    EXPECT_EQ(text.rfind("POST /hub HTTP/1.1\r\n", 0), 0u) << text;
    // The topic is encoded once inside the callback, then the whole value.
    EXPECT_NE(text.find(std::string(c.callback) +
                        "http%253A%252F%252F127%252E0%252E0%252E1%253A8000%252FNews%252Exml"
                        "&hub.mode=subscribe&hub.topic=http%3A%2F%2F127%2E0%2E0%2E1%3A8000"
                        "%2FNews%2Exml&hub.verify=sync&hub.lease_seconds=86400"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(":80/"), std::string::npos);
    EXPECT_EQ(text.find("hub.secret=") != std::string::npos, c.secret) << text;
    // The secret is kept as hex, hence two characters for each of its bytes.
    EXPECT_EQ(job.secret.length, c.secret ? 2 * kHubSecretBytes : 0);
    if (c.secret) {
      // A second configuration keeps the secret the hub already has.
      const std::string secret = job.secret.c_str();
      // Replacing the secret here would make pushes signed with the earlier one fail their check.
      ASSERT_EQ(job.Configure("News", true, true, "cb.example", c.port, kNotifyPath, kNotifyProcedure,
                              link.get(), kFeedUrl),
                0);
      EXPECT_EQ(job.secret.c_str(), secret);
      // Equal offsets mean that the whole tail, secret included, begins exactly where hub.verify=
      // does; a different secret would make the first search fail.
      EXPECT_EQ(RequestText(job).find("hub.verify=sync&hub.lease_seconds=86400&hub.secret=" + secret),
                RequestText(job).find("hub.verify="));
    }
  }
}

// Wires a server, a subscriber and a recording target together. No pool runs here: the tests take
// jobs from the queue and answer them by hand, which makes the order of events exact.
class SubscriberTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so target_ and server_ exist when their
  // addresses are used. The link back from server to subscriber has to wait for the body, when
  // both are complete.
  SubscriberTest() : server_(&target_), subscriber_(&server_) {
    subscriber_.queue.retryLimit = 3;
    subscriber_.queue.retryDelay = 60;
    server_.subscriber = &subscriber_;
    server_.callbackHost.Set("127.0.0.1");
    server_.port = 8082;
    // A plain http hub, so jobs made from it have no secret; tests that need signatures make their
    // own https link.
    hub_ = Element("<atom:link rel=\"hub\" href=\"http://127.0.0.1:9/hub\"/>");
  }

  // Runs the job as the pool does and answers it with status.
  void Answer(CUpdateSubscriptionJob* job, int status) {
    // GetNextDue also moves the job from the waiting list to the active one, which is where
    // OnJobDone is given it. A job that is not yet due fails here.
    ASSERT_EQ(subscriber_.queue.GetNextDue(platform::WallClockNow()), job);
    job->responseStatus = status;
    subscriber_.OnJobDone(job);
  }
  // Asks whether a job is due without using it up. Since GetNextDue activates what it returns, the
  // job is put back by hand and its status set to retrying, so that the next question starts from
  // the same state.
  bool DueAt(int64_t time) {
    CQueuedJob* job = subscriber_.queue.GetNextDue(time);
    if (job == nullptr) return false;
    subscriber_.queue.active.Unlink(job);
    subscriber_.queue.waiting.Prepend(job);
    job->status = kJobRetrying;
    return true;
  }

  // The server spools under temp/ in the folder it is made in.
  testing::TempDir dir_{true};
  // Declared before the server and the subscriber so that they are built under the fake time and
  // the clock outlives them.
  testing::FakeClock clock_{kStart};
  RecordingTarget target_;
  CFeedUpdateServer server_;
  CUpdateSubscriber subscriber_;
  std::unique_ptr<CXmlNode> hub_;
};

// An error answer waits 300 seconds, not the queue's retryDelay of 60. A success clears the error
// count and renews 86400 seconds after the answer, so the renewal falls at kStart + 300 + 86400;
// one second earlier nothing is due.
TEST_F(SubscriberTest, ErrorRetriesAfterFiveMinutesSuccessRenewsAfterADay) {
  ASSERT_EQ(subscriber_.Subscribe(true, true, hub_.get(), "News", kFeedUrl), 0);
  CUpdateSubscriptionJob* job = subscriber_.FindJob(kFeedUrl);
  ASSERT_NE(job, nullptr);
  Answer(job, 500);
  EXPECT_EQ(job->nextRetryTime, kStart + 300);
  EXPECT_EQ(job->retryCount, 1);
  EXPECT_FALSE(DueAt(kStart + 299));
  clock_.Set(kStart + 300);
  Answer(job, 204);
  EXPECT_EQ(job->retryCount, 0);
  EXPECT_EQ(job->nextRetryTime, kStart + 300 + 86400);
  EXPECT_FALSE(DueAt(kStart + 300 + 86399));
  EXPECT_TRUE(DueAt(kStart + 300 + 86400));
  // The renewal reuses the same job, so the feed keeps a single entry.
  EXPECT_EQ(subscriber_.JobCount(), 1);
}

// The third error in a row reaches the limit of 3 and ends the job. In the second case the 200
// resets the count, so the two errors after it leave it at 2 and the job goes on.
TEST_F(SubscriberTest, ThreeErrorsInARowGiveUpASuccessBetweenKeepsIt) {
  const struct {
    std::vector<int> answers;
    bool running;
  } cases[] = {{{500, 404, 503}, false}, {{500, 200, 500, 500}, true}, {{500, 500}, true}};
  for (const auto& c : cases) {
    // Each case has its own subscriber, so no error count or finished job carries over from the
    // case before.
    CUpdateSubscriber subscriber(&server_);
    subscriber.queue.retryLimit = 3;
    subscriber.queue.retryDelay = 60;
    ASSERT_EQ(subscriber.Subscribe(true, true, hub_.get(), "News", kFeedUrl), 0);
    CUpdateSubscriptionJob* job = subscriber.FindJob(kFeedUrl);
    int64_t now = kStart;
    for (int answer : c.answers) {
      clock_.Set(now);
      ASSERT_EQ(subscriber.queue.GetNextDue(now), job);
      job->responseStatus = answer;
      subscriber.OnJobDone(job);
      // Jumps to the moment the job asked for; any earlier and GetNextDue would not return it in
      // the next round.
      now = job->nextRetryTime;
    }
    EXPECT_EQ(subscriber.FindJob(kFeedUrl) != nullptr, c.running);
    if (!c.running) {
      // Given up: finished, and a later subscription starts afresh.
      EXPECT_EQ(subscriber.queue.waiting.Count() + subscriber.queue.active.Count(), 0);
      EXPECT_EQ(subscriber.queue.FinishedCount(), 1);
      EXPECT_EQ(subscriber.Subscribe(true, true, hub_.get(), "News", kFeedUrl), 0);
      EXPECT_EQ(subscriber.queue.waiting.Count(), 1);
    }
  }
}

// A connection that fails goes through RetryJob and waits the queue's retryDelay, here 60 seconds.
// The limit counts retries: the first attempt and three more are made, and the fourth failure ends
// the job, where with error answers the third one does.
TEST_F(SubscriberTest, FailedConnectionsGiveUpThroughThePool) {
  ASSERT_EQ(subscriber_.Subscribe(true, true, hub_.get(), "News", kFeedUrl), 0);
  CUpdateSubscriptionJob* job = subscriber_.FindJob(kFeedUrl);
  for (int attempt = 0; attempt < 4; ++attempt) {
    clock_.Advance(60);
    ASSERT_EQ(subscriber_.queue.GetNextDue(platform::WallClockNow()), job) << attempt;
    subscriber_.RetryJob(job, platform::WallClockNow(), 0, -1, "Comms Error");
  }
  EXPECT_EQ(subscriber_.FindJob(kFeedUrl), nullptr);
  EXPECT_EQ(subscriber_.queue.FinishedCount(), 1);
  // A job that gives up must not stay counted against its host, or the count would never return to
  // zero.
  EXPECT_EQ(subscriber_.hostShare.Total(), 0);
}

// Subscribe returns -1 without an element, -2 for an unusable one, 0 for a new job and 1 when the
// feed already has one. The two failures leave nothing in the table or the queue.
TEST_F(SubscriberTest, TableFindsTopicsWhateverTheirCase) {
  EXPECT_EQ(subscriber_.Subscribe(true, true, nullptr, "News", kFeedUrl), -1);
  auto cloud = Element("<cloud domain=\"127.0.0.1\" port=\"0\" path=\"/RPC2\" protocol=\"xml-rpc\"/>");
  EXPECT_EQ(subscriber_.Subscribe(true, true, cloud.get(), "News", kFeedUrl), -2);
  EXPECT_EQ(subscriber_.JobCount(), 0);
  EXPECT_EQ(subscriber_.queue.waiting.Count(), 0);
  ASSERT_EQ(subscriber_.Subscribe(true, true, hub_.get(), "News", kFeedUrl), 0);
  EXPECT_EQ(subscriber_.Subscribe(true, true, hub_.get(), "News", "HTTP://127.0.0.1:8000/news.XML"), 1);
  EXPECT_EQ(subscriber_.JobCount(), 1);
  // Verify finds the job in any case and stores the confirmed lease as its renewal interval; it
  // returns 0 when no job exists for the topic.
  EXPECT_EQ(subscriber_.Verify("http://127.0.0.1:8000/NEWS.xml", 3600), 1);
  EXPECT_EQ(subscriber_.FindJob(kFeedUrl)->renewalInterval, 3600);
  EXPECT_EQ(subscriber_.Verify("http://127.0.0.1:8000/other.xml", 3600), 0);
  // A deleted feed leaves its job due at once and retried no more.
  subscriber_.Detach(kFeedUrl);
  CUpdateSubscriptionJob* job = subscriber_.FindJob(kFeedUrl);
  EXPECT_EQ(job->retryLimit, 0);
  EXPECT_TRUE(job->detached);
  // The clock still stands at kStart, so being returned for that time means the job is due without
  // any wait.
  EXPECT_EQ(subscriber_.queue.GetNextDue(kStart), job);
}

// A request as the server connection hands it to the server.
struct Request {
  // The text must hold a blank line, since the body offset is taken from it. The request is given
  // a pointer to the text member, so both live in one object; the spool pointer is null because
  // the body is in the text itself.
  explicit Request(const std::string& raw) : text(raw.c_str()) {
    const size_t body = raw.find("\r\n\r\n");
    std::unique_ptr<CSpoolFile> none;
    request.Init(0, "127.0.0.1", int(body + 4), &text, none);
  }
  CStrBuf text;
  CHttpRequest request;
};

// The feed URL goes into the query as it stands, so callers pass it already percent-encoded. An
// empty signature leaves the header out altogether, which differs from sending it with no value.
std::string Push(const std::string& feedUrl, const std::string& signature, const std::string& body) {
  std::string raw = "POST /action/notify?feedurl=" + feedUrl + " HTTP/1.1\r\nHost: cb\r\n";
  if (!signature.empty()) raw += "X-Hub-Signature: " + signature + "\r\n";
  return raw + "Content-Type: application/rss+xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class CallbackTest : public SubscriberTest {
 protected:
  int Handle(const std::string& raw, std::string* reply = nullptr) {
    Request request(raw);
    CSendBuffer out(256);
    // Starts at a value other than 0, so the check below fails if the server leaves it unset.
    int needsAuth = 7;
    const int status = server_.HandleRequest(nullptr, request.request, out, &needsAuth);
    EXPECT_EQ(needsAuth, 0);
    if (reply != nullptr) *reply = out.c_str();
    return status;
  }
};

// A known topic is answered with its challenge, decoded: abc+d comes back as abc d. A request
// without a lease gets 86400 seconds, and one without a challenge gets an empty body.
// Unsubscribing or an unknown topic gives 404.
TEST_F(CallbackTest, VerificationsAnswerKnownTopicsOnly) {
  auto link = Element("<atom:link rel=\"hub\" href=\"https://127.0.0.1:9/hub\"/>");
  ASSERT_EQ(subscriber_.Subscribe(true, true, link.get(), "News", kFeedUrl), 0);
  const std::string topic = "http%3A%2F%2F127.0.0.1%3A8000%2FNews.xml";
  // One byte over the limit, which must be answered with 400 instead of being echoed.
  const std::string big(kMaxHubChallenge + 1, 'c');
  const struct {
    std::string query;
    int status;
    std::string body;
    int lease;
  } cases[] = {
      {"hub.mode=subscribe&hub.topic=" + topic + "&hub.challenge=abc+d&hub.lease_seconds=600", 200, "abc d",
       600},
      {"hub.mode=Subscribe&hub.topic=HTTP%3A%2F%2F127.0.0.1%3A8000%2Fnews.XML&hub.challenge=x", 200, "x",
       86400},
      {"feedurl=" + topic + "&hub.mode=subscribe&hub.topic=" + topic + "&hub.challenge=y", 200, "y", 86400},
      {"hub.mode=subscribe&hub.topic=" + topic, 200, "", 86400},
      {"hub.mode=unsubscribe&hub.topic=" + topic + "&hub.challenge=x", 404, "", -1},
      {"hub.mode=subscribe&hub.topic=http%3A%2F%2Fother%2F&hub.challenge=x", 404, "", -1},
      {"hub.mode=subscribe&hub.topic=" + topic + "&hub.challenge=" + big, 400, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 100));
    // Reset before each request, so that -1 afterwards proves a refused request left the interval
    // alone.
    subscriber_.FindJob(kFeedUrl)->renewalInterval = -1;
    std::string reply;
    EXPECT_EQ(Handle("GET /action/notify?" + c.query + " HTTP/1.1\r\nHost: cb\r\n\r\n", &reply), c.status);
    // The first 12 characters are the protocol, a space and the three-digit status.
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.body);
    if (c.status == 200) {
      EXPECT_NE(reply.find("Content-Type: text/plain"), std::string::npos);
    }
    EXPECT_EQ(subscriber_.FindJob(kFeedUrl)->renewalInterval, c.lease);
  }
  EXPECT_TRUE(target_.forced.empty());
  EXPECT_TRUE(target_.accepted.empty());
}

// Four SHA digests are accepted, with the algorithm name in either case. Turned down are a wrong
// key, a body changed by one space, MD5, a digest two digits short, one of full length with
// non-hex digits, and a name without a value.
TEST_F(CallbackTest, PushedContentNeedsTheSubscriptionsSignature) {
  auto link = Element("<atom:link rel=\"hub\" href=\"https://127.0.0.1:9/hub\"/>");
  ASSERT_EQ(subscriber_.Subscribe(true, true, link.get(), "News", kFeedUrl), 0);
  const std::string secret = subscriber_.FindJob(kFeedUrl)->secret.c_str();
  ASSERT_EQ(secret.size(), size_t(2 * kHubSecretBytes));
  const std::string topic = "http%3A%2F%2F127.0.0.1%3A8000%2FNews.xml";
  const std::string body = "<rss version=\"2.0\"><channel><title>pushed</title></channel></rss>";
  const struct {
    std::string signature;
    bool accepted;
  } cases[] = {
      {"sha1=" + Hmac(EVP_sha1(), secret, body), true},
      {"sha256=" + Hmac(EVP_sha256(), secret, body), true},
      {"sha384=" + Hmac(EVP_sha384(), secret, body), true},
      {"sha512=" + Hmac(EVP_sha512(), secret, body), true},
      {"SHA1=" + Hmac(EVP_sha1(), secret, body), true},
      {"", false},
      {"sha1=" + Hmac(EVP_sha1(), "wrong", body), false},
      {"sha1=" + Hmac(EVP_sha1(), secret, body + " "), false},
      {"md5=" + Hmac(EVP_md5(), secret, body), false},
      {"sha1=" + Hmac(EVP_sha1(), secret, body).substr(2), false},
      {"sha1=zz" + Hmac(EVP_sha1(), secret, body).substr(2), false},
      {"sha1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature);
    clock_.Advance(kPushRedownloadSeconds);  // past the limit of unsigned pushes
    target_.forced.clear();
    target_.accepted.clear();
    target_.bodies.clear();
    // The status is 200 whether or not the signature holds; only the target shows if the content
    // was taken or a download was forced in its place.
    EXPECT_EQ(Handle(Push(topic, c.signature, body)), 200);
    if (c.accepted) {
      ASSERT_EQ(target_.accepted.size(), 1u);
      EXPECT_EQ(target_.accepted[0], kFeedUrl);
      EXPECT_EQ(target_.bodies[0], body);
      EXPECT_TRUE(target_.forced.empty());
    } else {
      EXPECT_TRUE(target_.accepted.empty());
      ASSERT_EQ(target_.forced.size(), 1u);
      EXPECT_EQ(target_.forced[0], kFeedUrl);
    }
  }
}

TEST_F(CallbackTest, PushesWithoutASecretOnlyForceADownload) {
  // A plain-http hub has no secret: even a "signature" under an empty key
  // gets no further than a download.
  ASSERT_EQ(subscriber_.Subscribe(true, true, hub_.get(), "News", kFeedUrl), 0);
  const std::string body = "<rss/>";
  for (const std::string& signature : {std::string(), "sha1=" + Hmac(EVP_sha1(), "", body)}) {
    clock_.Advance(kPushRedownloadSeconds);
    target_.forced.clear();
    EXPECT_EQ(Handle(Push("http%3A%2F%2F127.0.0.1%3A8000%2FNews.xml", signature, body)), 200);
    EXPECT_TRUE(target_.accepted.empty());
    EXPECT_EQ(target_.forced.size(), 1u);
  }
  // A push for a feed that is not configured is refused.
  target_.forced.clear();
  // The feed is looked up before anything is done with the push, so neither list grows.
  EXPECT_EQ(Handle(Push("http%3A%2F%2Funknown%2F", "", body)), 404);
  EXPECT_TRUE(target_.accepted.empty());
  EXPECT_TRUE(target_.forced.empty());
}

// A flood of unsigned pushes and change notices makes each feed download
// at most once a minute; signed pushes carry their content and pass.
TEST_F(CallbackTest, UnsignedPushesForceAtMostOneDownloadPerFeedAMinute) {
  auto link = Element("<atom:link rel=\"hub\" href=\"https://127.0.0.1:9/hub\"/>");
  ASSERT_EQ(subscriber_.Subscribe(true, true, link.get(), "News", kFeedUrl), 0);
  const std::string secret = subscriber_.FindJob(kFeedUrl)->secret.c_str();
  const std::string topic = "http%3A%2F%2F127.0.0.1%3A8000%2FNews.xml";
  const std::string other = "http%3A%2F%2F127.0.0.1%3A8000%2FOther.xml";
  const std::string body = "<rss/>";
  const std::string form = "url=" + topic;
  const std::string notice =
      "POST /action/notify HTTP/1.1\r\nHost: cb\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form;
  // 900 requests in all. The clock moves 19 seconds after rounds 100, 200 and 300, which keeps the
  // whole flood inside one limit period.
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(Handle(Push(topic, "", body)), 200);
    EXPECT_EQ(Handle(notice), 200);
    EXPECT_EQ(Handle(Push(other, "", body)), 200);
    if (i % 100 == 99) clock_.Advance(19);  // 57 s in all
  }
  // One download for each feed. The change notices for the first feed add none, because pushes and
  // notices share one limit.
  EXPECT_EQ(target_.forced, (std::vector<std::string>{kFeedUrl, "http://127.0.0.1:8000/Other.xml"}));
  // Signed content is not held back.
  EXPECT_EQ(Handle(Push(topic, "sha256=" + Hmac(EVP_sha256(), secret, body), body)), 200);
  EXPECT_EQ(target_.accepted.size(), 1u);
  // Together with the 57 seconds already passed, this stops one second short of the limit.
  clock_.Advance(kPushRedownloadSeconds - 57 - 1);
  EXPECT_EQ(Handle(notice), 200);
  EXPECT_EQ(target_.forced.size(), 2u);
  clock_.Advance(1);  // a minute after the first
  EXPECT_EQ(Handle(notice), 200);
  // The notice just before has started a new period, so this push forces nothing and the count
  // rises by one, not two.
  EXPECT_EQ(Handle(Push(topic, "", body)), 200);
  EXPECT_EQ(target_.forced.size(), 3u);
  EXPECT_EQ(target_.forced.back(), kFeedUrl);
  // A clock set back does not hold a feed off for longer.
  clock_.Advance(-3600);
  // The time since the last download is now negative. It counts as expired; otherwise the feed
  // would be held off until the clock caught up again.
  EXPECT_EQ(Handle(Push(topic, "", body)), 200);
  EXPECT_EQ(target_.forced.size(), 4u);
}

// Made-up URLs are refused without a trace in the limit: a flood of them
// between two pushes for a feed does not let the second one through.
TEST_F(CallbackTest, MadeUpUrlsDoNotLiftTheLimitOfAFeed) {
  const std::string topic = "http%3A%2F%2F127.0.0.1%3A8000%2FNews.xml";
  EXPECT_EQ(Handle(Push(topic, "", "<rss/>")), 200);
  size_t refused = 0;
  // More URLs than the table has entries: if refused ones were recorded, they could crowd out the
  // entry of the real feed.
  for (size_t i = 0; i < kPushLimitEntries + 4; ++i) {
    const std::string made = "http%3A%2F%2Fx%2F" + std::to_string(i);
    const std::string form = "url=" + made;
    // Even rounds send a push and odd rounds a change notice, so both ways in are covered.
    const int status = i % 2 == 0 ? Handle(Push(made, "", "<rss/>"))
                                  : Handle(
                                        "POST /action/notify HTTP/1.1\r\nHost: cb\r\nContent-Type: "
                                        "application/x-www-form-urlencoded\r\nContent-Length: " +
                                        std::to_string(form.size()) + "\r\n\r\n" + form);
    if (status == 404) ++refused;
  }
  EXPECT_EQ(refused, kPushLimitEntries + 4);
  // One second before the limit ends, the entry made by the first push must still hold this one
  // back.
  clock_.Advance(kPushRedownloadSeconds - 1);
  EXPECT_EQ(Handle(Push(topic, "", "<rss/>")), 200);
  ASSERT_EQ(target_.forced.size(), 1u);
  EXPECT_EQ(target_.forced[0], kFeedUrl);
  clock_.Advance(1);
  EXPECT_EQ(Handle(Push(topic, "", "<rss/>")), 200);
  EXPECT_EQ(target_.forced, (std::vector<std::string>{kFeedUrl, kFeedUrl}));
}

// Configured feeds are remembered however many there are: past the table's
// size only those pushed over a minute ago are forgotten.
TEST_F(CallbackTest, ManyConfiguredFeedsKeepTheirLimit) {
  const auto url = [](size_t i) { return "http://x/" + std::to_string(i); };
  // All of these are configured, ten more than the table's nominal size, so none of their entries
  // may be dropped while still fresh.
  for (size_t i = 0; i < kPushLimitEntries + 10; ++i) target_.known.insert(url(i));
  for (size_t i = 0; i < kPushLimitEntries + 10; ++i)
    EXPECT_EQ(Handle(Push("http%3A%2F%2Fx%2F" + std::to_string(i), "", "<rss/>")), 200);
  // Each feed's first push forces its download, even once the table is past its size.
  EXPECT_EQ(target_.forced.size(), kPushLimitEntries + 10);
  target_.forced.clear();
  Handle(Push("http%3A%2F%2Fx%2F0", "", "<rss/>"));
  // The number must stay below kPushLimitEntries + 10 to name a configured feed; an unknown one
  // would also force nothing, and the check would prove less.
  Handle(Push("http%3A%2F%2Fx%2F4100", "", "<rss/>"));
  EXPECT_TRUE(target_.forced.empty());
  clock_.Advance(kPushRedownloadSeconds);
  Handle(Push("http%3A%2F%2Fx%2F0", "", "<rss/>"));
  EXPECT_EQ(target_.forced, std::vector<std::string>{url(0)});
}

// A cloud notice carries no feedurl in its address; the feed is named by the url field of the form
// body.
TEST_F(CallbackTest, CloudNoticesNameTheirFeedInAForm) {
  const std::string form = "url=http%3A%2F%2F127.0.0.1%3A8000%2FNews.xml";
  EXPECT_EQ(
      Handle("POST /action/notify HTTP/1.1\r\nHost: cb\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             "Content-Length: " +
             std::to_string(form.size()) + "\r\n\r\n" + form),
      200);
  EXPECT_EQ(target_.forced, std::vector<std::string>{kFeedUrl});
  std::string reply;
  // A form without a url field names no feed and is answered with 400, leaving the earlier
  // download as the only one.
  EXPECT_EQ(Handle("POST /action/notify HTTP/1.1\r\nHost: cb\r\nContent-Length: 3\r\n\r\nx=1", &reply), 400);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(target_.forced.size(), 1u);
  // Without a target there is nobody to ask about feeds, so even a well-formed notice ends in 500.
  // The call also passes null for the last argument, which must therefore be optional.
  CFeedUpdateServer orphan(nullptr);
  Request request("POST /action/notify HTTP/1.1\r\nContent-Length: " + std::to_string(form.size()) +
                  "\r\n\r\n" + form);
  CSendBuffer out(64);
  EXPECT_EQ(orphan.HandleRequest(nullptr, request.request, out, nullptr), 500);
}

}  // namespace
}  // namespace vireloft
