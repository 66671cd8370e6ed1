#pragma once
// The remote control's HTTP server: one thread that waits on every socket (epoll), accepts
// connections and reads their requests (CHttpConnection), and a pool of request threads that run
// the handler. A request thread may block for seconds (a login that failed waits, an add by URL
// fetches), so a client address has at most handlersPerAddress requests in the handler at once
// and the pool is larger: other addresses are served meanwhile. Reading and writing never block
// the loop, so a slow client delays nobody but itself.
//
// Connections are bounded per client address (per /64 for IPv6) and in total; when a new one
// finds no room, an idle connection (between requests) is closed for it, or it is refused with
// 503. Request bodies that connections hold together are bounded by bodyBudget.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/SocketPoll.h"
#include "remote/HttpConnection.h"

class CHttpServer {
 public:
  struct Limits {
    CHttpRequestReader::Limits request;
    CHttpConnection::Timeouts timeouts;
    size_t connectionsPerAddress = 16;
    size_t connections = 128;
    size_t handlersPerAddress = 3;
    size_t threads = 12;
    size_t bodyBudget = 0;
  };
  // Runs on the loop thread as soon as a head is in, so it must answer at once (no waits).
  using AdmitFn = CHttpConnection::AdmitFn;
  // Runs on a request thread.
  using HandleFn = std::function<CRemoteResponse(const CRemoteRequest&)>;

  CHttpServer(const Limits& limits, AdmitFn admit, HandleFn handle);
  ~CHttpServer();
  CHttpServer(const CHttpServer&) = delete;
  CHttpServer& operator=(const CHttpServer&) = delete;

  // Serves the listening socket (bound, listening, non-blocking), which it owns from here on
  // whatever the result. False when the threads could not start.
  bool Start(int listenFd);
  // Closes every connection and the socket, and waits for the requests in the handler.
  void Stop();

  // The key a client address is counted under: the address itself, the first 64 bits for IPv6.
  static std::string AddressKey(const std::string& address);

 private:
  struct Client {
    size_t connections = 0;
    size_t inHandler = 0;
    std::deque<uint64_t> waiting;  // connections with a complete request, in their order
  };
  struct Entry {
    std::unique_ptr<CHttpConnection> connection;
    std::string client;  // the address key
    bool watchingWrite = false;
  };
  struct Job {
    uint64_t key;
    std::string client;
    CRemoteRequest request;
  };
  struct Done {
    uint64_t key;
    std::string client;
    CRemoteResponse response;
  };

  void Loop();
  void Work();
  void Accept(uint32_t now);
  // Makes room for a connection from client; false when there is none to make.
  bool MakeRoom(const std::string& client);
  void Pump(uint64_t key, uint32_t now);
  void Handle(uint64_t key, CHttpConnection::Step step);
  void Dispatch(uint64_t key);
  void Close(uint64_t key);

  const Limits m_limits;
  const AdmitFn m_admit;
  const HandleFn m_handle;
  int m_listen = -1;
  platform::SocketPoll m_poll;
  std::thread m_loop;
  std::vector<std::thread> m_workers;
  std::atomic<bool> m_stop{false};

  // Loop thread only. The budget outlives the connections that charge it.
  CHttpBodyBudget m_budget;
  std::unordered_map<uint64_t, Entry> m_entries;
  std::unordered_map<std::string, Client> m_clients;
  std::vector<uint64_t> m_again;
  bool m_acceptAgain = false;
  uint64_t m_nextKey = 1;

  std::mutex m_jobsLock;  // guards m_jobs, m_done and m_workersStop
  std::condition_variable m_jobsReady;
  std::deque<Job> m_jobs;
  std::vector<Done> m_done;
  bool m_workersStop = false;
};
