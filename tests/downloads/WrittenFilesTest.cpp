// The record of what a download created: which folders count as made, when a file is still the one
// recorded, what deleting the record deletes, its stored form, and the pending delete that keeps
// a file's identity until the next start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "DownloadTestSupport.h"
#include "downloads/WrittenFiles.h"
#include "platform/Archive.h"
#include "platform/FileUtil.h"
#include "platform/Tick.h"

using namespace dltest;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

namespace {

class WrittenFiles : public DownloadTest {};

// A later modification time on every file system.
void Later() { platform::SleepMs(20); }

} // namespace

TEST_F(WrittenFiles, OnlyFoldersMadeBelowTheBaseCount) {
  const std::string base = m_root.File("Downloads2");
  std::vector<std::string> made;
  // The base is the user's folder setting: made when missing, never the download's.
  ASSERT_TRUE(CWrittenFiles::MakeFolders(base, base + "/Album/sub/deep", made));
  EXPECT_EQ(made, (std::vector<std::string>{base + "/Album", base + "/Album/sub", base + "/Album/sub/deep"}));
  // A folder that was there is not made again: only the new one below it counts.
  ASSERT_TRUE(CWrittenFiles::MakeFolders(base, base + "/Album/other", made));
  EXPECT_EQ(made, (std::vector<std::string>{base + "/Album/other"}));
  ASSERT_TRUE(CWrittenFiles::MakeFolders(base, base + "/Album/sub", made));
  EXPECT_TRUE(made.empty());
  // Outside the base (a torrent's own folder): made, not counted.
  ASSERT_TRUE(CWrittenFiles::MakeFolders(base, m_root.File("Torrents2/x"), made));
  EXPECT_TRUE(made.empty());
  EXPECT_TRUE(platform::FolderExists(m_root.File("Torrents2/x")));
  // A file where a folder should be: refused.
  WriteBytes(base + "/blocked", "a file");
  EXPECT_FALSE(CWrittenFiles::MakeFolders(base, base + "/blocked/inside", made));
}

TEST_F(WrittenFiles, AFileIsTheOneRecordedUntilItIsReplacedOrChanged) {
  struct Case {
    const char* what;
    bool knownBySizeAndTime;  // a record from an older state file
    std::function<void(const std::string&)> change;
    bool same;
  } cases[] = {
      {"unchanged", false, [](const std::string&) {}, true},
      {"unchanged, older record", true, [](const std::string&) {}, true},
      {"deleted", false, [](const std::string& p) { ::unlink(p.c_str()); }, false},
      {"another file of the same bytes renamed over it", false,
       [](const std::string& p) {
         WriteBytes(p + ".new", ReadBytes(p));
         ::rename((p + ".new").c_str(), p.c_str());
       },
       false},
      {"rewritten in place with other bytes of the same size", false,
       [](const std::string& p) {
         Later();
         WriteBytes(p, std::string(ReadBytes(p).size(), 'u'));
       },
       false},
      {"rewritten in place, older record", true,
       [](const std::string& p) {
         Later();
         WriteBytes(p, std::string(ReadBytes(p).size(), 'u'));
       },
       false},
      {"touched", false,
       [](const std::string& p) {
         Later();
         ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0);
       },
       false},
      {"a link to it in its place", false,
       [](const std::string& p) {
         ::rename(p.c_str(), (p + ".moved").c_str());
         ASSERT_EQ(::symlink((p + ".moved").c_str(), p.c_str()), 0);
       },
       false},
      {"a folder in its place", false,
       [](const std::string& p) {
         ::unlink(p.c_str());
         platform::CreateFolders(p);
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = m_root.File("same/" + std::to_string(++n) + ".bin");
    WriteBytes(path, "the download's bytes");
    CWrittenFiles::Identity identity;
    ASSERT_TRUE(CWrittenFiles::Identify(path, identity));
    if (c.knownBySizeAndTime) identity.device = identity.inode = 0;
    c.change(path);
    EXPECT_EQ(CWrittenFiles::IsSame(path, identity), c.same);
  }
}

TEST_F(WrittenFiles, DeletingTheRecordTakesOnlyWhatIsStillOurs) {
  const std::string base = m_root.File("D");
  std::vector<std::string> made, more;
  ASSERT_TRUE(CWrittenFiles::MakeFolders(base, base + "/Album/sub", made));
  ASSERT_TRUE(CWrittenFiles::MakeFolders(base, base + "/Album/kept", more));
  CWrittenFiles record;
  record.AddFolders(made);
  record.AddFolders(more);
  ASSERT_EQ(record.Folders().size(), 3u);
  for (const char* name : {"/Album/a.bin", "/Album/sub/b.bin", "/Album/kept/c.bin", "/Album/d.bin"}) {
    WriteBytes(base + name, name);
    ASSERT_TRUE(record.AddFile(base + name));
  }
  EXPECT_FALSE(record.AddFile(base + "/Album/none.bin")) << "nothing there";
  Later();
  WriteBytes(base + "/Album/d.bin", "the user's now");            // changed: stays
  WriteBytes(base + "/Album/kept/user.txt", "the user's note");    // keeps its folder
  ::unlink((base + "/Album/kept/c.bin").c_str());                  // already gone

  EXPECT_TRUE(record.DeleteAll().empty()) << "everything that was still ours could be deleted";
  EXPECT_TRUE(record.IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(base + "/Album/a.bin"));
  EXPECT_FALSE(std::filesystem::exists(base + "/Album/sub")) << "made, and emptied";
  EXPECT_EQ(ReadBytes(base + "/Album/d.bin"), "the user's now");
  EXPECT_EQ(ReadBytes(base + "/Album/kept/user.txt"), "the user's note");
  EXPECT_TRUE(platform::FolderExists(base + "/Album"));
  EXPECT_TRUE(platform::FolderExists(base)) << "never the download folder itself";

  // A folder the user made anew where ours was is not ours.
  ASSERT_TRUE(CWrittenFiles::MakeFolders(base, base + "/Again", made));
  record.AddFolders(made);
  ASSERT_EQ(::rename((base + "/Again").c_str(), (base + "/Moved").c_str()), 0);
  ASSERT_TRUE(platform::CreateFolders(base + "/Again"));
  record.DeleteAll();
  EXPECT_TRUE(platform::FolderExists(base + "/Again"));
  EXPECT_TRUE(platform::FolderExists(base + "/Moved")) << "the record names a path, not the folder wherever it went";
}

TEST_F(WrittenFiles, TheStoredFormReadsBackAndRefusesWhatWasNeverWritten) {
  const std::string base = m_root.File("S");
  std::vector<std::string> made;
  ASSERT_TRUE(CWrittenFiles::MakeFolders(base, base + "/Album", made));
  CWrittenFiles record;
  record.AddFolders(made);
  WriteBytes(base + "/Album/a \xE2\x82\xAC.bin", "bytes");
  ASSERT_TRUE(record.AddFile(base + "/Album/a \xE2\x82\xAC.bin"));
  record.AddKnownFile(base + "/old.bin", 1ull << 40, -5);
  platform::ArchiveWriter out;
  record.Serialize(out);

  CWrittenFiles back;
  platform::ArchiveReader in(out.Data());
  ASSERT_TRUE(back.Serialize(in));
  ASSERT_EQ(back.Files().size(), 2u);
  ASSERT_EQ(back.Folders().size(), 1u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back.Files()[i].path, record.Files()[i].path);
    EXPECT_TRUE(back.Files()[i].identity == record.Files()[i].identity) << i;
  }
  EXPECT_EQ(back.Folders()[0].path, base + "/Album");
  EXPECT_TRUE(back.Folders()[0].identity == record.Folders()[0].identity);

  // Only absolute paths are recorded, and read.
  CWrittenFiles relative;
  relative.AddKnownFile("Album/x.bin", 1, 1);
  EXPECT_TRUE(relative.IsEmpty());
  platform::ArchiveWriter relativeOut;
  relativeOut.Count(1);
  relativeOut.String("Album/x.bin");
  for (int i = 0; i < 8; ++i) relativeOut.U32(1);
  relativeOut.Count(0);
  // A count beyond the bytes, a cut record.
  platform::ArchiveWriter huge;
  huge.Count(60000);
  for (const std::string& bytes : {relativeOut.Data(), huge.Data(), out.Data().substr(0, out.Data().size() - 1)}) {
    CWrittenFiles refused;
    platform::ArchiveReader bad(bytes);
    EXPECT_FALSE(refused.Serialize(bad));
  }

  CWrittenFiles::Identity identity{1, 2, 3, -4};
  CWrittenFiles::Identity parsed;
  ASSERT_TRUE(CWrittenFiles::ParseIdentityText(CWrittenFiles::IdentityText(identity), parsed));
  EXPECT_TRUE(parsed == identity);
  for (const char* junk : {"", "1 2 3", "1 2 3 4 5", "a b c d", "1 2 3 4x"})
    EXPECT_FALSE(CWrittenFiles::ParseIdentityText(junk, parsed)) << junk;
}

// A file that could not be deleted goes at the next start, and only while it is still that file.
TEST_F(WrittenFiles, APendingDeleteWithAnIdentitySparesAFileReplacedSince) {
  const std::string ours = TempPath() + "/ours.bin", replaced = TempPath() + "/replaced.bin",
                    plain = TempPath() + "/plain.part";
  for (const std::string& p : {ours, replaced, plain}) WriteBytes(p, "ours");
  CWrittenFiles::Identity a, b;
  ASSERT_TRUE(CWrittenFiles::Identify(ours, a));
  ASSERT_TRUE(CWrittenFiles::Identify(replaced, b));
  CDownloadList::AddPendingDelete(ours, CWrittenFiles::IdentityText(a));
  CDownloadList::AddPendingDelete(replaced, CWrittenFiles::IdentityText(b));
  CDownloadList::AddPendingDelete(plain);  // as the data file's always were: whatever is there
  WriteBytes(replaced + ".new", "the user's");
  ASSERT_EQ(::rename((replaced + ".new").c_str(), replaced.c_str()), 0);

  DownloadList.LoadAll();
  EXPECT_FALSE(platform::FileExists(ours));
  EXPECT_FALSE(platform::FileExists(plain));
  EXPECT_EQ(ReadBytes(replaced), "the user's");
  EXPECT_TRUE(CDownloadList::PendingDeletes().empty()) << "each was settled";
}
