// A torrent named "." on a real download: its files go into a folder of its own, and the remote
// control's remove with data takes that folder and leaves the user's files in the download
// folder alone.
#include <nlohmann/json.hpp>

#include "DownloadTestSupport.h"
#include "meta/HashText.h"
#include "platform/FileUtil.h"
#include "remote/RemoteHandler.h"
#include "remote/RemoteHost.h"

using namespace dltest;

namespace {


class DotNameDownload : public DownloadTest {
 protected:
  std::string Rpc(const std::string& body) {
    CRemoteRequest r;
    r.method = "POST";
    r.path = "/transmission/rpc";
    r.remoteAddress = "127.0.0.1";
    r.headers = {{"Host", "127.0.0.1:9091"}, {"x-transmission-session-id", m_handler.Access().SessionId()}};
    r.body = body;
    CRemoteResponse response = m_handler.Handle(r, m_config);
    nlohmann::json answer = nlohmann::json::parse(response.body, nullptr, false);
    return answer.is_object() && answer["result"].is_string() ? answer["result"].get<std::string>() : response.body;
  }

  ListHost m_host;
  CRemoteHandler m_handler{m_host};
  CRemoteConfig m_config{"127.0.0.1", "", "", false};  // no login, on purpose
};

} // namespace

TEST_F(DotNameDownload, GetsAFolderOfItsOwnAndRemovingItLeavesTheUsersFiles) {
  // The user's own files, with the names the torrent's files have, in the download folder's root.
  const std::string root = DownloadPath();
  testing_support::WriteBytes(root + "/a.bin", "the user's a.bin");
  testing_support::WriteBytes(root + "/b.bin", "the user's b.bin");

  TestTorrent torrent(m_root.File("src"), ".", {{"a.bin", 20000}, {"b.bin", 30000}}, 16384, true);
  const std::string hash = HashToHex(torrent.Meta().m_infoHash.data());
  ASSERT_EQ(torrent.Meta().m_name, hash);
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(WaitReady(d));
  FeedAll(d, torrent.Content(), 16384);
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));

  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(testing_support::ReadBytes(root + "/" + hash + "/" + "ab"[i] + ".bin"), torrent.FileContent(i));
  EXPECT_EQ(testing_support::ReadBytes(root + "/a.bin"), "the user's a.bin");

  ASSERT_EQ(Rpc(R"({"method":"torrent-remove","arguments":{"ids":[")" + hash + R"("],"delete-local-data":true}})"),
            "success");
  EXPECT_FALSE(platform::FolderExists(root + "/" + hash));
  EXPECT_EQ(testing_support::ReadBytes(root + "/a.bin"), "the user's a.bin");
  EXPECT_EQ(testing_support::ReadBytes(root + "/b.bin"), "the user's b.bin");
  EXPECT_TRUE(platform::FolderExists(root));
}
