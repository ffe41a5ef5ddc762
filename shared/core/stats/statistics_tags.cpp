// The statistics manager as a template handler: QVT_STAT_ tags show a
// statistic's total, list a ring, or embed a chart as an inline PNG item.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/draw/colour.h"
#include "shared/base/draw/image_canvas.h"
#include "shared/base/draw/image_file.h"
#include "shared/base/draw/pie_chart.h"
#include "shared/base/draw/time_series_chart.h"
#include "shared/core/stats/statistics.h"

namespace vireloft {

namespace {

constexpr char kTagPrefix[] = "QVT_STAT_";
constexpr size_t kTagPrefixLength = sizeof(kTagPrefix) - 1;

bool StartsWith(const char* text, const char* prefix) {
  return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

// The options as plain texts, for positional access.
std::vector<std::string> OptionTexts(const CStringList* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (int i = 0; i < list->count; ++i) {
    const char* text = list->GetAt(i);
    // A null item becomes an empty text, so the options after it keep their positions.
    out.emplace_back(text != nullptr ? text : "");
  }
  return out;
}

void WriteValue(const CStatisticBase* statistic, const std::string& name, CStrBuf* output) {
  if (statistic != nullptr) {
    output->AppendFormat("%ld", long(statistic->RawValue()));
  } else {
    output->Append("<!--ERROR: Statistic '");
    output->Append(name.c_str());
    output->Append("'not found-->");
  }
}

// The ring of a statistic with history by period name; null for others.
CStatHistory* RingOf(CStatisticBase* statistic, const std::string& period) {
  // The cast also answers null for a null statistic, so callers need one check for both cases.
  auto* withHistory = dynamic_cast<CStatistic*>(statistic);
  if (withHistory == nullptr) return nullptr;
  if (period == "hour") return withHistory->Hour();
  if (period == "day") return withHistory->Day();
  // Any other period, an empty or unknown one included, falls back to the minute ring.
  return withHistory->Minute();
}

// The ring's values, oldest first, ending with the slot being filled.
std::vector<int> RingValues(const CStatHistory& ring) {
  const std::vector<int32_t>& slots = ring.Slots();
  std::vector<int> values;
  values.reserve(slots.size());
  // Index() is the slot being filled, so the one after it is the oldest: with four slots and index
  // 2 the order is 3, 0, 1, 2.
  for (size_t k = 1; k <= slots.size(); ++k)
    values.push_back(slots[(size_t(ring.Index()) + k) % slots.size()]);
  return values;
}

CColour ColourOf(const std::vector<std::string>& options, size_t position) {
  CColour colour;
  if (position < options.size()) colour.Parse(options[position].c_str());
  return colour;
}

const char* OptionAt(const std::vector<std::string>& options, size_t position) {
  return position < options.size() ? options[position].c_str() : "";
}

int GraphSide(const std::vector<std::string>& options, size_t position) {
  // strtol gives 0 for text without a leading number, and 0 or less means that no image is made.
  const long side = position < options.size() ? strtol(options[position].c_str(), nullptr, 10) : 0;
  if (side <= 0) return 0;
  // The side comes from the tag's text, so the cap bounds the memory a single tag can ask for.
  return int(std::min<long>(side, CStatistics::kMaxGraphSide));
}

void DrawTimeGraph(CStatisticBase* second, const CStatHistory& ring, const std::string& period,
                   const std::vector<std::string>& options, int width, int height, CCanvas& canvas) {
  CTimeSeriesChart chart;
  chart.style.Set(OptionAt(options, 3));
  chart.backgroundColour = CColour::FromRgb(255, 255, 255);
  chart.plotColour = CColour::FromRgb(254, 255, 255);
  const std::string& label = options[0];
  // Cuts the period off the label, because option 0 may say "auto": "hits/auto" resolved to "day"
  // is labelled "hits/day".
  const std::string labelText = label.substr(0, label.find('/'));
  if (period == "minute") {
    chart.SetTimeAxis("time", "hour", kStatMinuteSlot, 24, 12, 0);
    chart.SetValueLabel(labelText.c_str());
  } else if (period == "hour") {
    chart.SetTimeAxis("time", "day", kStatHourSlot, 14, 7, 0);
    chart.SetValueLabel((labelText + "/hour").c_str());
  } else if (period == "day") {
    chart.SetTimeAxis("time", "month", kStatDaySlot, 16, 4, 0);
    chart.SetValueLabel((labelText + "/day").c_str());
  } else {
    chart.SetValueLabel(label.c_str());
  }
  std::vector<int> values = RingValues(ring);
  chart.SetSeriesValues(0, int(values.size()), values.data());
  chart.SetSeriesColour(0, ColourOf(options, 6));
  if (options.size() > 8 && second != nullptr) {
    std::string secondPeriod = "minute";
    if (StartsWith(period.c_str(), "hour")) secondPeriod = "hour";
    if (StartsWith(period.c_str(), "day")) secondPeriod = "day";
    if (CStatHistory* secondRing = RingOf(second, secondPeriod)) {
      std::vector<int> more = RingValues(*secondRing);
      chart.SetSeriesValues(1, int(more.size()), more.data());
      chart.SetSeriesColour(1, ColourOf(options, 8));
    }
  }
  chart.Draw(width, height, canvas);
}

}  // namespace

// Answers 0 without touching the output when the prefix is not ours, and 1 once the token is dealt
// with, even if the output is an error comment or nothing.
int CStatistics::HandleToken(CTemplate* tmpl, int index, const char* token, CStrBuf* output) {
  if (token == nullptr || strncmp(token, kTagPrefix, kTagPrefixLength) != 0) return 0;
  const char* nameStart = token + kTagPrefixLength;
  const char* bracket = strchr(nameStart, '[');
  // The name runs from the prefix to the first "[", or to the end when the token has no options.
  const std::string name = bracket != nullptr ? std::string(nameStart, bracket) : std::string(nameStart);
  std::unique_ptr<CStringList> optionList = SplitTokenOptions(token);

  // The lock object lives until return, so the registry lookups, the ring reads, graphCounter and
  // the drawing all happen under it.
  CSingleLock lock(&lock_, true);
  CStatisticBase* statistic = registry_.Find(name.c_str());
  if (optionList == nullptr) {
    WriteValue(statistic, name, output);
    return 1;
  }
  const std::vector<std::string> options = OptionTexts(optionList.get());
  const bool graph = options.size() > 1 && StartsWith(options[1].c_str(), "graph");
  if (statistic == nullptr) {
    // Graph tags are answered with an image name, so a missing statistic gets one as well instead
    // of a comment.
    if (graph) {
      output->Append("missing.gif");
    } else {
      WriteValue(nullptr, name, output);
    }
    return 1;
  }
  if (options.size() < 2) {
    WriteValue(statistic, name, output);
    return 1;
  }

  // The history: the period after the first "/" of option 0.
  std::string period;
  CStatHistory* ring = nullptr;
  const size_t slash = options[0].find('/');
  if (slash != std::string::npos) {
    period = options[0].substr(slash + 1);
    if (period.find("auto") != std::string::npos) {
      // The chosen ring follows the span: 86400 still gives "minute", 86401 gives "hour" and
      // anything above 604800 gives "day".
      period = span <= 86400 ? "minute" : (span <= 604800 ? "hour" : "day");
    }
    ring = RingOf(statistic, period);
  }

  if (StartsWith(options[1].c_str(), "values")) {
    if (ring == nullptr) {
      output->Append("<!--ERROR: Non audit stat'");
      output->Append(name.c_str());
      output->Append("' selected for values display-->");
      return 1;
    }
    const std::vector<int> values = RingValues(*ring);
    const long asked = options.size() > 2 ? strtol(options[2].c_str(), nullptr, 10) : 0;
    // Clamping makes a negative start list the whole ring and a start past the end list nothing.
    // With 60 values, a start of 50 lists the newest 10.
    const size_t start = size_t(std::clamp<long>(asked, 0, long(values.size())));
    // Option 3 opens the list, option 4 follows each value, the last one too, and option 5 closes
    // it.
    if (options.size() > 3) output->Append(options[3].c_str());
    for (size_t p = start; p < values.size(); ++p) {
      output->AppendFormat("%ld", long(values[p]));
      if (options.size() > 4) output->Append(options[4].c_str());
    }
    if (options.size() > 5) output->Append(options[5].c_str());
    return 1;
  }
  // An unknown display kind, or a graph without an item name, counts as handled but writes
  // nothing.
  if (!graph || options.size() < 3) return 1;

  ++graphCounter;
  CStrBuf itemName(options[2].c_str());
  // Counter and token index are added in hex: "chart" with counter 26 and index 3 becomes
  // "chart1a3.png".
  itemName.AppendFormat("%x%x", unsigned(graphCounter), unsigned(index));
  itemName.Append(".png");
  // The page text receives just the name; the picture goes to the template under the same name at
  // the end.
  output->Append(itemName.c_str());

  const int width = GraphSide(options, 4);
  const int height = GraphSide(options, 5);
  CImageCanvas canvas;
  // A side of 0 or a failed Create leaves no image, which is why drawing and encoding below ask
  // HasImage first.
  if (width > 0 && height > 0 && canvas.Create(width, height) == 0) {
    canvas.SetTransparentColour(CColour::FromRgb(255, 255, 255));
  }
  // The conditional yields a temporary string in both cases, and binding it to the reference keeps
  // it alive until the method returns.
  const std::string& kind = options.size() > 3 ? options[3] : std::string();
  const CColour black = CColour::FromRgb(0, 0, 0);
  if (kind == "pie" || kind == "overlappie") {
    CPieChart chart;
    chart.SetEdgeColour(black);
    chart.SetBackgroundColour(CColour::FromRgb(255, 255, 255));
    if (kind == "pie") {
      if (options.size() >= 7) {
        // From option 6 on, the options come in threes: colour, statistic name, label. A name the
        // registry does not know is skipped without a slice.
        for (size_t i = 6; i < options.size(); i += 3) {
          CStatisticBase* part = registry_.Find(OptionAt(options, i + 1));
          if (part != nullptr)
            chart.AddSlice(ColourOf(options, i), black, part->RawValue(), OptionAt(options, i + 2));
        }
      }
    } else if (options.size() >= 6) {
      // Here options 6 to 8 describe the whole and the threes from option 9 on describe its parts.
      // The whole is drawn as what the parts leave over: a whole of 100 with parts 30 and 20 gets
      // a slice of 50.
      long sum = 0;
      if (options.size() >= 10) {
        for (size_t i = 9; i < options.size(); i += 3) {
          CStatisticBase* part = registry_.Find(OptionAt(options, i + 1));
          if (part == nullptr) continue;
          chart.AddSlice(ColourOf(options, i), black, part->RawValue(), OptionAt(options, i + 2));
          sum += part->RawValue();
        }
      }
      // Comes after the parts because the remainder needs their complete sum.
      CStatisticBase* whole = registry_.Find(OptionAt(options, 7));
      if (whole != nullptr) {
        chart.AddSlice(ColourOf(options, 6), black, int(long(whole->RawValue()) - sum), OptionAt(options, 8));
      }
    }
    if (canvas.HasImage()) chart.Draw(width, height, canvas);
  } else {
    // There is no ring when option 0 has no "/" or the statistic keeps no history.
    if (ring == nullptr) {
      output->Append("<!--ERROR: Non audit stat '");
      output->Append(name.c_str());
      output->Append("' selected for graph display-->");
      return 1;
    }
    // Option 9 names the second statistic and option 8 gives its colour; without a name the chart
    // has one series.
    CStatisticBase* second = options.size() > 9 ? registry_.Find(options[9].c_str()) : nullptr;
    if (canvas.HasImage()) DrawTimeGraph(second, *ring, period, options, width, height, canvas);
  }

  // The PNG never touches the disk: no path is made from the tag's text.
  auto bytes = std::make_unique<CStrBuf>();
  if (canvas.HasImage()) canvas.SaveToMemory(kImagePng, *bytes);
  // With no template to take them, the encoded bytes are dropped on return.
  if (tmpl != nullptr) tmpl->AddInlineItem(itemName.c_str(), bytes);
  return 1;
}

}  // namespace vireloft
