#pragma once
// Temporary: message-log calls until the application's log lands.
#include <cstdarg>
#include <cstdio>
enum { MSG_INFO = 0, MSG_NOTICE = 1, MSG_ERROR = 2, MSG_DEBUG = 3, MSG_TRACE = 4 };
inline void LogMessage(int, const char*, ...) __attribute__((format(printf, 2, 3)));
inline void LogMessage(int, const char*, ...) {}
