/*
 * Formats log messages, filters them by type and delivers them. Message drops a text that fails
 * Passes before formatting it; Deliver then cuts it and, under one lock, gives it to the sink and
 * after that to the file. Show reaches the sink alone, uncut. The log file is opened and closed
 * for each message, and the switches are read from Settings each time, so a change takes effect
 * with the next message.
 */
#include "app/MessageLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "app/SettingsStore.h"
#include "platform/DeviceRoot.h"
#include "platform/PrivateFiles.h"
#include "platform/Text.h"

CMessageLog Log;

namespace {

std::string TimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return platform::Format("[%.2i:%.2i:%.2i] ", local.tm_hour, local.tm_min, local.tm_sec);
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal can interrupt the write before a byte is taken; that is no failure, so the same
    // remainder is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The file stores UTF-16 little endian whatever the machine's byte order.
std::string Utf16LeBytes(const std::string& utf8) {
  std::u16string units = platform::Utf8ToUtf16(utf8);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    // Low byte first: U+20AC becomes AC 20.
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return bytes;
}

} // namespace

void CStderrLogSink::OnLogMessage(int type, const std::string& text) {
  std::string line = (Settings.Settings.Timestamp ? TimePrefix() : std::string()) + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool CMessageLog::Passes(int type) {
  if (type == MSG_DEBUG) return Settings.Debug;
  if (type == MSG_TRACE) return Settings.DebugLog;
  return true;
}

std::string CMessageLog::FilePath() { return platform::DevicePath("\\Brindle.log"); }

void CMessageLog::Message(int type, const char* format, ...) {
  if (!Passes(type)) return;
  va_list ap;
  va_start(ap, format);
  // The measuring pass uses up ap, so the second pass that fills the text needs its own copy.
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n));
    // The extra byte is for the terminator, which lands on the one the string already holds.
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  Deliver(type, text);
}

void CMessageLog::Show(int type, const std::string& text) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_sink) m_sink->OnLogMessage(type, text);
}

void CMessageLog::SetSink(CLogSink* sink) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_sink = sink;
}

void CMessageLog::Deliver(int type, const std::string& text) {
  std::string cut = platform::CharCount(text) > kMaxChars ? platform::CutChars(text, kMaxChars) : text;
  // One lock covers sink and file, so both see messages in the same order and AppendToFile never
  // runs twice at once.
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_sink) m_sink->OnLogMessage(type, cut);
  if (Settings.DebugLog) AppendToFile(cut);
}

void CMessageLog::AppendToFile(const std::string& text) {
  const std::string path = FilePath();
  bool fresh = false;
  // There is no O_CREAT here: a missing file leaves fd negative and the second open below creates
  // it.
  int fd = platform::OpenPrivateFile(path, O_RDWR);  // a log an older copy left readable by all is closed up
  if (fd >= 0) {
    struct stat st;
    uint32_t limit = Settings.MaxDebugLogSize;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return;
    }
    // A limit of 0 lets the file grow without end.
    if (limit != 0 && static_cast<uint64_t>(st.st_size) > limit) {
      // Too long: start again. The check comes before the write, so a file may pass the limit by
      // one message.
      ::close(fd);
      fd = -1;
    } else {
      fresh = st.st_size == 0;  // an empty file still gets its byte-order mark
      ::lseek(fd, 0, SEEK_END);
    }
  }
  if (fd < 0) {
    fd = platform::OpenPrivateFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return;
    fresh = true;
  }
  std::string bytes = fresh ? std::string("\xFF\xFE", 2) : std::string();
  bytes += Utf16LeBytes((Settings.Settings.Timestamp ? TimePrefix() : std::string()) + text + "\r\n");
  WriteAll(fd, bytes);
  ::close(fd);
}
