/*
 * Keeps the log's messages in a list for a test to question. The log calls OnLogMessage, which
 * appends under m_lock; the queries go through Lines(), which copies the list under the same lock,
 * so they search a snapshot while other threads go on logging.
 */
#include "LogCapture.h"

#include <algorithm>

#include "app/SettingsStore.h"
#include "platform/Tick.h"

namespace testing_support {

// The old debug setting is saved before it is changed, since the destructor writes it back.
LogCapture::LogCapture(bool debug) : m_debug(Settings.Debug.load()) {
  if (debug) Settings.Debug = true;
  Log.SetSink(this);
}

// The sink is removed while the fields still exist, as the log would otherwise point at a
// destroyed object.
LogCapture::~LogCapture() {
  Log.SetSink(nullptr);
  Settings.Debug = m_debug;
}

void LogCapture::OnLogMessage(int type, const std::string& text) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_lines.push_back({type, text});
}

std::vector<LogCapture::Line> LogCapture::Lines() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lines;
}

std::vector<std::pair<int, std::string>> LogCapture::Messages() const {
  std::vector<std::pair<int, std::string>> out;
  for (const Line& line : Lines()) out.emplace_back(line.type, line.text);
  return out;
}

std::vector<std::string> LogCapture::Texts() const {
  std::vector<std::string> out;
  for (const Line& line : Lines()) out.push_back(line.text);
  return out;
}

std::vector<std::string> LogCapture::Texts(int type) const {
  std::vector<std::string> out;
  for (const Line& line : Lines())
    if (line.type == type) out.push_back(line.text);
  return out;
}

bool LogCapture::Has(int type, const std::string& text) const {
  auto lines = Lines();
  return std::find(lines.begin(), lines.end(), Line{type, text}) != lines.end();
}

bool LogCapture::Saw(const std::string& text) const {
  auto lines = Lines();
  return std::any_of(lines.begin(), lines.end(), [&](const Line& line) { return line.text == text; });
}

size_t LogCapture::Count(const std::string& part) const {
  auto lines = Lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const Line& line) { return line.text.find(part) != std::string::npos; });
}

bool LogCapture::WaitFor(const std::string& text, int ms) const {
  // Looks before it checks the time, so ms = 0 still gives one look; ms = 25 looks at 0, 10, 20
  // and 30.
  for (int waited = 0;; waited += 10) {
    if (Saw(text)) return true;
    if (waited >= ms) return false;
    platform::SleepMs(10);
  }
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_lines.clear();
}

} // namespace testing_support
