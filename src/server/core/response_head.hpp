#pragma once
// Pure planning and formatting of a response head: the framing (length, chunked or
// delimited by closing), the default headers, the handler's fields left out, and
// whether the connection persists. No sockets: a sink gathers the facts, asks for a
// plan, and appends the formatted head to its write buffer.

#include "server/core/headers.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace http {

struct IncomingRequest;

// How much of a request body the server reads away when the handler left it unread.
inline constexpr std::int64_t kUnreadBodyLimit = 262'144;

// What the sink knows of the request body's stream when the head is formed (after
// it has forbidden the 100-continue answer).
struct BodyFacts {
  bool active = false;            // a stream of the connection, not the shared empty body
  bool waitingOnContinue = false; // still waits on the 100-continue answer
  bool closedOrFailed = false;    // closed or failed, possibly before its end
  bool sawEof = false;            // read to its end
  bool chunked = false;
  std::int64_t remaining = 0; // the known unread rest of a length-delimited body
  bool tooLarge = false;      // the handler found it larger than it will read
};

// What the planner needs to know of the request.
struct RequestFacts {
  bool head = false; // the method is HEAD
  int major = 1;
  int minor = 1;
  bool close = false; // the request's close flag
  bool ambiguousFraming = false;
  bool keepAlive = false;    // HTTP/1.0 only: its Connection field carries "keep-alive"
  bool bodyDeclared = false; // chunked, or a non-zero Content-Length
  BodyFacts body{};
  bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
};

// The request's part of the facts, as the parser left it (body facts stay empty).
RequestFacts requestFacts(const IncomingRequest& r);

// How the response body is delimited.
enum class Framing {
  Length,         // a Content-Length (the server's or the handler's)
  Chunked,        // Transfer-Encoding: chunked, ended by a last chunk
  CloseDelimited, // no length: the body ends when the connection closes
  NoBody,         // a status without a body, or a HEAD answered after its handler
};

// What the sink does about an unread request body.
enum class UnreadBodyAction {
  None,     // nothing: no body left, or the connection closes anyway
  ReadAway, // read up to kUnreadBodyLimit + 1 bytes away, then call settleUnreadBody
};

// How reading away an unread body ended.
enum class ReadAwayOutcome {
  Ended,       // the body ended within the limit (the sink closes it)
  DataRemains, // more than kUnreadBodyLimit bytes: close after a lingering shutdown
  Failed,      // a read error: close after the response
};

// The decisions for one response head.
struct ResponsePlan {
  int status = 200;
  bool http11 = true;      // "HTTP/1.1" in the status line, else "HTTP/1.0"
  bool sendBody = true;    // false for HEAD: the head goes out without body bytes
  bool bodyAllowed = true; // false for 1xx, 204 and 304
  Framing framing = Framing::Length;
  std::optional<std::int64_t> contentLength; // the length the head announces
  bool addLength = false;                    // the server adds "Content-Length"
  std::string_view contentType;              // the sniffed type the server adds, or empty
  bool addDate = false;
  std::string_view connection; // the "Connection" value the server adds, or empty
  // Fields of the handler's that the head leaves out.
  bool dropTransferEncoding = false;
  bool dropConnection = false;
  bool dropContentType = false;
  // The keep-or-close decision: the connection closes after this response.
  bool close = false;
  // Closing first shuts down the sending side and waits (an unread body too large).
  bool linger = false;
  UnreadBodyAction unreadBody = UnreadBodyAction::None;

  // True when the body written so far breaks the announced length.
  bool lengthBroken(std::int64_t written) const {
    return sendBody && bodyAllowed && contentLength && *contentLength != written;
  }

  // Inputs of the final "Connection" decision, kept for settleUnreadBody.
  bool closeBeforeFraming = false; // closes for a reason the head announces
  bool framingCloses = false;      // closes because the body is delimited by closing
  bool handlerSaysClose = false;   // the handler's "Connection" carries "close"
  bool closeHeaderAllowed = false; // a close is announced (HTTP/1.1, or ambiguous framing)
};

// True when a response with this status may carry a body (not 1xx, 204, 304).
bool bodyAllowedForStatus(int status);

// Plans the head for a response whose body begins with buffered (all of it when
// handlerDone). status is the handler's, 0 when none was set. When the plan asks
// for ReadAway, the sink reads the body away and calls settleUnreadBody before
// formatting.
ResponsePlan planResponse(const RequestFacts& request, const HeaderTable& handlerHeaders,
                          int status, std::string_view buffered, bool handlerDone);

// Completes a plan after the unread body was read away.
void settleUnreadBody(ResponsePlan& plan, ReadAwayOutcome outcome);

// A buffer that holds a typical head without touching the heap.
using HeadBuffer = fmt::basic_memory_buffer<char, 512>;

// Appends the head: status line, the handler's fields sorted by name (a sort only
// when they are not in order already), then Date, Content-Length, Content-Type,
// Connection and Transfer-Encoding where the plan adds them, and the empty line.
void formatHead(const ResponsePlan& plan, const HeaderTable& handlerHeaders, HeadBuffer& out);

// The same into room; the head's size, or nothing (room untouched past its size)
// when it does not fit.
std::optional<std::size_t> formatHeadInto(const ResponsePlan& plan,
                                          const HeaderTable& handlerHeaders, std::span<char> room);

} // namespace http
