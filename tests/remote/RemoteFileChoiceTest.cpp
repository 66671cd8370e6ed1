// The remote control's file choice on a real download: a file skipped with files-unwanted and
// wanted again with files-wanted after the download completed is fetched and written out beside
// the others.
#include <nlohmann/json.hpp>

#include "../downloads/DownloadTestSupport.h"
#include "meta/HashText.h"
#include "platform/FileUtil.h"
#include "remote/RemoteHandler.h"
#include "remote/RemoteHost.h"

using namespace dltest;

namespace {


class RemoteFileChoice : public DownloadTest {
 protected:
  // The result of a torrent-set for the download with these arguments.
  std::string TorrentSet(const std::string& hash, const std::string& arguments) {
    CRemoteRequest r;
    r.method = "POST";
    r.path = "/transmission/rpc";
    r.remoteAddress = "127.0.0.1";
    r.headers = {{"Host", "127.0.0.1:9091"}, {"x-transmission-session-id", m_handler.Access().SessionId()}};
    r.body = R"({"method":"torrent-set","arguments":{"ids":[")" + hash + "\"]," + arguments + "}}";
    CRemoteResponse response = m_handler.Handle(r, m_config);
    nlohmann::json answer = nlohmann::json::parse(response.body, nullptr, false);
    return answer.is_object() && answer["result"].is_string() ? answer["result"].get<std::string>() : response.body;
  }

  ListHost m_host;
  CRemoteHandler m_handler{m_host};
  CRemoteConfig m_config{"127.0.0.1", "", "", false};  // no login, on purpose
};

} // namespace

TEST_F(RemoteFileChoice, FilesWantedAfterCompletionFetchesTheSkippedFile) {
  TestTorrent torrent(m_root.File("src"), "Remote", {{"a.bin", 20000}, {"b.bin", 50000}, {"c.bin", 10000}}, 16384, true);
  const std::string& content = torrent.Content();
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  const std::string hash = HashToHex(torrent.Meta().m_infoHash.data());
  ASSERT_EQ(TorrentSet(hash, R"("files-unwanted":[1])"), "success");
  ASSERT_TRUE(WaitReady(d));
  // b.bin (20000 to 70000) alone fills pieces 2 and 3; 1 and 4 it shares with a.bin and c.bin.
  for (uint32_t piece : {0u, 1u, 4u}) {
    const uint64_t offset = uint64_t{piece} * 16384;
    ASSERT_TRUE(Feed(d, offset, std::string_view(content).substr(offset, 16384)));
  }
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
  ASSERT_FALSE(platform::FileExists(DownloadPath() + "/Remote/b.bin"));

  ASSERT_EQ(TorrentSet(hash, R"("files-wanted":[1])"), "success");
  {
    Locked hold;
    EXPECT_FALSE(d->IsCompleted());
    EXPECT_EQ(d->GetVolumeRemaining(), 2u * 16384);
  }
  for (uint32_t piece : {2u, 3u}) {
    const uint64_t offset = uint64_t{piece} * 16384;
    ASSERT_TRUE(Feed(d, offset, std::string_view(content).substr(offset, 16384)));
  }
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(testing_support::ReadBytes(DownloadPath() + "/Remote/" + "abc"[i] + ".bin"), torrent.FileContent(i));
}
