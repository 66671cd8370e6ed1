#pragma once
// The remote control: listens on Remote.Address:Remote.Port (CHttpServer reads and answers the
// requests) and hands every request to CRemoteHandler. Off unless Remote.Enable is set; a port
// that is taken (another copy of the program listens there) is a log line, not a failure of the
// program.
#include <memory>
#include <string>

class CHttpServer;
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
  std::unique_ptr<CRemoteHandler> m_handler;
  std::unique_ptr<CHttpServer> m_server;  // uses m_handler: declared after it, so it ends first
  bool m_listening = false;
  std::string m_url;
  int m_port = 0;
};

// The program's one server, started and stopped by the shell.
CRemoteServer& RemoteServer();
