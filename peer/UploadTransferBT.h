#pragma once
// The upload direction of one peer link: it exists from the end of the handshake for as long as
// the session lives, serves the download's data to the peer and is chosen or passed over by the
// download's choke pass. It joins the download's list of upload sides and the program's upload
// list when made and leaves both when it ends. Everything here runs with the transfer lock held.
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "downloads/ByteRangeList.h"
#include "downloads/DownloadTransfer.h"

class CDownload;
class CPeerSession;

class CUploadTransferBT : public CUploadTransfer {
 public:
  // Upload states.
  enum : int { kClosed = 0, kIdle = 1, kRequested = 3, kSending = 6 };
  static constexpr uint64_t kNoRequest = ~uint64_t(0);

  CUploadTransferBT(CPeerSession* session, CDownload* download);
  ~CUploadTransferBT() override;

  // The session went online: nothing to do until the peer asks for something.
  bool OnConnected() { return true; }
  // Periodic work on every pump pass.
  bool OnRun();
  // Leaves the download, closes the session, and ends the upload. An upload that never sent
  // anything is destroyed at once; one that sent data stays listed as finished until removed.
  void Close(int reason) override;
  // Removes the upload from the list for good (logging its end when asked) and destroys it.
  void Remove(bool log);
  // The peer link's send rate; 0 without one.
  uint32_t GetMeasuredSpeed();

  void DetachSession() { m_session = nullptr; }

  int m_state = kIdle;
  CPeerSession* m_session = nullptr;
  CDownload* m_download = nullptr;
  std::string m_userAgent = "BitTorrent";
  sockaddr_in m_address{};
  std::string m_host;

  // What is served: the download's data file.
  std::string m_name;
  std::string m_path;
  uint64_t m_size = 0;

  bool m_interested = false;  // the peer told us it is interested
  bool m_choked = true;       // we choke the peer
  int m_optimistic = 0;       // 0 never optimistically unchoked, 2 now, 1 earlier
  uint32_t m_optimisticSince = 0;
  CByteRangeList m_pending;   // requested blocks not yet sent
  CByteRangeList m_sent;      // blocks sent since the last choke change
  uint32_t m_requestsServed = 0;
  uint64_t m_uploaded = 0;
  uint64_t m_currentOffset = 0;
  uint64_t m_currentLength = kNoRequest;
  uint64_t m_currentSent = 0;
  uint32_t m_measuredSpeed = 0;  // the last GetMeasuredSpeed

 private:
  bool m_removing = false;  // Remove is under way: the Close it makes must not remove again
};
