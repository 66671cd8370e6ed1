// Whole torrents moving between engines, each in a process of its own on its own loopback
// address: a seed serves a multi-file torrent to two leechers at once, and a leecher fed a
// corrupted block by one peer drops it and still finishes from another.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "DriverProcess.h"
#include "RawPeer.h"
#include "TestRoot.h"
#include "downloads/DownloadTestSupport.h"
#include "peer/PeerMessage.h"
#include "platform/FileUtil.h"

using peertest::DriverProcess;
using peertest::Frame;
using peertest::RawPeer;

namespace {

constexpr uint32_t kPieceLength = 32768;

std::string Long(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
uint32_t GetLong(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint8_t(s[at + 3]);
}

// The figures of a "progress" answer by name.
std::map<std::string, uint64_t> Progress(DriverProcess& engine, int torrent) {
  size_t from = engine.LineCount();
  engine.Send("progress " + std::to_string(torrent));
  std::string line;
  std::map<std::string, uint64_t> figures;
  if (!engine.WaitFor([](const std::string& l) { return l.compare(0, 9, "PROGRESS ") == 0; }, 5000, from, &line))
    return figures;
  std::istringstream in(line.substr(9));
  std::string field;
  while (in >> field) {
    size_t eq = field.find('=');
    figures[field.substr(0, eq)] = std::stoull(field.substr(eq + 1));
  }
  return figures;
}

bool WaitCompleted(DriverProcess& engine, int torrent, int ms) {
  for (int waited = 0; waited < ms; waited += 200) {
    if (Progress(engine, torrent)["completed"] == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    m_mine = m_files.File("mine");
    m_torrent = std::make_unique<dltest::TestTorrent>(
        m_mine, "Album", std::vector<dltest::FileSpec>{{"a.bin", 700000}, {"sub/b.bin", 123457}, {"c.txt", 5000}},
        kPieceLength, true, 7);
    for (size_t i = 0; i < m_torrent->Meta().m_files.size(); ++i)
      testing_support::WriteBytes(platform::JoinInside(m_mine, m_torrent->Meta().m_files[i].m_path),
                                  m_torrent->FileContent(i));
  }

  std::unique_ptr<DriverProcess> Seed(const std::string& address) {
    auto seed = std::make_unique<DriverProcess>(address, std::vector<std::string>{}, std::vector<std::string>{},
                                                std::vector<std::string>{m_torrent->TorrentPath()});
    EXPECT_TRUE(seed->WaitFor([](const std::string& l) { return l == "SEEDING 0"; }, 30000));
    EXPECT_NE(seed->Port(), 0);
    return seed;
  }
  std::unique_ptr<DriverProcess> Leech(const std::string& address) {
    auto leech = std::make_unique<DriverProcess>(address, std::vector<std::string>{m_torrent->TorrentPath()});
    EXPECT_NE(leech->Port(), 0);
    return leech;
  }
  void AddPeer(DriverProcess& to, const std::string& address, uint16_t port) {
    size_t from = to.LineCount();
    to.Send("peer 0 " + address + " " + std::to_string(port));
    EXPECT_TRUE(to.WaitFor([](const std::string& l) { return l == "OK"; }, 5000, from));
  }
  // Every file of the torrent, extracted into the engine's download folder, as it should be.
  void ExpectExtracted(DriverProcess& engine) {
    for (size_t i = 0; i < m_torrent->Meta().m_files.size(); ++i) {
      const std::string path = platform::JoinInside(engine.Root() + "/Downloads", m_torrent->Meta().m_files[i].m_path);
      EXPECT_TRUE(testing_support::ReadBytes(path) == m_torrent->FileContent(i)) << path << " differs";
    }
  }
  uint64_t Size() const { return m_torrent->Content().size(); }

  testing_support::TestRoot m_files;
  std::string m_mine;
  std::unique_ptr<dltest::TestTorrent> m_torrent;
};

TEST_F(Transfers, TwoLeechersFetchAMultiFileTorrentFromOneSeedAtTheSameTime) {
  auto seed = Seed("127.0.0.2");
  auto first = Leech("127.0.0.3");
  auto second = Leech("127.0.0.4");
  AddPeer(*first, "127.0.0.2", seed->Port());
  // The first leecher is on the seed before the second arrives: a second leecher that is quick
  // enough could otherwise hand it the whole torrent before it ever dialled the seed.
  ASSERT_TRUE(first->WaitForLog("Download connection to 127.0.0.2 established."));
  AddPeer(*second, "127.0.0.2", seed->Port());
  AddPeer(*second, "127.0.0.3", first->Port());  // the leechers may trade pieces too

  ASSERT_TRUE(WaitCompleted(*first, 0, 60000)) << "first leecher stalled";
  ASSERT_TRUE(WaitCompleted(*second, 0, 60000)) << "second leecher stalled";
  ExpectExtracted(*first);
  ExpectExtracted(*second);

  // The counters the progress display shows: every accepted payload byte once, and nothing
  // downloaded that was not uploaded by someone.
  std::map<std::string, uint64_t> a = Progress(*first, 0), b = Progress(*second, 0), s = Progress(*seed, 0);
  EXPECT_EQ(a["downloaded"], Size());
  EXPECT_EQ(b["downloaded"], Size());
  EXPECT_EQ(a["verified"], a["pieces"]);
  EXPECT_EQ(s["downloaded"], 0u);
  EXPECT_GT(s["uploaded"], 0u);
  EXPECT_GE(s["uploaded"] + a["uploaded"] + b["uploaded"], 2 * Size());
}

// A seed dials the peers its tracker names: a leecher that is never told of the seed gets the
// whole torrent from it, and another seed is hung up on once its pieces are known.
TEST_F(Transfers, ASeedDialsALeecherAndHangsUpOnASeed) {
  auto seed = Seed("127.0.0.2");
  auto leech = Leech("127.0.0.3");
  AddPeer(*seed, "127.0.0.3", leech->Port());
  ASSERT_TRUE(WaitCompleted(*leech, 0, 60000)) << "the leecher got nothing from the seed that dialled it";
  ExpectExtracted(*leech);
  EXPECT_TRUE(seed->SawLog("Download connection to 127.0.0.3 established."));

  auto other = Seed("127.0.0.4");
  const size_t from = seed->LineCount();
  AddPeer(*seed, "127.0.0.4", other->Port());
  EXPECT_TRUE(seed->WaitForLog("127.0.0.4 has every piece as well; closing the connection.", 20000, from));
}

TEST_F(Transfers, ALeecherDropsAPeerThatSentACorruptedBlockAndFinishesFromAnother) {
  auto leech = Leech("127.0.0.5");
  const uint16_t port = leech->Port();
  ASSERT_NE(port, 0u);

  // A peer that has one piece and serves it with one byte changed.
  const uint32_t bad = 3;
  RawPeer liar("127.0.0.6", "127.0.0.5", port);
  ASSERT_TRUE(liar.IsOpen());
  uint8_t id[20];
  for (int i = 0; i < 20; ++i) id[i] = static_cast<uint8_t>('k' + i % 7);
  ASSERT_TRUE(liar.Send(peertest::Handshake(m_torrent->Meta().m_infoHash.data(), id)));
  ASSERT_EQ(liar.Receive(68).size(), 68u);
  ASSERT_TRUE(liar.Send(Frame(BT_HAVE, Long(bad)) + Frame(BT_UNCHOKE, "")));
  std::string wrong = m_torrent->Content().substr(uint64_t(bad) * kPieceLength, kPieceLength);
  wrong[1000] ^= 0x55;
  uint32_t served = 0;
  for (int frames = 0; frames < 200 && served < kPieceLength; ++frames) {
    std::string length = liar.Receive(4, 5000);
    ASSERT_EQ(length.size(), 4u) << "the leecher stopped asking after " << served << " bytes";
    std::string body = liar.Receive(GetLong(length, 0), 5000);
    if (body.empty() || body[0] != BT_REQUEST) continue;
    const uint32_t index = GetLong(body, 1), begin = GetLong(body, 5), size = GetLong(body, 9);
    ASSERT_EQ(index, bad);
    ASSERT_TRUE(liar.Send(Frame(BT_PIECE, Long(index) + Long(begin) + wrong.substr(begin, size))));
    served += size;
  }
  EXPECT_TRUE(leech->WaitFor(
      [](const std::string& l) { return l.find("Dropping peer 127.0.0.6 ") != std::string::npos; }, 15000));

  auto seed = Seed("127.0.0.7");
  AddPeer(*leech, "127.0.0.7", seed->Port());
  ASSERT_TRUE(WaitCompleted(*leech, 0, 60000));
  ExpectExtracted(*leech);
  // The bad piece was fetched again: its bytes count twice.
  EXPECT_EQ(Progress(*leech, 0)["downloaded"], Size() + kPieceLength);
}

} // namespace
