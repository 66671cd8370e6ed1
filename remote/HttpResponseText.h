#pragma once
// The bytes of an answer: status line, headers and body, as the remote control's server sends
// them.
#include <string>

#include "remote/RemoteHandler.h"

// The reason text of a status ("Not Found"); "Unknown" for one this program never sends.
const char* HttpReason(int status);

// The whole answer. keepAlive says whether the connection stays open after it; headOnly leaves the
// body out (a HEAD request) but keeps its length. Connection and framing headers the response
// carries are replaced by the server's own, and a header with a line break in it is dropped.
std::string HttpResponseText(const CRemoteResponse& response, bool keepAlive, bool headOnly);

// Whether the response asks that the connection be closed after it ("Connection: close").
bool HttpResponseCloses(const CRemoteResponse& response);

// An answer of the server's own: the status with its text as the body.
CRemoteResponse HttpErrorResponse(int status, const std::string& text);
