// Removing a download with its data, through the engine and through the remote control's
// torrent-remove: exactly the files the download created go (and the folders it made, once
// empty); a file the user had there, put there since, or keeps in a folder the download folder
// setting now names, stays with its bytes.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "DownloadTestSupport.h"
#include "app/SettingsStore.h"
#include "meta/HashText.h"
#include "platform/Archive.h"
#include "platform/FileUtil.h"
#include "platform/Tick.h"
#include "remote/RemoteHandler.h"
#include "remote/RemoteHost.h"

using namespace dltest;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

namespace {

constexpr uint32_t kPiece = 16384;
// a.bin is pieces 0-2 (sharing piece 2 with sub/b.bin): fed alone, it is written out early.
const std::vector<FileSpec> kFiles = {{"a.bin", 40000}, {"sub/b.bin", 70001}, {"c.bin", 20000}};


enum Door { kEngine, kRemote };
const Door kDoors[] = {kEngine, kRemote};
const char* DoorName(Door door) { return door == kEngine ? "Remove(true)" : "torrent-remove delete-local-data"; }

class RemoveData : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    m_first = DownloadPath();
    m_second = m_root.File("Second");
  }

  // "1/x" is x in the download folder the download started with, "2/x" in the second one.
  std::string At(const std::string& where) const { return (where[0] == '1' ? m_first : m_second) + where.substr(1); }

  void RemoveWithData(CDownload* d, TestTorrent& torrent, Door door) {
    if (door == kEngine) {
      Locked hold;
      d->Remove(true);
    } else {
      CRemoteRequest r;
      r.method = "POST";
      r.path = "/transmission/rpc";
      r.remoteAddress = "127.0.0.1";
      r.headers = {{"Host", "127.0.0.1:9091"}, {"x-transmission-session-id", m_handler.Access().SessionId()}};
      r.body = R"({"method":"torrent-remove","arguments":{"ids":[")" +
               HashToHex(torrent.Meta().m_infoHash.data()) +
               R"("],"delete-local-data":true}})";
      nlohmann::json answer = nlohmann::json::parse(m_handler.Handle(r, m_config).body, nullptr, false);
      EXPECT_EQ(answer.value("result", std::string()), "success");
    }
    Locked hold;
    EXPECT_EQ(DownloadList.Count(), 0u);
  }

  void Reset() {
    DownloadList.CloseAll();
    std::filesystem::remove_all(m_first);
    std::filesystem::remove_all(m_second);
    Settings.General.DownloadPath = m_first;
  }

  void FeedPieces(CDownload* d, const std::string& content, uint32_t from, uint32_t to) {
    for (uint32_t piece = from; piece < to && uint64_t{piece} * kPiece < content.size(); ++piece) {
      const uint64_t at = uint64_t{piece} * kPiece;
      Feed(d, at, std::string_view(content).substr(at, std::min<uint64_t>(kPiece, content.size() - at)));
    }
  }

  // The bytes of each path, to find them unchanged afterwards.
  std::map<std::string, std::string> Snapshot(const std::vector<std::string>& paths) const {
    std::map<std::string, std::string> bytes;
    for (const std::string& p : paths) {
      EXPECT_TRUE(platform::FileExists(At(p))) << p << " should be there before the removal";
      bytes[p] = ReadBytes(At(p));
    }
    return bytes;
  }

  void ExpectAfterRemoval(const std::vector<std::string>& gone, const std::map<std::string, std::string>& kept) const {
    for (const std::string& p : gone) EXPECT_FALSE(std::filesystem::exists(At(p))) << p << " is the download's";
    for (const auto& [p, bytes] : kept) {
      EXPECT_TRUE(platform::FileExists(At(p))) << p << " is the user's";
      EXPECT_TRUE(ReadBytes(At(p)) == bytes) << p << " changed";
    }
  }

  std::string m_first, m_second;
  ListHost m_host;
  CRemoteHandler m_handler{m_host};
  CRemoteConfig m_config{"127.0.0.1", "", "", false};  // no login, on purpose
};

} // namespace

TEST_F(RemoveData, DeletesExactlyWhatTheDownloadCreated) {
  struct Case {
    const char* what;
    std::function<void(const TestTorrent&)> before;  // the download folder before the download
    bool complete;                                    // else only a.bin, written out early
    std::function<void(const TestTorrent&)> after;   // what changes before the removal
    bool restart;                                     // the program stops and starts before it
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  } cases[] = {
      {"the user had c.bin where the torrent puts it",
       [&](const TestTorrent&) { WriteBytes(At("1/Album/c.bin"), "the user's own c.bin"); }, true, nullptr, false,
       {"1/Album/a.bin", "1/Album/sub"}, {"1/Album/c.bin"}},
      {"the download folder changed to one with files of the same names", nullptr, true,
       [&](const TestTorrent& t) {
         Settings.General.DownloadPath = m_second;
         for (size_t i = 0; i < kFiles.size(); ++i) WriteBytes(At("2/Album/" + kFiles[i].path), t.FileContent(i));
       },
       true, {"1/Album"}, {"2/Album/a.bin", "2/Album/sub/b.bin", "2/Album/c.bin"}},
      {"unfinished, a.bin written out", nullptr, false, nullptr, false, {"1/Album"}, {}},
      {"unfinished, a.bin written out, after a restart", nullptr, false, nullptr, true, {"1/Album"}, {}},
      {"the user replaced a.bin by a file of theirs and rewrote sub/b.bin in place", nullptr, true,
       [&](const TestTorrent&) {
         ASSERT_TRUE(platform::DeleteFile(At("1/Album/a.bin")));
         WriteBytes(At("1/Album/a.bin"), "mine now");
         platform::SleepMs(20);  // a later modification time on every file system
         WriteBytes(At("1/Album/sub/b.bin"), std::string(70001, 'u'));
       },
       false, {"1/Album/c.bin"}, {"1/Album/a.bin", "1/Album/sub/b.bin"}},
  };
  uint32_t seed = 40;
  for (const Case& c : cases)
    for (Door door : kDoors) {
      SCOPED_TRACE(std::string(c.what) + ", " + DoorName(door));
      Reset();
      TestTorrent torrent(m_root.File("src"), "Album", kFiles, kPiece, true, ++seed);
      if (c.before) c.before(torrent);
      CDownload* d = Add(torrent);
      ASSERT_NE(d, nullptr);
      ASSERT_TRUE(WaitReady(d));
      std::string dataPath;
      {
        Locked hold;
        dataPath = d->m_dataPath;
      }
      if (c.complete) {
        FeedPieces(d, torrent.Content(), 0, 100);
        // Completed, or stopped when a file could not be written: either way nothing runs.
        ASSERT_TRUE(RunUntil([&] { return d->IsFinished() && d->m_task == nullptr; }));
      } else {
        FeedPieces(d, torrent.Content(), 0, 3);
        ASSERT_TRUE(RunUntil([&] { return platform::FileExists(At("1/Album/a.bin")) && d->m_task == nullptr; }));
        Locked hold;
        ASSERT_FALSE(d->IsFinished());
      }
      ASSERT_TRUE(platform::FileExists(At("1/Album/a.bin")));
      if (c.after) c.after(torrent);
      if (c.restart) {
        DownloadList.CloseAll();
        DownloadList.LoadAll();
        Locked hold;
        ASSERT_EQ(DownloadList.Count(), 1u);
        d = DownloadList.Snapshot()[0];
      }
      const std::map<std::string, std::string> kept = Snapshot(c.kept);
      RemoveWithData(d, torrent, door);
      ExpectAfterRemoval(c.gone, kept);
      EXPECT_FALSE(platform::FileExists(dataPath));
      EXPECT_FALSE(platform::FileExists(dataPath + ".wd"));
    }
}

// Seeding from files the user already had: the data is theirs, never the download's to delete.
TEST_F(RemoveData, ASeedKeepsTheUsersOwnFile) {
  for (Door door : kDoors) {
    SCOPED_TRACE(DoorName(door));
    Reset();
    TestTorrent torrent(m_root.File("src"), "Solo.bin", {{"Solo.bin", 50000}}, kPiece, false, door == kEngine ? 60 : 61);
    const std::string mine = m_root.File("mine/Solo.bin");
    WriteBytes(mine, torrent.Content());
    CDownload* d = Add(torrent);
    ASSERT_NE(d, nullptr);
    {
      Locked hold;
      ASSERT_TRUE(d->SetSeeding(mine));
    }
    RemoveWithData(d, torrent, door);
    EXPECT_TRUE(ReadBytes(mine) == torrent.Content());
  }
}

// A state file written before the record: remove with data deletes what it names as written by
// the download while those files are as it knew them, and nothing in the download folder as set
// now.
TEST_F(RemoveData, AnOldStateFileDeletesOnlyWhatItNamesUnchanged) {
  uint32_t seed = 70;
  for (Door door : kDoors) {
    SCOPED_TRACE(DoorName(door));
    Reset();
    TestTorrent torrent(m_root.File("src"), "Album", kFiles, kPiece, true, ++seed);
    CDownload* d = Add(torrent);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(WaitReady(d));
    FeedPieces(d, torrent.Content(), 0, 100);
    ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
    std::string statePath;
    size_t recordBytes = 0;
    {
      Locked hold;
      statePath = d->CompletedStatePath() + ".wd";
      platform::ArchiveWriter record;
      d->WrittenFiles().Serialize(record);
      recordBytes = record.Data().size();
    }
    DownloadList.CloseAll();
    // The same state as the version before wrote it: no record at its end.
    std::string bytes = ReadBytes(statePath);
    ASSERT_GT(bytes.size(), 7 + recordBytes);
    platform::ArchiveWriter version;
    version.U32(35);
    bytes.replace(3, 4, version.Data());
    bytes.resize(bytes.size() - recordBytes);
    WriteBytes(statePath, bytes);

    platform::SleepMs(20);
    WriteBytes(At("1/Album/c.bin"), std::string(20000, 'c'));  // changed by the user since
    Settings.General.DownloadPath = m_second;
    for (size_t i = 0; i < kFiles.size(); ++i) WriteBytes(At("2/Album/" + kFiles[i].path), torrent.FileContent(i));
    const std::map<std::string, std::string> kept =
        Snapshot({"1/Album/c.bin", "2/Album/a.bin", "2/Album/sub/b.bin", "2/Album/c.bin"});

    DownloadList.LoadAll();
    {
      Locked hold;
      ASSERT_EQ(DownloadList.Count(), 1u);
      d = DownloadList.Snapshot()[0];
      ASSERT_TRUE(d->IsCompleted());
    }
    RemoveWithData(d, torrent, door);
    ExpectAfterRemoval({"1/Album/a.bin", "1/Album/sub/b.bin"}, kept);
  }
}
