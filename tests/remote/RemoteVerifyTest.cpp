// torrent-verify on a real completed download: the check runs (status 2, "checking", with its
// progress) and ends with the download seeding again; a download that cannot be checked gets an
// error that says why, never "success".
#include <nlohmann/json.hpp>

#include "../downloads/DownloadTestSupport.h"
#include "meta/HashText.h"
#include "meta/MagnetLink.h"
#include "remote/RemoteHandler.h"
#include "remote/RemoteHost.h"

using namespace dltest;

namespace {


// Sends RPC calls straight to a CRemoteHandler, with no socket between, and compares the JSON
// answers with the state of the download itself. Call builds the request and parses the reply; Row
// uses it to fetch three fields of one torrent by its hash. One test completes a download, asks
// for a check and follows the status from 6 to 2 and back, with RunUntil waiting between the
// steps. The other asks for a check that has nothing to read.
class RemoteVerify : public DownloadTest {
 protected:
  nlohmann::json Call(const std::string& method, const std::string& arguments) {
    CRemoteRequest r;
    r.method = "POST";
    r.path = "/transmission/rpc";
    r.remoteAddress = "127.0.0.1";
    // The session id comes from the handler itself, which saves the 409 round trip a client would
    // need to learn it.
    r.headers = {{"Host", "127.0.0.1:9091"}, {"x-transmission-session-id", m_handler.Access().SessionId()}};
    r.body = R"({"method":")" + method + R"(","arguments":)" + arguments + "}";
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
    // The arguments are pasted in as text, so they must be valid JSON already.
    return nlohmann::json::parse(m_handler.Handle(r, m_config).body, nullptr, false);
  }
  nlohmann::json Row(const std::string& hash) {
    nlohmann::json answer =
        Call("torrent-get", R"({"ids":[")" + hash + R"("],"fields":["status","recheckProgress","percentDone"]})");
    // If the list is empty, indexing the mutable json adds a null, so the caller's comparison
    // fails instead of reading past the end.
    return answer["arguments"]["torrents"][0];
  }

  ListHost m_host;
  // Must stay below m_host, which its initialiser uses: members are built in the order of
  // declaration.
  CRemoteHandler m_handler{m_host};
  CRemoteConfig m_config{"127.0.0.1", "", "", false};  // no login, on purpose
};

} // namespace

TEST_F(RemoteVerify, VerifyOfACompletedDownloadChecksItAndShowsIt) {
  TestTorrent torrent(m_root.File("src"), "Checked", {{"a.bin", 50000}, {"b.bin", 30000}}, 16384, true);
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(WaitReady(d));
  FeedAll(d, torrent.Content(), 16384);
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
  const std::string hash = HashToHex(torrent.Meta().m_infoHash.data());
  EXPECT_EQ(Row(hash)["status"], 6);

  nlohmann::json answer = Call("torrent-verify", R"({"ids":[")" + hash + R"("]})");
  EXPECT_EQ(answer["result"], "success");
  nlohmann::json row = Row(hash);
  EXPECT_EQ(row["status"], 2) << "checking";
  EXPECT_LT(row["recheckProgress"].get<double>(), 1.0);
  EXPECT_LT(row["percentDone"].get<double>(), 1.0) << "nothing counts as done before the check reads it";
  {
    // The lock covers just this read and ends with the block, so RunUntil is not called with it
    // held.
    Locked hold;
    EXPECT_LT(d->m_verifiedPieces, static_cast<int32_t>(d->m_pieceCount)) << "the check reads every piece again";
  }
  ASSERT_TRUE(RunUntil([&] { return !d->IsFullCheckRunning(); }));
  row = Row(hash);
  EXPECT_EQ(row["status"], 6) << "seeding again";
  EXPECT_EQ(row["percentDone"], 1.0);
  Locked hold;
  EXPECT_EQ(d->m_verifiedPieces, static_cast<int32_t>(d->m_pieceCount));
  EXPECT_TRUE(d->IsCompleted());
}

TEST_F(RemoteVerify, ADownloadThatCannotBeCheckedGetsAnErrorNamingWhy) {
  // A download from a magnet link without its metadata has no pieces to read.
  const std::string hash(40, 'a');
  // Forty 'a' characters are a valid hex info hash, so the same text serves in the link and as the
  // RPC id.
  CMagnetLink link;
  ASSERT_TRUE(link.Parse("magnet:?xt=urn:btih:" + hash + "&dn=Waiting"));
  {
    Locked hold;
    ASSERT_NE(DownloadList.AddDownload(CDownloadRequest::FromMagnet(link)), nullptr);
  }
  nlohmann::json answer = Call("torrent-verify", R"({"ids":[")" + hash + R"("]})");
  // Checked first because get<std::string>() below throws on another type.
  ASSERT_TRUE(answer["result"].is_string());
  EXPECT_NE(answer["result"], "success");
  EXPECT_NE(answer["result"].get<std::string>().find("no metadata"), std::string::npos) << answer["result"];
}
