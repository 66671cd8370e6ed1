// The upload queue set: its file, the defaults by line speed, and files that cannot be used.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "TestRoot.h"
#include "app/SettingsStore.h"
#include "peer/UploadQueues.h"
#include "platform/Archive.h"
#include "platform/FileUtil.h"

using testing_support::ReadBytes;
using testing_support::WriteBytes;

namespace {

// Fixture around the global UploadQueues and Settings. Both outlive a single test, so each test
// starts from default settings, a program folder under its own root and an empty set, and the set
// is emptied again afterwards so that no queue reaches the next test.
class UploadQueueFile : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings.ResetDefaults();
    Settings.UseProgramFolder(m_root.Path());
    UploadQueues.Clear();
  }
  void TearDown() override { UploadQueues.Clear(); }

  // Reduces a set to its names in order, so one comparison checks the number of queues, which ones
  // they are and their sequence.
  static std::vector<std::string> Names(const std::vector<CUploadQueue>& queues) {
    std::vector<std::string> names;
    for (const CUploadQueue& q : queues) names.push_back(q.m_name);
    return names;
  }
  // Builds the defaults in the global set itself, copies them out and empties the set again. Call
  // it before making queues a test still needs, because they do not survive it.
  static std::vector<CUploadQueue> DefaultsFor(uint32_t speed) {
    UploadQueues.CreateDefaults(speed);
    std::vector<CUploadQueue> queues = UploadQueues.Snapshot();
    UploadQueues.Clear();
    return queues;
  }
  // The version of the file on disk, and its queues as another reader sees them.
  static uint32_t FileVersion() {
    // Reads the leading number straight from the bytes instead of through Load, so a test sees
    // what Save really wrote.
    std::string bytes = ReadBytes(CUploadQueues::FilePath());
    platform::ArchiveReader ar(bytes);
    uint32_t version = 0;
    ar.U32(version);
    return version;
  }

  testing_support::TestRoot m_root;
};

// A queue record written field by field, as a file of the given version holds it.
void WriteRecord(platform::ArchiveWriter& ar, const std::string& name, uint32_t version, double maxSize = 1e6) {
  ar.String(name);
  ar.U32(1);       // enabled
  ar.U32(16);      // protocols
  ar.F64(0);       // minimum size
  ar.F64(maxSize);
  ar.U32(0);       // partial only
  ar.String("");   // name criteria
  ar.String("");   // type criteria
  for (uint32_t v : {20u, 1u, 10u, 10u, 0u, 300u, 0u}) ar.U32(v);
  if (version >= 4) ar.U32(7);  // reward
}

// The count always matches the records that follow, and an empty list of names gives a file with a
// version, a count of zero and nothing more.
std::string FileOf(uint32_t version, const std::vector<std::string>& names) {
  platform::ArchiveWriter ar;
  ar.U32(version);
  ar.Count(static_cast<uint32_t>(names.size()));
  for (const std::string& n : names) WriteRecord(ar, n, version);
  return ar.Data();
}

} // namespace

TEST_F(UploadQueueFile, DefaultsFollowTheLineSpeed) {
  const std::vector<std::string> slowest = {"eDonkey Core", "Queue"};
  const std::vector<std::string> slow = {"eDonkey Core", "Partial Files", "Complete Files"};
  const std::vector<std::string> medium = {"eDonkey Core", "Partial Files", "Small Files", "Large Files"};
  const std::vector<std::string> fast = {"eDonkey Core", "Partial Files", "Small Files", "Medium Files", "Large Files"};
  const std::vector<std::string> fastest = {"eDonkey Partials", "eDonkey Core", "Partial Files",
                                            "Small Files",      "Medium Files", "Large Files"};
  // The speeds come in pairs on either side of each step: 40 and 41, 120 and 121, 200 and 201, 800
  // and 801. A step moved by one therefore fails here. Zero and UINT32_MAX cover the ends of the
  // range.
  const struct {
    uint32_t speed;
    const std::vector<std::string>& names;
  } cases[] = {{0, slowest},    {40, slowest}, {41, slow},     {56, slow},     {120, slow},     {121, medium},
               {200, medium},   {201, fast},   {800, fast},    {801, fastest}, {UINT32_MAX, fastest}};
  for (const auto& c : cases) EXPECT_EQ(Names(DefaultsFor(c.speed)), c.names) << c.speed;
}

TEST_F(UploadQueueFile, DefaultQueuesCarryTheirLimits) {
  // Speed 56 gives the three-queue set, so index 1 is "Partial Files" and index 2 "Complete
  // Files". The indexes below depend on the order checked in the test before.
  std::vector<CUploadQueue> slow = DefaultsFor(56);
  ASSERT_EQ(slow.size(), 3u);
  const CUploadQueue& partial = slow[1];
  EXPECT_TRUE(partial.m_enabled);
  EXPECT_TRUE(partial.m_partialOnly);
  EXPECT_EQ(partial.m_protocols, 16u);
  EXPECT_EQ(partial.m_capacity, 8u);
  EXPECT_EQ(partial.m_minTransfers, 1u);
  EXPECT_EQ(partial.m_maxTransfers, 4u);
  EXPECT_EQ(partial.m_bandwidthPoints, 20u);
  EXPECT_TRUE(partial.m_rotate);
  EXPECT_EQ(partial.m_rotateTime, 1200u);
  EXPECT_EQ(partial.m_reward, 1u);
  EXPECT_EQ(slow[0].m_protocols, 8u);
  EXPECT_EQ(slow[0].m_capacity, 500u);
  EXPECT_EQ(slow[2].m_bandwidthPoints, 15u);
  EXPECT_FALSE(slow[2].m_partialOnly);

  std::vector<CUploadQueue> medium = DefaultsFor(150);
  EXPECT_EQ(medium[1].m_capacity, 20u) << "not named: the record default";
  // Small files end at 10485759 and large ones begin at 10485760 (10 MiB), consecutive whole
  // numbers, so no size falls between the two queues. The fastest set does the same at 1048576 and
  // 1048577.
  EXPECT_EQ(medium[2].m_maxSize, 10485759u);
  EXPECT_FALSE(medium[2].m_rotate);
  EXPECT_EQ(medium[2].m_rotateTime, 300u);
  EXPECT_EQ(medium[3].m_minSize, 10485760u);
  EXPECT_EQ(medium[3].m_maxSize, CUploadQueue::kNoMaximum);

  std::vector<CUploadQueue> fastest = DefaultsFor(1000);
  EXPECT_EQ(fastest[3].m_protocols, 0u) << "small files from every protocol";
  EXPECT_EQ(fastest[3].m_maxSize, 1048576u);
  EXPECT_EQ(fastest[4].m_minSize, 1048577u);
  EXPECT_EQ(fastest[5].m_minTransfers, 2u);
  EXPECT_EQ(fastest[5].m_bandwidthPoints, 20u);
}

TEST_F(UploadQueueFile, QueuesSurviveASaveAndLoad) {
  // The fields get values that a dropped or swapped field would disturb. The minimum of 5000000000
  // does not fit in 32 bits but is exact as a double, and the name holds a character outside
  // ASCII.
  CUploadQueue* back = UploadQueues.CreateQueue("Große Dateien", false);
  back->m_protocols = 0x18;
  back->m_minSize = 5000000000ull;
  back->m_maxSize = CUploadQueue::kNoMaximum;
  back->m_partialOnly = true;
  back->m_nameCriteria = "*.iso";
  back->m_typeCriteria = "video";
  back->m_capacity = 3;
  back->m_minTransfers = 2;
  back->m_maxTransfers = 9;
  back->m_bandwidthPoints = 77;
  back->m_rotate = true;
  back->m_rotateTime = 4000;
  back->m_reserved = 12345;
  back->m_reward = 0;
  // Made second but placed at the head, so the saved order must be that of the list and not that
  // of creation.
  CUploadQueue* front = UploadQueues.CreateQueue("First", true);
  EXPECT_FALSE(front->m_enabled) << "a queue made at the head starts disabled";
  UploadQueues.CreateQueue("Last", false)->m_maxSize = 10485759;

  const std::vector<CUploadQueue> saved = UploadQueues.Snapshot();
  ASSERT_EQ(Names(saved), (std::vector<std::string>{"First", "Große Dateien", "Last"}));
  ASSERT_TRUE(UploadQueues.Save());
  EXPECT_FALSE(platform::FileExists(CUploadQueues::FilePath() + ".tmp"));
  // Without this, the queues still in memory could satisfy the comparison even if Load read
  // nothing.
  UploadQueues.Clear();
  EXPECT_TRUE(UploadQueues.Load());
  EXPECT_EQ(UploadQueues.Snapshot(), saved);
  EXPECT_EQ(FileVersion(), CUploadQueues::kFileVersion);
  // These two queues are reached by their own accessors and are not among the three names in the
  // snapshot above.
  EXPECT_EQ(UploadQueues.TorrentQueue().m_name, "Torrent Uploads");
  EXPECT_EQ(UploadQueues.CompletedQueue().m_name, "Completed Uploads");
  EXPECT_EQ(UploadQueues.CompletedQueue().m_reward, 0u);
}

TEST_F(UploadQueueFile, OlderVersionsLoadWithTheDefaultRewardAndAreWrittenAsTheCurrentOne) {
  // The second round loads while the queues of the first are still in the set. Expecting exactly
  // two names also checks that Load replaces the set and does not add to it.
  for (uint32_t version : {2u, 3u}) {
    WriteBytes(CUploadQueues::FilePath(), FileOf(version, {"Old One", "Old Two"}));
    ASSERT_TRUE(UploadQueues.Load()) << version;
    std::vector<CUploadQueue> queues = UploadQueues.Snapshot();
    ASSERT_EQ(Names(queues), (std::vector<std::string>{"Old One", "Old Two"}));
    for (const CUploadQueue& q : queues) EXPECT_EQ(q.m_reward, 1u);
    ASSERT_TRUE(UploadQueues.Save());
    EXPECT_EQ(FileVersion(), 4u);
  }
  // The counterpart to the loop: a version 4 file brings its own reward, 7, which must not be
  // overwritten by the default.
  WriteBytes(CUploadQueues::FilePath(), FileOf(4, {"New"}));
  ASSERT_TRUE(UploadQueues.Load());
  EXPECT_EQ(UploadQueues.Snapshot()[0].m_reward, 7u);
}

TEST_F(UploadQueueFile, AFileThatCannotBeUsedGivesTheDefaultsWrittenAtOnce) {
  const std::string good = FileOf(4, {"A", "B"});
  // One whole record behind a count of the caller's choice, so only the count is wrong.
  auto withCount = [](uint32_t count) {
    platform::ArchiveWriter ar;
    ar.U32(4);
    ar.Count(count);
    WriteRecord(ar, "only one", 4);
    return ar.Data();
  };
  // A record that is complete in length, so only the value of its maximum size can make it
  // unusable.
  auto withSize = [](double maxSize) {
    platform::ArchiveWriter ar;
    ar.U32(4);
    ar.Count(1);
    WriteRecord(ar, "q", 4, maxSize);
    return ar.Data();
  };
  // The literals with zero bytes carry an explicit length, because a string built from the bare
  // literal would stop at the first zero, just after the \x04.
  const struct {
    const char* what;
    std::optional<std::string> bytes;  // nothing: no file
  } cases[] = {
      {"no file", std::nullopt},
      {"an empty file", std::string()},
      {"version 1", FileOf(1, {"A"})},
      {"version 0", FileOf(0, {"A"})},
      {"no queues", FileOf(4, {})},
      {"cut in the version", good.substr(0, 3)},
      {"cut in the count", good.substr(0, 5)},
      {"cut in a record", good.substr(0, good.size() / 2)},
      {"cut before the last reward", good.substr(0, good.size() - 1)},
      {"garbage", std::string("\x04\x00\x00\x00\x02\x00garbage garbage garbage garbage garbage garbage garbage", 61)},
      {"a count of 65535 for one record", withCount(0xFFFF)},
      {"a count of 4294967295 for one record", withCount(0xFFFFFFFF)},
      {"a string longer than the file",
       std::string("\x04\x00\x00\x00\x01\x00\xFF\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 16) + std::string(80, 'x')},
      {"a string without its marker", std::string("\x04\x00\x00\x00\x01\x00\x05", 7) + std::string(80, 'x')},
      {"a size that is not a number", withSize(std::nan(""))},
      {"a negative size", withSize(-1)},
      {"a file larger than any queue file", good + std::string(CUploadQueues::kMaxFileBytes, '\0')},
  };
  // Two speeds show that the fallback follows the current line speed: 56 gives three queues and
  // 500 gives five.
  for (const uint32_t speed : {56u, 500u}) {
    Settings.Connection.Speed = speed;
    const std::vector<CUploadQueue> defaults = DefaultsFor(speed);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // The previous case left a valid file of defaults here, which would make the "no file" case
      // load successfully.
      platform::DeleteFile(CUploadQueues::FilePath());
      // Tests whether there is a value, not whether it is empty, so the empty string still
      // produces a file of no bytes.
      if (c.bytes) WriteBytes(CUploadQueues::FilePath(), *c.bytes);
      // A failed load must replace this queue too; if it stayed, the snapshot would differ from
      // the defaults.
      UploadQueues.CreateQueue("left from before", false);
      EXPECT_FALSE(UploadQueues.Load());
      EXPECT_EQ(UploadQueues.Snapshot(), defaults);
      // Written back at once: the next start reads the defaults from the file.
      UploadQueues.Clear();
      // True this time, where the damaged file gave false: the result tells queues read from the
      // file apart from defaults put in their place.
      EXPECT_TRUE(UploadQueues.Load());
      EXPECT_EQ(UploadQueues.Snapshot(), defaults);
    }
  }
}

TEST_F(UploadQueueFile, TheLargestSizeComesBackAsNoMaximum) {
  // Stored as a double, "no maximum" is 2^64, and larger values mean the same.
  for (double stored : {18446744073709551616.0, 1e30, std::numeric_limits<double>::infinity()}) {
    platform::ArchiveWriter ar;
    ar.U32(4);
    ar.Count(1);
    // 2^64 is one more than 64 bits can hold, and C++ leaves converting such a double to an
    // integer undefined, so the limit has to be recognised while the value is still a double.
    // Infinity is accepted here, unlike the NaN and the negative size in the test above.
    WriteRecord(ar, "q", 4, stored);
    WriteBytes(CUploadQueues::FilePath(), ar.Data());
    ASSERT_TRUE(UploadQueues.Load()) << stored;
    EXPECT_EQ(UploadQueues.Snapshot()[0].m_maxSize, CUploadQueue::kNoMaximum) << stored;
  }
}
