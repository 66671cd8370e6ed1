#pragma once
// The base of every TCP connection: one non-blocking socket, an input and an output buffer, the
// dispatch of socket events to overridable handlers, traffic meters in both directions and a
// small reader of HTTP-style header lines. A link has no thread of its own; its owner (the
// transfer pump or the incoming-connection thread) waits on its event set and calls
// ServiceEvents once per pass, under the owner's lock.
#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/ByteBuffer.h"
#include "net/TrafficMeter.h"

class CNetEventSet;

// Program-wide traffic counters that every link adds to.
struct CNetTotals {
  std::atomic<uint64_t> connectsOut{0};
  std::atomic<uint64_t> connectsIn{0};
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
};

class CNetLink {
 public:
  // One read pass stops once this many received bytes wait unconsumed in the input buffer; the
  // rest stays in the kernel until the next pass, so a fast sender cannot make the buffer grow
  // without a bound. It leaves room for the largest frame any protocol here accepts.
  static constexpr uint32_t kInputLimit = 8u << 20;
  static constexpr uint32_t kReadBlock = 65536;  // the most one receive call takes
  static constexpr size_t kMaxHeaderLine = 20480;

  CNetLink() = default;
  virtual ~CNetLink();
  CNetLink(const CNetLink&) = delete;
  CNetLink& operator=(const CNetLink&) = delete;

  // Starts a non-blocking connect (port in host order). False when a socket is already open,
  // the port is 0, the address is 0.0.0.0 or the connect fails at once. The link is connected
  // only when the connect event arrives.
  virtual bool ConnectTo(in_addr address, uint16_t port);
  bool ConnectTo(const sockaddr_in& address);
  // Takes over a socket that a listener accepted; the link is connected at once.
  virtual void AcceptFrom(int socket, const sockaddr_in& address);
  // Takes over the other link's connection (socket, buffers, address, user agent). The other
  // link is left without a connection, so destroying it does not close it.
  virtual void AttachTo(CNetLink& other);
  // Closes the socket and drops both buffers; the link may connect again afterwards.
  virtual void Close();

  // One dispatch pass: connect, then write before read, close only after the last data was read,
  // then OnRun. False when the link ended its life in this pass (it may have been destroyed).
  bool ServiceEvents();
  // Takes the complete header lines from the input and hands them to OnHeaderLine; an empty line
  // ends the block with OnHeadersComplete.
  bool ReadHeaders();
  // Sets both meters' rates to their averages over the last six seconds.
  void MeasureRates();

  static std::string UrlEncode(std::string_view text);
  static std::string UrlDecode(std::string_view text);
  static CNetTotals& Totals();

  bool IsValid() const { return m_socket >= 0; }
  bool IsInEventSet() const { return m_eventSet != nullptr; }
  // Events recorded for the next pass (platform::SocketPoll flags).
  uint32_t PendingEvents() const { return m_pending; }

  sockaddr_in m_address{};     // the remote end; always IPv4
  std::string m_host;          // the remote address in dotted form
  bool m_outgoing = false;     // we started the connection
  bool m_connected = false;
  uint32_t m_connectTime = 0;  // when the connect started, the socket was taken over or connected
  std::unique_ptr<CByteBuffer> m_input;   // exists exactly while a socket is open
  std::unique_ptr<CByteBuffer> m_output;
  std::string m_userAgent;
  std::string m_headerName;    // the header being read; continuation lines reuse it
  CTrafficMeter m_inMeter;
  CTrafficMeter m_outMeter;
  bool m_busy = false;         // ServiceEvents is dispatching

 protected:
  virtual bool OnRun() { return true; }
  virtual bool OnConnected() { return true; }
  // Receives everything the socket holds (up to kInputLimit buffered).
  virtual bool OnRead();
  // Sends as much of the output buffer as the socket takes. True even when sending failed: a
  // broken connection shows up as a close event or a time-out.
  virtual bool OnWrite();
  virtual void OnDropped(bool error) {}
  virtual bool OnHeaderLine(const std::string& name, const std::string& value);
  virtual bool OnHeadersComplete() { return true; }

  // For links that place received bytes themselves: whether the socket may hold anything (not
  // drained since its last event), and one scattered receive into the vectors, counted in the
  // meters as OnRead counts. Returns the bytes taken; 0 when the socket had none (or ended: the
  // close event tells).
  bool MayRead() const { return m_socket >= 0 && !(m_eventSet && m_readDrained); }
  size_t ReceiveInto(const iovec* vectors, int count);

  int m_socket = -1;
  // When not 0, one read pass takes at most this many bytes (a download limit); the rest waits.
  uint32_t m_readCap = 0;

 private:
  friend class CNetEventSet;

  bool WantsWrite() const;
  // Asks the event set for write readiness exactly while connecting or while output is queued.
  void SyncWatch();
  int TakeSocketError();
  void NewBuffers();

  // Registration in the owner's event set.
  CNetEventSet* m_eventSet = nullptr;
  uint32_t m_slot = 0;
  uint32_t m_generation = 0;
  bool m_watchWrite = false;
  // Events the owner's last wait recorded and ServiceEvents has not consumed yet.
  uint32_t m_pending = 0;
  // The last read ended because the socket had nothing more. Readiness is reported once, so until
  // a read or close event arrives (the event set clears this) a read needs no system call.
  bool m_readDrained = false;
  bool m_bufferFailed = false;  // an input append found no memory: the connection is failed
};
