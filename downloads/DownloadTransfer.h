#pragma once
// What a download needs of the peer links that serve it. The download side of a link
// (CDownloadTransfer) fetches blocks for one of the download's sources; the upload side
// (CUploadTransfer) serves the download's data to one peer. The peer wire code derives the real
// transfers from these; a download only keeps them in its lists and calls these operations.
#include <cstdint>

class CByteRangeList;
class CDownload;
class CPeerSource;

class CDownloadTransfer {
 public:
  // Transfer states; the peer code defines the rest.
  enum : int { kNone = 0, kConnecting = 1, kRequesting = 2, kDownloading = 4, kIdle = 12 };

  virtual ~CDownloadTransfer() = default;

  // Starts connecting to the source's peer; false when that could not even begin (the transfer
  // has then closed itself).
  virtual bool Initiate() = 0;
  // Ends the transfer: it leaves its download and source (which is backed off by the reason:
  // 0 counted failure, 1 drop the source, 2 not counted) and destroys itself.
  virtual void Close(int reason);
  virtual void Boost() {}
  virtual uint32_t GetMeasuredSpeed() const = 0;
  // The range arrived from elsewhere: drop outstanding requests that overlap it.
  virtual bool CancelRange(uint64_t offset, uint64_t length) { return false; }
  // Removes the blocks this transfer has asked for and may still receive from the list.
  virtual void SubtractRequested(CByteRangeList& ranges) const {}
  // Tells the peer we now have a piece.
  virtual void SendHave(uint32_t piece) {}
  // The download, opened from a magnet link, now knows its pieces.
  virtual void OnMetadata() {}
  // Whether a block this transfer is downloading right now overlaps the range.
  virtual bool IsDownloadingRange(uint64_t offset, uint64_t length) const { return false; }

  // Measures the speed and stores it in the source too.
  uint32_t MeasureSpeed();

  uint32_t m_protocol = 6;
  CDownload* m_download = nullptr;
  CPeerSource* m_source = nullptr;
  int m_state = kNone;
  uint64_t m_downloaded = 0;
};

class CUploadTransfer {
 public:
  virtual ~CUploadTransfer() = default;
  // Ends the upload; it leaves the download's upload list.
  virtual void Close(int reason) = 0;
};
