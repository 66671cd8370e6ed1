/*
 * Runs the extension protocol for one peer session: it exchanges handshakes, fetches or serves a
 * torrent's metadata, and swaps peer lists. Incoming messages enter through OnMessage, which picks
 * a handler by the number we announced, while replies go out under the number the peer announced.
 * OnRun does the periodic part, refilling metadata requests and sending peer lists. The metadata
 * being fetched is held by the download and shared by its sessions, with each handler known there
 * by its own address. Handlers return false once they have closed the session, and the caller must
 * then stop using it.
 */
#include "peer/PeerExtensions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "meta/TorrentMeta.h"
#include "net/ByteBuffer.h"
#include "net/Network.h"
#include "peer/DownloadTransferBT.h"
#include "peer/MetadataMessage.h"
#include "peer/PeerMessage.h"
#include "peer/PeerSession.h"
#include "peer/UploadTransferBT.h"
#include "platform/Tick.h"

CPeerExtensions::~CPeerExtensions() = default;

// Private torrents take no part in metadata or peer exchange; the handshake, the serving of pieces
// and both directions of peer lists ask here.
bool CPeerExtensions::IsOpenSwarm(const CDownload& download) {
  return !download.m_torrent.IsPrivate();
}

// On an outgoing session the remote port is the one we connected to, so the peer listens there. An
// incoming session comes from a port that says nothing about listening, so only the handshake's
// "p" counts, and 0 means unknown.
uint16_t CPeerExtensions::RemoteListenPort() const {
  if (m_session.m_outgoing) return ntohs(m_session.m_address.sin_port);
  return m_remote.listenPort;
}

// The first byte is the number the peer chose for this extension, not ours. A number of 0 means
// the peer does not take the message, so nothing is sent.
bool CPeerExtensions::Send(uint8_t remoteId, const std::string& payload) {
  if (remoteId == 0 || !m_session.m_output) return false;
  CPeerMessage* message = CPeerMessage::New(BT_EXTENDED);
  message->WriteByte(remoteId);
  message->WriteBytes(payload.data(), payload.size());
  return m_session.Send(message);
}

void CPeerExtensions::SendHandshake() {
  CDownload* download = m_session.m_download;
  // The flag is set only after these checks, so a call made before the session has a download does
  // nothing and a later one can still send the handshake.
  if (!m_enabled || m_sentHandshake || !download) return;
  m_sentHandshake = true;
  const bool open = IsOpenSwarm(*download);
  CExtendedHandshake ours;
  // For a private torrent both numbers stay 0, which makes Encode write an empty "m" dictionary;
  // the remaining facts are sent all the same.
  if (open) {
    ours.utMetadata = kOurMetadataId;
    if (Settings.Torrent.PEX) ours.utPex = kOurPexId;
    if (!download->m_torrent.m_infoBytes.empty())
      ours.metadataSize = static_cast<int64_t>(download->m_torrent.m_infoBytes.size());
  }
  ours.client = CSettingsStore::MakeUserAgent(Settings.General.User_Agent.Get());
  ours.listenPort = ntohs(Network.GetPublicAddress().sin_port);
  ours.requestQueue = kRequestQueue;
  ours.hasYourIP = true;
  std::memcpy(ours.yourIP, &m_session.m_address.sin_addr.s_addr, 4);
  // Built here and not through Send, because Send refuses the number 0, which is the handshake's
  // own.
  CPeerMessage* message = CPeerMessage::New(BT_EXTENDED);
  message->WriteByte(0);
  const std::string payload = ours.Encode();
  message->WriteBytes(payload.data(), payload.size());
  m_session.Send(message);
}

bool CPeerExtensions::OnMessage(const CPeerMessage& message) {
  if (!m_enabled || message.Length() < 1 || !m_session.m_download) return true;
  switch (message.Payload()[0]) {
    case 0: return OnHandshake(message);
    // Until the peer's handshake has been read we do not know its numbers and could not answer, so
    // earlier metadata and peer lists are ignored.
    case kOurMetadataId: return m_haveRemote ? OnMetadata(message) : true;
    case kOurPexId: return m_haveRemote ? OnPex(message) : true;
    default: return true;  // a message we never offered
  }
}

bool CPeerExtensions::OnHandshake(const CPeerMessage& message) {
  CExtendedHandshake remote;
  // The first payload byte is the extension number, so the dictionary starts behind it. An
  // unreadable handshake is ignored and the session goes on.
  if (!remote.Decode(message.PayloadView().substr(1))) return true;
  // A later handshake updates the numbers; what the peer has said before stays as it was.
  m_remote = remote;
  m_haveRemote = true;
  // Peers of our own kind name themselves in their own handshake.
  if (!m_session.m_extended && !remote.client.empty()) m_session.SetUserAgent(remote.client);
  Log.Message(MSG_DEBUG, "%s speaks the extension protocol (\"%s\", metadata %i, peer exchange %i).",
              m_session.m_host.c_str(), remote.client.c_str(), remote.utMetadata, remote.utPex);
  // Asks for metadata straight away, without waiting for the next OnRun.
  return RequestMetadata(platform::TickCount());
}

// ---- metadata ----

void CPeerExtensions::ServeMetadata(uint32_t piece) {
  CDownload& download = *m_session.m_download;
  const std::string& info = download.m_torrent.m_infoBytes;
  CMetadataMessage answer;
  answer.piece = piece;
  const uint32_t now = platform::TickCount();
  // A start of 0 means that no window has been opened yet, so a tick count of 0 is stored as 1.
  if (!m_servedWindowStart || platform::TickElapsed(now, m_servedWindowStart) >= 60000) {
    m_servedWindowStart = now ? now : 1;
    m_servedInWindow = 0;
  }
  // Multiplied in 64 bits because the peer picks the piece number: piece 262144 would wrap to
  // offset 0 in 32 bits and pass the size check.
  const uint64_t offset = uint64_t{piece} * CMetadataMessage::kPieceSize;
  // The order matters: the counter rises only when the earlier tests pass, so requests for pieces
  // that do not exist use up none of the minute's quota. One refused for a crowded output does
  // count.
  if (!IsOpenSwarm(download) || info.empty() || offset >= info.size() || ++m_servedInWindow > kMaxServedPerMinute ||
      m_session.m_output->Length() > CPeerSession::kMaxOutputForReplies) {
    answer.type = CMetadataMessage::kReject;
  } else {
    answer.type = CMetadataMessage::kData;
    answer.totalSize = static_cast<int64_t>(info.size());
    // substr cuts the last piece short: with 20000 bytes of metadata, piece 1 starts at 16384 and
    // carries 3616 bytes.
    answer.data = std::string_view(info).substr(offset, CMetadataMessage::kPieceSize);
  }
  Send(m_remote.utMetadata, answer.Encode());
}

bool CPeerExtensions::RequestMetadata(uint32_t now) {
  CDownload* download = m_session.m_download;
  if (!download || !download->NeedsMetadata() || m_metadataRefused || m_remote.utMetadata == 0) return true;
  CMetadataAssembly& fetch = download->MetadataFetch();
  // The assembly must accept the size before pieces can be asked for. A peer that announced a size
  // which is not taken is given up for good; one that announced none is merely skipped for now and
  // tried again on a later run.
  if (!fetch.SetSize(m_remote.metadataSize, CTorrentMeta::kMaxFileSize)) {
    if (m_remote.metadataSize >= 0) {
      Log.Message(MSG_DEBUG, "%s offers metadata of %lld bytes for %s, which is not taken.", m_session.m_host.c_str(),
                  static_cast<long long>(m_remote.metadataSize), download->GetDisplayName().c_str());
      m_metadataRefused = true;
    }
    return true;
  }
  // This object's address is its identity in the shared assembly, used for requests, for received
  // pieces and for naming culprits.
  const uintptr_t self = reinterpret_cast<uintptr_t>(this);
  // Tops the peer up to kMetadataPipeline outstanding requests, or stops earlier when the assembly
  // has no piece to hand out.
  while (fetch.OutstandingFor(self) < kMetadataPipeline) {
    uint32_t piece;
    if (!fetch.NextRequest(self, now, piece)) break;
    CMetadataMessage request;
    request.type = CMetadataMessage::kRequest;
    request.piece = piece;
    Send(m_remote.utMetadata, request.Encode());
  }
  return true;
}

bool CPeerExtensions::OnMetadata(const CPeerMessage& message) {
  CMetadataMessage received;
  if (!received.Decode(message.PayloadView().substr(1))) return true;
  CDownload* download = m_session.m_download;
  switch (received.type) {
    case CMetadataMessage::kRequest:
      if (m_remote.utMetadata != 0) ServeMetadata(received.piece);
      return true;
    case CMetadataMessage::kReject:
      // The requests held under this handler are given up in the assembly, and the flag set next
      // keeps RequestMetadata from asking this peer again.
      if (download->NeedsMetadata() && download->m_metadataFetch) download->m_metadataFetch->Forget(reinterpret_cast<uintptr_t>(this));
      m_metadataRefused = true;
      return true;
    default: break;
  }
  if (!download->NeedsMetadata() || !download->m_metadataFetch) return true;  // came too late: ignored
  std::vector<uintptr_t> culprits;
  CMetadataAssembly& fetch = *download->m_metadataFetch;
  const CMetadataAssembly::Result result = fetch.Take(reinterpret_cast<uintptr_t>(this), received.piece,
                                                      received.totalSize, received.data.data(), received.data.size(), &culprits);
  switch (result) {
    // An accepted piece leaves room in the pipeline, so the next request follows at once.
    case CMetadataAssembly::Result::kTaken: return RequestMetadata(platform::TickCount());
    case CMetadataAssembly::Result::kUnasked: return true;
    case CMetadataAssembly::Result::kWrongSize:
      Log.Message(MSG_ERROR, "%s sent a metadata piece of the wrong size for %s; dropping the peer.",
                  m_session.m_host.c_str(), download->GetDisplayName().c_str());
      m_session.Close();
      return false;
    case CMetadataAssembly::Result::kMismatch: {
      Log.Message(MSG_ERROR, "The metadata received for %s does not match its info hash; dropping the peers that sent it.",
                  download->GetDisplayName().c_str());
      // Every session of the download whose extension handler sent a piece goes; ours last.
      bool self = false;
      // Walks a copy of the list, so that closing a session may change the download's own list
      // without upsetting the loop.
      for (CUploadTransfer* upload : std::vector<CUploadTransfer*>(download->UploadTransfers())) {
        auto* bt = dynamic_cast<CUploadTransferBT*>(upload);
        CPeerSession* other = bt ? bt->m_session : nullptr;
        if (!other || !other->m_extensions) continue;
        if (std::find(culprits.begin(), culprits.end(), reinterpret_cast<uintptr_t>(other->m_extensions.get())) == culprits.end())
          continue;
        // Our own session is only noted here, since this handler is still running inside it and
        // needs it until the loop is done.
        if (other == &m_session)
          self = true;
        else
          other->Close();
      }
      // The second test covers the case where our session was not found through the upload
      // transfers but did send a piece.
      if (self || std::find(culprits.begin(), culprits.end(), reinterpret_cast<uintptr_t>(this)) != culprits.end()) {
        m_session.Close();
        return false;
      }
      return true;
    }
    case CMetadataAssembly::Result::kComplete:
      download->NoteMetadataComplete();
      // The download turns into an ordinary one on its next turn, outside any session's handler.
      Log.Message(MSG_INFO, "The metadata of %s is complete (%llu bytes, last piece from %s).",
                  download->GetDisplayName().c_str(), static_cast<unsigned long long>(fetch.Size()), m_session.m_host.c_str());
      return true;
  }
  return true;
}

// ---- peer exchange ----

std::vector<CPexMessage::Peer> CPeerExtensions::CurrentPeers() const {
  // Collects the peers worth telling this one about: online sessions of the same download, without
  // the recipient itself, whose listening port is known.
  std::vector<CPexMessage::Peer> peers;
  CDownload* download = m_session.m_download;
  if (!download) return peers;
  for (CUploadTransfer* upload : download->UploadTransfers()) {
    auto* bt = dynamic_cast<CUploadTransferBT*>(upload);
    CPeerSession* other = bt ? bt->m_session : nullptr;
    if (!other || other == &m_session || !other->IsOnline() || other->IsClosing()) continue;
    CPexMessage::Peer peer;
    peer.port = other->m_extensions ? other->m_extensions->RemoteListenPort()
                                    : (other->m_outgoing ? ntohs(other->m_address.sin_port) : 0);
    if (peer.port == 0) continue;  // an incoming peer that did not say where it listens
    std::memcpy(peer.address, &other->m_address.sin_addr.s_addr, 4);
    if (other->m_outgoing) peer.flags |= CPexMessage::kFlagReachable;
    // An empty availability means the peer's pieces are not known yet. It has to be ruled out
    // first, because all_of is true for an empty range and would mark such a peer as a seed.
    if (CDownloadTransferBT* side = other->m_downloadSide;
        side && !side->m_availability.empty() &&
        std::all_of(side->m_availability.begin(), side->m_availability.end(), [](uint8_t b) { return b != 0; }))
      peer.flags |= CPexMessage::kFlagSeed;
    peers.push_back(peer);
    if (peers.size() >= 4 * CPexMessage::kMaxPeers) break;
  }
  return peers;
}

// Sends only the difference from what this peer was told before. If it was shown A and B and the
// current peers are B and C, the message adds C and drops A, and B and C are remembered. The first
// message has nothing to compare with, so it only adds.
void CPeerExtensions::SendPex(uint32_t now) {
  // The time is noted even if there turns out to be nothing to send, so the next comparison waits
  // a full interval.
  m_lastPexSent = now;
  m_pexSent = true;
  const std::vector<CPexMessage::Peer> current = CurrentPeers();
  CPexMessage message;
  for (const CPexMessage::Peer& peer : current)
    if (std::find(m_pexShown.begin(), m_pexShown.end(), peer) == m_pexShown.end() && message.added.size() < CPexMessage::kMaxPeers)
      message.added.push_back(peer);
  for (const CPexMessage::Peer& peer : m_pexShown)
    if (std::find(current.begin(), current.end(), peer) == current.end() && message.dropped.size() < CPexMessage::kMaxPeers)
      message.dropped.push_back(peer);
  if (message.added.empty() && message.dropped.empty()) return;
  // What the peer now knows: the earlier list, less what was dropped, plus what was added.
  for (const CPexMessage::Peer& peer : message.dropped)
    m_pexShown.erase(std::remove(m_pexShown.begin(), m_pexShown.end(), peer), m_pexShown.end());
  // Only peers that went into the message are recorded. Those beyond kMaxPeers still count as not
  // shown and get their turn in a later message.
  m_pexShown.insert(m_pexShown.end(), message.added.begin(), message.added.end());
  Send(m_remote.utPex, message.Encode());
}

bool CPeerExtensions::OnPex(const CPeerMessage& message) {
  CDownload* download = m_session.m_download;
  if (!Settings.Torrent.PEX || !IsOpenSwarm(*download) || !download->IsActive()) return true;
  const uint32_t now = platform::TickCount();
  // A peer may send one list a minute; what comes sooner is ignored.
  if (m_pexReceived && platform::TickElapsed(now, m_lastPexReceived) < kPexIntervalMs / 2) return true;
  // Noted before decoding, so an unreadable list uses up the peer's turn as well.
  m_pexReceived = true;
  m_lastPexReceived = now;
  CPexMessage pex;
  if (!pex.Decode(message.PayloadView().substr(1))) return true;
  int added = 0;
  for (const CPexMessage::Peer& peer : pex.added) {
    // Checked before each entry, so a long list stops at the limit. One bound is on the sources of
    // the download as a whole, the other on those gained by peer exchange, counted on the download
    // and so across its sessions.
    if (download->GetSourceCount() >= kMaxPexSources + 50 || download->m_pexSources >= kMaxPexSources) break;
    in_addr address;
    std::memcpy(&address.s_addr, peer.address, 4);
    // Only entries the download takes count towards the peer exchange limit.
    if (download->AddFoundPeer(CPeerSource::kFromPeerExchange, nullptr, address, peer.port)) {
      ++added;
      ++download->m_pexSources;
    }
  }
  Log.Message(MSG_DEBUG, "Peer exchange from %s: %zu added, %zu dropped, %i new source(s).", m_session.m_host.c_str(),
              pex.added.size(), pex.dropped.size(), added);
  return true;
}

bool CPeerExtensions::OnRun(uint32_t now) {
  if (!m_enabled || !m_haveRemote || !m_session.m_download) return true;
  CDownload& download = *m_session.m_download;
  // Repeated on each run while metadata is needed, so this peer can pick up pieces that had no
  // request to give out earlier.
  if (download.NeedsMetadata() && !RequestMetadata(now)) return false;
  // When the output is too full the send is skipped without touching m_lastPexSent, so it is tried
  // again on the next run and not an interval later.
  if (m_remote.utPex != 0 && Settings.Torrent.PEX && IsOpenSwarm(download) &&
      (!m_pexSent || platform::TickElapsed(now, m_lastPexSent) >= kPexIntervalMs) &&
      m_session.m_output->Length() <= CPeerSession::kMaxOutputForReplies)
    SendPex(now);
  return true;
}

// The assembly belongs to the download and can outlast this handler. Its address must not stay
// behind there, as a later handler could be created at the same one and be taken for it.
void CPeerExtensions::OnClose() {
  CDownload* download = m_session.m_download;
  if (download && download->m_metadataFetch) download->m_metadataFetch->Forget(reinterpret_cast<uintptr_t>(this));
}
