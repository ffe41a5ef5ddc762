// A page output added beside the HTML and XML ones (a plain text list that
// exists only in these tests) goes through the page's own loops: it is
// rendered, written, uploaded to a pyftpdlib peer on 127.0.0.1 and
// recorded, each under its own name, and nothing of it lands on another
// output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/pages/page_output.h"
#include "app/pages/publishing_engine.h"
#include "shared/base/template/template.h"
#include "shared/core/cipher/cipher.h"
#include "shared/net/ftp/ftp_client_multiplexer.h"
#include "tests/app/pages/pages_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/connection_pump.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::PagesWorld;
using testing::ReadText;
using testing::WriteText;

// One line a story under a header that shows the page's date (a time
// value: masked in the digest) and an edition text the test may change.
class CTextListOutput : public CPageOutput {
 public:
  CTextListOutput(CPage& page, std::string file, std::string uploadName)
      : CPageOutput("TEXT", PageTextKind::kXml, ".txt"),
        page_(page),
        file_(std::move(file)),
        uploadName_(std::move(uploadName)) {
    CStrBuf text("Stories of <?QVT_DATE?>\n");
    header_.LoadBuffer(&text, nullptr, nullptr);
  }

  bool On() const override { return true; }
  const char* File() const override { return file_.c_str(); }
  const char* UploadName() const override { return uploadName_.c_str(); }
  const char* NoFileMessage() const override { return "Page '%s': text list without a file."; }

  void RenderHeader(CStrBuf& out, const CPageBase::PageTimes& times) override {
    out.Append("edition ");
    out.Append(edition.c_str());
    out.Append("\n");
    page_.RenderPageTemplate(header_, out, times, false);
  }
  void RenderStory(CStrBuf& out, CPageStory* story, int position, int total, CTimeMasks* /*masks*/) override {
    out.AppendFormat("%d/%d %s\n", position, total, story->title().c_str());
  }
  void RenderFooter(CStrBuf& out, const CPageBase::PageTimes& /*times*/) override { out.Append("end\n"); }

  std::string edition = "one";

 private:
  CPage& page_;
  std::string file_, uploadName_;
  CTemplate header_;
};

void AddStory(CPage* page, const std::string& title) {
  auto* story =
      new CPageStory(StoryTexts{.title = title.c_str(), .link = "http://example.org/s", .sourceName = "Src"},
                     false, testing::kPagesNow - 3600, 0, 0, 1, true);
  page->ShowStory(story, testing::kPagesNow);
}

CTextListOutput* AddTextList(CPage* page, const std::string& file, const std::string& uploadName = "") {
  auto output = std::make_unique<CTextListOutput>(*page, file, uploadName);
  CTextListOutput* added = output.get();
  page->AddOutput(std::move(output));
  return added;
}

// The digest the delivery of the destination was given (0 without one).
uint64_t DeliveredDigest(const CPage& page, const std::string& destination) {
  for (const PageDelivery& delivery : page.Deliveries())
    if (delivery.destination == destination) return delivery.digest;
  return 0;
}

// What the records file holds for the destination ("" without a record).
std::string RecordOf(const CPage& page, const std::string& destination) {
  DeliveryRecords records(page.DeliveryRecordsPath());
  uint64_t digest = 0;
  if (!records.Load() || !records.Get(destination, &digest)) return "";
  return std::to_string(digest);
}

constexpr char kPage[] =
    "[Pages]\r\nPage0Name=P\r\nPage0Page=www/p.html\r\nPage0DaysOld=0\r\nPage0EnableXML=Yes\r\n"
    "Page0XMLFileName=www/p.xml\r\n";

TEST(PageThirdOutputTest, RendersWithItsOwnTextAndRecordsUnderItsOwnKey) {
  PagesWorld world;
  ASSERT_TRUE(world.Configure(kPage));
  CPage* page = world.Page(0);
  CTextListOutput* list = AddTextList(page, "www/p.txt");
  AddStory(page, "Story A");
  AddStory(page, "Story B");
  ASSERT_EQ(page->Publish(world.Engine()->Log()), 1);

  // Its file holds its own text, not the HTML's or the XML's.
  const std::string text = ReadText("www/p.txt");
  EXPECT_EQ(text.rfind("edition one\nStories of ", 0), 0u) << text;
  EXPECT_NE(text.find("\n1/2 Story "), std::string::npos) << text;
  EXPECT_NE(text.find("\n2/2 Story "), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "end\n");
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
  EXPECT_NE(ReadText("www/p.html"), text);
  EXPECT_NE(ReadText("www/p.xml"), text);
  EXPECT_TRUE(world.Log().Holds("Published TEXT page (2 stories) 'P' to 'www/p.txt'"));

  // Its digest is its own, recorded under its own destination.
  EXPECT_NE(list->Digest(), page->HtmlOutput().Digest());
  EXPECT_NE(list->Digest(), page->XmlOutput().Digest());
  EXPECT_EQ(DeliveredDigest(*page, "file www/p.txt"), list->Digest());
  EXPECT_EQ(RecordOf(*page, "file www/p.txt"), std::to_string(list->Digest()));
  EXPECT_EQ(RecordOf(*page, "file www/p.html"), std::to_string(page->HtmlOutput().Digest()));
  EXPECT_EQ(RecordOf(*page, "file www/p.xml"), std::to_string(page->XmlOutput().Digest()));
  EXPECT_TRUE(list->Written());
  EXPECT_TRUE(page->HtmlOutput().Written());
  EXPECT_TRUE(page->XmlOutput().Written());
}

// A change only the third output shows is written to its file alone: its
// digest is compared with its own record, not the HTML's. A change of the
// time alone changes no digest.
TEST(PageThirdOutputTest, AChangeOnlyItShowsIsWrittenToItAlone) {
  PagesWorld world;
  ASSERT_TRUE(world.Configure(kPage));
  CPage* page = world.Page(0);
  CTextListOutput* list = AddTextList(page, "www/p.txt");
  const auto publish = [&] {
    page->ClearStories();
    AddStory(page, "Story A");
    return page->Publish(world.Engine()->Log());
  };
  ASSERT_EQ(publish(), 1);
  const uint64_t first = list->Digest();

  struct Case {
    const char* name;
    const char* edition;
    bool textDue;
  };
  const Case cases[] = {{"a day later", "one", false}, {"a new edition", "two", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.clock.Advance(86400);
    list->edition = c.edition;
    world.Log().lines.clear();
    ASSERT_EQ(publish(), 1);
    EXPECT_EQ(list->Digest() != first, c.textDue);
    for (const PageDelivery& delivery : page->Deliveries())
      EXPECT_EQ(delivery.due, delivery.output == list && c.textDue) << delivery.destination;
    EXPECT_TRUE(world.Log().Holds("Page 'P' unchanged for file 'www/p.html'"));
    EXPECT_TRUE(world.Log().Holds("Page 'P' unchanged for file 'www/p.xml'"));
    EXPECT_EQ(ReadText("www/p.txt").rfind(std::string("edition ") + c.edition + "\n", 0), 0u);
    EXPECT_EQ(RecordOf(*page, "file www/p.txt"), std::to_string(list->Digest()));
    EXPECT_TRUE(list->Written());
  }
}

// Each output's written state is its own: with the HTML output on but
// without a file, the third output's file written leaves the HTML output
// unwritten, so the page's mail is read from its temporary file, which
// holds the HTML (not the text list).
TEST(PageThirdOutputTest, ItsWrittenStateIsItsOwn) {
  PagesWorld world;
  ASSERT_TRUE(
      world.Configure("[Pages]\r\nPage0Name=P\r\nPage0DaysOld=0\r\nPage0EnableEmail=Yes\r\nPage0EmailList=a@"
                      "example.org\r\n"));
  CPage* page = world.Page(0);
  CTextListOutput* list = AddTextList(page, "www/p.txt");
  AddStory(page, "Story A");
  ASSERT_EQ(page->Publish(world.Engine()->Log()), 1);
  EXPECT_TRUE(list->Written());
  EXPECT_FALSE(page->HtmlOutput().Written());
  EXPECT_FALSE(page->XmlOutput().Written());
  EXPECT_TRUE(world.Log().Holds("HTML publication enabled, but no output location set"));
  ASSERT_TRUE(page->EmailDue());
  ASSERT_STRNE(page->EmailTempFile(), "");
  const std::string mailed = ReadText(page->EmailTempFile());
  EXPECT_NE(mailed.find("Story A"), std::string::npos);
  EXPECT_NE(mailed, ReadText("www/p.txt"));
  EXPECT_EQ(mailed.find("edition one"), std::string::npos) << mailed;
}

// A page of many stories prints its outputs on threads, in chunks taken as
// they are printed: the third output's text and digest are what one thread
// makes.
TEST(PageThirdOutputTest, PrintedOnThreadsAsOnOne) {
  struct Made {
    std::string text, html;
    uint64_t digest = 0;
  };
  const auto publish = [](int threads) {
    PagesWorld world;
    // Headers that declare their charsets (by default): the outputs are
    // taken in chunks as they are printed.
    EXPECT_TRUE(world.Configure(std::string(kPage) +
                                "Page0MaxStories=10000\r\nPage0TemplateHeader=<h><?QVT_DATE?></h>\r\n"
                                "Page0XMLTemplateHeader=<c><?QVT_DATE?></c>\r\n"));
    CPage* page = world.Page(0);
    page->storyThreads = threads;
    CTextListOutput* list = AddTextList(page, "www/p.txt");
    for (int i = 0; i < 3 * kPageSplitStories; ++i) AddStory(page, "Story " + std::to_string(i));
    EXPECT_EQ(page->Publish(nullptr), 1);
    return Made{ReadText("www/p.txt"), ReadText("www/p.html"), list->Digest()};
  };
  const Made one = publish(1);
  const Made apart = publish(4);
  EXPECT_NE(
      one.text.find(std::to_string(3 * kPageSplitStories) + "/" + std::to_string(3 * kPageSplitStories)),
      std::string::npos);
  EXPECT_TRUE(one.text == apart.text);
  EXPECT_TRUE(one.html == apart.html);
  EXPECT_EQ(one.digest, apart.digest);
}

constexpr char kUser[] = "webuser";
constexpr char kPassword[] = "s3cret-word";

class PageThirdOutputFtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCipherKeyFolder((std::string(VIRELOFT_SOURCE_DIR) + "/data/keys").c_str());
    fs::create_directories(home_ + "/www");
    peer_ = std::make_unique<testing::PythonPeer>(std::vector<std::string>{
        std::string(VIRELOFT_SOURCE_DIR) + "/tests/fixtures/ftp/ftp_server.py", server_.path() + "/port",
        home_, kUser, kPassword, server_.path() + "/log", "normal"});
    ASSERT_TRUE(peer_->Started());
    port_ = testing::WaitForPortFile(server_.path() + "/port", 15);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { SetCipherKeyFolder(nullptr); }

  testing::TempDir server_;
  std::string home_ = server_.path() + "/home";
  std::unique_ptr<testing::PythonPeer> peer_;
  int port_ = 0;
};

// The engine uploads the third output beside the HTML and XML ones in the
// page's one job, and records the upload under its own destination once
// the server confirmed it; the next publish of the same stories uploads
// nothing.
TEST_F(PageThirdOutputFtpTest, ItIsUploadedAndRecordedThroughTheEnginesJob) {
  PagesWorld world;
  const std::string ini =
      "[Feeds]\r\nFeed0Name=News\r\nFeed0URL=http://news.example.org/rss\r\n[Pages]\r\n"
      "DefaultFTPHost=127.0.0.1\r\nDefaultFTPPort=" +
      std::to_string(port_) +
      "\r\nPage0Name=p0\r\nPage0Page=www/p0.html\r\nPage0DaysOld=0\r\nPage0FTP=Yes\r\n"
      "Page0FTPFileName=/www/p0.html\r\nPage0EnableXML=Yes\r\nPage0XMLFileName=www/p0.xml\r\n"
      "Page0XMLPublishToFTP=Yes\r\nPage0XMLFTPXMLFileName=/www/p0.xml\r\n";
  world.CopyFeed("news.xml", "News");
  ASSERT_TRUE(world.Configure(ini, [](CConfigFile& config, CXmlNode* root) {
    config.SetString(root, "defaultftpuser", kUser, "pages", -1, -1);
    config.SetPassword(root, "defaultftppass", kPassword, "pages");
  }));
  CPage* page = world.Page(0);
  CTextListOutput* list = AddTextList(page, "www/p0.txt", "/www/p0.txt");

  CFtpClientMultiplexer* pool = world.Engine()->FtpPool();
  pool->stateTimeout = 20;
  const auto pump = [&] {
    testing::ConnectionPump connections({pool});
    return connections.Until(
        [&] {
          world.Engine()->Step();
          return world.Engine()->ftpPending == 0;
        },
        60);
  };
  world.RunSteps();
  ASSERT_EQ(world.Engine()->ftpPending, 1);
  ASSERT_TRUE(pump());
  for (const char* file : {"p0.html", "p0.xml", "p0.txt"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(ReadText(home_ + "/www/" + file), ReadText(std::string("www/") + file));
    EXPECT_TRUE(world.Log().Holds(std::string("Page 'p0' transferred via FTP to file '/www/") + file + "'"));
  }
  EXPECT_NE(ReadText(home_ + "/www/p0.txt").find("edition one"), std::string::npos);
  const std::string destination = "ftp 127.0.0.1:" + std::to_string(port_) + " /www/p0.txt";
  EXPECT_EQ(RecordOf(*page, destination), std::to_string(list->Digest()));
  EXPECT_EQ(RecordOf(*page, "file www/p0.txt"), std::to_string(list->Digest()));

  // The same stories again: nothing differs from any record.
  world.clock.Advance(86400 + 60);
  world.Log().lines.clear();
  world.RunSteps();
  EXPECT_EQ(world.Engine()->ftpPending, 0);
  EXPECT_TRUE(world.Log().Holds("Page 'p0' unchanged for FTP '/www/p0.txt'"));
}

}  // namespace
}  // namespace vireloft
