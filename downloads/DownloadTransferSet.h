#pragma once
// The download layer that holds the download sides of the peer links serving it.
#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "downloads/DownloadSourceSet.h"
#include "downloads/PieceAvailability.h"

class CDownloadTransfer;
class CPeerSession;

class CDownloadTransferSet : public CDownloadSourceSet {
 public:
  // Filters for CountTransfers; a value of 0 or more counts transfers in that state.
  enum : int { kAllTransfers = -1, kDownloadingTransfers = -2, kConnectedTransfers = -3, kPastConnecting = -4 };

  ~CDownloadTransferSet() override;

  // Makes the source's transfer and links both ways; null when none could be made.
  CDownloadTransfer* CreateTransfer(CPeerSource* source);
  // Called by a transfer that ends.
  void RemoveTransfer(CDownloadTransfer* transfer);
  // Closes every transfer (reason 2).
  void CloseTransfers();
  // Transfers passing the filter, optionally only those whose source has the IPv4 address.
  uint32_t CountTransfers(int filter = kAllTransfers, const uint8_t* address = nullptr) const;
  // Sum of the measured speeds of the downloading transfers.
  uint32_t GetDownloadSpeed();
  // Starts a connection to the next source while data is missing: the first source that may be
  // tried at once, else the best one whose retry time has passed. At most one new connection
  // per download every 100 ms and across downloads every DOption.11 ms, none while
  // Torrent.MaxPeers transfers are connected, and none while the download has no transfer at
  // all (the kick-start of its run dials every source then). True when a connect started.
  bool StartNewTransfer(uint32_t now);
  // An incoming peer session named this download: the download side for it, on the source with
  // the peer's GUID or a new incoming source. Null when the download is finished or paused, the
  // source already has a transfer, or the source was refused.
  // The peer layer's session makes it a CDownloadTransferBT.
  CDownloadTransfer* AttachIncomingPeer(CPeerSession* session, const uint8_t* peerId, const sockaddr_in& address);

  const std::vector<CDownloadTransfer*>& Transfers() const { return m_transfers; }

 protected:
  std::vector<CDownloadTransfer*> m_transfers;
  uint32_t m_lastTransferStart = 0;

 public:
  // Every missing block has been asked for: several peers may now be asked for the same block.
  // Never cleared for this download object.
  bool m_endgame = false;
  // How many connected peers have each piece (the download sides keep it up to date).
  CPieceAvailability m_pieceAvailability;
};
