// Copying single finished files out of a download's data file.
#include <gtest/gtest.h>

#include "downloads/DownloadTestSupport.h"
#include "TestRoot.h"
#include "TrackerTestSupport.h"
#include "app/SettingsStore.h"
#include "platform/FileUtil.h"
#include "downloads/FileExtractor.h"

using dltest::FileSpec;
using dltest::TestTorrent;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

namespace {

// Files share pieces at this size: a.bin's 2500 bytes end inside piece 2 (bytes 2048 to 3071),
// where sub/b.bin begins, so the state of one piece can hold back two files.
constexpr uint32_t kPiece = 1024;

// A test marks files with m_selected and edits m_states, then calls Extract(), which passes both
// on as they are at that moment. The data file lies in Temp and the targets in Downloads, so the
// two places a copy may land stay apart.
class FileExtractorTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Settings.Debug = true;  // the extraction's steps are debug messages
    // Pieces: a.bin 0-2 (2500 bytes), sub/b.bin 2-5 (3000), empty, c.bin 5-6 (1500).
    m_torrent = std::make_unique<TestTorrent>(m_root.File("t"), "Multi",
                                              std::vector<FileSpec>{{"a.bin", 2500},
                                                                    {"sub/b.bin", 3000},
                                                                    {"empty.txt", 0},
                                                                    {"c.bin", 1500}},
                                              kPiece, true);
    m_dataPath = m_root.File("Temp/HASH Multi");
    WriteBytes(m_dataPath, m_torrent->Content());
    // 2 counts as complete, so all seven pieces (7000 bytes at 1024 each) start out finished and a
    // test spoils just those it needs.
    m_states.assign(Meta().m_pieceCount, 2);
    m_out = m_root.File("Downloads");
  }

  CTorrentMeta& Meta() { return m_torrent->Meta(); }
  void SelectAll() {
    for (CTorrentFile& f : Meta().m_files) f.m_selected = true;
  }
  std::vector<std::string> Extract() {
    return CFileExtractor::ExtractSelected(Meta(), m_states, m_dataPath, m_out);
  }

  std::unique_ptr<TestTorrent> m_torrent;
  std::string m_dataPath, m_out;
  std::vector<uint8_t> m_states;
};

} // namespace

TEST_F(FileExtractorTest, CompletePiecesAreCountedOverTheFilesSpan) {
  const CTorrentFile& b = Meta().m_files[1];
  ASSERT_EQ(b.m_firstPiece, 2u);
  ASSERT_EQ(b.m_pieceSpan, 4u);
  struct Case {
    // Only indexes 2 to 5 matter to b.bin. In the third row they hold 3, 2, 1, 0, so one piece
    // counts; in the fourth only index 2 exists and the absent ones count as not complete.
    std::vector<uint8_t> states;
    uint32_t complete;
  } cases[] = {
      {{2, 2, 2, 2, 2, 2, 2, 2}, 4},
      {{0, 0, 4, 2, 4, 2, 0, 0}, 4},  // received counts as much as verified
      {{2, 2, 3, 2, 1, 0, 2, 2}, 1},  // partial, failed and missing do not
      {{2, 2, 2}, 1},                 // states shorter than the span
      {{}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CFileExtractor::CountCompletePieces(b, c.states), c.complete);
    EXPECT_EQ(CFileExtractor::IsComplete(b, c.states), c.complete == 4);
  }
  // With a span of 0 there is no piece to wait for, so a file of no bytes is complete even against
  // an empty state list.
  const CTorrentFile& empty = Meta().m_files[2];
  EXPECT_EQ(empty.m_pieceSpan, 0u);
  EXPECT_TRUE(CFileExtractor::IsComplete(empty, {}));
}

TEST_F(FileExtractorTest, FinishedSelectedFilesAreCopiedExactlyAndUnfinishedOnesRefused) {
  SelectAll();
  Meta().m_files[3].m_selected = false;
  // Piece 3 (bytes 3072 to 4095) lies wholly inside b.bin; spoiling piece 2 would hold back a.bin
  // as well.
  m_states[3] = 3;  // b.bin is not complete
  std::vector<std::string> targets = Extract();

  const std::string a = m_out + "/Multi/a.bin", empty = m_out + "/Multi/empty.txt";
  EXPECT_EQ(targets, (std::vector<std::string>{a, empty}));
  EXPECT_EQ(ReadBytes(a), m_torrent->FileContent(0));
  ASSERT_TRUE(platform::FileExists(empty));
  EXPECT_EQ(platform::FileSize(empty), 0u);
  EXPECT_FALSE(platform::FileExists(m_out + "/Multi/sub/b.bin"));
  // A refused file is not tried in the fallback folder either.
  EXPECT_FALSE(platform::FileExists(m_root.File("Temp/Multi/sub/b.bin")));
  EXPECT_FALSE(platform::FileExists(m_out + "/Multi/c.bin"));  // not selected
  EXPECT_TRUE(m_log.Has(MSG_DEBUG, "Extracting " + a + "..."));

  // Once the missing piece is there, the file in its subfolder comes out as well.
  m_states[3] = 4;
  for (CTorrentFile& f : Meta().m_files) f.m_selected = false;
  Meta().m_files[1].m_selected = true;
  Meta().m_files[3].m_selected = true;
  EXPECT_EQ(Extract(), (std::vector<std::string>{m_out + "/Multi/sub/b.bin", m_out + "/Multi/c.bin"}));
  EXPECT_EQ(ReadBytes(m_out + "/Multi/sub/b.bin"), m_torrent->FileContent(1));
  EXPECT_EQ(ReadBytes(m_out + "/Multi/c.bin"), m_torrent->FileContent(3));
}

TEST_F(FileExtractorTest, ATakenNameFallsBackToTheDataFilesFolder) {
  WriteBytes(m_out + "/Multi/a.bin", "older file");
  Meta().m_files[0].m_selected = true;
  // The fallback keeps the torrent's folder name but swaps Downloads for the folder that holds the
  // data file.
  const std::string fallback = m_root.File("Temp/Multi/a.bin");
  EXPECT_EQ(Extract(), std::vector<std::string>{fallback});
  EXPECT_EQ(ReadBytes(m_out + "/Multi/a.bin"), "older file");
  EXPECT_EQ(ReadBytes(fallback), m_torrent->FileContent(0));
  EXPECT_TRUE(m_log.Has(MSG_DEBUG, "Extraction failed, trying " + fallback + "..."));

  // Taken in both places: nothing is overwritten.
  EXPECT_EQ(Extract(), std::vector<std::string>{fallback});
  // The second call still lists the fallback, so a path in the list does not prove that this call
  // wrote the file.
  EXPECT_EQ(ReadBytes(m_out + "/Multi/a.bin"), "older file");
  EXPECT_EQ(ReadBytes(fallback), m_torrent->FileContent(0));
}

TEST_F(FileExtractorTest, AShortDataFileLeavesNoPartialCopies) {
  // The cut leaves a.bin whole, 1500 of b.bin's 3000 bytes and nothing of c.bin, which starts at
  // 5500. The piece states still say complete, so the failure comes while copying, not from the
  // check before it.
  WriteBytes(m_dataPath, m_torrent->Content().substr(0, 4000));  // ends inside b.bin
  SelectAll();
  Extract();
  EXPECT_EQ(ReadBytes(m_out + "/Multi/a.bin"), m_torrent->FileContent(0));
  for (const char* name : {"/Multi/sub/b.bin", "/Multi/c.bin"}) {
    EXPECT_FALSE(platform::FileExists(m_out + name)) << name;
    EXPECT_FALSE(platform::FileExists(m_root.File("Temp") + name)) << name;
  }
}

TEST_F(FileExtractorTest, PathsFromTheTorrentStayInsideTheFolderAndAMissingDataFileDoesNothing) {
  // Backslashes count as separators here, and the climb has to end at the output folder.
  Meta().m_files[0].m_path = "..\\..\\outside.bin";
  Meta().m_files[0].m_selected = true;
  EXPECT_EQ(Extract(), std::vector<std::string>{m_out + "/outside.bin"});
  EXPECT_EQ(ReadBytes(m_out + "/outside.bin"), m_torrent->FileContent(0));
  EXPECT_FALSE(platform::FileExists(m_root.File("../outside.bin")));

  platform::DeleteFile(m_dataPath);
  Meta().m_files[3].m_selected = true;
  EXPECT_TRUE(Extract().empty());
  // Trying to read the missing data file must not create an empty one in its place.
  EXPECT_FALSE(platform::FileExists(m_dataPath));
  EXPECT_FALSE(platform::FileExists(m_out + "/Multi/c.bin"));
}
