#pragma once
// A place a download can fetch data from: for torrents, a peer's IPv4 address and port. A
// download keeps its sources in a list, remembers which byte ranges each one delivered, and gives
// each at most one download transfer at a time.
//
// Every source is written as a URL, which is also how sources travel between peers:
//   "btc://ADDRESS:PORT/PEERID/INFOHASH/"  (the 20-byte IDs in 32-character Base32)
//   "btc://ADDRESS:PORT//INFOHASH/"        (peer ID unknown)
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "downloads/ByteRangeList.h"

class CDownload;
class CDownloadTransfer;

class CPeerSource {
 public:
  static constexpr uint32_t kProtocolHTTP = 4;
  static constexpr uint32_t kProtocolBitTorrent = 6;

  // The place in the download's list of a source whose transfer has no ordered state.
  static constexpr uint32_t kUnordered = 0xFFFFFFFFu;

  // What a source URL names.
  struct URL {
    uint32_t protocol = kProtocolBitTorrent;
    in_addr address{};
    uint16_t port = 0;  // host order
    bool hasPeerID = false;
    uint8_t peerID[20] = {};
    uint8_t infoHash[20] = {};
  };
  static std::string MakeURL(const in_addr& address, uint16_t port, const uint8_t* peerID, const uint8_t infoHash[20]);
  // Reads a "btc://" URL. Host names are not looked up: a source is an address. Logs "Unable to
  // parse URL: %s" and returns false for anything else.
  static bool ParseURL(std::string_view text, URL& url);

  // The address in dotted form.
  std::string AddressText() const;
  // The peer ID that the source's URL carries; false when it carries none.
  bool GetPeerIdFromURL(uint8_t peerID[20]) const;

  CDownload* m_download = nullptr;
  CPeerSource* m_prev = nullptr;
  CPeerSource* m_next = nullptr;
  CDownloadTransfer* m_transfer = nullptr;
  bool m_selected = false;

  std::string m_url;
  uint32_t m_protocol = kProtocolBitTorrent;
  bool m_hasGUID = false;
  uint8_t m_guid[16] = {};
  uint8_t m_address[4] = {};  // network byte order
  uint16_t m_port = 0;
  uint8_t m_serverAddress[4] = {};
  uint16_t m_serverPort = 0;
  std::string m_fileName;
  uint32_t m_fileIndex = 0;
  bool m_push = false;
  bool m_hashConfirmed = false;
  std::string m_clientName;
  std::string m_nickname;
  uint32_t m_speed = 0;
  bool m_incoming = false;
  // How we learned of the peer (an incoming one also has m_incoming set).
  enum Origin : uint8_t { kFromTracker, kFromIncoming, kFromDht, kFromPeerExchange, kFromStateFile };
  uint8_t m_origin = kFromTracker;
  bool m_wholeFile = false;
  bool m_deliveredData = false;
  // Connected when the metadata became complete, and no block since on that connection.
  bool m_redialAtOnce = false;
  uint64_t m_lastSeen = 0;  // Windows FILETIME: 100 ns units since 1601-01-01 UTC
  uint32_t m_failureCount = 0;
  uint32_t m_retryTime = 0;  // tick; 0 = may be tried at once
  CByteRangeList m_receivedRanges;
  uint32_t m_priority = kUnordered;  // its transfer's state as a place in the list (lower first)
};

// The current time as a Windows FILETIME.
uint64_t CurrentFileTime();
