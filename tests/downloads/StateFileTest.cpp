// Download state files: the record written field by field and read back, the refusal of damaged
// or hostile files with the fall-back to the backup, the crash-safe save, and the start-up load.
#include <dirent.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "DownloadTestSupport.h"
#include "app/SettingsStore.h"
#include "downloads/NetworkSeam.h"
#include "meta/MagnetLink.h"
#include "platform/Archive.h"
#include "platform/FileUtil.h"

using namespace dltest;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Flattens the linked list into offset and length pairs, in list order, so that two lists can be
// compared with one EXPECT_EQ. An empty list gives an empty vector.
Ranges Dump(const CByteRangeList& list) {
  Ranges out;
  for (CByteRange* r = list.Head(); r; r = r->next) out.emplace_back(r->offset, r->length);
  return out;
}

// Overwrites as many bytes as it puts in, so the length stays the same and offsets worked out
// beforehand still hold. Patch(bytes, 3, U32(31)) changes bytes 3 to 6, the version behind the
// three signature letters. The argument is a copy, so the caller's bytes stay as they were for the
// next case.
std::string Patch(std::string bytes, size_t at, const std::string& with) {
  EXPECT_LE(at + with.size(), bytes.size());
  bytes.replace(at, with.size(), with);
  return bytes;
}

// The four bytes come from the same archive writer that the state is serialized with, so patches
// and comparisons follow its byte order instead of repeating it here.
std::string U32(uint32_t v) {
  platform::ArchiveWriter w;
  w.U32(v);
  return w.Data();
}

// Fixture for tests that save a download, close the list and load the file again. The tests copy
// the path and whatever else they need out of the download before DownloadList.CloseAll() and work
// from the copies and the file afterwards.
class StateFile : public DownloadTest {
 protected:
  // A download part way through: some blocks present, pieces in every state, three sources (one
  // with received ranges), flags set.
  CDownload* MakeRich(TestTorrent& torrent) {
    CDownload* d = Add(torrent);
    EXPECT_TRUE(WaitReady(d));
    Locked hold;
    const std::string& c = torrent.Content();
    // With 1024-byte pieces, bytes 0 to 1023 complete piece 0. Each block is stored first and then
    // noted, because the stored ranges and the piece states are separate records and both have to
    // come back.
    d->SubmitData(0, c.data(), 512);  // piece 0 in two blocks
    d->NotePartialBlock(0);
    d->SubmitData(512, c.data() + 512, 512);
    d->NoteFinalBlock(0);
    d->SubmitData(2048, c.data() + 2048, 512);  // half of piece 2
    d->NotePartialBlock(2);
    // Stored without a note to the piece states: in the 6300-byte round trip these bytes lie in
    // piece 4, yet the partial count stays at 1 for piece 2. This shows that the ranges are kept
    // on their own and not derived from the states.
    d->SubmitData(5000, c.data() + 5000, 100);
    // The index switches the optional fields, so flags and ports occur both set and unset: source
    // 0 has the GUID flag, source 1 has port 0 and is a push source, source 2 is the HTTP one with
    // a server port and a file name.
    for (int i = 0; i < 3; ++i) {
      CPeerSource* s = new CPeerSource;
      s->m_url = "btc://192.168.1." + std::to_string(i) + ":688" + std::to_string(i) + "/ABC/DEF/";
      s->m_protocol = i == 2 ? CPeerSource::kProtocolHTTP : CPeerSource::kProtocolBitTorrent;
      s->m_hasGUID = i == 0;
      for (int k = 0; k < 16; ++k) s->m_guid[k] = static_cast<uint8_t>(k * 7 + i);
      s->m_address[0] = 192;
      s->m_address[1] = 168;
      s->m_address[2] = 1;
      s->m_address[3] = static_cast<uint8_t>(i);
      s->m_port = i == 1 ? 0 : static_cast<uint16_t>(6880 + i);
      s->m_serverPort = i == 2 ? 8080 : 0;
      s->m_serverAddress[0] = 9;
      // The name holds a three-byte UTF-8 character, so the string has to survive as more than
      // plain ASCII. The other two sources cover the empty string.
      s->m_fileName = i == 2 ? "file \xE2\x82\xAC.bin" : "";
      s->m_fileIndex = static_cast<uint32_t>(i * 3);
      s->m_push = i == 1;
      s->m_hashConfirmed = i == 2;
      s->m_clientName = "BitTorrent";
      s->m_nickname = "nick" + std::to_string(i);
      s->m_speed = 1000u * static_cast<uint32_t>(i);
      s->m_incoming = i == 1;
      s->m_wholeFile = i == 2;
      // The value needs 57 bits, more than the 53 a double holds exactly, so a loss of low bits on
      // the way through the file would show up in the comparison.
      s->m_lastSeen = 0x01D9ABCDEF012345ull + static_cast<uint64_t>(i);
      d->AddPeerSource(s);
      if (i == 0) {
        // The same ranges as two of the stretches stored above, 0 to 1023 and 5000 to 5099. They
        // are noted after the source has joined the download and end up in its received ranges.
        d->NoteBlockFromSource(s, 0, 1024);
        d->NoteBlockFromSource(s, 5000, 100);
      }
    }
    d->m_expanded = true;
    d->m_boosted = true;
    d->m_shared = false;
    d->Pause();
    return d;
  }

  // Takes the lock itself, and the tests call it while not holding it. The bytes are read back
  // from disk under that same lock, so they are those of this save.
  std::string SaveAndRead(CDownload* d) {
    Locked hold;
    EXPECT_TRUE(d->SaveState(true));
    return ReadBytes(d->m_dataPath + ".wd");
  }
};

} // namespace

// The download's trackers, in the order its announces try them, come back after a restart; a file
// of the version before knew only the announce URL, which becomes the whole list.
TEST_F(StateFile, TheTrackerListSurvivesARestart) {
  TestTorrent torrent(m_root.File("src"), "Trackers", {{"t.bin", 3000}}, 1024, false);
  CDownload* d = MakeRich(torrent);
  std::vector<std::vector<std::string>> tiers;
  std::string path;
  {
    Locked hold;
    // Replaces the list, so the torrent's own announce URL is no longer in it. That is what makes
    // the version 31 load at the end tell the two sources of trackers apart.
    d->SetTrackers({{"udp://a.example:1/announce", "http://b.example/announce", "udp://c.example:2"},
                    {"https://d.example/announce"}});
    // The merge goes tier by tier: b.example is already known and is dropped, e.example joins the
    // end of the first tier, the empty tier adds nothing, and f.example opens a third tier. The
    // tiers then hold 4, 1 and 1 URLs.
    d->AddTrackers({{"http://b.example/announce", "http://e.example/announce"}, {}, {"udp://f.example:3"}});
    tiers = d->Trackers().Tiers();
    path = d->m_dataPath;
  }
  ASSERT_EQ(tiers.size(), 3u);
  EXPECT_EQ(tiers[0].size(), 4u);
  EXPECT_EQ(tiers[0].back(), "http://e.example/announce");
  EXPECT_EQ(tiers[2], (std::vector<std::string>{"udp://f.example:3"}));
  std::string bytes = SaveAndRead(d);
  DownloadList.CloseAll();

  std::unique_ptr<CDownload> back = CDownload::LoadState(path + ".wd");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Trackers().Tiers(), tiers);
  // One announce target for each tracker across the tiers: 4 + 1 + 1 = 6.
  EXPECT_EQ(back->GetAnnounceInfo().targets.size(), 6u);
  back.reset();

  // Just the version number changes. The loader must go by it and build a single tier from the
  // torrent's announce URL, although the saved tiers are still among the bytes.
  WriteBytes(path + ".wd", Patch(bytes, 3, U32(31)));
  back = CDownload::LoadState(path + ".wd");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Trackers().Tiers(), (std::vector<std::vector<std::string>>{{"http://127.0.0.1:1/announce"}}));
}

TEST_F(StateFile, RoundTripKeepsEveryStoredField) {
  // 5000 + 0 + 1300 = 6300 bytes, which makes six full pieces of 1024 and a last one of 156. The
  // empty file in the middle checks that a file without data keeps its place and its piece span.
  TestTorrent torrent(m_root.File("src"), "Round Trip", {{"a/x.bin", 5000}, {"b.bin", 0}, {"c.bin", 1300}}, 1024, true);
  CDownload* d = MakeRich(torrent);
  std::string bytes = SaveAndRead(d);
  ASSERT_EQ(bytes.substr(0, 3), "WDL");
  EXPECT_EQ(bytes.substr(3, 4), U32(36));

  // Keep what the loaded one must equal, then let the program "exit".
  Locked hold;
  const std::string dataPath = d->m_dataPath;
  const uint32_t listID = d->m_listID;
  const Ranges missing = Dump(d->m_dataFile->Missing());
  const std::vector<uint8_t> states = d->PieceStates();
  // Holds values rather than pointers, because the sources are compared after the list that held
  // their download has been closed. Arrays become vectors so that EXPECT_EQ compares their
  // contents and not their addresses.
  struct SourceCopy {
    std::string url, fileName, client, nick;
    uint32_t protocol, fileIndex, speed;
    bool hasGUID, push, confirmed, incoming, whole, delivered;
    std::vector<uint8_t> guid, address, serverAddress;
    uint16_t port, serverPort;
    uint64_t lastSeen;
    Ranges received;
  };
  std::vector<SourceCopy> sources;
  for (CPeerSource* s = d->GetFirstSource(); s; s = s->m_next)
    sources.push_back({s->m_url, s->m_fileName, s->m_clientName, s->m_nickname, s->m_protocol, s->m_fileIndex,
                       s->m_speed, s->m_hasGUID, s->m_push, s->m_hashConfirmed, s->m_incoming, s->m_wholeFile,
                       s->m_deliveredData, std::vector<uint8_t>(s->m_guid, s->m_guid + 16),
                       std::vector<uint8_t>(s->m_address, s->m_address + 4),
                       std::vector<uint8_t>(s->m_serverAddress, s->m_serverAddress + 4), s->m_port, s->m_serverPort,
                       s->m_lastSeen, Dump(s->m_receivedRanges)});
  DownloadList.CloseAll();

  std::unique_ptr<CDownload> back = CDownload::LoadState(dataPath + ".wd");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->m_dataPath, dataPath);
  EXPECT_EQ(back->m_displayName, "Round Trip");
  EXPECT_EQ(back->m_size, 6300u);
  EXPECT_FALSE(back->m_hasSHA1);
  EXPECT_TRUE(back->m_hasInfoHash && back->m_infoHashTrusted);
  EXPECT_EQ(back->m_infoHash, torrent.Meta().m_infoHash);
  EXPECT_EQ(back->m_listID, listID);
  EXPECT_TRUE(back->m_expanded);
  EXPECT_TRUE(back->m_paused);
  EXPECT_TRUE(back->m_boosted);
  EXPECT_FALSE(back->m_shared);
  EXPECT_FALSE(back->IsActive()) << "activation is not stored";
  ASSERT_TRUE(back->m_dataFile);
  // Loading restores the record of what is missing without opening the data file.
  EXPECT_FALSE(back->m_dataFile->IsOpen());
  EXPECT_EQ(back->m_dataFile->GetSize(), 6300u);
  EXPECT_EQ(Dump(back->m_dataFile->Missing()), missing);
  // 6300 - 1636 = 4664 bytes: the gaps are 1024 bytes from 1024, 2440 from 2560 and 1200 from
  // 5100.
  EXPECT_EQ(back->m_dataFile->GetRemaining(), 6300u - 1024 - 512 - 100);
  EXPECT_EQ(back->PieceStates(), states);
  // Checks on the saved states themselves: without them the comparison above would also pass if
  // both sides had lost the piece states in the same way.
  EXPECT_EQ(states[0], kPieceReceived);
  EXPECT_EQ(states[2], kPiecePartial);
  EXPECT_EQ(back->m_piecesReceived, 1);
  EXPECT_EQ(back->m_piecesPartial, 1);
  const CTorrentMeta& m = back->m_torrent;
  const CTorrentMeta& o = torrent.Meta();
  EXPECT_TRUE(m.m_valid);
  EXPECT_EQ(m.m_infoHash, o.m_infoHash);
  EXPECT_EQ(m.m_totalSize, o.m_totalSize);
  EXPECT_EQ(m.m_pieceLength, o.m_pieceLength);
  EXPECT_EQ(m.m_pieceCount, o.m_pieceCount);
  EXPECT_EQ(m.m_pieceHashes, o.m_pieceHashes);
  EXPECT_EQ(m.m_name, o.m_name);
  EXPECT_EQ(m.m_announce, o.m_announce);
  // ASSERT rather than EXPECT, since the loop indexes both lists by the same number.
  ASSERT_EQ(m.m_files.size(), o.m_files.size());
  for (size_t i = 0; i < m.m_files.size(); ++i) {
    EXPECT_EQ(m.m_files[i].m_path, o.m_files[i].m_path);
    EXPECT_EQ(m.m_files[i].m_size, o.m_files[i].m_size);
    EXPECT_EQ(m.m_files[i].m_firstPiece, o.m_files[i].m_firstPiece);
    EXPECT_EQ(m.m_files[i].m_pieceSpan, o.m_files[i].m_pieceSpan);
  }
  // The count must match before the walk, because the loop uses the position in the list as an
  // index into the copies. Sources must therefore also come back in their old order.
  ASSERT_EQ(back->GetSourceCount(), 3u);
  size_t i = 0;
  for (CPeerSource* s = back->GetFirstSource(); s; s = s->m_next, ++i) {
    const SourceCopy& c = sources[i];
    EXPECT_EQ(s->m_url, c.url);
    EXPECT_EQ(s->m_protocol, c.protocol);
    EXPECT_EQ(s->m_hasGUID, c.hasGUID);
    // The GUID bytes are compared just where the flag says there is one. Sources 1 and 2 have
    // bytes set but no flag, and the test asks nothing about those bytes after loading.
    if (c.hasGUID) {
      EXPECT_EQ(std::vector<uint8_t>(s->m_guid, s->m_guid + 16), c.guid);
    }
    EXPECT_EQ(s->m_port, c.port);
    // Same rule for addresses: the port decides. Source 1 has an address but port 0, so its
    // address is left out; the server address below is compared for source 2 alone.
    if (c.port) {
      EXPECT_EQ(std::vector<uint8_t>(s->m_address, s->m_address + 4), c.address);
    }
    EXPECT_EQ(s->m_serverPort, c.serverPort);
    if (c.serverPort) {
      EXPECT_EQ(std::vector<uint8_t>(s->m_serverAddress, s->m_serverAddress + 4), c.serverAddress);
    }
    EXPECT_EQ(s->m_fileName, c.fileName);
    EXPECT_EQ(s->m_fileIndex, c.fileIndex);
    EXPECT_EQ(s->m_push, c.push);
    EXPECT_EQ(s->m_hashConfirmed, c.confirmed);
    EXPECT_EQ(s->m_clientName, c.client);
    EXPECT_EQ(s->m_nickname, c.nick);
    EXPECT_EQ(s->m_speed, c.speed);
    EXPECT_EQ(s->m_incoming, c.incoming);
    EXPECT_EQ(s->m_wholeFile, c.whole);
    EXPECT_EQ(s->m_deliveredData, c.delivered);
    EXPECT_EQ(s->m_lastSeen, c.lastSeen);
    EXPECT_EQ(Dump(s->m_receivedRanges), c.received);
  }
  // Makes sure the comparison of ranges in the loop was not one of empty lists.
  EXPECT_EQ(sources[0].received, (Ranges{{0, 1024}, {5000, 100}}));
}

// A size is stored as a double, which is exact up to 2^53. 2^53 + 1 lies halfway between two
// doubles and rounds to the even one, so it comes back as 2^53, while 12345 is unchanged. An
// unknown size must come back as kUnknownSize and not as 0.
TEST_F(StateFile, SizesSurviveAsDoubles) {
  struct Case { bool known; uint64_t size; uint64_t back; } cases[] = {
      {false, 0, CDownloadCore::kUnknownSize},
      {true, (1ull << 53) + 1, 1ull << 53},
      {true, 12345, 12345},
  };
  for (const Case& c : cases) {
    CDownloadRequest request;
    request.kind = CDownloadRequest::kFromTorrent;
    request.hasInfoHash = true;
    // Gives each case a hash of its own from the low byte of its size: 0, 1 and 57.
    request.infoHash[0] = static_cast<uint8_t>(c.size);
    request.infoHash[1] = 1;
    request.displayName = "no torrent " + std::to_string(c.size);
    request.hasSize = c.known;
    request.size = c.size;
    CDownload* d = DownloadList.AddDownload(request);
    ASSERT_NE(d, nullptr);
    std::string path;
    {
      Locked hold;
      ASSERT_TRUE(d->SaveState(false));
      path = d->m_dataPath;
    }
    DownloadList.CloseAll();
    std::unique_ptr<CDownload> back = CDownload::LoadState(path + ".wd");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->m_size, c.back);
    EXPECT_EQ(back->HasKnownSize(), c.known);
  }
}

TEST_F(StateFile, SaveReplacesTheFileInOneStepAndLeavesNoBackup) {
  TestTorrent torrent(m_root.File("src"), "Save", {{"Save", 3000}}, 1024, false);
  CDownload* d = Add(torrent);
  ASSERT_TRUE(WaitReady(d));
  std::string first = SaveAndRead(d);
  // Held to the end of the test, so that the state serialized for comparison is the state that was
  // just saved.
  Locked hold;
  EXPECT_FALSE(platform::FileExists(d->m_dataPath + ".wd.sav"));
  // Pausing changes a stored flag; without a change the second save would give the same bytes and
  // could not be told from no save at all.
  d->Pause();
  ASSERT_TRUE(d->SaveState(false));
  std::string second = ReadBytes(d->m_dataPath + ".wd");
  EXPECT_NE(first, second);
  platform::ArchiveWriter expected;
  // Serializing again must give byte for byte what is on disk, so the file holds the archive and
  // nothing around it.
  d->Serialize(expected);
  EXPECT_EQ(second, expected.Data());
  EXPECT_FALSE(platform::FileExists(d->m_dataPath + ".wd.sav"));
  // A successful save takes over the change counter, which marks the current state as saved.
  EXPECT_EQ(d->m_savedCounter, d->m_changeCounter);
}

TEST_F(StateFile, VersionsOneToThirtySixAreRead) {
  CDownloadRequest request;
  request.kind = CDownloadRequest::kFromTorrent;
  request.hasInfoHash = true;
  request.infoHash[5] = 9;
  request.displayName = "versions";
  CDownload* d = DownloadList.AddDownload(request);
  std::string bytes = SaveAndRead(d);
  std::string path;
  {
    Locked hold;
    path = d->m_dataPath;
  }
  DownloadList.CloseAll();
  // Version 36 ends with the record of what the download created (two empty counts); before it,
  // the file ended with the (empty) record of files written out.
  ASSERT_EQ(bytes.substr(bytes.size() - 4), std::string(4, '\0'));
  const std::string v35 = bytes.substr(0, bytes.size() - 4);
  // Before version 33 the record of the info hash and the info dictionary (28 bytes here: flag,
  // hash, no dictionary) did not stand before the last 22 bytes (the list's own fields, no trackers), the 4 of the completion flag
  // and the 6 of the (empty) record of files written out.
  std::string old = v35;
  // Counted from the end: 6 + 4 + 22 = 32 bytes of later fields stay, and the 28 before them go.
  // The offsets hold because this download has no trackers, no info dictionary and no files
  // written out; with any of these the fields would be longer.
  old.erase(v35.size() - 6 - 4 - 22 - 28, 28);
  // Covers both ends of the accepted range and the versions around each change of layout.
  // 0xFFFFFFFF would be -1 as a signed number, so it must fail the upper limit and not slip below
  // it.
  struct Case { uint32_t version; bool accepted; } cases[] = {{0, false}, {1, true}, {28, true}, {31, true}, {32, true}, {33, true}, {34, true}, {35, true}, {36, true}, {37, false}, {0xFFFFFFFF, false}};
  for (const Case& c : cases) {
    // Each version gets a body to match: the full bytes from 36 on, the one without the last
    // record for 33 to 35, and the one also without the hash and dictionary record below that.
    WriteBytes(path + ".wd", Patch(c.version >= 36 ? bytes : c.version >= 33 ? v35 : old, 3, U32(c.version)));
    // No backup lies beside the file, so a refusal shows as a null result instead of an older
    // state.
    EXPECT_EQ(CDownload::LoadState(path + ".wd") != nullptr, c.accepted) << c.version;
  }
  // Version 36 without its record is cut short.
  WriteBytes(path + ".wd", Patch(v35, 3, U32(36)));
  EXPECT_EQ(CDownload::LoadState(path + ".wd"), nullptr);
}

TEST_F(StateFile, MagnetDownloadsAndInfoDictionariesSurviveARestart) {
  // A magnet link's download without metadata: its hash, name and trackers come back.
  CMagnetLink link;
  ASSERT_TRUE(link.Parse("magnet:?xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A&dn=Linked"
                         "&tr=http%3A%2F%2F127.0.0.1%3A1%2Fa&tr=udp%3A%2F%2F127.0.0.1%3A2"));
  CDownload* magnet = DownloadList.AddDownload(CDownloadRequest::FromMagnet(link));
  ASSERT_NE(magnet, nullptr);
  std::string magnetPath;
  {
    Locked hold;
    ASSERT_TRUE(magnet->SaveState(true));
    magnetPath = magnet->m_dataPath;
  }
  // A torrent's download keeps its info dictionary, so it can serve it.
  TestTorrent torrent(m_root.File("src"), "Kept", {{"Kept", 3000}}, 1024, false);
  CDownload* d = Add(torrent);
  ASSERT_TRUE(WaitReady(d));
  std::string torrentPath, saved;
  {
    Locked hold;
    torrentPath = d->m_dataPath;
  }
  saved = SaveAndRead(d);
  DownloadList.CloseAll();

  std::unique_ptr<CDownload> back = CDownload::LoadState(magnetPath + ".wd");
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->NeedsMetadata());
  EXPECT_EQ(back->m_infoHash, link.m_infoHash);
  EXPECT_EQ(back->GetDisplayName(), "Linked");
  // Each tr parameter of the link forms a tier of its own, in the link's order, and the first
  // tracker serves as the announce URL.
  EXPECT_EQ(back->Trackers().Tiers(), (std::vector<std::vector<std::string>>{{link.m_trackers[0]}, {link.m_trackers[1]}}));
  EXPECT_EQ(back->GetAnnounceInfo().announceURL, "http://127.0.0.1:1/a");

  back = CDownload::LoadState(torrentPath + ".wd");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->m_torrent.m_infoBytes, torrent.Meta().m_infoBytes);
  EXPECT_FALSE(back->m_torrent.IsPrivate());

  // A file of the previous version has no dictionary: it is read from the torrent's copy, and
  // without the copy the download passes nothing on, as if it were private.
  const std::string& info = torrent.Meta().m_infoBytes;
  std::string old = saved;
  // Searches from the end for the copy to cut out. The 8 bytes before it are checked next, so that
  // exactly the flag, the length and the dictionary are removed and the fields after them stay
  // intact.
  const size_t at = old.rfind(info);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(old.substr(at - 8, 8), U32(0) + U32(static_cast<uint32_t>(info.size()))) << "flag and length before it";
  old.erase(at - 8, 8 + info.size());
  WriteBytes(torrentPath + ".wd", Patch(old, 3, U32(31)));
  back = CDownload::LoadState(torrentPath + ".wd");
  ASSERT_NE(back, nullptr);
  // The cut file no longer holds the dictionary, so an equal value can only have come from the
  // torrent's copy in the torrent folder.
  EXPECT_EQ(back->m_torrent.m_infoBytes, info) << "from " << Settings.Torrent.TorrentPath.Get();
  EXPECT_FALSE(back->m_torrent.IsPrivate());
  // Must succeed, or the next load would find the copy again and the case without a dictionary
  // would not be tested.
  ASSERT_TRUE(platform::DeleteFile(Settings.Torrent.TorrentPath.Get() + "/Kept.torrent"));
  // Written once more so that this load starts from the same bytes, whatever the load before did
  // to the file.
  WriteBytes(torrentPath + ".wd", Patch(old, 3, U32(31)));
  back = CDownload::LoadState(torrentPath + ".wd");
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->m_torrent.m_infoBytes.empty());
  EXPECT_TRUE(back->m_torrent.IsPrivate());
}

TEST_F(StateFile, OldFilesStoreReceivedRangesAsPairsOf32Bits) {
  TestTorrent torrent(m_root.File("src"), "old", {{"old", 3000}}, 1024, false);
  CDownload* d = Add(torrent);
  ASSERT_TRUE(WaitReady(d));
  std::string path;
  {
    Locked hold;
    CPeerSource* s = new CPeerSource;
    s->m_url = "btc://1.2.3.4:5//A/";
    s->m_address[0] = 1;
    ASSERT_TRUE(d->AddPeerSource(s));
    // 777 and 333 give a byte pattern that can be searched for in the saved file, which spares the
    // test from computing the offset of the range.
    d->NoteBlockFromSource(s, 777, 333);
    path = d->m_dataPath;
  }
  std::string bytes = SaveAndRead(d);
  DownloadList.CloseAll();
  platform::ArchiveWriter wide, narrow;
  wide.F64(777);
  wide.F64(333);
  narrow.U32(777);
  narrow.U32(333);
  size_t at = bytes.find(wide.Data());
  ASSERT_NE(at, std::string::npos);
  std::string old = bytes;
  // Puts 8 bytes (two 32-bit numbers) where 16 (two doubles) stood. The file gets shorter and the
  // fields behind move forward, so the version number must tell the loader which width to read;
  // read as version 29, the range would swallow 8 bytes of what follows.
  old.replace(at, wide.Data().size(), narrow.Data());
  WriteBytes(path + ".wd", Patch(old, 3, U32(28)));
  std::unique_ptr<CDownload> back = CDownload::LoadState(path + ".wd");
  ASSERT_NE(back, nullptr);
  ASSERT_NE(back->GetFirstSource(), nullptr);
  EXPECT_EQ(Dump(back->GetFirstSource()->m_receivedRanges), (Ranges{{777, 333}}));
  // The same bytes claiming version 29 no longer parse as a whole.
  WriteBytes(path + ".wd", Patch(old, 3, U32(29)));
  EXPECT_EQ(CDownload::LoadState(path + ".wd"), nullptr);
}

TEST_F(StateFile, DamagedFilesAreRefusedAndTheBackupIsUsed) {
  TestTorrent torrent(m_root.File("src"), "Damaged", {{"Damaged", 5000}}, 1024, false);
  CDownload* d = Add(torrent);
  ASSERT_TRUE(WaitReady(d));
  std::string path;
  {
    Locked hold;
    CPeerSource* s = new CPeerSource;
    s->m_url = "btc://1.2.3.4:5//A/";
    s->m_address[0] = 1;
    s->m_port = 5;
    ASSERT_TRUE(d->AddPeerSource(s));
    d->NoteBlockFromSource(s, 100, 50);
    path = d->m_dataPath;
  }
  // The two saves differ in the paused flag, which later tells whether the backup or the state
  // file was loaded.
  const std::string older = SaveAndRead(d);  // not paused
  {
    Locked hold;
    d->Pause();
  }
  const std::string good = SaveAndRead(d);  // paused
  DownloadList.CloseAll();

  // Offsets of the counted fields, found by their known neighbours.
  platform::ArchiveWriter dataRecord;
  // The count of 1 and the size 5000 together form a pattern to search for. The range count
  // follows 8 bytes behind it, and the first range's offset comes directly after that count.
  dataRecord.Count(1);
  dataRecord.F64(5000);
  const size_t rangeCountAt = good.find(dataRecord.Data()) + dataRecord.Data().size() + 8;
  const std::string hash(reinterpret_cast<const char*>(torrent.Meta().m_infoHash.data()), 20);
  // The piece count stands 12 bytes behind the hash. 5000 bytes in pieces of 1024 make 5 pieces,
  // so the file count lies past the 4-byte count, 5 hashes of 20 bytes and the name.
  const size_t pieceCountAt = good.find(hash) + 20 + 8 + 4;
  platform::ArchiveWriter nameString;
  nameString.String("Damaged");
  const size_t fileCountAt = pieceCountAt + 4 + 5 * 20 + nameString.Data().size();
  // Adds up the fields from the start: signature 3, version 4, the name, the size as 8 bytes and
  // two fields of 4.
  const size_t sourceCountAt = 3 + 4 + nameString.Data().size() + 8 + 4 + 4;
  platform::ArchiveWriter sourceRange;
  sourceRange.F64(100);
  sourceRange.F64(50);
  const size_t sourceRangeCountAt = good.find(sourceRange.Data()) - 2;
  // These checks prove the offsets before anything is patched. With a wrong offset a case could
  // still be refused, but for damage other than the one it names.
  ASSERT_EQ(good.substr(sourceCountAt, 2), std::string("\x01\x00", 2));
  ASSERT_EQ(good.substr(rangeCountAt, 4), U32(1)) << "nothing stored yet: one missing range";
  ASSERT_EQ(good.substr(pieceCountAt, 4), U32(5));
  ASSERT_EQ(good.substr(fileCountAt, 2), std::string("\x01\x00", 2));
  ASSERT_EQ(good.substr(sourceRangeCountAt, 2), std::string("\x01\x00", 2));

  double nan = std::nan("");
  std::string nanBytes(reinterpret_cast<const char*>(&nan), 8);
  // Apart from the empty file, each case damages one place in the good file. Counts of two bytes
  // have the low byte first: FE FF is 65534, far more than the file can hold, and FF FF announces
  // a 32-bit count behind it, used for 2^32-1. Eight bytes of 7F read as a double are about
  // 1.4e306, beyond any 64-bit offset. A piece count of 6 contradicts the size, which needs 5.
  struct Case { const char* name; std::string bytes; } cases[] = {
      {"empty", ""},
      {"signature", Patch(good, 0, "WDX")},
      {"version 0", Patch(good, 3, U32(0))},
      {"version 37", Patch(good, 3, U32(37))},
      {"missing range count 2^32-1", Patch(good, rangeCountAt, U32(0xFFFFFFFF))},
      {"missing range beyond 64 bits", Patch(good, rangeCountAt + 4, std::string(8, '\x7F'))},
      {"piece count off by one", Patch(good, pieceCountAt, U32(6))},
      {"piece count 2^32-1", Patch(good, pieceCountAt, U32(0xFFFFFFFF))},
      {"source count beyond the file", Patch(good, sourceCountAt, std::string("\xFE\xFF", 2))},
      {"file count beyond the file", Patch(good, fileCountAt, std::string("\xFE\xFF", 2))},
      {"file count zero", Patch(good, fileCountAt, std::string("\x00\x00", 2))},
      {"received range count beyond the file", Patch(good, sourceRangeCountAt, std::string("\xFE\xFF", 2))},
      {"received range count 2^32-1",
       std::string(good).replace(sourceRangeCountAt, 2, std::string("\xFF\xFF", 2) + U32(0xFFFFFFFF))},
      {"name longer than the file", Patch(good, 7, "\xFF\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F")},
      {"size not a number", Patch(good, 3 + 4 + nameString.Data().size(), nanBytes)},
      {"metadata record", Patch(good, good.find(dataRecord.Data()) - 2, std::string("\x01\x00", 2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a backup the damage must give null; with one left over, the load would fall back to
    // it and hide the refusal.
    platform::DeleteFile(path + ".wd.sav");
    WriteBytes(path + ".wd", c.bytes);
    EXPECT_EQ(CDownload::LoadState(path + ".wd"), nullptr);
    // With the previous state beside it, that one comes back and becomes the state file again.
    WriteBytes(path + ".wd.sav", older);
    WriteBytes(path + ".wd", c.bytes);
    std::unique_ptr<CDownload> back = CDownload::LoadState(path + ".wd");
    ASSERT_NE(back, nullptr);
    // The older save was made before the pause, so an unpaused download proves that the backup was
    // read.
    EXPECT_FALSE(back->m_paused) << "the older state";
    EXPECT_EQ(ReadBytes(path + ".wd"), older);
    EXPECT_FALSE(platform::FileExists(path + ".wd.sav"));
  }

  // Cut at every byte: never read, never a crash.
  platform::DeleteFile(path + ".wd.sav");
  // Runs from the empty file to one byte short of the whole, so each field is cut at its start and
  // inside. ASSERT stops at the first length that loads, and the message gives it.
  for (size_t n = 0; n < good.size(); ++n) {
    WriteBytes(path + ".wd", good.substr(0, n));
    ASSERT_EQ(CDownload::LoadState(path + ".wd"), nullptr) << "cut at " << n;
  }
  WriteBytes(path + ".wd", good);
  // The counterpart to the loop: the uncut bytes do load, so the refusals came from the cuts.
  EXPECT_NE(CDownload::LoadState(path + ".wd"), nullptr);
}

TEST_F(StateFile, LoadAllBringsDownloadsBackInactiveInFolderOrder) {
  // Room for all four at once while they are set up; the limit drops to 2 before the load.
  Settings.Torrent.MaxSim = 4;
  std::vector<std::unique_ptr<TestTorrent>> torrents;
  for (int i = 0; i < 4; ++i) {
    torrents.push_back(std::make_unique<TestTorrent>(m_root.File("src"), "T" + std::to_string(i),
                                                     std::vector<FileSpec>{{"T" + std::to_string(i), 2000}}, 1024,
                                                     false, 100 + i));
    CDownload* d = Add(*torrents.back());
    ASSERT_TRUE(WaitReady(d));
  }
  DownloadList.SaveAll(true);
  // A save cut short between writing the backup and renaming it: only ".wd.sav" is left.
  std::string orphan;
  {
    Locked hold;
    orphan = DownloadList.Snapshot()[3]->m_dataPath;
  }
  // Leaves the fourth download with a backup and no state file, so the load has to find it by the
  // backup's name alone.
  ASSERT_TRUE(platform::RenameReplace(orphan + ".wd", orphan + ".wd.sav"));
  DownloadList.CloseAll();
  // A pending delete whose file is gone, one whose file is still there, and a stray non-state file.
  WriteBytes(TempPath() + "/leftover.part", "x");
  CDownloadList::AddPendingDelete(TempPath() + "/leftover.part");
  CDownloadList::AddPendingDelete(TempPath() + "/already-gone");
  WriteBytes(TempPath() + "/notes.txt", "not a state file");

  std::vector<std::string> order;  // the folder's own enumeration order
  // Read before LoadAll, because the load renames the backup and could change what the folder
  // lists. LoadAll must keep this order, whatever it is, rather than the order in which the
  // downloads were added.
  DIR* dir = ::opendir(TempPath().c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Cuts the ending off to get the data file's name. A name ending in ".wd.sav" does not end in
    // ".wd", so no entry is taken twice, and the length checks keep the subtraction from going
    // below zero.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".wd") == 0) order.push_back(name.substr(0, name.size() - 3));
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".wd.sav") == 0) order.push_back(name.substr(0, name.size() - 7));
  }
  ::closedir(dir);

  Settings.Torrent.MaxSim = 2;
  DownloadList.LoadAll();
  EXPECT_FALSE(platform::FileExists(TempPath() + "/leftover.part"));
  // Both entries are gone from the list, so a file that no longer exists counts as deleted and is
  // not tried again at the next start.
  EXPECT_TRUE(CDownloadList::PendingDeletes().empty());
  EXPECT_TRUE(platform::FileExists(orphan + ".wd")) << "the backup became the state file";
  EXPECT_FALSE(platform::FileExists(orphan + ".wd.sav"));
  {
    Locked hold;
    std::vector<CDownload*> loaded = DownloadList.Snapshot();
    // Four and not five: notes.txt is passed over, and the orphaned backup counts as a download.
    ASSERT_EQ(loaded.size(), 4u);
    for (size_t i = 0; i < loaded.size(); ++i) {
      EXPECT_EQ(platform::FileNameOf(loaded[i]->m_dataPath), order[i]);
      EXPECT_FALSE(loaded[i]->IsActive());
    }
  }
  // Loading activates nothing; the first cycle does, from the front of the list up to the limit of
  // 2.
  RunCycles(1);
  Locked hold;
  std::vector<CDownload*> loaded = DownloadList.Snapshot();
  EXPECT_TRUE(loaded[0]->IsActive());
  EXPECT_TRUE(loaded[1]->IsActive());
  EXPECT_FALSE(loaded[2]->IsActive());
  EXPECT_FALSE(loaded[3]->IsActive());
  EXPECT_EQ(DownloadList.CountActive(true), 2u);
}

TEST_F(StateFile, AFinishedDownloadWaitingForItsMoveKeepsItsDataAcrossARestart) {
  TestTorrent torrent(m_root.File("src"), "Finished", {{"Finished", 5000}}, 1024, false);
  CDownload* d = Add(torrent);
  ASSERT_TRUE(WaitReady(d));
  std::filesystem::remove_all(DownloadPath());
  // A plain file at the folder's path keeps the finished data from being moved there. The download
  // pauses as a result, which is what the wait below looks for.
  WriteBytes(DownloadPath(), "a file where the folder should be");  // the move fails
  FeedAll(d, torrent.Content(), 1024);
  ASSERT_TRUE(RunUntil([&] { return d->IsPaused(); }));
  std::string dataPath;
  {
    Locked hold;
    ASSERT_TRUE(d->IsFinished());
    dataPath = d->m_dataPath;
  }
  DownloadList.SaveAll(true);
  DownloadList.CloseAll();
  // Clears the way, so that the move can succeed after the restart.
  platform::DeleteFile(DownloadPath());

  DownloadList.LoadAll();
  ASSERT_EQ(DownloadList.Count(), 1u);
  CDownload* back = DownloadList.Snapshot()[0];
  {
    Locked hold;
    EXPECT_TRUE(back->IsFinished()) << "no new data file: the finished one waits to be moved";
    // The complete data must still lie under its old path; a load that began a new data file there
    // would have lost it.
    EXPECT_EQ(ReadBytes(dataPath), torrent.Content());
    // The download was saved while paused, so it has to be resumed before the move is tried again.
    back->Resume();
  }
  ASSERT_TRUE(RunUntil([&] { return back->IsCompleted(); }));
  EXPECT_EQ(ReadBytes(DownloadPath() + "/Finished"), torrent.Content());
}

TEST_F(StateFile, UnreadableStateFilesAreSkippedAndKept) {
  // No download was added in this test, so the folder is created here before a file is written
  // into it.
  platform::CreateFolders(TempPath());
  // The signature and a single byte, so the file ends inside the 4-byte version. There is no
  // backup either, which leaves nothing to load.
  WriteBytes(TempPath() + "/broken.wd", "WDL\x1f");
  DownloadList.LoadAll();
  EXPECT_EQ(DownloadList.Count(), 0u);
  // The file stays on disk: failing to read a state is no reason to delete it.
  EXPECT_TRUE(platform::FileExists(TempPath() + "/broken.wd"));
}
