// torrent-get's peersFrom: the connected peers of a download counted by how we learned of them
// (tracker, DHT, peer exchange, an incoming connection, the saved state), unconnected ones not
// at all.
#include <arpa/inet.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "../downloads/DownloadTestSupport.h"
#include "downloads/NetworkSeam.h"
#include "remote/TorrentFields.h"

using namespace dltest;

namespace {

struct Connected : CDownloadTransfer {
  bool Initiate() override { return true; }
  uint32_t GetMeasuredSpeed() const override { return 0; }
};

in_addr Address(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a;
}

using RemotePeerOrigin = DownloadTest;

} // namespace

TEST_F(RemotePeerOrigin, PeersFromCountsConnectedPeersByOrigin) {
  TestTorrent torrent(m_root.File("src"), "Origins", {{"Origins", 9000}}, 1024, false);
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  netseam::SetTransferFactory([](CDownload&, CPeerSource&) { return new Connected; });
  Locked hold;
  ASSERT_TRUE(d->AddTrackerPeer(nullptr, Address("198.51.100.1"), 6881));
  ASSERT_TRUE(d->AddFoundPeer(CPeerSource::kFromDht, nullptr, Address("198.51.100.2"), 6881));
  ASSERT_TRUE(d->AddFoundPeer(CPeerSource::kFromDht, nullptr, Address("198.51.100.3"), 6881));
  ASSERT_TRUE(d->AddFoundPeer(CPeerSource::kFromPeerExchange, nullptr, Address("198.51.100.4"), 6881));
  ASSERT_TRUE(d->AddFoundPeer(CPeerSource::kFromPeerExchange, nullptr, Address("198.51.100.5"), 6881));
  // A source from the saved state and one that dialled us, as the loader and the listener mark them.
  CPeerSource* stored = AddSource(d, 9);
  CPeerSource* incoming = AddSource(d, 10);
  ASSERT_TRUE(stored && incoming);
  stored->m_origin = CPeerSource::kFromStateFile;
  incoming->m_origin = CPeerSource::kFromIncoming;
  // Every source but the second peer exchange one gets connected.
  for (CPeerSource* s = d->GetFirstSource(); s; s = s->m_next)
    if (std::memcmp(s->m_address, "\xC6\x33\x64\x05", 4) != 0) ASSERT_NE(d->CreateTransfer(s), nullptr);

  nlohmann::json value;
  ASSERT_TRUE(TorrentField("peersFrom", *d, CFieldContext{}, value));
  EXPECT_EQ(value, nlohmann::json({{"fromCache", 1}, {"fromDht", 2}, {"fromIncoming", 1}, {"fromLpd", 0},
                                   {"fromLtep", 0}, {"fromPex", 1}, {"fromTracker", 1}}));
}
