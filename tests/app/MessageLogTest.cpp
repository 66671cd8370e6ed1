// The message log: which messages pass, what the sink receives, and the log file's exact form.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "TestRoot.h"
#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "platform/Text.h"

using testing_support::ReadBytes;
using testing_support::TestRoot;

namespace {

// Keeps the type and text of each message in order of arrival. The lock is there because Log may
// call from several threads at once, as in LinesFromManyThreadsNeverMix; the tests read messages
// without it, so they must do so when no thread is logging any more.
class CapturingSink : public CLogSink {
 public:
  void OnLogMessage(int type, const std::string& text) override {
    std::lock_guard<std::mutex> guard(lock);
    messages.emplace_back(type, text);
  }
  std::mutex lock;
  std::vector<std::pair<int, std::string>> messages;
};

// The log file's bytes for these lines: the byte-order mark, then UTF-16LE text.
std::string FileBytes(const std::vector<std::string>& lines) {
  // The mark stands once, ahead of the first line, so FileBytes({"a"}) is 2 + 3 * 2 = 8 bytes.
  std::string bytes("\xFF\xFE", 2);
  for (const std::string& line : lines)
    for (char16_t u : platform::Utf8ToUtf16(line + "\r\n")) {
      // Low byte first: U+2713 becomes 13 27. A character beyond U+FFFF arrives as two units, and
      // each is split this way.
      bytes += static_cast<char>(u & 0xFF);
      bytes += static_cast<char>(u >> 8);
    }
  return bytes;
}

// The file decoded to UTF-8, or "(bad form)" when it lacks the mark or has an odd length.
std::string FileText() {
  std::string bytes = ReadBytes(CMessageLog::FilePath());
  // An empty file fails the comparison with the mark, and the even length keeps bytes[i + 1] in
  // the loop below within the string.
  if (bytes.size() % 2 != 0 || bytes.compare(0, 2, "\xFF\xFE", 2) != 0) return "(bad form)";
  std::u16string units;
  for (size_t i = 2; i < bytes.size(); i += 2)
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  return platform::Utf16ToUtf8(units);
}

// "[hh:mm:ss]"
bool IsClock(const std::string& s) {
  int h = -1, m = -1, sec = -1, used = 0;
  // sscanf returns 3 even if the closing bracket is missing, so used == 10 is what proves it
  // matched. %d skips blanks, hence the tests on s[1], s[4] and s[7]: "[ 9:05:07]" would pass
  // without them. The bound on sec leaves room for a leap second, 60.
  return s.size() == 10 && std::sscanf(s.c_str(), "[%2d:%2d:%2d]%n", &h, &m, &sec, &used) == 3 && used == 10 &&
         h >= 0 && h < 24 && m >= 0 && m < 60 && sec >= 0 && sec < 61 && s[1] != ' ' && s[4] != ' ' && s[7] != ' ';
}

class MessageLogTest : public ::testing::Test {
 protected:
  MessageLogTest() {
    Settings.ResetDefaults();
    // With the default, on, a clock would stand in the exact file bytes that the tests compare.
    Settings.Settings.Timestamp = false;
    Log.SetSink(&sink);
  }
  ~MessageLogTest() override {
    // This body runs before the member sink is destroyed, so Log, which outlives the fixture, is
    // not left pointing at it.
    Log.SetSink(nullptr);
    Settings.ResetDefaults();
  }
  TestRoot root;
  CapturingSink sink;
};

} // namespace

// In these rows MSG_DEBUG follows Debug and MSG_TRACE follows DebugLog, while the other types, the
// bare 7 included, pass whatever the switches. A message that passes reaches the file only with
// DebugLog on, so Debug alone brings MSG_DEBUG to the sink and leaves no file.
TEST_F(MessageLogTest, GateByTypeAndSwitches) {
  const struct {
    bool debug, debugLog;
    int type;
    bool toSink, toFile;
  } cases[] = {
      {false, false, MSG_INFO, true, false},   {false, false, MSG_NOTICE, true, false},
      {false, false, MSG_ERROR, true, false},  {false, false, MSG_DEBUG, false, false},
      {false, false, MSG_TRACE, false, false}, {true, false, MSG_DEBUG, true, false},
      {true, false, MSG_TRACE, false, false},  {false, true, MSG_DEBUG, false, false},
      {false, true, MSG_TRACE, true, true},    {false, true, MSG_ERROR, true, true},
      {true, true, MSG_DEBUG, true, true},     {true, true, MSG_TRACE, true, true},
      {false, false, 7, true, false},
  };
  for (const auto& c : cases) {
    // Without this a file left by an earlier row would satisfy the exists() check of a later one.
    std::filesystem::remove(CMessageLog::FilePath());
    sink.messages.clear();
    Settings.Debug = c.debug;
    Settings.DebugLog = c.debugLog;
    Log.Message(c.type, "message %i", c.type);
    // The resource form must obey the same gate as the printf form, and its text gets the argument
    // filled in.
    Log.MessageRes(c.type, 65122, "10.0.0.1");
    std::string where = "type " + std::to_string(c.type) + " debug " + std::to_string(c.debug) + " log " +
                        std::to_string(c.debugLog);
    if (c.toSink) {
      EXPECT_EQ(sink.messages, (std::vector<std::pair<int, std::string>>{
                                   {c.type, "message " + std::to_string(c.type)},
                                   {c.type, "Timed out connecting to 10.0.0.1."}}))
          << where;
    } else {
      EXPECT_TRUE(sink.messages.empty()) << where;
    }
    EXPECT_EQ(std::filesystem::exists(CMessageLog::FilePath()), c.toFile) << where;
  }
}

TEST_F(MessageLogTest, FileIsUtf16WithByteOrderMark) {
  Settings.DebugLog = true;
  Log.Message(MSG_INFO, "Starting %s", "Brindle");
  // The last character, U+1F600, takes the units D83D DE00, so its bytes in the file are 3D D8 00
  // DE.
  Log.Message(MSG_ERROR, "Zo\xC3\xAB \xE2\x9C\x93 \xF0\x9F\x98\x80");  // two- and three-byte, and a surrogate pair
  Log.Message(MSG_INFO, "%s", "");
  EXPECT_EQ(ReadBytes(CMessageLog::FilePath()),
            FileBytes({"Starting Brindle", "Zo\xC3\xAB \xE2\x9C\x93 \xF0\x9F\x98\x80", ""}));
}

TEST_F(MessageLogTest, TimePrefixOnlyWithTimestamp) {
  Settings.DebugLog = true;
  Log.Message(MSG_INFO, "plain");
  Settings.Settings.Timestamp = true;
  Log.Message(MSG_INFO, "stamped");
  std::string text = FileText();
  // 7 + 20 = 27 characters. The test stops here on any other length because the fixed offsets 7
  // and 17 below rely on it.
  ASSERT_EQ(text.size(), std::string("plain\r\n[hh:mm:ss] stamped\r\n").size()) << text;
  EXPECT_EQ(text.substr(0, 7), "plain\r\n");
  EXPECT_TRUE(IsClock(text.substr(7, 10))) << text;
  EXPECT_EQ(text.substr(17), " stamped\r\n");
  // The sink gets the bare text either way.
  EXPECT_EQ(sink.messages.back().second, "stamped");
}

TEST_F(MessageLogTest, RestartsWhenLongerThanTheLimit) {
  Settings.DebugLog = true;
  // The size is compared before a line is written, so a file may end above the limit by up to one
  // line, as the 50 bytes here do.
  Settings.MaxDebugLogSize = 40;
  Log.Message(MSG_INFO, "0123456789");  // 2 + 24 bytes
  Log.Message(MSG_INFO, "abcdefghij");  // 26 is not above 40: appended, 50 bytes
  EXPECT_EQ(ReadBytes(CMessageLog::FilePath()), FileBytes({"0123456789", "abcdefghij"}));
  Log.Message(MSG_INFO, "fresh");  // 50 is: a new file
  EXPECT_EQ(ReadBytes(CMessageLog::FilePath()), FileBytes({"fresh"}));

  // A file exactly at the limit is kept.
  Settings.MaxDebugLogSize = 16;  // BOM + "fresh\r\n" = 16 bytes
  // 16 is not above 16, so "kept" adds 12 bytes and the file grows to 28.
  Log.Message(MSG_INFO, "kept");
  EXPECT_EQ(ReadBytes(CMessageLog::FilePath()), FileBytes({"fresh", "kept"}));

  // No limit: never restarted.
  Settings.MaxDebugLogSize = 0;
  for (int i = 0; i < 50; ++i) Log.Message(MSG_INFO, "line %i", i);
  EXPECT_EQ(ReadBytes(CMessageLog::FilePath()).size(), FileBytes({"fresh", "kept"}).size() + 10 * 16 + 40 * 18);
}

TEST_F(MessageLogTest, AnEmptyFileGetsTheMark) {
  Settings.DebugLog = true;
  // The file exists before the first message, so the mark cannot hang on the file being created:
  // the result must equal that of a new file.
  testing_support::WriteBytes(CMessageLog::FilePath(), "");
  Log.Message(MSG_INFO, "first");
  EXPECT_EQ(ReadBytes(CMessageLog::FilePath()), FileBytes({"first"}));
}

TEST_F(MessageLogTest, LongTextsAreCutOnCharacters) {
  Settings.DebugLog = true;
  // The limit counts characters, not bytes. The third row is one character over it, and the last
  // sits exactly on it and must come through whole.
  const struct {
    std::string unit;
    size_t repeat;
  } cases[] = {{"a", 20000}, {"\xC3\xAB", 17000}, {"\xE2\x9C\x93", 16381}, {"b", 16380}};
  for (const auto& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.repeat; ++i) text += c.unit;
    sink.messages.clear();
    Log.Message(MSG_INFO, "%s", text.c_str());
    ASSERT_EQ(sink.messages.size(), 1u);
    const std::string& got = sink.messages[0].second;
    EXPECT_EQ(platform::CharCount(got), CMessageLog::kMaxChars);
    EXPECT_TRUE(platform::IsValidUtf8(got));
    EXPECT_EQ(got, text.substr(0, CMessageLog::kMaxChars * c.unit.size()));
  }
  // The file carries the cut text too.
  std::string text = FileText();
  // Lengths in UTF-8 bytes. The line end is added after the cut, hence the + 2 on each line.
  EXPECT_EQ(text.size(), (16380 + 2) + (16380 * 2 + 2) + (16380 * 3 + 2) + (16380 + 2));
}

TEST_F(MessageLogTest, LinesFromManyThreadsNeverMix) {
  Settings.DebugLog = true;
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // t is a copy, since the loop that starts the threads goes on changing its own.
      for (int i = 0; i < kEach; ++i) Log.Message(MSG_INFO, "thread %d message %d %s", t, i, "with some length to it");
    });
  // All threads must have ended before sink.messages is read without its lock.
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(sink.messages.size(), static_cast<size_t>(kThreads * kEach));
  // Every line whole, each thread's lines in its own order, nothing between them.
  std::string text = FileText();
  // next[t] is the message number due from thread t. Threads may interleave freely, but a lost,
  // repeated or swapped line breaks the count of its own thread.
  std::vector<int> next(kThreads, 0);
  size_t pos = 0, lines = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    // An unfinished last line stops the test here, and so does "(bad form)", which has no line
    // end.
    ASSERT_NE(end, std::string::npos);
    int t = -1, i = -1, used = 0;
    std::string line = text.substr(pos, end - pos);
    // The fixed words after the second number do not add to the result, so a 2 alone proves
    // little. %n sets used only once they have matched, and comparing it with the line's length
    // also rules out anything after them.
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d message %d with some length to it%n", &t, &i, &used), 2) << line;
    ASSERT_EQ(static_cast<size_t>(used), line.size()) << line;
    // Has to come before next[t], which would otherwise be indexed out of range.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << line;
    ++lines;
    pos = end + 2;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEach));
}

TEST_F(MessageLogTest, UnwritableFileStillReachesTheSink) {
  Settings.DebugLog = true;
  std::filesystem::create_directory(CMessageLog::FilePath());  // a folder where the file should be
  Log.Message(MSG_ERROR, "still shown");
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0].second, "still shown");
}

TEST_F(MessageLogTest, NoSinkNoHarmAndStderrSinkPrintsLines) {
  Log.SetSink(nullptr);
  Log.Message(MSG_INFO, "nobody listens");

  CStderrLogSink stderrSink;
  Log.SetSink(&stderrSink);
  testing::internal::CaptureStderr();
  Log.Message(MSG_NOTICE, "Download paused for %s.", "ubuntu.iso");
  Log.MessageRes(MSG_ERROR, 65199, "bad-host");
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed,
            "Download paused for ubuntu.iso.\n"
            "Can't resolve bad-host for outgoing connections.  Outgoing connections will use the default interface.\n");
  // stderrSink dies at the end of this body, before the fixture's destructor detaches the sink, so
  // Log must let go of it here.
  Log.SetSink(&sink);
}
