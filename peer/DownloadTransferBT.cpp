#include "peer/DownloadTransferBT.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "meta/Bencode.h"
#include "net/Network.h"
#include "peer/PeerMessage.h"
#include "peer/PeerSession.h"
#include "platform/Tick.h"

CDownloadTransferBT::CDownloadTransferBT(CDownload* download, CPeerSource* source, CPeerSession* session)
    : m_session(session) {
  m_protocol = CPeerSource::kProtocolBitTorrent;
  m_download = download;
  m_source = source;
  m_lastSourceRequest = platform::TickCount();
  if (session) {
    m_address = session->m_address;
    m_host = session->m_host;
    m_connectTime = session->m_connectTime;
    SetState(kConnecting);
  }
}

CDownloadTransferBT::~CDownloadTransferBT() {
  if (m_session) m_session->DetachDownloadSide();
}

bool CDownloadTransferBT::Initiate() {
  auto* session = new CPeerSession;
  if (!session->ConnectTo(this)) {
    delete session;
    Close(1);
    return false;
  }
  m_session = session;
  SetState(kConnecting);
  m_connectTime = platform::TickCount();
  m_address = session->m_address;
  m_host = session->m_host;
  return true;
}

void CDownloadTransferBT::Close(int reason) {
  if (CPeerSession* session = m_session) {
    m_session = nullptr;
    session->DetachDownloadSide();
    if (session->IsOnline())
      session->Send(CPeerMessage::New(BT_NOT_INTERESTED));  // it goes on serving the peer
    else
      session->Close();
  }
  SetState(kNone);
  CDownloadTransfer::Close(reason);  // destroys the transfer
}

uint32_t CDownloadTransferBT::GetMeasuredSpeed() const {
  if (!m_session) return 0;
  m_session->MeasureRates();
  return m_session->m_inMeter.rate;
}

bool CDownloadTransferBT::OnConnected() {
  SetState(kIdle);
  if (m_session) {
    m_address = m_session->m_address;
    m_host = m_session->m_host;
  }
  if (m_source) m_download->NoteSourceSeen(m_source);
  Log.MessageRes(MSG_INFO, 65144, m_host);
  if (!m_download->IsFinished() && m_download->GetVolumeRemaining() > 0) return true;
  Close(2);
  return false;
}

bool CDownloadTransferBT::OnRun() {
  const uint32_t now = platform::TickCount();
  if (m_session && m_session->m_sourceExchange &&
      platform::TickElapsed(now, m_lastSourceRequest) >= Settings.Torrent.PeerExchangePeriod * 60000ull) {
    m_session->Send(CPeerMessage::New(BT_SOURCE_REQUEST));
    m_lastSourceRequest = now;
  }
  return true;
}

int CDownloadTransferBT::OnSourceResponse(const CPeerMessage& message) {
  std::unique_ptr<CBencNode> root = CBencNode::Decode(message.Payload(), message.Length());
  if (!root) return 0;
  CBencNode* peers = root->Find("peers");
  if (!peers || !peers->IsList()) return 0;

  int added = 0;
  size_t count = std::min<size_t>(peers->GetCount(), kMaxSourcesPerResponse);
  for (size_t i = 0; i < count; ++i) {
    CBencNode* entry = peers->GetChild(i);
    if (!entry->IsDict()) continue;
    if (CBencNode* url = entry->Find("url"); url && url->IsString()) {
      if (m_download->AddSourceURL(url->GetText(), true)) ++added;
      continue;
    }
    CBencNode* peerId = entry->Find("peer id");
    CBencNode* ip = entry->Find("ip");
    CBencNode* port = entry->Find("port");
    if (!peerId || !peerId->IsString() || peerId->GetBytes().size() != 20 || !ip || !ip->IsString() || !port ||
        !port->IsInteger())
      continue;
    // Only dotted addresses: looking a peer-given name up would stall every connection while the
    // resolver waits.
    sockaddr_in address;
    if (!CNetwork::Resolve(ip->GetText(), static_cast<uint16_t>(port->GetValue()), address, false) ||
        address.sin_addr.s_addr == 0)
      continue;
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
    uint16_t hostPort = ntohs(address.sin_port);
    Log.Message(MSG_DEBUG, "Peer response: %s: %s:%i", m_host.c_str(), dotted, hostPort);
    if (m_download->AddTrackerPeer(reinterpret_cast<const uint8_t*>(peerId->GetBytes().data()), address.sin_addr,
                                   hostPort))
      ++added;
  }
  Log.MessageRes(MSG_INFO, 65132, added, m_host);
  return added;
}

int64_t CDownloadTransferBT::PriorityOf(int state) const {
  static const uint8_t kByState[] = {13, 12, 10, 4, 0, 4, 1, 2, 3, 12, 8, 6, 9};
  uint32_t value = state >= 0 && state < 13 ? kByState[state] : 0;
  if (value >= 13) return -1;
  if (state == kIdle) value = !m_interested ? 11 : m_choked ? 7 : 10;
  uint32_t priority = value << 8;
  if (m_protocol != CPeerSource::kProtocolHTTP) priority += m_protocol;
  return static_cast<int64_t>(priority) << 16;
}

void CDownloadTransferBT::SetState(int state) {
  if (m_download && m_source) {
    if (Settings.DOption.O1) {
      int64_t priority = PriorityOf(state);
      if (priority < 0)
        m_download->PlaceSource(m_source, CPeerSource::kUnordered);
      else
        m_download->PlaceSource(m_source, static_cast<uint32_t>(priority));
    } else if (state == kDownloading && m_state != kDownloading) {
      m_download->MoveSource(m_source, true);
    } else if (state != kDownloading && m_state == kDownloading) {
      m_download->MoveSource(m_source, false);
    }
  }
  m_state = state;
}
