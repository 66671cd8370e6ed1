#pragma once
// The one log capture of the tests: while it lives it is the log's sink and keeps every message
// (debug ones too, unless asked not to), from any thread.
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/MessageLog.h"

namespace testing_support {

class LogCapture : public CLogSink {
 public:
  struct Line {
    int type;
    std::string text;
    bool operator==(const Line& o) const { return type == o.type && text == o.text; }
    friend std::ostream& operator<<(std::ostream& os, const Line& line) {
      return os << "{" << line.type << ", \"" << line.text << "\"}";
    }
  };

  // Installs itself as the log's sink and switches .Debug on (off: leaves it as it is); the
  // destructor removes the sink and puts .Debug back.
  explicit LogCapture(bool debug = true);
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void OnLogMessage(int type, const std::string& text) override;

  std::vector<Line> Lines() const;
  std::vector<std::pair<int, std::string>> Messages() const;
  // The texts of every message / of those of one type.
  std::vector<std::string> Texts() const;
  std::vector<std::string> Texts(int type) const;
  // A message of this type and exactly this text arrived.
  bool Has(int type, const std::string& text) const;
  // A message of exactly this text, of any type, arrived.
  bool Saw(const std::string& text) const;
  // How many messages contain the text.
  size_t Count(const std::string& part) const;
  bool Contains(const std::string& part) const { return Count(part) > 0; }
  // Polls Saw every 10 ms for at most ms milliseconds.
  bool WaitFor(const std::string& text, int ms = 5000) const;
  void Clear();

 private:
  bool m_debug;
  mutable std::mutex m_lock;
  std::vector<Line> m_lines;
};

} // namespace testing_support
