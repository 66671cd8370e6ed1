#pragma once
// The common extension protocol on one peer session (message 20): the extended handshake, the
// metadata exchange (serving the info dictionary, and fetching it for a download opened from a
// magnet link) and peer exchange. It runs beside the extension messages we exchange with peers of
// our own kind, which the session handles itself. Everything here runs with the transfer lock
// held, on the session's behalf.
#include <cstdint>
#include <string>
#include <vector>

#include "peer/ExtendedHandshake.h"
#include "peer/PexMessage.h"

class CDownload;
class CPeerMessage;
class CPeerSession;

class CPeerExtensions {
 public:
  // The numbers under which we take the extension messages.
  static constexpr uint8_t kOurMetadataId = 1;
  static constexpr uint8_t kOurPexId = 2;
  // Our request queue depth as announced ("reqq").
  static constexpr uint32_t kRequestQueue = 250;
  // Metadata requests kept outstanding on one session.
  static constexpr uint32_t kMetadataPipeline = 2;
  // Metadata requests served per minute on one session; further ones are refused.
  static constexpr uint32_t kMaxServedPerMinute = 200;
  // Peer exchange: at most one message a minute each way.
  static constexpr uint32_t kPexIntervalMs = 60000;
  // Sources a download takes from peer exchange in all; further addresses are ignored.
  static constexpr uint32_t kMaxPexSources = 200;

  explicit CPeerExtensions(CPeerSession& session) : m_session(session) {}
  ~CPeerExtensions();
  CPeerExtensions(const CPeerExtensions&) = delete;
  CPeerExtensions& operator=(const CPeerExtensions&) = delete;

  // The peer set the extension bit in its handshake.
  void SetEnabled(bool enabled) { m_enabled = enabled; }
  bool IsEnabled() const { return m_enabled; }
  // Our extended handshake, once the session is online.
  void SendHandshake();
  // A message of type 20. False when the session was closed.
  bool OnMessage(const CPeerMessage& message);
  // Periodic work: metadata requests, peer exchange. False when the session was closed.
  bool OnRun(uint32_t now);
  // The session ends: its metadata requests are open to other peers again.
  void OnClose();

  const CExtendedHandshake& Remote() const { return m_remote; }
  bool HasRemoteHandshake() const { return m_haveRemote; }
  // The port the peer listens on: its own for outgoing sessions, "p" for incoming ones (0 when
  // unknown).
  uint16_t RemoteListenPort() const;

  // The download's metadata may be served and its peers exchanged (not for private torrents).
  static bool IsOpenSwarm(const CDownload& download);

 private:
  bool Send(uint8_t remoteId, const std::string& payload);
  bool OnHandshake(const CPeerMessage& message);
  bool OnMetadata(const CPeerMessage& message);
  bool OnPex(const CPeerMessage& message);
  void ServeMetadata(uint32_t piece);
  bool RequestMetadata(uint32_t now);
  void SendPex(uint32_t now);
  // The sessions of the download that peer exchange would name, with their flags.
  std::vector<CPexMessage::Peer> CurrentPeers() const;

  CPeerSession& m_session;
  bool m_enabled = false;
  bool m_haveRemote = false;
  bool m_sentHandshake = false;
  CExtendedHandshake m_remote;
  bool m_metadataRefused = false;   // the peer rejected a metadata request or sent a bad piece
  uint32_t m_servedWindowStart = 0;
  uint32_t m_servedInWindow = 0;
  uint32_t m_lastPexSent = 0;
  bool m_pexSent = false;
  uint32_t m_lastPexReceived = 0;
  bool m_pexReceived = false;
  std::vector<CPexMessage::Peer> m_pexShown;  // what our messages have told the peer so far
};
