/*
 * Creates, counts and closes the peer links of one download and picks the source to dial next. A
 * linked transfer is held both in m_transfers and in its source's m_transfer, which limits a
 * source to one transfer at a time. StartNewTransfer dials at most one source per call, through
 * CreateTransfer and Initiate, while AttachIncomingPeer links a peer that connected to us. Both
 * ways in check the transfer lock.
 */
#include "downloads/DownloadTransferSet.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/NetworkSeam.h"
#include "downloads/DownloadTransfer.h"
#include "net/Network.h"
#include "net/TransferLock.h"
#include "platform/Tick.h"

CDownloadTransferSet::~CDownloadTransferSet() { CloseTransfers(); }

CDownloadTransfer* CDownloadTransferSet::CreateTransfer(CPeerSource* source) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  if (source->m_transfer) return nullptr;
  // From here the transfer lives in the list until it closes itself.
  CDownloadTransfer* transfer = netseam::MakeTransfer(*static_cast<CDownload*>(this), *source).release();
  if (!transfer) return nullptr;
  // The links are complete before the caller runs Initiate, because a transfer that fails there
  // closes itself and needs them to leave the list and the source.
  transfer->m_download = static_cast<CDownload*>(this);
  transfer->m_source = source;
  source->m_transfer = transfer;
  m_transfers.push_back(transfer);
  return transfer;
}

void CDownloadTransferSet::RemoveTransfer(CDownloadTransfer* transfer) {
  m_transfers.erase(std::remove(m_transfers.begin(), m_transfers.end(), transfer), m_transfers.end());
}

void CDownloadTransferSet::CloseTransfers() {
  while (!m_transfers.empty()) {
    CDownloadTransfer* transfer = m_transfers.back();
    // Close normally removes the transfer and destroys it, so the object must not be read again;
    // an unchanged size shows that it is still listed and would keep the loop going for ever.
    size_t before = m_transfers.size();
    transfer->Close(2);
    if (m_transfers.size() == before) RemoveTransfer(transfer);  // a transfer that did not leave
  }
}

// A given address limits the count to transfers whose source has those four bytes; a transfer
// without a source then never counts. A filter that is none of the named ones is compared with the
// state itself.
uint32_t CDownloadTransferSet::CountTransfers(int filter, const uint8_t* address) const {
  uint32_t n = 0;
  for (const CDownloadTransfer* t : m_transfers) {
    if (address && (!t->m_source || std::memcmp(t->m_source->m_address, address, 4) != 0)) continue;
    bool pass;
    switch (filter) {
      case kAllTransfers: pass = true; break;
      case kDownloadingTransfers: pass = t->m_state == CDownloadTransfer::kDownloading; break;
      case kConnectedTransfers:
        pass = t->m_state == CDownloadTransfer::kRequesting || t->m_state == CDownloadTransfer::kDownloading ||
               t->m_state == CDownloadTransfer::kIdle;
        break;
      case kPastConnecting: pass = t->m_state > CDownloadTransfer::kConnecting; break;
      default: pass = t->m_state == filter; break;
    }
    n += pass ? 1 : 0;
  }
  return n;
}

// Measuring also refreshes m_speed in the sources, but only for transfers that are downloading
// now.
uint32_t CDownloadTransferSet::GetDownloadSpeed() {
  uint32_t sum = 0;
  for (CDownloadTransfer* t : m_transfers)
    if (t->m_state == CDownloadTransfer::kDownloading) sum += t->MeasureSpeed();
  return sum;
}

bool CDownloadTransferSet::StartNewTransfer(uint32_t now) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  // This limit is per download and counts attempts, even those that dial nothing; the gap below is
  // shared by all downloads and runs from the last successful Initiate.
  if (m_lastTransferStart != 0 && platform::TickElapsed(now, m_lastTransferStart) < 100) return false;
  m_lastTransferStart = now;

  const uint32_t gap = Settings.DOption.O11;
  if (gap != 0 && platform::TickElapsed(now, DownloadList.m_lastNewTransfer) < gap) return false;
  if (m_hasInfoHash && static_cast<int64_t>(CountTransfers(kConnectedTransfers)) > Settings.Torrent.MaxPeers)
    return false;
  if (m_transfers.empty()) return false;

  auto start = [&](CPeerSource* source) {
    CDownloadTransfer* transfer = CreateTransfer(source);
    // After a failed Initiate the transfer has already closed itself, so it is not touched again.
    if (!transfer || !transfer->Initiate()) return false;
    DownloadList.m_lastNewTransfer = now;
    return true;
  };

  const bool connected = netseam::IsNetworkRunning();
  const bool neverDrop = Settings.Downloads.NeverDrop;
  CPeerSource* retry = nullptr;
  CPeerSource* incoming = nullptr;
  for (CPeerSource* source = m_sourceHead; source;) {
    // Read in advance, because RemoveSource below may take this source out of the list.
    CPeerSource* next = source->m_next;
    if (source->m_transfer) {
      // busy
    } else if (!source->m_incoming) {
      if (source->m_retryTime == 0) {
        // A source with no wait pending is dialled as soon as it is found; those whose wait is
        // over get their turn only if the walk finds none.
        if (CanUseSource(source, connected, false)) return start(source);
      } else if (platform::TickReached(now, source->m_retryTime) && CanUseSource(source, connected, false) &&
                 (!retry || (retry->m_protocol != CPeerSource::kProtocolHTTP &&
                             source->m_protocol == CPeerSource::kProtocolHTTP))) {
        // The first due source is kept, and gives way only to an HTTP source when it is not HTTP
        // itself.
        retry = source;
      }
    } else if (source->m_retryTime == 0) {
      if (!incoming && CanUseSource(source, connected, false)) incoming = source;
    } else if (platform::TickReached(now, source->m_retryTime) && !neverDrop) {
      // An incoming peer is never dialled: once its wait is over it is of no more use.
      RemoveSource(source, true, true);
    }
    source = next;
  }
  if (retry) return start(retry);

  // A peer that connected to us once but has not come back since networking started a while ago.
  if (incoming && Network.IsRunning() && platform::TickElapsed(now, Network.GetConnectTime()) >= 15000 && !neverDrop)
    RemoveSource(incoming, true, true);
  return false;
}

CDownloadTransfer* CDownloadTransferSet::AttachIncomingPeer(CPeerSession* session, const uint8_t* peerId,
                                                           const sockaddr_in& address) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  CDownload* self = static_cast<CDownload*>(this);
  if (self->IsFinished() || self->IsPaused()) return nullptr;

  CPeerSource* source = nullptr;
  // Looks for the peer by ID, not by address, so a source that was learned without an ID is not
  // matched.
  for (CPeerSource* s = m_sourceHead; s && !source; s = s->m_next)
    if (s->m_protocol == CPeerSource::kProtocolBitTorrent && s->m_hasGUID &&
        std::memcmp(s->m_guid, peerId, 16) == 0)
      source = s;
  if (!source) {
    auto made = std::make_unique<CPeerSource>();
    source = made.get();
    source->m_protocol = CPeerSource::kProtocolBitTorrent;
    std::memcpy(source->m_address, &address.sin_addr.s_addr, 4);
    source->m_port = ntohs(address.sin_port);
    std::memcpy(source->m_guid, peerId, 16);
    source->m_hasGUID = true;
    // Keeps StartNewTransfer from ever dialling this source.
    source->m_incoming = true;
    source->m_origin = CPeerSource::kFromIncoming;
    source->m_clientName = "BitTorrent";
    source->m_lastSeen = CurrentFileTime();
    source->m_url = CPeerSource::MakeURL(address.sin_addr, source->m_port, peerId,
                                         m_infoHash.data());
    // Ownership moves to the download, and the raw pointer stays usable only if the source was
    // accepted.
    if (!AddPeerSource(std::move(made))) return nullptr;
  }
  // A known peer that already has a transfer is refused a second one.
  if (source->m_transfer) return nullptr;

  CDownloadTransfer* transfer = netseam::AttachTransfer(*self, *source, *session).release();
  if (!transfer) return nullptr;
  source->m_transfer = transfer;
  m_transfers.push_back(transfer);
  return transfer;
}
