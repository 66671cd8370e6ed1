#pragma once
// One line of a traffic graph: what it samples, how it is drawn, and a ring of its latest samples.
#include <cstdint>
#include <string>
#include <vector>

#include <QColor>

class CTrafficSeries {
 public:
  // What a series samples.
  enum : uint32_t {
    kNone = 0,
    kLeeching = 1,             // as kDownloadBandwidth
    kSeeding = 2,              // as kUploadBandwidth
    kTotalReceive = 3,         // as kDownloadBandwidth
    kTotalTransmit = 4,        // as kUploadBandwidth
    kDownloadFileCount = 21,   // active downloads
    kDownloadTransferCount = 22,
    kDownloadBandwidth = 23,   // bits per second
    kUploadTransferCount = 31,
    kUploadBandwidth = 32,     // bits per second
    kRandom = 100,             // 0-99, to see the graph move without traffic
  };
  static constexpr uint32_t kInitialCapacity = 64;

  CTrafficSeries(uint32_t type, QColor colour, uint32_t param = 0);

  // Takes one sample for the series' type and pushes it; returns it.
  uint32_t Sample();
  void Push(uint32_t value);
  // The largest stored sample; 0 when none is stored.
  uint32_t Max() const;
  // Room for n samples, keeping the newest of those stored.
  void Resize(uint32_t n);

  uint32_t Count() const { return m_count; }
  uint32_t Capacity() const { return static_cast<uint32_t>(m_samples.size()); }
  // The i-th newest sample (0: the newest); i < Count().
  uint32_t At(uint32_t i) const;

  uint32_t Type() const { return m_type; }
  uint32_t Param() const { return m_param; }
  // Whether the samples are rates (bits per second) rather than counts.
  bool IsRate() const;
  // The name shown in the legend; empty for types without one.
  std::string Name() const;

  QColor Colour() const { return m_colour; }
  // The four colours the line is drawn with, most faded first, the series' own colour last: the
  // colour blended towards the background.
  std::vector<QColor> Pens(QColor background) const;

 private:
  uint32_t m_type;
  uint32_t m_param;
  QColor m_colour;
  std::vector<uint32_t> m_samples;
  uint32_t m_count = 0;  // stored samples
  uint32_t m_pos = 0;    // where the next sample goes
};
