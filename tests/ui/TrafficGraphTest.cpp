// The traffic graph: the series' ring of samples, what each series type samples, the graph's
// update and vertical scale, its drawing, and the traffic window built on it.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <functional>
#include <memory>

#include "PixelTestSupport.h"
#include "TestRoot.h"
#include "app/SettingsStore.h"
#include "downloads/DownloadList.h"
#include "peer/UploadList.h"
#include "platform/Tick.h"
#include "ui/TrafficGraph.h"
#include "ui/TrafficSeries.h"
#include "ui/TrafficWnd.h"
#include "ui/UiPalette.h"

using uitest::CountColour;

namespace {

std::vector<uint32_t> Newest(const CTrafficSeries& s) {
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < s.Count(); ++i) values.push_back(s.At(i));
  return values;
}

TEST(TrafficSeries, RingKeepsTheNewestSamples) {
  CTrafficSeries s(CTrafficSeries::kNone, Qt::red);
  EXPECT_EQ(s.Capacity(), CTrafficSeries::kInitialCapacity);
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_EQ(s.Max(), 0u);

  s.Push(7);
  s.Push(3);
  EXPECT_EQ(Newest(s), (std::vector<uint32_t>{3, 7}));
  EXPECT_EQ(s.Max(), 7u);

  // A full ring overwrites its oldest: the peak pushed first is gone from Max too.
  s.Push(1000);
  for (uint32_t i = 0; i < CTrafficSeries::kInitialCapacity; ++i) s.Push(i);
  EXPECT_EQ(s.Count(), CTrafficSeries::kInitialCapacity);
  EXPECT_EQ(s.At(0), CTrafficSeries::kInitialCapacity - 1);
  EXPECT_EQ(s.At(CTrafficSeries::kInitialCapacity - 1), 0u);
  EXPECT_EQ(s.Max(), CTrafficSeries::kInitialCapacity - 1);
}

TEST(TrafficSeries, ResizeKeepsTheNewestThatFit) {
  struct Case {
    uint32_t pushed;  // values 1..pushed
    uint32_t size;
    std::vector<uint32_t> newest;
  } cases[] = {
      {5, 3, {5, 4, 3}},         // shrinking drops the oldest
      {5, 5, {5, 4, 3, 2, 1}},   // exactly full
      {5, 10, {5, 4, 3, 2, 1}},  // growing keeps everything
      {0, 4, {}},
      {70, 2, {70, 69}},         // after the ring has wrapped
      {3, 0, {}},
  };
  for (const Case& c : cases) {
    CTrafficSeries s(CTrafficSeries::kNone, Qt::red);
    for (uint32_t v = 1; v <= c.pushed; ++v) s.Push(v);
    s.Resize(c.size);
    EXPECT_EQ(s.Capacity(), c.size);
    EXPECT_EQ(Newest(s), c.newest) << c.pushed << " resized to " << c.size;
    // The ring goes on in order after a resize.
    s.Push(100);
    s.Push(101);
    std::vector<uint32_t> expected = c.newest;
    expected.insert(expected.begin(), {101, 100});
    expected.resize(std::min<size_t>(expected.size(), c.size));
    EXPECT_EQ(Newest(s), expected) << c.pushed << " resized to " << c.size;
    EXPECT_EQ(s.Max(), expected.empty() ? 0u : *std::max_element(expected.begin(), expected.end()));
  }
}

class EngineFigures : public ::testing::Test {
 protected:
  void TearDown() override {
    DownloadList.m_downloadSpeed = 0;
    DownloadList.m_downloadingTransfers = 0;
    UploadList.m_totalRate = 0;
    UploadList.m_sendingCount = 0;
  }
};

TEST_F(EngineFigures, EachTypeSamplesItsFigure) {
  DownloadList.m_downloadSpeed = 1000;
  DownloadList.m_downloadingTransfers = 3;
  UploadList.m_totalRate = 500;
  UploadList.m_sendingCount = 2;
  struct Case {
    uint32_t type;
    uint32_t sample;
    bool rate;
  } cases[] = {
      {CTrafficSeries::kLeeching, 8000, true},        {CTrafficSeries::kTotalReceive, 8000, true},
      {CTrafficSeries::kDownloadBandwidth, 8000, true}, {CTrafficSeries::kSeeding, 4000, true},
      {CTrafficSeries::kTotalTransmit, 4000, true},   {CTrafficSeries::kUploadBandwidth, 4000, true},
      {CTrafficSeries::kDownloadTransferCount, 3, false}, {CTrafficSeries::kUploadTransferCount, 2, false},
      {CTrafficSeries::kDownloadFileCount, 0, false},  // the list is empty
      {CTrafficSeries::kNone, 0, false},              {57, 0, false},
  };
  for (const Case& c : cases) {
    CTrafficSeries s(c.type, Qt::red);
    EXPECT_EQ(s.Sample(), c.sample) << c.type;
    EXPECT_EQ(Newest(s), std::vector<uint32_t>{c.sample}) << c.type;
    EXPECT_EQ(s.IsRate(), c.rate) << c.type;
  }
  CTrafficSeries random(CTrafficSeries::kRandom, Qt::red);
  for (int i = 0; i < 200; ++i) EXPECT_LT(random.Sample(), 100u);
}

TEST(TrafficSeries, NamesComeFromTheStringTable) {
  EXPECT_EQ(CTrafficSeries(CTrafficSeries::kLeeching, Qt::red).Name(), "Leeching");
  EXPECT_EQ(CTrafficSeries(CTrafficSeries::kTotalTransmit, Qt::red).Name(), "Total TCP Transmit Bandwidth");
  EXPECT_EQ(CTrafficSeries(CTrafficSeries::kUploadTransferCount, Qt::red).Name(), "Upload Transfer Count");
  EXPECT_EQ(CTrafficSeries(CTrafficSeries::kRandom, Qt::red).Name(), "");
}

TEST(TrafficSeries, TrailFadesTowardsTheBackground) {
  EXPECT_EQ(CUiPalette::Blend(QColor(255, 0, 0), QColor(255, 255, 240), 102), QColor(255, 102, 96));
  EXPECT_EQ(CUiPalette::Blend(QColor(200, 100, 0), QColor(0, 0, 0), 51), QColor(160, 80, 0));
  EXPECT_EQ(CUiPalette::Blend(QColor(10, 20, 30), QColor(250, 250, 250), 0), QColor(10, 20, 30));
  EXPECT_EQ(CUiPalette::Blend(QColor(10, 20, 30), QColor(250, 250, 250), 255), QColor(250, 250, 250));

  CTrafficSeries s(CTrafficSeries::kNone, QColor(0, 255, 0));
  const QColor ivory(255, 255, 240);
  EXPECT_EQ(s.Pens(ivory), (std::vector<QColor>{CUiPalette::Blend(Qt::green, ivory, 204), CUiPalette::Blend(Qt::green, ivory, 153),
                                                 CUiPalette::Blend(Qt::green, ivory, 102), QColor(0, 255, 0)}));
  const QColor black(0, 0, 0);
  EXPECT_EQ(s.Pens(black), (std::vector<QColor>{CUiPalette::Blend(Qt::green, black, 153), CUiPalette::Blend(Qt::green, black, 102),
                                                 CUiPalette::Blend(Qt::green, black, 51), QColor(0, 255, 0)}));
}

TEST(TrafficGraph, UpdateAsksForARepaintOnlyWithSeries) {
  CTrafficGraph graph;
  EXPECT_FALSE(graph.Update());
  graph.SetupDefaultSeries();
  ASSERT_EQ(graph.Series().size(), 2u);
  EXPECT_EQ(graph.Series()[0]->Type(), CTrafficSeries::kLeeching);
  EXPECT_EQ(graph.Series()[0]->Colour(), QColor(0, 255, 0));
  EXPECT_EQ(graph.Series()[1]->Type(), CTrafficSeries::kSeeding);
  EXPECT_EQ(graph.Series()[1]->Colour(), QColor(255, 0, 0));
  EXPECT_TRUE(graph.Update());
  EXPECT_EQ(graph.Ticks(), 2u);
  EXPECT_EQ(graph.Series()[0]->Count(), 1u);
  EXPECT_EQ(graph.Series()[1]->Count(), 1u);
}

TEST_F(EngineFigures, UpdateRaisesTheMaximumToTheNewSamples) {
  CTrafficGraph graph;
  graph.SetupDefaultSeries();
  UploadList.m_totalRate = 100;
  graph.Update();
  EXPECT_EQ(graph.MaxValue(), 800u);
  DownloadList.m_downloadSpeed = 50;
  UploadList.m_totalRate = 0;
  graph.Update();
  EXPECT_EQ(graph.MaxValue(), 800u);  // only grows between rescales
}

TEST(TrafficGraph, TheScaleComesDownOnlyAtTheRescale) {
  CTrafficGraph graph;
  CTrafficSeries& s = graph.AddSeries(std::make_unique<CTrafficSeries>(CTrafficSeries::kNone, Qt::red));
  graph.Push(s, 1000);
  for (uint32_t i = 0; i < CTrafficSeries::kInitialCapacity; ++i) graph.Push(s, 10);
  EXPECT_EQ(graph.MaxValue(), 1000u);  // the peak has left the ring, but not the scale
  platform::ShiftTickCount(CTrafficGraph::kRescaleMs - 100);
  graph.Push(s, 10);
  EXPECT_EQ(graph.MaxValue(), 1000u);
  platform::ShiftTickCount(100);
  graph.Push(s, 20);
  EXPECT_EQ(graph.MaxValue(), 20u);
  EXPECT_EQ(graph.Ticks(), CTrafficSeries::kInitialCapacity + 3);
}

QImage Render(CTrafficGraph& graph, QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::magenta);
  QPainter painter(&image);
  graph.Paint(painter, QRect(QPoint(0, 0), size));
  return image;
}

TEST(TrafficGraph, ZeroSamplesShowJustTheBackground) {
  CTrafficGraph graph;
  graph.m_background = QColor(255, 255, 240);
  CTrafficSeries& s = graph.AddSeries(std::make_unique<CTrafficSeries>(CTrafficSeries::kNone, Qt::red));
  for (int i = 0; i < 10; ++i) graph.Update();  // type 0 samples zeros
  ASSERT_EQ(s.Count(), 10u);
  const QImage image = Render(graph, QSize(120, 80));
  EXPECT_EQ(CountColour(image, graph.m_background), 120 * 80);
}

TEST(TrafficGraph, DrawsTheLineGridAndScaleWithinItsArea) {
  testing_support::TestRoot root;
  Settings.ResetDefaults();
  CTrafficGraph graph;
  graph.m_background = QColor(255, 255, 240);
  graph.m_gridColour = QColor(220, 220, 170);
  CTrafficSeries& s = graph.AddSeries(std::make_unique<CTrafficSeries>(CTrafficSeries::kNone, QColor(255, 0, 0)));
  const QSize size(200, 100);
  // Before the first drawing the ring holds its first 64 samples; drawing makes room for the width.
  for (int i = 0; i < 200; ++i) graph.Push(s, 5000);
  EXPECT_EQ(s.Count(), CTrafficSeries::kInitialCapacity);
  Render(graph, size);
  EXPECT_EQ(s.Capacity(), static_cast<uint32_t>(size.width() / 2 + 2));
  for (int i = 0; i < 200; ++i) graph.Push(s, 5000);
  const QImage image = Render(graph, size);

  EXPECT_EQ(CountColour(image, Qt::magenta), 0);  // the whole area is painted
  EXPECT_GT(CountColour(image, graph.m_gridColour), 0);
  // A flat line at the maximum sits 14 pixels from the top; its last, full-colour pass is three
  // pixels higher, across the width, with the faded passes below it.
  const int y = 100 - 5000 * (100 - 10) / 5000 + 4 - 3;
  int red = 0;
  for (int x = 0; x < size.width(); ++x) red += image.pixelColor(x, y) == QColor(255, 0, 0);
  EXPECT_GT(red, size.width() * 3 / 4);
  EXPECT_GT(CountColour(image, s.Pens(graph.m_background)[0]), 0);
}

// Pixels in the area whose colour passes the test.
int CountWhere(const QImage& image, const QRect& area, const std::function<bool(const QColor&)>& test) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) n += test(image.pixelColor(x, y)) ? 1 : 0;
  return n;
}

TEST(TrafficGraph, ScaleAndLegendReadOnTheLightBackground) {
  testing_support::TestRoot root;
  Settings.ResetDefaults();
  for (const int height : {150, 60}) {  // the traffic window's graph, the property window's
    SCOPED_TRACE(height);
    CTrafficGraph graph;
    graph.m_background = QColor(255, 255, 240);
    graph.m_gridColour = QColor(220, 220, 170);
    graph.m_showGrid = height > 100;
    graph.SetupDefaultSeries();
    // One peak that has moved to the left third, then quiet: the lines run along the bottom.
    graph.Push(*graph.Series()[0], 80000);
    for (int i = 0; i < 100; ++i) graph.Push(*graph.Series()[0], 100);
    const QSize size(300, height);
    const QImage image = Render(graph, size);
    const QRect labels(0, 0, 60, height - 16), legend(200, 0, 100, 30);
    // The scale is written in a dark colour, not the pale blue meant for a black background.
    EXPECT_GT(CountWhere(image, labels, [](const QColor& c) { return c.lightness() < 130; }), 10);
    EXPECT_EQ(CountColour(image, QColor(193, 196, 255)), 0);
    // No grid line runs through a label: where the text is, the grid colour is not.
    for (int y = 0; y < height - 16; ++y) {
      int first = -1, last = -1;
      for (int x = 0; x < 60; ++x)
        if (image.pixelColor(x, y).lightness() < 130) {
          if (first < 0) first = x;
          last = x;
        }
      for (int x = first; first >= 0 && x <= last; ++x)
        EXPECT_NE(image.pixelColor(x, y), graph.m_gridColour) << x << "," << y;
    }
    // The legend names the green and the red line in the top right corner.
    EXPECT_GT(CountWhere(image, legend, [](const QColor& c) { return c.green() > 120 && c.red() < 120 && c.blue() < 120; }), 5);
    EXPECT_GT(CountWhere(image, legend, [](const QColor& c) { return c.red() > 150 && c.green() < 120 && c.blue() < 120; }), 5);
  }
}

TEST_F(EngineFigures, TrafficWindowSamplesItsDefaultSeries) {
  CTrafficWnd wnd;
  ASSERT_EQ(wnd.Graph().Series().size(), 2u);
  EXPECT_EQ(wnd.Graph().m_background, QColor(255, 255, 240));
  EXPECT_EQ(wnd.Graph().m_period, 100u);
  DownloadList.m_downloadSpeed = 10;
  wnd.OnTimer();
  EXPECT_EQ(wnd.Graph().Series()[0]->At(0), 80u);
  EXPECT_EQ(wnd.Graph().Ticks(), 1u);
}

}  // namespace
