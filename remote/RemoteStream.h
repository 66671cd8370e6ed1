#pragma once
// The bytes of one connection of the remote control, as the server sees them: a non-blocking read
// and write and a half-close. The plain TCP stream (CTcpStream) is the only one today; a TLS
// stream would implement the same and the server would not change. Tests and the fuzz target use
// streams in memory.
#include <cstddef>

#include "platform/FileIO.h"

class IRemoteStream {
 public:
  virtual ~IRemoteStream() = default;
  // Reads what is there, up to size bytes: ok with done > 0; or not ok with error EAGAIN (nothing
  // yet), error 0 (the client closed its side) or another errno (the connection failed).
  virtual platform::IoResult Read(char* buffer, size_t size) = 0;
  // Writes what the connection takes now: ok when every byte went; otherwise done tells how many,
  // with error EAGAIN when the rest must wait, another errno when the connection failed.
  virtual platform::IoResult Write(const char* data, size_t size) = 0;
  // Sends the end of the stream after what was written; reads go on.
  virtual void ShutdownWrite() = 0;
  // The descriptor to wait on; -1 for a stream without one.
  virtual int Fd() const = 0;
};
