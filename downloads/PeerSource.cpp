#include "downloads/PeerSource.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "app/MessageLog.h"
#include "meta/HashText.h"
#include "net/Network.h"
#include "platform/Text.h"

std::string CPeerSource::AddressText() const {
  return platform::Format("%u.%u.%u.%u", m_address[0], m_address[1], m_address[2], m_address[3]);
}

std::string CPeerSource::MakeURL(const in_addr& address, uint16_t port, const uint8_t* peerID,
                                 const uint8_t infoHash[20]) {
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  std::string peer = peerID ? HashToBase32(peerID) : std::string();
  return platform::Format("btc://%s:%i/%s/%s/", dotted, static_cast<int>(port), peer.c_str(),
                          HashToBase32(infoHash).c_str());
}

bool CPeerSource::ParseURL(std::string_view text, URL& url) {
  url = URL();
  auto fail = [&] {
    Log.Message(MSG_ERROR, "Unable to parse URL: %s", std::string(text).c_str());
    return false;
  };
  if (text.size() < 6 || !platform::EqualsNoCase(text.substr(0, 6), "btc://")) return fail();
  std::string_view rest = text.substr(6);

  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail();
  std::string_view host = rest.substr(0, slash);
  if (host.size() <= 6) return fail();
  sockaddr_in address;
  if (!CNetwork::Resolve(host, 6881, address, false) || address.sin_addr.s_addr == 0) return fail();
  url.address = address.sin_addr;
  url.port = ntohs(address.sin_port);

  rest = rest.substr(slash + 1);
  slash = rest.find('/');
  if (slash == std::string_view::npos) return fail();
  std::string_view peer = rest.substr(0, slash);
  if (peer.size() == 32) url.hasPeerID = Base32ToHash(peer, url.peerID);

  rest = rest.substr(slash + 1);
  std::string_view hash = rest.substr(0, rest.find('/'));
  if (!Base32ToHash(hash, url.infoHash)) return fail();
  url.protocol = kProtocolBitTorrent;
  return true;
}

bool CPeerSource::GetPeerIdFromURL(uint8_t peerID[20]) const {
  // Parsed quietly: the URL was checked when the source was made.
  std::string_view text = m_url;
  if (text.size() < 6 || !platform::EqualsNoCase(text.substr(0, 6), "btc://")) return false;
  size_t first = text.find('/', 6);
  if (first == std::string_view::npos) return false;
  size_t second = text.find('/', first + 1);
  if (second == std::string_view::npos || second - first - 1 != 32) return false;
  return Base32ToHash(text.substr(first + 1, 32), peerID);
}

uint64_t CurrentFileTime() {
  using namespace std::chrono;
  constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
  auto since = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return kUnixEpochAsFileTime + static_cast<uint64_t>(since) / 100;
}
