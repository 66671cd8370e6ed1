/*
 * Drives one client connection as a state machine over a non-blocking stream: reading a request,
 * waiting for its handler, sending the answer, then either reading again or lingering before the
 * close. Pump moves bytes and phases; after Dispatch the caller must use TakeRequest before
 * Answer, because Answer relies on the keep-alive and HEAD flags saved there. Queue is the way
 * into the sending phase, and from there Pump decides what follows. Body bytes are charged to a
 * budget shared between connections and given back once an answer is queued.
 */
#include "remote/HttpConnection.h"

#include <algorithm>
#include <cerrno>

#include "platform/Tick.h"
#include "remote/HttpResponseText.h"

namespace {

constexpr size_t kReadChunk = 16384;
constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

} // namespace

CHttpConnection::CHttpConnection(std::unique_ptr<IRemoteStream> stream, std::string address,
                                 const CHttpRequestReader::Limits& limits, const Timeouts& timeouts,
                                 CHttpBodyBudget& budget, uint32_t now)
    : m_stream(std::move(stream)),
      m_address(std::move(address)),
      m_timeouts(timeouts),
      m_budget(budget),
      m_reader(limits),
      m_idleSince(now) {}

// The charge goes back even when a connection ends in mid-request; the budget is held by reference
// and must outlive the connection.
CHttpConnection::~CHttpConnection() { ReleaseBudget(); }

bool CHttpConnection::IsIdle() const {
  return m_phase == Phase::Reading && !m_requestStarted && !WantsWrite() && m_inPos >= m_in.size();
}

void CHttpConnection::ReleaseBudget() {
  // Capped at what is in use, so the unsigned total cannot wrap below zero.
  m_budget.used -= std::min(m_charged, m_budget.used);
  m_charged = 0;
}

bool CHttpConnection::Flush() {
  if (!WantsWrite()) return true;
  platform::IoResult r = m_stream->Write(m_out.data() + m_outPos, m_out.size() - m_outPos);
  m_outPos += r.done;
  if (m_outPos >= m_out.size()) {
    m_out.clear();
    m_outPos = 0;
    return true;
  }
  // Unsent bytes are fine only when the stream is full for now; any other shortfall counts as a
  // failed connection.
  return r.error == EAGAIN;
}

void CHttpConnection::Queue(const CRemoteResponse& response, bool keepAlive, bool headOnly, uint32_t now) {
  // Both sides must agree to stay open: the request through keepAlive, the response by not
  // carrying Connection: close.
  bool keep = keepAlive && !HttpResponseCloses(response);
  m_out += HttpResponseText(response, keep, headOnly);
  m_closeAfter = !keep;
  m_phase = Phase::Sending;
  m_sendStart = now;
  ReleaseBudget();
  if (m_closeAfter) m_reader.Next();  // whatever was read of the request is of no more use
}

CHttpConnection::Step CHttpConnection::Pump(uint32_t now, const AdmitFn& admit) {
  for (;;) {
    if (!Flush()) return Step::Close;
    switch (m_phase) {
      case Phase::Handler:
        return Step::Wait;
      case Phase::Sending:
        if (WantsWrite()) return Step::Wait;
        if (m_closeAfter) {
          m_stream->ShutdownWrite();
          m_phase = Phase::Linger;
          m_lingerStart = now;
        } else {
          // On a kept connection the reader is reset only after the answer has gone; pipelined
          // bytes still in m_in are then read as the next request.
          m_reader.Next();
          m_phase = Phase::Reading;
          m_idleSince = now;
          m_requestStarted = false;
        }
        continue;
      case Phase::Linger:
        return Linger();
      case Phase::Reading: {
        Step step = ReadRequest(now, admit);
        if (step == Step::Wait && m_phase != Phase::Reading) continue;  // an answer was queued: send it
        return step;
      }
    }
  }
}

CHttpConnection::Step CHttpConnection::ReadRequest(uint32_t now, const AdmitFn& admit) {
  size_t turn = kReadTurn;
  for (;;) {
    // Take what is buffered until the reader stops or wants more.
    for (;;) {
      switch (m_reader.GetState()) {
        case CHttpRequestReader::State::HeadDone:
          OnHead(now, admit);
          if (m_phase != Phase::Reading) return Step::Wait;
          continue;
        case CHttpRequestReader::State::Done:
          m_phase = Phase::Handler;
          return Step::Dispatch;
        case CHttpRequestReader::State::Failed:
          Queue(HttpErrorResponse(m_reader.FailStatus(), m_reader.FailText()), false, false, now);
          return Step::Wait;
        case CHttpRequestReader::State::Head:
        case CHttpRequestReader::State::Body:
          break;
      }
      if (m_inPos >= m_in.size()) break;
      m_inPos += m_reader.Feed(std::string_view(m_in).substr(m_inPos));
      if (!m_requestStarted && m_reader.Started()) {
        m_requestStarted = true;
        m_requestStart = now;
      }
      // A chunked body is charged as it grows (by at most one read past the budget).
      size_t body = m_reader.Request().body.size();
      // A body with Content-Length was charged in full by OnHead and never exceeds m_charged, so
      // this adds only for chunks: growth from 1000 to 1500 bytes adds 500.
      if (body > m_charged) {
        m_budget.used += body - m_charged;
        m_charged = body;
        if (m_budget.used > m_budget.limit) {
          CRemoteResponse busy = HttpErrorResponse(503, "The server holds too many uploads; try again shortly.");
          busy.headers.emplace_back("Retry-After", "5");
          Queue(busy, false, false, now);
          return Step::Wait;
        }
      }
    }
    // All of m_in has been taken here, so the next read may overwrite it. At 16384 bytes a read, a
    // turn of 262144 ends after 16 full reads.
    if (turn == 0) return Step::Again;
    m_in.resize(std::min(kReadChunk, turn));
    m_inPos = 0;
    platform::IoResult r = m_stream->Read(m_in.data(), m_in.size());
    if (!r.ok) {
      m_in.clear();
      return r.error == EAGAIN ? Step::Wait : Step::Close;
    }
    m_in.resize(r.done);
    turn -= r.done;
  }
}

void CHttpConnection::OnHead(uint32_t now, const AdmitFn& admit) {
  CRemoteRequest head = m_reader.Request();
  head.remoteAddress = m_address;
  bool headOnly = head.method == "HEAD";
  CRemoteResponse refusal = admit(head);
  if (refusal.status != 0) {
    // A body that is not read leaves the connection at an unknown place: it closes.
    Queue(refusal, m_reader.KeepAlive() && !m_reader.HasBody(), headOnly, now);
    return;
  }
  uint64_t length = m_reader.ContentLength();
  if (length > 0) {
    // The used count may stand above the limit after a chunked body, so it is capped before the
    // subtraction. With a limit of 100 and 70 used, a length of 40 exceeds the 30 left and is
    // refused.
    if (length > m_budget.limit - std::min(m_budget.used, m_budget.limit)) {
      CRemoteResponse busy = HttpErrorResponse(503, "The server holds too many uploads; try again shortly.");
      busy.headers.emplace_back("Retry-After", "5");
      Queue(busy, false, headOnly, now);
      return;
    }
    m_budget.used += length;
    m_charged = length;
  }
  m_reader.ReadBody();
  // A client that already sends its body needs no go-ahead.
  if (m_reader.ExpectsContinue() && m_reader.HasBody() && m_inPos >= m_in.size()) m_out += kContinue;
}

CRemoteRequest CHttpConnection::TakeRequest() {
  m_keepAlive = m_reader.KeepAlive();
  CRemoteRequest request = m_reader.TakeRequest();
  m_headOnly = request.method == "HEAD";
  request.remoteAddress = m_address;
  return request;
}

void CHttpConnection::Answer(const CRemoteResponse& response, uint32_t now) {
  // Drops an answer when no request is with the handler, such as a second one for the same
  // request.
  if (m_phase != Phase::Handler) return;
  Queue(response, m_keepAlive, m_headOnly, now);
}

CHttpConnection::Step CHttpConnection::Linger() {
  char scratch[kReadChunk];
  // Dropping is bounded per turn like reading; the total time is bounded by CheckTime, not here.
  for (size_t turn = 0; turn < kReadTurn;) {
    platform::IoResult r = m_stream->Read(scratch, sizeof scratch);
    if (!r.ok) return r.error == EAGAIN ? Step::Wait : Step::Close;
    turn += r.done;
  }
  return Step::Again;
}

CHttpConnection::Step CHttpConnection::CheckTime(uint32_t now) {
  switch (m_phase) {
    case Phase::Reading: {
      if (!m_requestStarted)
        return platform::TickElapsed(now, m_idleSince) >= m_timeouts.idleMs ? Step::Close : Step::Wait;
      bool inHead = m_reader.GetState() == CHttpRequestReader::State::Head;
      // Both limits run from the request's first byte, so the default 60000 ms for the whole
      // request includes the 10000 ms for its head.
      uint32_t limit = inHead ? m_timeouts.headMs : m_timeouts.requestMs;
      if (platform::TickElapsed(now, m_requestStart) < limit) return Step::Wait;
      Queue(HttpErrorResponse(408, inHead ? "The request's head did not arrive in time."
                                          : "The request did not arrive in time."),
            false, false, now);
      // A client too slow to send its request gets no more than the linger time to take this.
      m_sendStart = now - (m_timeouts.sendMs - std::min(m_timeouts.sendMs, m_timeouts.lingerMs));
      // With the default limits the start now lies 28000 ms back, which leaves 2000 of the 30000
      // ms for sending.
      return Step::Again;
    }
    case Phase::Sending:
      return platform::TickElapsed(now, m_sendStart) >= m_timeouts.sendMs ? Step::Close : Step::Wait;
    case Phase::Linger:
      return platform::TickElapsed(now, m_lingerStart) >= m_timeouts.lingerMs ? Step::Close : Step::Wait;
    case Phase::Handler:
      return Step::Wait;
  }
  return Step::Wait;
}
