// QVT_STAT_ tags rendered through the template engine over a statistics
// manager with fixed statistics and an injected clock.

#include <gd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/draw/canvas.h"
#include "shared/base/draw/colour.h"
#include "shared/base/draw/pie_chart.h"
#include "shared/base/template/template.h"
#include "shared/core/stats/statistics.h"
#include "tests/base/time/time_testutil.h"
#include "tests/core/service_testutil.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::ScopedClock;
using testing::UtcTime;

// Holds a statistics manager with known values. Tests reach it by two routes: Render sends a whole
// tag through the template engine to check text, while Graph calls HandleToken directly so that
// the inline items stay in the caller's template for inspection.
class StatTagTest : public testing::InTempFolder {
 protected:
  void SetUp() override {
    InTempFolder::SetUp();
    stats_ = std::make_unique<CStatistics>();
    stats_->Load("stats", "tags");
    CStatisticBase* s = nullptr;
    ASSERT_EQ(stats_->FindOrCreate(kStatSimple, "Plain", &s), 0);
    s->Set(42);
    ASSERT_EQ(stats_->FindOrCreate(kStatWithHistory, "Mail", &s), 0);
    // The downcast relies on the statistic having been created with kStatWithHistory just above;
    // Hour() is needed below to fill the ring.
    mail_ = static_cast<CStatistic*>(s);
    mail_->Set(7);
    // Hour ring: slot k holds k; index 167 makes the oldest-first order 0..167.
    std::vector<int32_t> slots(kStatHourSlots);
    for (int k = 0; k < kStatHourSlots; ++k) slots[size_t(k)] = k;
    mail_->Hour()->Install(slots, kStatHourSlots - 1);
    ASSERT_EQ(stats_->FindOrCreate(kStatSimple, "Red", &s), 0);
    s->Set(30);
    ASSERT_EQ(stats_->FindOrCreate(kStatSimple, "Blue", &s), 0);
    // Red and Blue are equal so that a pie of the two splits into halves.
    s->Set(30);
  }

  // LoadBuffer reports success as nonzero. The manager has to be added as a handler before Render
  // runs, since it is what answers the QVT_STAT_ tags.
  std::string Render(const std::string& text) {
    CTemplate tmpl;
    CStrBuf source(text.c_str());
    EXPECT_NE(tmpl.LoadBuffer(&source, nullptr, "test"), 0);
    tmpl.AddHandler(stats_.get());
    CStrBuf out;
    tmpl.Render(&out);
    // The engine answers the closing blank token with a comment.
    std::string text = out.c_str();
    const std::string tail = "<!-- Unknown token: ' ' -->";
    if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
      text.erase(text.size() - tail.size());
    }
    return text;
  }

  // One graph tag through HandleToken; the item's name and bytes.
  std::string Graph(CTemplate& tmpl, int index, const std::string& token, std::string* bytes) {
    CStrBuf out;
    EXPECT_EQ(stats_->HandleToken(&tmpl, index, token.c_str(), &out), 1);
    const InlineItemList& items = tmpl.GetInlineItems();
    // The newest item is the last one, so a template that already holds graphs still yields the
    // one just made. With no item, the caller's bytes stay as they were.
    if (bytes != nullptr && !items.empty() && items.back()->data != nullptr) {
      // The length is passed explicitly because PNG data contains zero bytes, which would cut
      // short a plain C string.
      bytes->assign(items.back()->data->data != nullptr ? items.back()->data->data : "",
                    size_t(items.back()->data->length));
    }
    return out.c_str();
  }

  // Returns an absolute path for use in shell commands. Each call replaces the previous graph.png.
  static std::string WritePng(const std::string& bytes) {
    const std::string path = (fs::current_path() / "graph.png").string();
    testing::WriteText(path, bytes);
    return path;
  }

  // Declared before stats_, so the fixed time is in place before the manager is created and lasts
  // until after it is destroyed.
  ScopedClock clock_{UtcTime(2026, 5, 6, 12, 0, 0)};
  std::unique_ptr<CStatistics> stats_;
  // Not owned here: it points to the Mail statistic obtained from stats_ and is valid only while
  // that manager lives.
  CStatistic* mail_ = nullptr;
};

TEST_F(StatTagTest, ValuesAndCommentsByteForByte) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"<?QVT_STAT_Plain?>", "42"},
      {"<?QVT_STAT_mAiL?>", "7"},
      {"<?QVT_STAT_Nope?>", "<!--ERROR: Statistic 'Nope'not found-->"},
      {"<?QVT_STAT_Nope[x/hour,values]?>", "<!--ERROR: Statistic 'Nope'not found-->"},
      {"<?QVT_STAT_Nope[x/hour,graph,img]?>", "missing.gif"},
      {"<?QVT_STAT_Plain[x/hour]?>", "42"},
      {"<?QVT_STAT_Plain[x/hour,values]?>",
       "<!--ERROR: Non audit stat'Plain' selected for values display-->"},
      {"<?QVT_STAT_Mail[x,values]?>", "<!--ERROR: Non audit stat'Mail' selected for values display-->"},
      {"<?QVT_STAT_Mail[x/hour,graph]?>", ""},
      {"<?QVT_STAT_Mail[x/hour,other,1]?>", ""},
      {"<?QVT_STAT_Mail[x/day,values,118,(,;,)]?>", "(0;0;)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text), c.expected) << c.text;
  CStrBuf out;
  // The prefix must match exactly, including its last underscore and its case, although statistic
  // names ignore case. A refused token returns 0 and leaves the output empty.
  EXPECT_EQ(stats_->HandleToken(nullptr, 0, "QVT_STATX", &out), 0);
  EXPECT_EQ(stats_->HandleToken(nullptr, 0, "qvt_stat_Plain", &out), 0);
  EXPECT_EQ(out.length, 0);
}

TEST_F(StatTagTest, HourValuesFromOneListOneHundredSixtySeven) {
  const std::string out = Render("<?QVT_STAT_MAIL[Mails/hour,values,1,<,;,>]?>");
  // Slot k holds k, so starting at position 1 drops only the leading 0 and the list runs from 1 to
  // 167.
  std::string expected = "<";
  for (int k = 1; k < kStatHourSlots; ++k) expected += std::to_string(k) + ";";
  expected += ">";
  EXPECT_EQ(out, expected);
  // Start positions outside the ring are clamped.
  EXPECT_EQ(Render("<?QVT_STAT_Mail[m/hour,values,100000,<,;,>]?>"), "<>");
  // A start of -5 becomes 0, which adds "0;" to the front of the list: two characters more than
  // before.
  EXPECT_EQ(Render("<?QVT_STAT_Mail[m/hour,values,-5,<,;,>]?>").size(), expected.size() + 2);
}

TEST_F(StatTagTest, EmptyOptionShiftsTheRest) {
  // The empty option is dropped, so 166 moves up into the start position and the last two of the
  // 168 slots are printed.
  EXPECT_EQ(Render("<?QVT_STAT_Mail[m/hour,values,,166,<,;,>]?>"), "<166;167;>");
  EXPECT_EQ(Render("<?QVT_STAT_Mail[m/hour,values,\"\",166,<,;,>]?>"), "<166;167;>");
}

TEST_F(StatTagTest, AutoPeriodFollowsTheSpan) {
  // A span of a week reads the hour ring, of a day the minute ring (zeros).
  stats_->span = 604800;
  // 604800 seconds are 168 hours, the length of the hour ring, so starting at 166 leaves the
  // values 166 and 167.
  EXPECT_EQ(Render("<?QVT_STAT_Mail[m/auto,values,166,<,;,>]?>"), "<166;167;>");
  stats_->span = 3600;
  // Start 286 tells the rings apart: the hour ring would clamp it to its end and print "<>", while
  // the minute ring still has two slots left, both zero as nothing was installed there.
  EXPECT_EQ(Render("<?QVT_STAT_Mail[m/auto,values,286,<,;,>]?>"), "<0;0;>");
}

TEST_F(StatTagTest, GraphItemNamesCountAndCarryTheIndex) {
  CTemplate tmpl;
  const int before = stats_->graphCounter;
  const std::string first = Graph(tmpl, 3, "QVT_STAT_Mail[m/hour,graph,chart,line,120,80,#ff0000]", nullptr);
  const std::string second =
      Graph(tmpl, 12, "QVT_STAT_Mail[m/hour,graph,chart,line,120,80,#ff0000]", nullptr);
  char expected[64];
  // A name is the base, the counter in hex, then the tag's index in hex. The counter goes up
  // before it is used, hence before + 1; index 3 gives "3" and index 12 gives "c".
  snprintf(expected, sizeof expected, "chart%x3.png", before + 1);
  EXPECT_EQ(first, expected);
  snprintf(expected, sizeof expected, "chart%xc.png", before + 2);
  EXPECT_EQ(second, expected);
  ASSERT_EQ(tmpl.GetInlineItems().size(), 2u);
  EXPECT_STREQ(tmpl.GetInlineItems()[0]->Name(), first.c_str());
  EXPECT_STREQ(tmpl.GetInlineItems()[1]->Name(), second.c_str());
  // A time graph of a statistic without history: the name, the comment, no item.
  const std::string plain = Graph(tmpl, 1, "QVT_STAT_Plain[p/hour,graph,chart,line,120,80]", nullptr);
  EXPECT_NE(plain.find(".png<!--ERROR: Non audit stat 'Plain' selected for graph display-->"),
            std::string::npos);
  // Still the two items from above, so the refused graph added none.
  EXPECT_EQ(tmpl.GetInlineItems().size(), 2u);
}

TEST_F(StatTagTest, GraphPngHasTheAskedSize) {
  struct Case {
    const char* token;
    int width;
    int height;
  } cases[] = {
      {"QVT_STAT_Mail[Mails/hour,graph,g,line,321,123,#0000ff,x,#00ff00,Mail]", 321, 123},
      {"QVT_STAT_Mail[Mails/day,graph,g,stackedbar,200,90,#0000ff]", 200, 90},
      {"QVT_STAT_Mail[Mails/minute,graph,g,line,64,48]", 64, 48},
      {"QVT_STAT_Red[t,graph,g,pie,150,100,#ff0000,Red,Red]", 150, 100},
  };
  for (const Case& c : cases) {
    CTemplate tmpl;
    std::string bytes;
    Graph(tmpl, 0, c.token, &bytes);
    // A PNG signature alone takes 8 bytes, so anything longer has at least some content. The
    // assert stops here before the external tools run on an empty file.
    ASSERT_GT(bytes.size(), 8u) << c.token;
    const std::string path = WritePng(bytes);
    EXPECT_EQ(std::system(("pngcheck -q " + path + " >/dev/null").c_str()), 0) << c.token;
    // Width and height are big-endian 32-bit numbers at bytes 16 to 23 of a PNG, after the 8-byte
    // signature and the 8-byte header of the first chunk. The script exits with 0 only if both
    // match, such as 321 and 123 for the first case.
    const std::string script =
        "/usr/bin/python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
        "w,h=struct.unpack('>II',d[16:24]); sys.exit(0 if (w,h)==(" +
        std::to_string(c.width) + "," + std::to_string(c.height) + ") else 1)\" " + path;
    EXPECT_EQ(std::system(script.c_str()), 0) << c.token;
  }
}

TEST_F(StatTagTest, HugeAndZeroSizesStayBounded) {
  CTemplate tmpl;
  std::string bytes;
  Graph(tmpl, 0, "QVT_STAT_Red[t,graph,g,pie,100000,100000,#ff0000,Red,Red]", &bytes);
  gdImagePtr image = gdImageCreateFromPngPtr(int(bytes.size()), const_cast<char*>(bytes.data()));
  ASSERT_NE(image, nullptr);
  // Both sides were asked for as 100000 and must come back cut to the limit.
  EXPECT_EQ(gdImageSX(image), CStatistics::kMaxGraphSide);
  EXPECT_EQ(gdImageSY(image), CStatistics::kMaxGraphSide);
  gdImageDestroy(image);
  // A size of 0 gives an empty item.
  CTemplate other;
  Graph(other, 0, "QVT_STAT_Mail[m/hour,graph,g,line,0,50]", &bytes);
  ASSERT_EQ(other.GetInlineItems().size(), 1u);
  // The item is still added, so the name written to the page has an entry to refer to; it just
  // holds no bytes.
  EXPECT_EQ(other.GetInlineItems()[0]->data->length, 0);
}

// The pixel at the middle of each slice has the slice's colour.
void ExpectSliceColours(const std::string& bytes, int width, int height, const std::vector<int>& values,
                        const std::vector<CColour>& colours) {
  // Lays out a second pie with the same values to learn where the slices lie, then samples the PNG
  // at those places. This works only while the layout here agrees with that of the rendered graph,
  // so values must be in drawing order.
  CPieChart geometry;
  for (size_t i = 0; i < values.size(); ++i) geometry.AddSlice(colours[i], colours[i], values[i], "");
  // Discards the drawing, as only the computed geometry is wanted. MeasureText must still set both
  // outputs, because the layout may depend on them; it reports a fixed 8 by 8.
  struct NullCanvas : CCanvas {
    void SetPen(const CColour&, int) override {}
    void MoveTo(int, int) override {}
    void LineTo(int, int) override {}
    void Rectangle(int, int, int, int) override {}
    void Polygon(const CanvasPoint*, int) override {}
    void Pie(int, int, int, int, int, int) override {}
    void Ellipse(int, int, int, int) override {}
    void FillRectangle(int, int, int, int) override {}
    void FillPolygon(const CanvasPoint*, int) override {}
    void FillPie(int, int, int, int, int, int) override {}
    void FillEllipse(int, int, int, int) override {}
    void SetFontSize(int) override {}
    void MeasureText(const char*, int* w, int* h) override { *w = *h = 8; }
    void DrawText(int, int, const char*) override {}
    void BeginPath() override {}
    void EndPath() override {}
    void StrokePath() override {}
    void FillPath() override {}
  } canvas;
  // Draw has to run before the pie's edges and the slice angles are read below.
  geometry.Draw(width, height, canvas);
  gdImagePtr image = gdImageCreateFromPngPtr(int(bytes.size()), const_cast<char*>(bytes.data()));
  ASSERT_NE(image, nullptr);
  const int cx = (geometry.pieLeft() + geometry.pieRight()) / 2;
  const int cy = (geometry.pieTop() + geometry.pieBottom()) / 2;
  const int side = geometry.pieRight() - geometry.pieLeft();
  int start = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const int angle = geometry.slices()[i]->angle;
    int x = 0;
    int y = 0;
    // 0.42 of the pie's width is 84% of its radius, so the point lies inside the rim and far from
    // the centre, where the slices meet. Half the angle past start is the slice's middle.
    RadialPoint(cx, cy, 0.42 * side, start + angle / 2, &x, &y);
    const int pixel = gdImageGetTrueColorPixel(image, x, y);
    EXPECT_EQ(gdTrueColorGetRed(pixel), colours[i].Red()) << "slice " << i;
    EXPECT_EQ(gdTrueColorGetGreen(pixel), colours[i].Green()) << "slice " << i;
    EXPECT_EQ(gdTrueColorGetBlue(pixel), colours[i].Blue()) << "slice " << i;
    // Slices follow one another without gaps, so the next starts where this one ends.
    start += angle;
  }
  gdImageDestroy(image);
}

TEST_F(StatTagTest, PieSlicesHaveTheirColours) {
  CTemplate tmpl;
  std::string bytes;
  // After the size, options come in threes: colour, statistic, label. No statistic is called
  // Missing, so it must take no share, leaving Red and Blue with half the pie each.
  Graph(tmpl, 0, "QVT_STAT_Red[t,graph,g,pie,400,200,#ff0000,Red,R,#0000ff,Blue,B,#00ff00,Missing,M]",
        &bytes);
  ExpectSliceColours(bytes, 400, 200, {30, 30}, {CColour::FromRgb(255, 0, 0), CColour::FromRgb(0, 0, 255)});
}

TEST_F(StatTagTest, OverlapPieGivesTheWholeTheRest) {
  CStatisticBase* whole = nullptr;
  ASSERT_EQ(stats_->FindOrCreate(kStatSimple, "Whole", &whole), 0);
  whole->Set(90);
  CTemplate tmpl;
  std::string bytes;
  // Parts Red 30 and Blue 30, the whole 90: the whole's slice is 30, last.
  Graph(tmpl, 0, "QVT_STAT_Whole[t,graph,g,overlappie,400,200,#00ff00,Whole,W,#ff0000,Red,R,#0000ff,Blue,B]",
        &bytes);
  // The whole is listed first in the token but expected last, at 90 - 30 - 30 = 30. If it kept its
  // 90, it would cover 60% of the pie, and the middle sample would hit green instead of blue.
  ExpectSliceColours(bytes, 400, 200, {30, 30, 30},
                     {CColour::FromRgb(255, 0, 0), CColour::FromRgb(0, 0, 255), CColour::FromRgb(0, 255, 0)});
}

TEST_F(StatTagTest, NoFileIsWrittenForAnyBaseName) {
  // Two levels down, the base name ../../x would point to the top of the temporary folder, which
  // the walk below covers.
  fs::create_directories("a/b");
  fs::current_path("a/b");
  CTemplate tmpl;
  std::string bytes;
  Graph(tmpl, 0, "QVT_STAT_Mail[m/hour,graph,../../x,line,50,40]", &bytes);
  // Proves that a graph was really made, so finding no file afterwards means something.
  EXPECT_GT(bytes.size(), 0u);
  fs::current_path("../..");
  for (const auto& entry : fs::recursive_directory_iterator(fs::current_path())) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
  EXPECT_FALSE(fs::exists("temp"));
}

}  // namespace
}  // namespace vireloft
