#pragma once
// The program-wide network service: starts and stops networking as a whole (the listener and its
// accept thread), knows this device's public address and listening port, and offers the address
// helpers every connection uses (resolving host texts, classifying private addresses, taking the
// address a remote end reports for us) and the making of a download's peer ID.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

class CNetwork {
 public:
  // Connect and Disconnect are never called with the transfer lock held: the listener's thread
  // takes its own lock first and the transfer lock inside it.
  //
  // Starts networking unless it runs: the public address and port from COption.2 and
  // Torrent.InPort, the listener. requested also records that the user asked for it. Always true.
  bool Connect(bool requested = false);
  // Stops networking: the listener, its thread and every connection still being identified.
  void Disconnect();
  bool IsRunning() const { return m_running.load(); }
  // Services that live while networking runs (the DHT node): started once the listener is
  // up, stopped before it goes. Installed at start-up, before anything connects.
  void SetServiceHooks(std::function<void()> started, std::function<void()> stopping) {
    m_servicesStarted = std::move(started);
    m_servicesStopping = std::move(stopping);
  }
  bool IsRequested() const { return m_requested.load(); }
  // Running, with a known public address and port, and the listen socket open.
  bool IsListening() const;
  // Listening, and somebody has connected to us.
  bool IsReachable() const;
  // Seconds since the first accepted connection; 0 when not reachable.
  uint32_t GetReachableTime() const;
  // The tick at which networking started (valid while running).
  uint32_t GetConnectTime() const { return m_connectTime.load(); }

  // A download's peer ID: the profile's identity with random noise in bytes 0-15, and bytes
  // 16-19 made from them so that peers of our kind recognise each other. False, with the ID
  // unchanged, when the ID is already in use (not all zero).
  static bool CreatePeerID(uint8_t peerID[20]);
  // Whether a remote peer ID carries the marker CreatePeerID puts there.
  static bool IsExtendedPeerID(const uint8_t peerID[20]);

  // Reads "host" or "host:port" into out. out is first set to IPv4, address 0 and the default
  // port (host order in, network order out). An empty text gives false. A dotted address is
  // taken as it stands; a name is looked up only when allowed (otherwise true with address 0).
  static bool Resolve(std::string_view text, uint16_t defaultPort, sockaddr_in& out, bool allowLookup);
  // A port for a listener to retry on: 10000 to 59999.
  static uint16_t GetRandomPort();

  // With Connection.DiscLIP on: 0.0.0.0 and the private ranges 10/8, 127/8, 172.16/12 and
  // 192.168/16 are reserved, and (when asked) our own public address; a missing address always.
  bool IsReservedAddress(const in_addr* address, bool compareWithOwn) const;
  // A "Remote-IP" header value: four numbers that do not form a reserved address become our
  // public address.
  void AcceptRemoteIP(std::string_view text);

  sockaddr_in GetPublicAddress() const;
  void SetPublicAddress(const sockaddr_in& address);

 private:
  std::mutex m_section;  // start and stop
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_requested{false};
  std::atomic<uint32_t> m_connectTime{0};

  std::function<void()> m_servicesStarted;
  std::function<void()> m_servicesStopping;

  mutable std::mutex m_lock;  // guards the fields below
  sockaddr_in m_public{AF_INET, 0, {0}, {}};
};

extern CNetwork Network;
