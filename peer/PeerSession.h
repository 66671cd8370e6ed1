#pragma once
// One TCP connection to a BitTorrent peer, on the transfer pump. It performs the handshake in
// either direction, matches the peer to one of our downloads by info hash, recognises peers of
// our own kind by their peer ID and exchanges the extension handshake and peer lists with them,
// keeps the connection alive, times it out and dispatches every message. The two directions of
// data transfer hang off it: the download side (CDownloadTransferBT), present while we want data
// from this peer, and the upload side (CUploadTransferBT), present once the handshake completed.
//
// A session owns its lifetime: Close ends and destroys it, and a handler that closed it returns
// false so that nobody touches it again. Everything here runs with the transfer lock held.
#include <cstdint>
#include <memory>
#include <string>

#include "net/TransferLink.h"

class CDownload;
class CDownloadTransferBT;
class CPeerExtensions;
class CPeerMessage;
class CUploadTransferBT;

class CPeerSession : public CTransferLink {
 public:
  // The largest extension handshake that is read; a larger one is ignored.
  static constexpr uint32_t kMaxExtensionHandshake = 1024;
  // Replies a peer can provoke again and again (our source request after each extension
  // handshake, our peer list after each source request) are sent only while less than this waits
  // in the output, so a peer that asks without reading cannot make the output grow.
  static constexpr uint32_t kMaxOutputForReplies = 65536;

  CPeerSession();
  ~CPeerSession() override;

  using CTransferLink::ConnectTo;
  // Connects to the download side's source on its behalf; the session then serves the side's
  // download. False when the connect could not even start.
  bool ConnectTo(CDownloadTransferBT* downloadSide);
  // Takes over an incoming connection that began with the BitTorrent header.
  void AttachTo(CNetLink& other) override;
  // Closes both sides, the socket, and destroys the session. Does nothing when already closing.
  void Close() override;

  // Frames the message into the output (dropping one reference when release is set) and sends
  // what the socket takes. A null message only flushes the output.
  bool Send(CPeerMessage* message, bool release = true);
  // Frames the message into the output and drops its reference; it leaves with the next Send.
  // For runs of small messages (a refill of requests), which then cost one send in all.
  void Queue(CPeerMessage* message);
  // The first 48 bytes of our handshake (protocol header, reserved bytes, info hash) and/or the
  // peer ID that completes it.
  void SendHandshake(bool header, bool peerId);

  // The client a peer ID names: "Azureus 2.3.0.4", "BitTornado 0319", ...; "BitTorrent" when the
  // ID follows neither naming convention.
  static std::string IdentifyClient(const uint8_t peerId[20]);

  bool IsOnline() const { return m_online; }
  bool IsClosing() const { return m_closing; }
  // Sets the peer's client name here and on both sides (and the download side's source).
  void SetUserAgent(const std::string& agent);
  // The download side is done with the session.
  void DetachDownloadSide() { m_downloadSide = nullptr; }
  // The upload side is done with the session.
  void DetachUploadSide() { m_upload = nullptr; }

  uint8_t m_peerId[20] = {};
  bool m_extended = false;        // the peer's ID carries our kind's marker
  bool m_sourceExchange = false;  // the peer offered source exchange in its extension handshake
  uint8_t m_reserved[8] = {};     // the reserved bytes of the peer's handshake
  CUploadTransferBT* m_upload = nullptr;
  CDownload* m_download = nullptr;
  CDownloadTransferBT* m_downloadSide = nullptr;
  bool m_headerReceived = false;
  bool m_online = false;
  bool m_closing = false;
  // The common extension protocol (extended handshake, metadata, peer exchange) with this peer.
  std::unique_ptr<CPeerExtensions> m_extensions;

 protected:
  // Time-outs while connecting, handshaking and online; keep-alives; the sides' periodic work.
  bool OnRun() override;
  // The outgoing connect completed: send the whole handshake.
  bool OnConnected() override;
  // The handshake, then every complete message.
  bool OnRead() override;
  bool OnWrite() override;
  void OnDropped(bool error) override;

 private:
  bool OnHandshakeHeader();
  bool OnHandshakePeerID();
  // The peer ID is our own: we dialled ourselves. Ends the session at once; the dialled address
  // and port are never dialled again.
  bool OnSelf();
  bool OnOnline();
  bool ReadMessages();
  bool OnMessage(CPeerMessage& message);
  // The download's choke pass, after a message that may change who should be unchoked.
  void RunChokeEvaluation();
  void SendExtensionHandshake();
  void OnExtensionHandshake(CPeerMessage& message);
  void OnSourceRequest();
  // The DHT port message, both ways, when both sides set the DHT bit.
  void SendDhtPort();
  void OnDhtPort(CPeerMessage& message);
};
