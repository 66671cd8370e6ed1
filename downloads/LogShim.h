#pragma once
// Temporary: message-log calls until the application's log lands.
enum { MSG_INFO = 0, MSG_NOTICE = 1, MSG_ERROR = 2, MSG_DEBUG = 3, MSG_TRACE = 4 };
struct CLogShim {
  void Message(int, const char*, ...) __attribute__((format(printf, 3, 4))) {}
};
inline CLogShim Log;
