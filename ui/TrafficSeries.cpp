/*
 * Turns a series type into a number, keeps the latest numbers in a ring and supplies the name and
 * colours they are drawn with. Sample reads the download or upload figures and hands the value to
 * Push, which overwrites the oldest slot once the ring is full. At reads backwards from the write
 * position, and both Max and Resize go through it.
 */
#include "ui/TrafficSeries.h"

#include <algorithm>
#include <random>

#include "app/StringTable.h"
#include "downloads/DownloadList.h"
#include "net/TransferLock.h"
#include "peer/UploadList.h"
#include "ui/UiPalette.h"

CTrafficSeries::CTrafficSeries(uint32_t type, QColor colour, uint32_t param)
    : m_type(type), m_param(param), m_colour(colour), m_samples(kInitialCapacity, 0) {}

namespace {

uint32_t DownloadBandwidth() { return DownloadList.m_downloadSpeed * 8; }
uint32_t UploadBandwidth() { return UploadList.m_totalRate * 8; }

}  // namespace

uint32_t CTrafficSeries::Sample() {
  uint32_t value = 0;
  switch (m_type) {
    case kLeeching:
    case kTotalReceive:
    case kDownloadBandwidth:
      value = DownloadBandwidth();
      break;
    case kSeeding:
    case kTotalTransmit:
    case kUploadBandwidth:
      value = UploadBandwidth();
      break;
    case kDownloadFileCount: {
      // The only sample that walks the list: a busy lock costs a zero, never a stalled window.
      platform::TimedHold hold(TransferLock(), 20);
      if (hold) value = DownloadList.CountActive(false);
      break;
    }
    case kDownloadTransferCount:
      value = DownloadList.m_downloadingTransfers;
      break;
    case kUploadTransferCount:
      value = UploadList.m_sendingCount;
      break;
    case kRandom: {
      // Static, so one generator, seeded once, serves every random series.
      static std::minstd_rand random(std::random_device{}());
      value = static_cast<uint32_t>(random() % 100);
      break;
    }
    default:
      break;
  }
  Push(value);
  return value;
}

void CTrafficSeries::Push(uint32_t value) {
  // An empty ring has no slot to write, and the modulo below would divide by zero.
  if (m_samples.empty()) return;
  m_samples[m_pos] = value;
  m_pos = (m_pos + 1) % Capacity();
  m_count = std::min(m_count + 1, Capacity());
}

uint32_t CTrafficSeries::Max() const {
  uint32_t max = 0;
  for (uint32_t i = 0; i < m_count; ++i) max = std::max(max, At(i));
  return max;
}

uint32_t CTrafficSeries::At(uint32_t i) const {
  const uint32_t capacity = Capacity();
  // Adding the capacity first keeps the unsigned subtraction from wrapping below zero: with m_pos
  // 0 and 64 slots, the newest sample is at (0 + 64 - 1 - 0) % 64 = 63.
  return m_samples[(m_pos + capacity - 1 - i) % capacity];
}

void CTrafficSeries::Resize(uint32_t n) {
  if (n == Capacity()) return;
  const uint32_t keep = std::min(m_count, n);
  std::vector<uint32_t> samples(n, 0);
  // Oldest kept first, so the ring starts over in order.
  for (uint32_t i = 0; i < keep; ++i) samples[i] = At(keep - 1 - i);
  // At reads m_samples and m_pos, so both change only after the copy.
  m_samples = std::move(samples);
  m_count = keep;
  // A ring filled to the brim wraps to slot 0, its oldest: five samples resized to three keep
  // three, and 3 % 3 = 0.
  m_pos = n == 0 ? 0 : keep % n;
}

bool CTrafficSeries::IsRate() const {
  switch (m_type) {
    case kLeeching:
    case kSeeding:
    case kTotalReceive:
    case kTotalTransmit:
    case kDownloadBandwidth:
    case kUploadBandwidth:
      return true;
    default:
      return false;
  }
}

std::string CTrafficSeries::Name() const {
  unsigned number = 0;
  switch (m_type) {
    case kLeeching: number = 65056; break;
    case kSeeding: number = 65057; break;
    case kTotalReceive: number = 65063; break;
    case kTotalTransmit: number = 65064; break;
    case kDownloadFileCount: number = 65058; break;
    case kDownloadTransferCount: number = 65059; break;
    case kDownloadBandwidth: number = 65060; break;
    case kUploadTransferCount: number = 65061; break;
    case kUploadBandwidth: number = 65062; break;
    default: return {};
  }
  return std::string(LoadStringRes(number));
}

std::vector<QColor> CTrafficSeries::Pens(QColor background) const {
  // On black the trail fades less, or it would vanish.
  const bool black = background.red() == 0 && background.green() == 0 && background.blue() == 0;
  const int step = black ? 51 : 102;
  // The weight is the background's share out of 255: 153, 102 and 51 on black, otherwise 204, 153
  // and 102.
  return {CUiPalette::Blend(m_colour, background, step + 102), CUiPalette::Blend(m_colour, background, step + 51),
          CUiPalette::Blend(m_colour, background, step), m_colour};
}
