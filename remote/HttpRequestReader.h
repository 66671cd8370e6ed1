#pragma once
// Reads HTTP/1.0 and 1.1 requests from the bytes of one connection as they arrive: the request
// line, the header lines, then the body by Content-Length or in chunks (extensions and trailers
// read and dropped). Every part is held to a bound that is checked before a byte is kept, so no
// input makes it hold more than its limits, however the body is framed.
//
// It stops twice per request: when the head is in (the server checks the request before any of the
// body is read, then calls ReadBody) and when the request is complete. Bytes past a request are
// not taken; the caller feeds them again after Next (pipelined requests). A malformed or oversize
// request fails with the status HTTP gives it, and the connection must then be closed: its framing
// can no longer be trusted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remote/RemoteHandler.h"

class CHttpRequestReader {
 public:
  struct Limits {
    size_t maxLine = 8192;        // the request line, one header line, one chunk-size line
    size_t maxHeadBytes = 32768;  // the request line and header lines together; trailers too
    size_t maxHeaders = 100;      // header lines, trailers included
    size_t maxBody = 0;           // the body as decoded
  };
  enum class State {
    Head,      // reading the request line and headers
    HeadDone,  // the head is in; call ReadBody to go on
    Body,      // reading the body
    Done,      // the request is complete; Request() holds it
    Failed,    // FailStatus() tells why; nothing more is read
  };

  explicit CHttpRequestReader(const Limits& limits) : m_limits(limits) {}

  // Takes bytes from data while the request needs them and returns how many it took: fewer than
  // data.size() when it stopped at the end of the head or of the request, or failed.
  size_t Feed(std::string_view data);
  // After HeadDone: reads the body, or completes the request at once when it has none.
  void ReadBody();
  // Forgets the request and waits for the next one on the same connection.
  void Next();

  State GetState() const { return m_state; }
  // The status to answer a failed request with: 400, 413, 414, 417, 431, 501 or 505.
  int FailStatus() const { return m_failStatus; }
  // Why, in a few words, for the answer's body.
  const std::string& FailText() const { return m_failText; }
  // True once a byte of the request (beyond blank lines between requests) has come.
  bool Started() const { return m_started; }

  // The method, the path (without its query, percent-decoded), the headers and, once Done, the
  // body. The client address is the caller's to fill in.
  const CRemoteRequest& Request() const { return m_request; }
  CRemoteRequest TakeRequest() { return std::move(m_request); }
  bool IsHttp11() const { return m_http11; }
  // Whether the connection stays open after the answer (HTTP/1.1 unless "Connection: close",
  // HTTP/1.0 only with "Connection: keep-alive").
  bool KeepAlive() const { return m_keepAlive; }
  // The client waits for "100 Continue" before it sends the body.
  bool ExpectsContinue() const { return m_expectContinue; }
  // The request announced a body (a length above 0, or chunks).
  bool HasBody() const { return m_chunked || m_length > 0; }
  // The announced Content-Length (0 when chunked or absent).
  uint64_t ContentLength() const { return m_length; }

 private:
  enum class Part { RequestLine, Header, Length, ChunkSize, ChunkData, ChunkEnd, Trailer };

  // Takes bytes up to the end of a line into m_line; true with the whole line there (without its
  // CR LF). Fails with overStatus when the line or the head grows past its bound.
  bool TakeLine(std::string_view data, size_t& pos, int overStatus, bool countsInHead);
  void RequestLine(std::string_view line);
  void HeaderLine(std::string_view line, bool trailer);
  void HeadEnd();
  void ChunkSizeLine(std::string_view line);
  void Fail(int status, std::string text);

  Limits m_limits;
  State m_state = State::Head;
  Part m_part = Part::RequestLine;
  std::string m_line;  // the line being read, at most maxLine bytes
  size_t m_headBytes = 0;
  size_t m_headerCount = 0;
  bool m_started = false;

  CRemoteRequest m_request;
  bool m_http11 = false;
  bool m_keepAlive = false;
  bool m_expectContinue = false;
  bool m_chunked = false;
  bool m_sawLength = false;
  bool m_sawEncoding = false;
  bool m_sawHost = false;
  bool m_connectionClose = false;
  bool m_connectionKeepAlive = false;
  std::string m_lengthText;
  uint64_t m_length = 0;
  uint64_t m_remaining = 0;  // of the body (by length) or of the current chunk

  int m_failStatus = 0;
  std::string m_failText;
};
