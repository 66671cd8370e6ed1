#pragma once
// A plain TCP connection of the remote control: owns the non-blocking socket and closes it.
#include "remote/RemoteStream.h"

class CTcpStream : public IRemoteStream {
 public:
  explicit CTcpStream(int fd) : m_fd(fd) {}
  ~CTcpStream() override;
  CTcpStream(const CTcpStream&) = delete;
  CTcpStream& operator=(const CTcpStream&) = delete;

  platform::IoResult Read(char* buffer, size_t size) override;
  platform::IoResult Write(const char* data, size_t size) override;
  void ShutdownWrite() override;
  int Fd() const override { return m_fd; }

 private:
  int m_fd;
};
