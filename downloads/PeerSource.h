#pragma once
// A place a download can fetch data from: for torrents, a peer's IPv4 address and port. A
// download keeps its sources in a list, remembers which byte ranges each one delivered, and gives
// each at most one download transfer at a time.
#include <cstdint>
#include <string>

#include "downloads/ByteRangeList.h"

class CDownload;
class CDownloadTransfer;

class CPeerSource {
 public:
  static constexpr uint32_t kProtocolHTTP = 4;
  static constexpr uint32_t kProtocolBitTorrent = 6;

  // The address in dotted form.
  std::string AddressText() const;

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
  bool m_wholeFile = false;
  bool m_deliveredData = false;
  uint64_t m_lastSeen = 0;  // Windows FILETIME: 100 ns units since 1601-01-01 UTC
  uint32_t m_failureCount = 0;
  uint32_t m_retryTime = 0;  // tick; 0 = may be tried at once
  CByteRangeList m_receivedRanges;
};

// The current time as a Windows FILETIME.
uint64_t CurrentFileTime();
