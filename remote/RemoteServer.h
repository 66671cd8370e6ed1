#pragma once
// The remote control's HTTP server: listens on Remote.Address:Remote.Port on a thread of its own
// (requests are served by a small pool) and hands every request to CRemoteHandler. Off unless
// Remote.Enable is set; a port that is taken is a log line, not a failure of the program.
#include <memory>
#include <string>
#include <thread>

class CRemoteHandler;
class IRemoteHost;

class CRemoteServer {
 public:
  CRemoteServer();
  ~CRemoteServer();
  CRemoteServer(const CRemoteServer&) = delete;
  CRemoteServer& operator=(const CRemoteServer&) = delete;

  // Starts listening when Remote.Enable is set; true when it listens. Never with the transfer
  // lock held.
  bool Start(IRemoteHost& host);
  // Stops listening and waits for the requests in progress. Never with the transfer lock held.
  void Stop();
  bool IsListening() const { return m_listening; }
  // "http://127.0.0.1:9091/" while listening.
  const std::string& Url() const { return m_url; }
  int Port() const { return m_port; }

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  std::unique_ptr<CRemoteHandler> m_handler;
  std::thread m_thread;
  bool m_listening = false;
  std::string m_url;
  int m_port = 0;
};

// The program's one server, started and stopped by the shell.
CRemoteServer& RemoteServer();
