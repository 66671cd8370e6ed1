#pragma once
// The program's one logging path. Any thread calls Log.Message or Log.MessageRes; the log hands
// the text to its sink (the window's log view, or stderr when headless) and, with the log file
// switched on (.DebugLog), appends it to "Brindle.log" in the device root.
#include <mutex>
#include <string>

#include "app/StringTable.h"

enum { MSG_INFO = 0, MSG_NOTICE = 1, MSG_ERROR = 2, MSG_DEBUG = 3, MSG_TRACE = 4 };

// Receives every message that passes the log's gate, in the order they were logged. It is called
// with the log lock held, from whatever thread logged: it must return quickly and must not wait
// for a lock that a logging thread may hold (queue the text to your own thread instead).
class CLogSink {
 public:
  virtual ~CLogSink() = default;
  virtual void OnLogMessage(int type, const std::string& text) = 0;
};

// The headless program's sink: one line per message on stderr, with the time when
// Settings.Timestamp is set.
class CStderrLogSink : public CLogSink {
 public:
  void OnLogMessage(int type, const std::string& text) override;
};

class CMessageLog {
 public:
  // Longer texts are cut to this many characters.
  static constexpr size_t kMaxChars = 16380;

  // printf-style format, UTF-8 text.
  void Message(int type, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The numbered text (StringTable.h) with typed arguments: MessageRes(MSG_ERROR, 65122, host).
  template <typename... Args>
  void MessageRes(int type, unsigned stringNumber, const Args&... args) {
    if (Passes(type)) Deliver(type, FormatStringRes(stringNumber, args...));
  }

  // The text to the sink alone, never to the log file: what the user must see once but that must
  // not be kept, such as a password made for them.
  void Show(int type, const std::string& text);

  // Installs the sink (nullptr: none); the caller keeps it alive until it is replaced. Once this
  // returns, no thread is inside the previous sink.
  void SetSink(CLogSink* sink);

  // Debug messages need .Debug and trace messages .DebugLog; every other type passes.
  static bool Passes(int type);
  // The log file: "Brindle.log" in the device root.
  static std::string FilePath();

 private:
  void Deliver(int type, const std::string& text);
  void AppendToFile(const std::string& text);

  std::recursive_mutex m_lock;  // a sink that logs itself re-enters
  CLogSink* m_sink = nullptr;
};

extern CMessageLog Log;
