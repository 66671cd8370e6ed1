/*
 * Runs one BitTorrent connection from dial or accept to close: the two-step handshake, then framed
 * messages passed to an upload side, a download side and the extension object. OnRead brings bytes
 * in, takes the header and the peer ID, and once m_online is set lets ReadMessages feed OnMessage.
 * An outgoing session knows its download from the start, while an incoming one finds it by the
 * info hash. Close deletes the object, so when a handler returns false its caller must return at
 * once without touching a member. OnRead, OnRun and Close expect the transfer lock to be held.
 */
#include "peer/PeerSession.h"


#include <cstring>
#include <utility>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "app/UserProfile.h"
#include "dht/DhtService.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "meta/Bencode.h"
#include "meta/HashText.h"
#include "net/ByteBuffer.h"
#include "net/Network.h"
#include "net/OwnEndpoints.h"
#include "net/TransferLock.h"
#include "peer/DownloadTransferBT.h"
#include "peer/PeerExtensions.h"
#include "peer/PeerMessage.h"
#include "peer/UploadTransferBT.h"
#include "platform/ByteOrder.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "tracker/TorrentHub.h"

using namespace std::string_view_literals;  // a bare "key" would pick CBencNode::Add's list overload

// The extension object only stores the reference it is given, so it can be made before the rest of
// the session is set up.
CPeerSession::CPeerSession() : m_extensions(std::make_unique<CPeerExtensions>(*this)) {
  m_userAgent = "BitTorrent";
  TorrentHub.AddSession(this);
}

CPeerSession::~CPeerSession() {
  // A session is normally ended by Close; one destroyed directly (a connect that never started)
  // has no sides yet.
  if (m_upload) m_upload->DetachSession();
  if (m_downloadSide) m_downloadSide->DetachSession();
  TorrentHub.RemoveSession(this);
}

bool CPeerSession::ConnectTo(CDownloadTransferBT* downloadSide) {
  if (!downloadSide || !downloadSide->m_source || !downloadSide->m_download) return false;
  const CPeerSource& source = *downloadSide->m_source;
  in_addr address;
  // The stored address is copied byte for byte, so it must already be in network order, as s_addr
  // requires.
  std::memcpy(&address.s_addr, source.m_address, 4);
  if (!CTransferLink::ConnectTo(address, source.m_port)) return false;
  // The session is tied to the download only after the dial has started; when ConnectTo fails it
  // has no side to detach and can simply be destroyed.
  m_download = downloadSide->m_download;
  m_downloadSide = downloadSide;
  Log.MessageRes(MSG_INFO, 65120, m_host);
  return true;
}

void CPeerSession::AttachTo(CNetLink& other) {
  CTransferLink::AttachTo(other);
  m_userAgent = "BitTorrent";
  Log.MessageRes(MSG_INFO, 65121, m_host);
}

void CPeerSession::Close() {
  BRINDLE_CHECK_TRANSFER_LOCK();
  if (m_closing) return;
  // Set before anything is told of the end, so a call that comes back into Close while the sides
  // shut down returns at once.
  m_closing = true;
  m_extensions->OnClose();
  // The pointer is cleared before the side is called, so nothing that runs during the side's own
  // Close finds it here again. The download side below is handled the same way.
  if (CUploadTransferBT* upload = std::exchange(m_upload, nullptr)) {
    upload->DetachSession();
    upload->Close(0);
  }
  if (CDownloadTransferBT* downloadSide = std::exchange(m_downloadSide, nullptr)) {
    downloadSide->DetachSession();
    downloadSide->Close(0);
  }
  m_download = nullptr;
  CTransferLink::Close();
  // Requires a session made with new. Neither this function nor its callers may use a member
  // afterwards.
  delete this;
}

// Appends the message, if any, and starts writing; a null message just pushes out what is already
// queued. With release set, the caller's reference is used up even when the result is false;
// otherwise the caller keeps it.
bool CPeerSession::Send(CPeerMessage* message, bool release) {
  if (message) {
    if (m_output) message->ToBuffer(*m_output);
    if (release) message->Release();
  }
  if (!IsValid()) return false;
  OnWrite();
  return true;
}

// Unlike Send, this only appends: the bytes leave with a later write. The message is released even
// when there is no output buffer.
void CPeerSession::Queue(CPeerMessage* message) {
  if (!message) return;
  if (m_output) message->ToBuffer(*m_output);
  message->Release();
}

// The dialling end sends both parts at once from OnConnected. The accepting end sends the header
// when the peer's info hash has named the download, and its peer ID after the peer's has arrived.
void CPeerSession::SendHandshake(bool header, bool peerId) {
  if (!m_download || !m_output) return;
  if (header) CPeerMessage::WriteHandshakeHeader(*m_output, m_download->m_infoHash.data());
  if (peerId) {
    // A download dials its first sources before its tracker start made its peer ID; the peer
    // should still see who we are.
    if (IsZeroHash(m_download->m_peerID)) CNetwork::CreatePeerID(m_download->m_peerID);
    CPeerMessage::WriteHandshakePeerId(*m_output, m_download->m_peerID);
  }
  OnWrite();
}

// Both sides and the source keep their own copy of the name, so each one present is updated here.
// A side attached later would not get it.
void CPeerSession::SetUserAgent(const std::string& agent) {
  m_userAgent = agent;
  if (m_downloadSide) {
    m_downloadSide->m_userAgent = agent;
    if (m_downloadSide->m_source) m_downloadSide->m_source->m_clientName = agent;
  }
  if (m_upload) m_upload->m_userAgent = agent;
}

std::string CPeerSession::IdentifyClient(const uint8_t id[20]) {
  // Two naming conventions: "-XXvvvv-..." (two letters, four version digits) and "Xvvv----...".
  auto digit = [](uint8_t c) { return static_cast<int>(c) - '0'; };
  // A name made of peer ID bytes ends at a zero byte and is read as system code page text.
  auto bytesText = [](std::initializer_list<uint8_t> bytes) {
    std::string text;
    for (uint8_t b : bytes) {
      if (b == 0) break;
      text += static_cast<char>(b);
    }
    return platform::SystemBytesToUtf8(text);
  };

  if (id[0] == '-' && id[7] == '-') {
    struct Known {
      char a, b;
      const char* name;
    };
    static const Known kKnown[] = {
        {'A', 'Z', "Azureus"},      {'M', 'T', "MoonlightTorrent"}, {'L', 'T', "libtorrent"},
        {'B', 'X', "Bittorrent X"}, {'T', 'S', "Torrentstorm"},     {'S', 'S', "Swarmscope"},
        {'X', 'T', "XanTorrent"},   {'B', 'B', "BitBuddy"},         {'T', 'N', "TorrentDOTnet"},
    };
    std::string name;
    for (const Known& k : kKnown)
      if (id[1] == k.a && id[2] == k.b) name = k.name;  // NOLINT(bugprone-signed-char-misuse): ASCII letters
    if (name.empty()) name = bytesText({id[1], id[2]});
    return name + platform::Format(" %i.%i.%i.%i", digit(id[3]), digit(id[4]), digit(id[5]), digit(id[6]));
  }
  if (id[4] == '-' && id[5] == '-' && id[6] == '-' && id[7] == '-') {
    std::string name;
    switch (id[0]) {
      case 'A': name = "ABC"; break;
      case 'S': name = "Shadow"; break;
      case 'T': name = "BitTornado"; break;
      case 'U': name = "UPnP NAT BT"; break;
      default: name = bytesText({id[0]}); break;
    }
    return name + platform::Format(" %i%i%i", digit(id[1]), digit(id[2]), digit(id[3]));
  }
  return "BitTorrent";
}

bool CPeerSession::OnConnected() {
  Log.MessageRes(MSG_INFO, 65125, m_host);
  SendHandshake(true, true);
  return true;
}

bool CPeerSession::OnWrite() {
  CTransferLink::OnWrite();
  return true;
}

bool CPeerSession::OnRead() {
  BRINDLE_CHECK_TRANSFER_LOCK();
  // The download limit is shared out among the downloading peers: a peer's bytes stay in the
  // kernel (and its sending slows down) once its share is read.
  uint32_t allowance = m_downloadSide ? m_downloadSide->ReadAllowance(platform::TickCount()) : ~0u;
  if (allowance == 0) return true;
  const uint64_t before = m_inMeter.total;
  // For m_readCap it is 0 that means no cap, so the unlimited value is translated. A true
  // allowance of 0 must have returned above, or it would read without limit here.
  m_readCap = allowance == ~0u ? 0 : allowance;
  bool ok = CTransferLink::OnRead();
  m_readCap = 0;
  if (!ok) return false;
  // The meter's growth is what this read took in. It is charged before any handler runs, while the
  // download side is still the one that granted the allowance.
  if (m_downloadSide && allowance != ~0u) m_downloadSide->NoteRead(static_cast<uint32_t>(m_inMeter.total - before));
  if (!m_online) {
    if (!m_headerReceived && m_input->Length() >= CPeerMessage::kHandshakeHeaderLength) {
      if (!OnHandshakeHeader()) return false;
    }
    // The two handshake parts may arrive in separate reads: with 60 bytes in, the header takes 48
    // and the 12 left wait here for the rest of the peer ID.
    if (!m_headerReceived || m_input->Length() < CPeerMessage::kPeerIdLength) return true;
    if (!OnHandshakePeerID()) return false;
  }
  // Messages that came right behind the handshake are handled in the same pass.
  return ReadMessages();
}

bool CPeerSession::OnHandshakeHeader() {
  uint8_t infoHash[20];
  // OnRead has already seen 48 bytes buffered, so false here can only mean that they do not start
  // with the protocol header.
  if (!CPeerMessage::ReadHandshakeHeader(*m_input, infoHash, m_reserved)) {
    Close();  // not the BitTorrent protocol: no message
    return false;
  }

  if (m_outgoing) {
    // The peer must answer with the very info hash we dialled for; another one would mix two
    // torrents' data.
    if (!m_download || std::memcmp(infoHash, m_download->m_infoHash.data(), 20) != 0 || !m_download->IsShared()) {
      Log.MessageRes(MSG_ERROR, 65127, m_host);
      Close();
      return false;
    }
    if (!m_download->IsActive()) {
      Log.Message(MSG_ERROR, "Request of an inactive Torrent");
      Close();
      return false;
    }
  } else {
    SHA1Hash hash;
    std::memcpy(hash.data(), infoHash, 20);
    CDownload* download = DownloadList.FindByInfoHash(hash);
    if (!download) {
      Log.MessageRes(MSG_ERROR, 65128, m_host);
      Close();
      return false;
    }
    if (!download->IsActive()) {
      Log.Message(MSG_ERROR, "Request of Inactive Torrent");
      Close();
      return false;
    }
    m_download = download;
    // The reply has to wait until now because it carries the info hash of the download just found.
    SendHandshake(true, false);
  }
  m_extensions->SetEnabled((m_reserved[CPeerMessage::kReservedExtensionByte] & CPeerMessage::kReservedExtensionBit) != 0);
  m_headerReceived = true;
  return true;
}

bool CPeerSession::OnHandshakePeerID() {
  // The result needs no check: OnRead calls this only with at least 20 bytes buffered.
  CPeerMessage::ReadHandshakePeerId(*m_input, m_peerId);
  // Contains is asked before the pointer is followed, since the download may have been removed
  // between the two handshake steps.
  if (m_download && DownloadList.Contains(m_download) && std::memcmp(m_peerId, m_download->m_peerID, 20) == 0)
    return OnSelf();
  m_extended = CNetwork::IsExtendedPeerID(m_peerId);

  if (m_outgoing) {
    if (m_downloadSide && m_downloadSide->m_source) {
      CPeerSource* source = m_downloadSide->m_source;
      // The source keeps only the first 16 of the 20 ID bytes.
      std::memcpy(source->m_guid, m_peerId, 16);
      source->m_hasGUID = true;
    }
  } else {
    // The download was found when the header arrived; it may have been removed since.
    if (!DownloadList.Contains(m_download)) {
      m_download = nullptr;
      Log.MessageRes(MSG_ERROR, 65128, m_host);
      Close();
      return false;
    }
    // A finished or paused download gets no download side; the session then only serves, and the
    // code below must cope with m_downloadSide being null.
    if (!m_download->IsFinished() && !m_download->IsPaused()) {
      // The cast needs the transfer made for an incoming peer to be a CDownloadTransferBT, the
      // type that the attachTransfer hook makes.
      m_downloadSide = static_cast<CDownloadTransferBT*>(m_download->AttachIncomingPeer(this, m_peerId, m_address));
      if (!m_downloadSide) {
        m_download = nullptr;
        Log.MessageRes(MSG_ERROR, 65128, m_host);
        Close();
        return false;
      }
    }
  }

  m_upload = new CUploadTransferBT(this, m_download);
  m_online = true;
  // Follows the creation of both sides so that each receives the name.
  SetUserAgent(IdentifyClient(m_peerId));

  // The accepting end still owes its peer ID, which must go out before OnOnline sends the first
  // framed message, or the peer would read that message as the ID.
  if (!m_outgoing) SendHandshake(false, true);
  return OnOnline();
}

bool CPeerSession::OnSelf() {
  Log.Message(MSG_DEBUG, "%s: closed a connection with ourselves.", m_host.c_str());
  if (!m_outgoing) {
    // Our ID in answer lets the dialling end see whom it reached.
    SendHandshake(false, true);
    Close();
    return false;
  }
  // Only the dialling end can record the endpoint: it is the one we dialled, whereas an accepted
  // connection shows the remote's temporary port.
  OwnEndpoints().Add(m_address.sin_addr, ntohs(m_address.sin_port));
  // Dropping the source closes its transfer, and with it this session.
  if (m_downloadSide && m_downloadSide->m_source) {
    m_download->RemoveSource(m_downloadSide->m_source, true, false);
    return false;
  }
  Close();
  return false;
}

bool CPeerSession::OnOnline() {
  Log.MessageRes(MSG_INFO, 65130, m_host, m_download->GetDisplayName());
  if (m_extended) SendExtensionHandshake();
  m_extensions->SendHandshake();
  SendDhtPort();

  std::vector<uint8_t> bits;
  // When BuildBitfield returns false no bitfield is sent.
  if (m_download->BuildBitfield(bits))
    Send(CPeerMessage::NewPayload(BT_BITFIELD, {reinterpret_cast<const char*>(bits.data()), bits.size()}));

  // The download side may find that the download needs nothing; it then leaves the session,
  // which goes on serving.
  if (m_downloadSide && !m_downloadSide->OnConnected()) return false;
  return m_upload->OnConnected();
}

// Applies the same framing rules as CPeerMessage::ReadFromBuffer, so a change to one belongs in
// the other. The data pointer and length are taken once, which relies on no handler adding to or
// removing from m_input while the loop runs.
bool CPeerSession::ReadMessages() {
  // Frames are taken from a read position and the consumed bytes removed once at the end, so a
  // buffer full of small messages is not moved once per message.
  const uint8_t* data = m_input->Data();
  const uint32_t length = m_input->Length();
  uint32_t position = 0;
  // Position never passes length, because a frame is consumed only when it is whole, so the
  // unsigned subtraction cannot wrap.
  while (length - position >= 4) {
    uint32_t frameLength = platform::GetLong(data + position);
    if (frameLength > CPeerMessage::kMaxFrameLength) {
      Log.Message(MSG_DEBUG, "%s sent a frame of %u bytes; closing the connection.", m_host.c_str(), frameLength);
      Close();
      return false;
    }
    // An incomplete frame stays for the next read. With 30 bytes holding a 9-byte have frame and
    // the start of a piece message, the have is handled, the loop stops, and 9 bytes are removed.
    if (length - position - 4 < frameLength) break;

    // Released at the end of each round, also on an early return or an exception; a handler that
    // keeps the message must take its own reference.
    CPeerMessagePtr message;
    if (frameLength == 0) {
      message.reset(CPeerMessage::New(BT_KEEPALIVE));
    } else {
      message.reset(CPeerMessage::New(data[position + 4]));
      message->WriteBytes(data + position + 5, frameLength - 1);
    }
    position += 4 + frameLength;

    // Handlers read every field before they act, so a message too short for its fields is
    // ignored before it changed anything; a handler that closed the session returns false.
    try {
      // On false the session and its input may be gone, so the removal after the loop must be
      // skipped.
      if (!OnMessage(*message)) return false;
    } catch (const CPeerMessageError&) {
    }
  }
  m_input->Remove(position);
  return true;
}

bool CPeerSession::OnMessage(CPeerMessage& message) {
  switch (message.Type()) {
    case BT_INTERESTED:
      // The interest is recorded before the choke pass runs, so that the pass can take it into
      // account.
      if (m_upload) m_upload->OnInterested();
      RunChokeEvaluation();
      if (m_upload) m_upload->UnchokeIntoFreeSlot();
      return true;
    case BT_NOT_INTERESTED:
      if (m_upload) m_upload->OnUninterested();
      RunChokeEvaluation();
      return true;
    case BT_REQUEST:
      return m_upload ? m_upload->OnRequest(message) : true;
    case BT_CANCEL:
      if (m_upload) m_upload->OnCancel(message);
      return true;
    case BT_EXTENSION_HANDSHAKE:
      // Messages of our own kind count only after they were agreed: this one needs a matching peer
      // ID, and the source messages need the flag that this handshake sets.
      if (m_extended) OnExtensionHandshake(message);
      return true;
    case BT_PORT:
      OnDhtPort(message);
      return true;
    case BT_SOURCE_REQUEST:
      if (m_sourceExchange) OnSourceRequest();
      return true;
    case BT_EXTENDED:
      return m_extensions->OnMessage(message);
    case BT_SOURCE_RESPONSE:
      if (m_sourceExchange && m_downloadSide) m_downloadSide->OnSourceResponse(message);
      return true;
    case BT_CHOKE:
      return m_downloadSide ? m_downloadSide->OnChoke() : true;
    case BT_UNCHOKE:
      return m_downloadSide ? m_downloadSide->OnUnchoke() : true;
    case BT_HAVE:
      // The upload side is told first, because the download side's result may report that the
      // session has closed. The bitfield case keeps the same order.
      if (m_upload) m_upload->OnPeerHave(message);
      return m_downloadSide ? m_downloadSide->OnHave(message) : true;
    case BT_BITFIELD:
      if (m_upload) m_upload->OnPeerBitfield(message);
      return m_downloadSide ? m_downloadSide->OnBitfield(message) : true;
    case BT_PIECE:
      return m_downloadSide ? m_downloadSide->OnPiece(message) : true;
    default:
      // Keep-alives and unknown types are ignored.
      return true;
  }
}

void CPeerSession::SendDhtPort() {
  if (!(m_reserved[7] & CPeerMessage::kReservedDhtBit) || !Dht.IsRunning() || Dht.Port() == 0) return;
  CPeerMessage* port = CPeerMessage::New(BT_PORT);
  uint16_t value = Dht.Port();
  // High byte first, as on the rest of the wire: port 6881 goes out as 0x1A, 0xE1.
  port->WriteByte(static_cast<uint8_t>(value >> 8));
  port->WriteByte(static_cast<uint8_t>(value & 0xFF));
  Send(port);
}

void CPeerSession::OnDhtPort(CPeerMessage& message) {
  if (!(m_reserved[7] & CPeerMessage::kReservedDhtBit) || !Dht.IsRunning()) return;
  // A payload shorter than 2 bytes throws here, before any contact is added, and ReadMessages
  // drops the message.
  uint16_t port = static_cast<uint16_t>(message.ReadByte() << 8);
  port = static_cast<uint16_t>(port | message.ReadByte());
  if (port == 0) return;
  // The message carries just a port; the address is the one this connection comes from.
  sockaddr_in node = m_address;
  node.sin_port = htons(port);
  Dht.AddContact(node);
}

void CPeerSession::RunChokeEvaluation() {
  // The choke pass may send choke changes on other sessions, which never closes them.
  if (m_download) CUploadTransferBT::RunChokePass(*m_download);
}

void CPeerSession::SendExtensionHandshake() {
  CBencNode root;
  std::string nickname = Profile.GetNickname();
  if (!nickname.empty()) root.Add("nickname"sv)->SetText(nickname);
  // OnExtensionHandshake accepts values above 1, so 2 is enough to switch the exchange on at a
  // peer running this code.
  root.Add("source-exchange"sv)->SetInteger(2);
  root.Add("user-agent"sv)->SetText(CSettingsStore::MakeUserAgent(Settings.General.User_Agent.Get()));
  CByteBuffer bytes;
  root.Encode(bytes);
  Send(CPeerMessage::NewPayload(BT_EXTENSION_HANDSHAKE, bytes.View()));
}

void CPeerSession::OnExtensionHandshake(CPeerMessage& message) {
  // The size is checked before decoding, so an overlong dictionary costs no parsing. Like a
  // malformed one, it is ignored and the session goes on.
  if (message.Length() > kMaxExtensionHandshake) return;
  std::unique_ptr<CBencNode> root = CBencNode::Decode(message.Payload(), message.Length());
  if (!root || !root->IsDict()) return;

  // The peer's own text replaces the name that IdentifyClient derived from its ID.
  if (CBencNode* agent = root->Find("user-agent"); agent && agent->IsString()) SetUserAgent(agent->GetText());
  if (CBencNode* nickname = root->Find("nickname");
      nickname && nickname->IsString() && m_downloadSide && m_downloadSide->m_source)
    m_downloadSide->m_source->m_nickname = nickname->GetText();
  if (CBencNode* exchange = root->Find("source-exchange");
      exchange && exchange->IsInteger() && exchange->GetValue() > 1) {
    m_sourceExchange = true;
    // Sources are asked for right away, but only by a session that downloads, and not while much
    // output is still waiting.
    if (m_downloadSide && m_output->Length() <= kMaxOutputForReplies) Send(CPeerMessage::New(BT_SOURCE_REQUEST));
  }
  Log.MessageRes(MSG_INFO, 65131, m_host, m_userAgent);
}

void CPeerSession::OnSourceRequest() {
  // A peer that keeps asking without reading gets no further replies once the output has passed
  // the limit, which bounds what can pile up.
  if (!m_download || m_output->Length() > kMaxOutputForReplies) return;

  CBencNode root;
  CBencNode* peers = root.Add("peers"sv);
  for (CPeerSource* source = m_download->GetFirstSource(); source; source = source->m_next) {
    // Sources that have no transfer, or whose transfer has not got past connecting, are left out.
    if (!source->m_transfer || source->m_transfer->m_state <= CDownloadTransfer::kConnecting) continue;
    if (source->m_protocol == CPeerSource::kProtocolBitTorrent) {
      CBencNode* entry = peers->Add();
      uint8_t peerId[20];
      // The ID is optional in an entry; address and port are always given.
      if (source->GetPeerIdFromURL(peerId)) entry->Add("peer id"sv)->SetBytes(peerId, 20);
      entry->Add("ip"sv)->SetText(source->AddressText());
      entry->Add("port"sv)->SetInteger(source->m_port);
    } else if (source->m_protocol == CPeerSource::kProtocolHTTP && source->m_deliveredData && !source->m_push) {
      peers->Add()->Add("url"sv)->SetText(source->m_url);
    }
  }
  // With nothing to name, no answer is sent at all rather than an empty list.
  if (peers->GetCount() == 0) return;
  CByteBuffer bytes;
  root.Encode(bytes);
  Send(CPeerMessage::NewPayload(BT_SOURCE_RESPONSE, bytes.View()));
}

// The session passes through three stages, each with its own time limit: connecting, the
// handshake, then online. Both early stages are measured from m_connectTime, and the sides get
// their periodic call only in the last.
bool CPeerSession::OnRun() {
  BRINDLE_CHECK_TRANSFER_LOCK();
  const uint32_t now = platform::TickCount();
  if (!m_connected) {
    if (platform::TickElapsed(now, m_connectTime) > Settings.Connection.TimeoutConnect) {
      Log.MessageRes(MSG_ERROR, 65122, m_host);
      Close();
      return false;
    }
    return true;
  }
  if (!m_online) {
    if (platform::TickElapsed(now, m_connectTime) > Settings.Connection.TimeoutHandshake) {
      Log.MessageRes(MSG_ERROR, 65123, m_host);
      Close();
      return false;
    }
    return true;
  }

  // The 2ull makes the product 64 bits wide, so a large timeout setting cannot wrap to a small
  // one.
  if (platform::TickElapsed(now, m_inMeter.lastActivity) > 2ull * Settings.Connection.Timeout) {
    Log.MessageRes(MSG_ERROR, 65124, m_host);
    Close();
    return false;
  }
  // A keep-alive goes out after half the ping interval without output: with 120000 ms set, after
  // 60000. Bytes already queued make it needless, since they show the peer that we are alive.
  if (platform::TickElapsed(now, m_outMeter.lastActivity) > Settings.Connection.Ping / 2 && m_output->IsEmpty())
    Send(CPeerMessage::New(BT_KEEPALIVE));

  // Each call may end the session, so false is passed up before the next part is touched.
  if (m_downloadSide && !m_downloadSide->OnRun()) return false;
  if (!m_extensions->OnRun(now)) return false;
  return m_upload ? m_upload->OnRun() : true;
}

void CPeerSession::OnDropped(bool error) {
  if (!m_connected)
    Log.MessageRes(MSG_ERROR, 65122, m_host);
  else if (!m_online) {
    // The message says "timed out" for any end of the handshake; a peer that hangs up on purpose
    // (it refuses our address, say) looks different from one that never answers.
    const size_t received = (m_headerReceived ? CPeerMessage::kHandshakeHeaderLength : 0) + (m_input ? m_input->Length() : 0);
    Log.Message(MSG_DEBUG, "%s %s the connection during the handshake, after %zu of its %zu bytes.", m_host.c_str(),
                error ? "reset" : "closed", received, CPeerMessage::kHandshakeLength);
    Log.MessageRes(MSG_ERROR, 65123, m_host);
  } else
    Log.MessageRes(MSG_ERROR, 65126, m_host);
  Close();
}
