#pragma once
// One client connection of the remote control's server, without threads or polling of its own:
// the server's loop calls Pump when the stream may move, CheckTime now and then, and Answer when
// the handler has answered the request that Pump handed out. It reads one request at a time
// (CHttpRequestReader), asks the admission check as soon as the head is in, sends "100 Continue"
// when the client waits for it, and writes the answers in order; bytes of a pipelined request wait
// in a small buffer until the answer before it has gone.
//
// Its bounds: a request's head must be in within headMs of its first byte and the whole request
// within requestMs; an answer must be sent within sendMs; an idle connection ends after idleMs. A
// request that breaks a bound or is refused is answered and the connection closed, after a short
// linger that reads and drops what the client still sends so that it sees the answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "remote/HttpRequestReader.h"
#include "remote/RemoteHandler.h"
#include "remote/RemoteStream.h"

// The bytes of request bodies that all connections of a server hold together; used on the
// server's loop thread only.
struct CHttpBodyBudget {
  size_t limit = 0;
  size_t used = 0;
};

class CHttpConnection {
 public:
  struct Timeouts {
    uint32_t idleMs = 5000;      // before the first request and between requests
    uint32_t headMs = 10000;     // from a request's first byte to the end of its head
    uint32_t requestMs = 60000;  // from a request's first byte to the end of its body
    uint32_t sendMs = 30000;     // from an answer being ready to its last byte sent
    uint32_t lingerMs = 2000;    // reading and dropping after the last answer
  };
  enum class Step {
    Wait,      // nothing to do until the stream is ready again (or Answer)
    Again,     // more to do: it stopped to let other connections have their turn
    Dispatch,  // a request is complete: TakeRequest, then Answer
    Close,     // done: destroy it
  };
  // The admission check, called with the request's head: a refusal or status 0 to go on.
  using AdmitFn = std::function<CRemoteResponse(const CRemoteRequest&)>;

  // Bytes read per Pump at most, so that one fast client does not hold the loop.
  static constexpr size_t kReadTurn = 262144;

  CHttpConnection(std::unique_ptr<IRemoteStream> stream, std::string address,
                  const CHttpRequestReader::Limits& limits, const Timeouts& timeouts, CHttpBodyBudget& budget,
                  uint32_t now);
  ~CHttpConnection();
  CHttpConnection(const CHttpConnection&) = delete;
  CHttpConnection& operator=(const CHttpConnection&) = delete;

  Step Pump(uint32_t now, const AdmitFn& admit);
  // After Dispatch: the request, with the client's address.
  CRemoteRequest TakeRequest();
  // The handler's answer to the request taken; Pump then sends it.
  void Answer(const CRemoteResponse& response, uint32_t now);
  // Applies the deadlines: Close when the connection must end now, Again when an answer (408)
  // was queued, Wait otherwise.
  Step CheckTime(uint32_t now);

  // Between requests with nothing begun or waiting: the first to close when room is needed.
  bool IsIdle() const;
  uint32_t IdleSince() const { return m_idleSince; }
  bool WantsWrite() const { return m_outPos < m_out.size(); }
  const std::string& Address() const { return m_address; }
  IRemoteStream& Stream() { return *m_stream; }

 private:
  enum class Phase { Reading, Handler, Sending, Linger };

  // Sends what waits; false when the connection failed.
  bool Flush();
  // The head is in: admission, body budget, 100 Continue.
  void OnHead(uint32_t now, const AdmitFn& admit);
  // Queues an answer and what follows it.
  void Queue(const CRemoteResponse& response, bool keepAlive, bool headOnly, uint32_t now);
  void ReleaseBudget();
  Step ReadRequest(uint32_t now, const AdmitFn& admit);
  Step Linger();

  std::unique_ptr<IRemoteStream> m_stream;
  std::string m_address;
  Timeouts m_timeouts;
  CHttpBodyBudget& m_budget;
  size_t m_charged = 0;  // of the budget, for the request being read or handled
  CHttpRequestReader m_reader;
  Phase m_phase = Phase::Reading;

  std::string m_in;  // bytes read and not yet taken by the reader, at most one read
  size_t m_inPos = 0;
  std::string m_out;
  size_t m_outPos = 0;
  bool m_closeAfter = false;  // after what m_out holds
  bool m_keepAlive = false;   // of the request in the handler
  bool m_headOnly = false;

  uint32_t m_idleSince;
  uint32_t m_requestStart = 0;
  bool m_requestStarted = false;
  uint32_t m_sendStart = 0;
  uint32_t m_lingerStart = 0;
};
