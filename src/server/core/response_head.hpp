#pragma once
// Pure planning and formatting of a response head: the framing (length, chunked or
// delimited by closing), the default headers, the handler's fields left out, and
// the "Connection" field that announces the connection's fate. No sockets: a sink
// gathers the facts, asks for a plan, and appends the formatted head to its write
// buffer.

#include "server/core/headers.hpp"
#include "server/core/persistence.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace http {

struct IncomingRequest;

// What the planner needs to know of the request.
struct RequestFacts {
  bool head = false; // the method is HEAD
  int major = 1;
  int minor = 1;
  bool ambiguousFraming = false; // its close is announced whatever the version
  // The body stream left an unread rest too long to read away: the server's
  // "Connection: close" goes last, in place of any handler "Connection".
  bool bodyLeftUnread = false;
};

// The request's part of the facts, as the parser left it.
RequestFacts requestFacts(const IncomingRequest& r);

// How the response body is delimited.
enum class Framing {
  Length,         // a Content-Length (the server's or the handler's)
  Chunked,        // Transfer-Encoding: chunked, ended by a last chunk
  CloseDelimited, // no length: the body ends when the connection closes
  NoBody,         // a status without a body, or a HEAD answered after its handler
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

  // True when the body written so far breaks the announced length.
  bool lengthBroken(std::int64_t written) const {
    return sendBody && bodyAllowed && contentLength && *contentLength != written;
  }
};

// True when a response with this status may carry a body (not 1xx, 204, 304).
bool bodyAllowedForStatus(int status);

// The fate the answer itself gives the connection, before its framing: closed
// when the handler's "Connection" is "close", or when an HTTP/1.0 answer has no
// end the client can see. The sink asks it before the body stream settles an
// unread body (a connection that closes anyway reads nothing away).
Persistence answerPersistence(const RequestFacts& rq, const HeaderTable& headers, int status,
                              std::string_view buffered, bool handlerDone);

// Plans the head for a response whose body begins with buffered (all of it when
// handlerDone). status is the handler's, 0 when none was set. verdict is the
// connection's fate as the road has lowered it so far (the request body already
// settled): the plan announces a close it holds, and lowers it for the answer's
// own reasons (answerPersistence) and for a body delimited by closing.
ResponsePlan planResponse(const RequestFacts& rq, const HeaderTable& headers, int status,
                          std::string_view buffered, bool handlerDone, Persistence& verdict);

class FixedFields;
// The same two for an answer whose handler fields are fixed's: the fields the
// rules look at were found once, when fixed was made.
Persistence fixedAnswerPersistence(const RequestFacts& rq, const FixedFields& fixed, int status,
                                   std::string_view buffered, bool handlerDone);
ResponsePlan planFixedResponse(const RequestFacts& rq, const FixedFields& fixed, int status,
                               std::string_view buffered, bool handlerDone, Persistence& verdict);

// Header fields a handler gives every answer alike, with their head lines formed
// once: the head takes the lines as they stand unless the plan leaves one of the
// fields out, and then forms them from the table like any handler's fields.
class FixedFields {
public:
  // The fields as if set one after another (a later value of a name replaces an
  // earlier one).
  FixedFields(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
  // The fields of a table, as they stand.
  explicit FixedFields(const HeaderTable& fields);
  // The fields, for the planner and for a handler that sets more.
  const HeaderTable& table() const { return table_; }
  // The head lines of every field, in the order the head writes them.
  std::string_view lines() const { return lines_; }
  // True when the lines are the head's for this plan (it leaves none out).
  bool linesFit(const ResponsePlan& plan) const;
  // True when none of the fields is one the planner's rules look at but
  // Content-Type: the usual answer's head (formUsualHead) holds them as they are.
  bool usual() const { return usual_; }
  // "HTTP/1.1 200 OK" and the lines: the start of the usual answer's head.
  std::string_view usualStart() const { return usualStart_; }
  bool hasContentType() const { return hasContentType_; }

  // The fields hold their places in the table: a copy would point into the original.
  FixedFields(const FixedFields&) = delete;
  FixedFields& operator=(const FixedFields&) = delete;

private:
  friend struct FixedFieldsRules;
  void formLines();
  // Where in the table the fields are that the planner's rules look at (one past
  // the end when absent): Transfer-Encoding, Content-Length, Content-Type,
  // Connection, Date.
  std::size_t ruleFields_[5] = {};
  HeaderTable table_;
  std::string lines_;
  std::string usualStart_;
  bool usual_ = false;
  bool hasTransferEncoding_ = false;
  bool hasConnection_ = false;
  bool hasContentType_ = false;
};

// A buffer that holds a typical head without touching the heap.
using HeadBuffer = fmt::basic_memory_buffer<char, 512>;

// Appends the head: status line, the handler's fields sorted by name (a sort only
// when they are not in order already), then Date, Content-Length, Content-Type,
// Connection and Transfer-Encoding where the plan adds them, and the empty line.
void formatHead(const ResponsePlan& plan, const HeaderTable& handlerHeaders, HeadBuffer& out);
// The same for an answer whose handler fields are fixed's.
void formatHead(const ResponsePlan& plan, const FixedFields& fixed, HeadBuffer& out);

// The same into room; the head's size, or nothing (room untouched past its size)
// when it does not fit.
std::optional<std::size_t> formatHeadInto(const ResponsePlan& plan,
                                          const HeaderTable& handlerHeaders, std::span<char> room);
std::optional<std::size_t> formatHeadInto(const ResponsePlan& plan, const FixedFields& fixed,
                                          std::span<char> room);

// The usual answer: HTTP/1.1 (or later), status 200, not to HEAD, the handler
// done, the connection kept, no unread body left, and no handler field the rules
// look at but Content-Type (none at all for a table). Its head is planned and
// written into room in one pass: plan is set as planResponse would set it (the
// verdict stays as it is), and the head's size returned, the bytes formatHeadInto
// would write. Nothing, with plan and room untouched, for any other answer or when
// room is too small: planResponse and formatHeadInto decide then.
std::optional<std::size_t> formUsualHead(const RequestFacts& rq, const HeaderTable& headers,
                                         int status, std::string_view body, bool handlerDone,
                                         Persistence verdict, ResponsePlan& plan,
                                         std::span<char> room);
std::optional<std::size_t> formUsualHead(const RequestFacts& rq, const FixedFields& fixed,
                                         int status, std::string_view body, bool handlerDone,
                                         Persistence verdict, ResponsePlan& plan,
                                         std::span<char> room);

} // namespace http
