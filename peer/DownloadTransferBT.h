#pragma once
// The download direction of one peer link: it belongs to one download and one of its sources and
// sends all its traffic through its peer session. It is made by the download for a source
// (outgoing: Initiate opens the session) or for an incoming session that named the download.
// Everything here runs with the transfer lock held.
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "downloads/ByteRangeList.h"
#include "downloads/DownloadTransfer.h"

class CPeerMessage;
class CPeerSession;

class CDownloadTransferBT : public CDownloadTransfer {
 public:
  // The entries of one source response that are looked at; the rest are ignored, so a response
  // of any size costs a bounded amount of work.
  static constexpr uint32_t kMaxSourcesPerResponse = 200;

  // For a source of the download; with a session (incoming) the transfer starts in the
  // connecting state on that session.
  CDownloadTransferBT(CDownload* download, CPeerSource* source, CPeerSession* session = nullptr);

  // Opens an outgoing session to the source. False when the connect could not start: the
  // transfer has then closed itself (reason 1, the source is dropped).
  bool Initiate() override;
  // Leaves the session (an online one goes on serving uploads, told that we are not interested;
  // one still handshaking is closed) and ends the transfer.
  void Close(int reason) override;
  uint32_t GetMeasuredSpeed() const override;

  // The session went online. False when the download needs nothing any more: the transfer has
  // then closed itself.
  bool OnConnected();
  // Periodic work on every pump pass: the source request every Torrent.PeerExchangePeriod.
  bool OnRun();
  // A peer list from a peer of our kind: every usable entry becomes a source of the download.
  // Returns how many the download took.
  int OnSourceResponse(const CPeerMessage& message);

  // Stores the state and re-places the source in the download's list by the priority it gives.
  void SetState(int state);
  // The session is gone or handed to somebody else.
  void DetachSession() { m_session = nullptr; }
  CPeerSession* GetSession() const { return m_session; }

  CPeerSession* m_session = nullptr;
  bool m_choked = true;        // the peer chokes us
  bool m_interested = false;   // we told the peer we are interested
  std::vector<uint8_t> m_availability;  // one byte per piece the peer has; empty until known
  CByteRangeList m_pending;    // blocks requested, not yet received
  uint32_t m_pendingCount = 0;
  uint32_t m_lastCheck = 0;
  uint32_t m_lastSourceRequest = 0;

  std::string m_userAgent = "BitTorrent";
  sockaddr_in m_address{};
  std::string m_host;
  uint32_t m_connectTime = 0;

 private:
  ~CDownloadTransferBT() override;
  // The source's place in the download's list for a state (lower comes first); -1 takes the
  // source out of the ordering.
  int64_t PriorityOf(int state) const;
};
