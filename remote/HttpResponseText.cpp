/*
 * Turns a response into the bytes of an HTTP/1.1 answer: status line, the headers the server sets
 * itself, the handler's other headers, a blank line and the body. HttpResponseCloses lets the
 * caller learn of a wanted close before it picks keepAlive, since a Connection header in the
 * response is not copied out. HttpErrorResponse builds plain refusals that ask for the close in
 * just that way.
 */
#include "remote/HttpResponseText.h"

#include <ctime>

#include "platform/Text.h"

const char* HttpReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

namespace {

// These are written by HttpResponseText or belong to the framing; a second copy from a handler
// could contradict the first.
bool IsServerHeader(const std::string& name) {
  for (const char* own : {"Connection", "Content-Length", "Content-Type", "Transfer-Encoding", "Date", "Keep-Alive"})
    if (platform::EqualsNoCase(name, own)) return true;
  return false;
}

std::string DateNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

} // namespace

bool HttpResponseCloses(const CRemoteResponse& response) {
  for (const auto& [name, value] : response.headers)
    if (platform::EqualsNoCase(name, "Connection") && platform::EqualsNoCase(value, "close")) return true;
  return false;
}

std::string HttpResponseText(const CRemoteResponse& response, bool keepAlive, bool headOnly) {
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + HttpReason(response.status) + "\r\n";
  text += "Date: " + DateNow() + "\r\n";
  text += "Content-Type: " + response.contentType + "\r\n";
  // Gives the body's size for HEAD too, where headOnly leaves the body out.
  text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  text += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  for (const auto& [name, value] : response.headers) {
    // A line break in a name or value would begin a header line of its own, so such a header is
    // left out whole.
    if (IsServerHeader(name) || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      continue;
    text += name + ": " + value + "\r\n";
  }
  text += "\r\n";
  if (!headOnly) text += response.body;
  return text;
}

CRemoteResponse HttpErrorResponse(int status, const std::string& text) {
  CRemoteResponse r;
  r.status = status;
  r.body = text + "\n";
  r.headers.emplace_back("Connection", "close");
  return r;
}
