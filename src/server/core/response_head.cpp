/*
 * Decides how an answer is framed and announced, and writes the bytes of its head. The rules turn
 * the request's facts, the handler's fields and the buffered body into a ResponsePlan, settling
 * the length first, then the fate of the connection, then the framing; the writers follow that
 * plan. FixedFields is a prepared table whose lines and field positions are formed once, and it
 * goes through the same rules and writers as a HeaderTable. The writers are templates over their
 * output, so one body of code fills either a bounded span or a growing buffer. formUsualHead is a
 * shortcut for a finished 200 over HTTP/1.1 on a kept connection: it writes head and plan together
 * and has to agree with the long way.
 */
#include "server/core/response_head.hpp"

#include "server/core/ascii.hpp"
#include "server/core/byte_writer.hpp"
#include "server/core/http_date.hpp"
#include "server/core/incoming_request.hpp"
#include "server/core/sniff.hpp"
#include "server/core/status.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace http {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kCrLf = "\r\n";
// Fixed lines, as they go out.
constexpr std::string_view kStatus200Http11 = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view kStatus200Http10 = "HTTP/1.0 200 OK\r\n";
// Must stay kTextPlain with its name and line end around it: writeUsualHead counts the room from
// kTextPlain but copies this line.
constexpr std::string_view kTextPlainLine = "Content-Type: text/plain; charset=utf-8\r\n";
constexpr std::string_view kConnectionCloseLine = "Connection: close\r\n";
constexpr std::string_view kConnectionKeepAliveLine = "Connection: keep-alive\r\n";
constexpr std::string_view kChunkedLine = "Transfer-Encoding: chunked\r\n";

// Takes a length only when the whole value is a decimal number from 0 up to the int64 maximum.
// "12" gives 12, while "12a", "+5", " 5", "-1", an empty value and a number too large give
// nullopt, so the rules go on as if no length had been announced.
std::optional<std::int64_t> parseLength(const std::string* v) {
  if (v == nullptr || v->empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size() || n < 0) return std::nullopt;
  return n;
}

// The handler's fields that the rules look at, found in one pass.
struct HandlerFields {
  // These point into the table that was searched, so they hold only while that table lives and is
  // not changed. The order of the members matters: FixedFieldsRules::of fills them by position.
  const HeaderField* transferEncoding = nullptr;
  const HeaderField* contentLength = nullptr;
  const HeaderField* contentType = nullptr;
  const HeaderField* connection = nullptr;
  const HeaderField* date = nullptr;
};

// Names are compared byte for byte, so a field stored as "date" would not be found; the table's
// names need this exact spelling.
HandlerFields findHandlerFields(const HeaderTable& headers) {
  HandlerFields h;
  for (const HeaderField& f : headers) {
    const std::string_view n = f.name;
    // The lengths tell the names apart before any bytes are compared.
    switch (n.size()) {
    case 4:
      if (n == "Date") h.date = &f;
      break;
    case 10:
      if (n == "Connection") h.connection = &f;
      break;
    case 12:
      if (n == "Content-Type") h.contentType = &f;
      break;
    case 14:
      if (n == "Content-Length") h.contentLength = &f;
      break;
    case 17:
      if (n == "Transfer-Encoding") h.transferEncoding = &f;
      break;
    default: break;
    }
  }
  return h;
}

// The field's first value, or nullptr when it is absent or has none.
const std::string* firstValue(const HeaderField* f) {
  return f == nullptr || f->values.empty() ? nullptr : &f->values.front();
}

// Status 200 goes out as one ready line. Other codes of three digits are split by hand: 404 gives
// 404 / 100 = 4, 404 / 10 % 10 = 0 and 404 % 10 = 4. Codes outside 100 to 999 are padded to at
// least three digits, so 7 becomes "007". A code without a known text gets "status code N" in its
// place.
template <class Out>
void appendStatusLine(const ResponsePlan& plan, Out& out) {
  if (plan.status == 200) {
    out.append(plan.http11 ? kStatus200Http11 : kStatus200Http10);
    return;
  }
  out.append(plan.http11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
  const int s = plan.status;
  if (s >= 100 && s <= 999) {
    const char code[4] = {static_cast<char>('0' + s / 100), static_cast<char>('0' + s / 10 % 10),
                          static_cast<char>('0' + s % 10), ' '};
    out.append({code, 4});
  } else {
    fmt::basic_memory_buffer<char, 32> code;
    fmt::format_to(std::back_inserter(code), "{:03} ", s);
    out.append({code.data(), code.size()});
  }
  const std::string_view text = statusText(s);
  if (text.empty()) {
    fmt::basic_memory_buffer<char, 32> fallback;
    fmt::format_to(std::back_inserter(fallback), "status code {}", s);
    out.append({fallback.data(), fallback.size()});
  } else {
    out.append(text);
  }
  out.append(kCrLf);
}

// A handler's value never breaks the head: its CR and LF go out as spaces.
template <class Out>
void appendHandlerValue(std::string_view v, Out& out) {
  if (!ascii::hasLineBreak(v)) {
    out.append(v);
    return;
  }
  // from marks the start of the stretch not yet written. "a\r\nb" goes out as "a", a space, an
  // empty stretch, a space and "b": one space per replaced byte, so the value keeps its length.
  std::size_t from = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\r' && v[i] != '\n') continue;
    out.append(v.substr(from, i - from));
    out.append(" "sv);
    from = i + 1;
  }
  // When the value ends in a line break, from equals v.size() here; substr allows that and gives
  // an empty view.
  out.append(v.substr(from));
}

// Writes one line per value, so a field with several values repeats its name and a field with none
// writes nothing.
template <class Out>
void appendHandlerField(const HeaderField& f, Out& out) {
  for (const std::string& v : f.values) {
    if (!ascii::hasLineBreak(v)) {
      out.appendLine(f.name, v);
      continue;
    }
    out.append(f.name);
    out.append(": "sv);
    appendHandlerValue(v, out);
    out.append(kCrLf);
  }
}

// The handler's fields the plan keeps, sorted by name.
template <class Out>
void appendHandlerFields(const ResponsePlan& plan, const HeaderTable& headers, Out& out) {
  if (!headers.empty()) {
    // Tells whether the plan leaves the field in. The same test is used in the order check and in
    // both ways of writing, so a dropped field cannot force a sort.
    auto kept = [&](const HeaderField& f) {
      const std::string_view n = f.name;
      if (plan.dropTransferEncoding && n == "Transfer-Encoding"sv) return false;
      if (plan.dropConnection && n == "Connection"sv) return false;
      if (plan.dropContentType && n == "Content-Type"sv) return false;
      return true;
    };
    // Most handlers set their fields in name order, or set none: no sort then.
    const HeaderField* previous = nullptr;
    bool ordered = true;
    for (const HeaderField& f : headers) {
      if (!kept(f)) continue;
      // Only a name smaller than the one before it breaks the order; equal neighbours pass.
      if (previous != nullptr && f.name < previous->name) {
        ordered = false;
        break;
      }
      previous = &f;
    }
    if (ordered) {
      for (const HeaderField& f : headers)
        if (kept(f)) appendHandlerField(f, out);
    } else {
      // The table is const, so pointers to its fields are sorted instead. Up to 16 of them fit
      // without a heap allocation.
      boost::container::small_vector<const HeaderField*, 16> fields;
      for (const HeaderField& f : headers)
        if (kept(f)) fields.push_back(&f);
      std::sort(fields.begin(), fields.end(),
                [](const HeaderField* a, const HeaderField* b) { return a->name < b->name; });
      for (const HeaderField* f : fields) appendHandlerField(*f, out);
    }
  }
}

// The head; fixed, when given, holds the handler's fields (headers is its table).
template <class Out>
void appendHead(const ResponsePlan& plan, const HeaderTable& headers, const FixedFields* fixed,
                Out& out) {
  // The order is status line, handler's fields, date, length, type, connection, transfer coding,
  // empty line. writeUsualHead repeats this order for the parts it has, so a change here has to be
  // made there too.
  appendStatusLine(plan, out);
  // The ready lines hold the whole table, so they serve only when the plan drops none of its
  // fields; otherwise the fields are written one by one.
  if (fixed != nullptr && fixed->linesFit(plan)) out.append(fixed->lines());
  else appendHandlerFields(plan, headers, out);

  if (plan.addDate) out.append(currentHttpDateLine());
  // planLength sets addLength together with contentLength, which is why the optional can be read
  // unchecked. A length announced by the handler leaves addLength false, since its own line
  // already went out with the handler's fields.
  if (plan.addLength) {
    char line[48] = "Content-Length: ";
    constexpr std::size_t prefix = sizeof "Content-Length: " - 1;
    // The prefix takes 16 bytes and an int64 at most 20, sign included. The end given to to_chars
    // keeps 2 bytes back for the CR and LF, so 38 of the 48 bytes are used at most.
    auto [end, ec] = std::to_chars(line + prefix, line + sizeof line - 2, *plan.contentLength);
    *end++ = '\r';
    *end++ = '\n';
    out.append({line, static_cast<std::size_t>(end - line)});
  }
  if (!plan.contentType.empty()) {
    if (plan.contentType == kTextPlain) {
      out.append(kTextPlainLine);
    } else {
      out.append("Content-Type: "sv);
      out.append(plan.contentType);
      out.append(kCrLf);
    }
  }
  if (plan.connection == "close") {
    out.append(kConnectionCloseLine);
  } else if (plan.connection == "keep-alive") {
    out.append(kConnectionKeepAliveLine);
  } else if (!plan.connection.empty()) {
    out.append("Connection: "sv);
    out.append(plan.connection);
    out.append(kCrLf);
  }
  // When the handler itself set "chunked", the plan has dropped its line, so the coding is not
  // named twice.
  if (plan.framing == Framing::Chunked) out.append(kChunkedLine);
  out.append(kCrLf);
}

} // namespace

// No body goes with 1xx, 204 and 304. For these the plan gets no length from the server, drops the
// handler's type and transfer coding, and is framed as NoBody.
bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// Does not set bodyLeftUnread, which keeps its default; whoever knows that part of the body was
// left unread has to set it before planning.
RequestFacts requestFacts(const IncomingRequest& r) {
  RequestFacts f;
  f.head = r.methodKind == Method::Head;
  f.major = r.major;
  f.minor = r.minor;
  f.ambiguousFraming = r.ambiguousFraming;
  return f;
}

namespace {

// The length the head announces: the server's, once the handler is done and the
// whole body is known; otherwise whatever the handler announced.
[[gnu::always_inline]] inline void planLength(ResponsePlan& plan, const RequestFacts& rq,
                                              const HandlerFields& fields,
                                              std::string_view buffered, bool handlerDone) {
  // A HEAD request with an empty buffer gets no length from the server: "0" would speak for the
  // body a GET would have had. A handler's transfer coding or own length also keeps the server
  // from adding one. In those cases the handler's Content-Length is parsed, and the result may be
  // nullopt.
  if (handlerDone && fields.transferEncoding == nullptr && plan.bodyAllowed &&
      fields.contentLength == nullptr && (!rq.head || !buffered.empty())) {
    plan.contentLength = static_cast<std::int64_t>(buffered.size());
    plan.addLength = true;
  } else {
    plan.contentLength = parseLength(firstValue(fields.contentLength));
  }
}

// The answer's own reasons to close, known before the framing: an HTTP/1.0 answer
// stays open only with an end the client can see, and a handler's "Connection"
// of "close" closes.
Persistence answerFate(const ResponsePlan& plan, const RequestFacts& rq,
                       const HandlerFields& fields) {
  // Needs plan.contentLength, so planLength has to run first. With HTTP/1.0, a GET without a known
  // length and with a status that allows a body lowers the fate to Close, because the client can
  // tell the end of the body only by the close.
  Persistence p;
  if (!plan.http11 && !(rq.head || plan.contentLength || !plan.bodyAllowed))
    p.lower(Persistence::Fate::Close);
  const HeaderField* connection = fields.connection;
  if (connection != nullptr && !connection->values.empty() && connection->values.front() == "close")
    p.lower(Persistence::Fate::Close);
  return p;
}

// Fills what depends on the request and the status alone. A status of 0 means that none was set
// and counts as 200.
ResponsePlan startPlan(const RequestFacts& rq, int status) {
  ResponsePlan plan;
  plan.status = status == 0 ? 200 : status;
  plan.http11 = versionAtLeast(rq.major, rq.minor, 1, 1);
  plan.sendBody = !rq.head;
  plan.bodyAllowed = bodyAllowedForStatus(plan.status);
  return plan;
}

// Runs the same first steps as planResponseFor and stops before the framing. A close that comes
// from the framing, such as the one for "identity", is therefore not in this result.
Persistence answerPersistenceFor(const RequestFacts& rq, const HandlerFields& fields, int status,
                                 std::string_view buffered, bool handlerDone) {
  ResponsePlan plan = startPlan(rq, status);
  planLength(plan, rq, fields, buffered, handlerDone);
  return answerFate(plan, rq, fields);
}

// Inline (forced) into each of its two callers, which differ only in how they
// find the fields.
[[gnu::always_inline]] inline ResponsePlan planResponseFor(const RequestFacts& rq,
                                                           const HandlerFields& fields, int status,
                                                           std::string_view buffered,
                                                           bool handlerDone, Persistence& verdict);

} // namespace

// The fixed fields' places, found once, as the rules' pointers.
struct FixedFieldsRules {
  // Keeps positions rather than pointers, so they still fit when a FixedFields is copied or moved
  // along with its table. The table's size stands for "absent": with three fields of which only
  // Date, the second, matters to the rules, the positions are 3, 3, 3, 3, 1. The subtraction
  // relies on the table storing its fields side by side.
  static void find(FixedFields& f) {
    const HandlerFields h = findHandlerFields(f.table_);
    const HeaderField* const found[5] = {h.transferEncoding, h.contentLength, h.contentType,
                                         h.connection, h.date};
    for (std::size_t i = 0; i < 5; ++i)
      f.ruleFields_[i] = found[i] == nullptr
                             ? f.table_.size()
                             : static_cast<std::size_t>(found[i] - &*f.table_.begin());
  }
  // Turns the stored positions back into pointers into f's own table, in the member order of
  // HandlerFields; find has to have run before.
  static HandlerFields of(const FixedFields& f) {
    auto at = [&](std::size_t i) {
      return f.ruleFields_[i] < f.table_.size()
                 ? &*(f.table_.begin() + static_cast<std::ptrdiff_t>(f.ruleFields_[i]))
                 : nullptr;
    };
    return {at(0), at(1), at(2), at(3), at(4)};
  }
};

// Gives only the answer's own reasons to close; merging them with the request's is left to the
// caller.
Persistence answerPersistence(const RequestFacts& rq, const HeaderTable& headers, int status,
                              std::string_view buffered, bool handlerDone) {
  return answerPersistenceFor(rq, findHandlerFields(headers), status, buffered, handlerDone);
}

Persistence fixedAnswerPersistence(const RequestFacts& rq, const FixedFields& fixed, int status,
                                   std::string_view buffered, bool handlerDone) {
  return answerPersistenceFor(rq, FixedFieldsRules::of(fixed), status, buffered, handlerDone);
}

// verdict goes in with the reasons to close known so far and comes out with the answer's own and
// the framing's added.
ResponsePlan planResponse(const RequestFacts& rq, const HeaderTable& headers, int status,
                          std::string_view buffered, bool handlerDone, Persistence& verdict) {
  return planResponseFor(rq, findHandlerFields(headers), status, buffered, handlerDone, verdict);
}

// Same rules as planResponse, but the fields come from stored positions instead of a search
// through the table.
ResponsePlan planFixedResponse(const RequestFacts& rq, const FixedFields& fixed, int status,
                               std::string_view buffered, bool handlerDone, Persistence& verdict) {
  return planResponseFor(rq, FixedFieldsRules::of(fixed), status, buffered, handlerDone, verdict);
}

namespace {

// The order of the steps matters. The length comes first because both the fate and the framing
// read it. The Connection field is settled before the framing, so a close that the framing adds to
// the verdict does not show in the head.
[[gnu::always_inline]] inline ResponsePlan planResponseFor(const RequestFacts& rq,
                                                           const HandlerFields& fields, int status,
                                                           std::string_view buffered,
                                                           bool handlerDone, Persistence& verdict) {
  ResponsePlan plan = startPlan(rq, status);
  const HeaderField* connection = fields.connection;
  const std::string* te = firstValue(fields.transferEncoding);
  const bool hasTE = te != nullptr;

  planLength(plan, rq, fields, buffered, handlerDone);
  const bool hasLength = plan.contentLength.has_value();
  verdict.lower(answerFate(plan, rq, fields));

  // The "Connection" field announces the fate as it stands before the framing. A
  // handler's "Connection" that already carries "close" stays as it is, unless an
  // unread body too long to read away puts the server's close last; HTTP/1.0
  // hears of a close only when its framing was ambiguous, and of a kept
  // connection by "keep-alive".
  if (rq.bodyLeftUnread) {
    plan.dropConnection = true;
    plan.connection = "close";
  }
  if (!verdict.keep()) {
    // With HTTP/1.1 and no "close" from the handler, its Connection field is dropped and the
    // server's "close" goes out. With HTTP/1.0 and clear framing the field is dropped and nothing
    // replaces it.
    if (!valuesHaveToken(connection, "close")) {
      plan.dropConnection = true;
      plan.connection = plan.http11 || rq.ambiguousFraming ? "close"sv : std::string_view();
    }
  } else if (!plan.http11 && connection == nullptr) {
    plan.connection = "keep-alive";
  }

  // Type: sniffed from the first bytes unless the handler set one or a coding.
  if (plan.bodyAllowed) {
    // The buffer may hold only the start of the body when the handler is not done; the type is
    // judged from what is there.
    if (!hasTE && fields.contentType == nullptr) plan.contentType = sniffContentType(buffered);
  } else {
    plan.dropContentType = true;
  }
  plan.addDate = fields.date == nullptr;

  // Framing; a body delimited by closing closes the connection unannounced.
  if (!plan.bodyAllowed) {
    plan.framing = Framing::NoBody;
    plan.dropTransferEncoding = true;
  } else if (hasLength) {
    plan.framing = Framing::Length;
    plan.dropTransferEncoding = true;
  } else if (handlerDone && rq.head) {
    plan.framing = Framing::NoBody; // nothing was written and nothing will be
    plan.dropTransferEncoding = true;
  } else if (plan.http11) {
    // "identity" asks for the body as it is, without chunks, so with no length its end can be
    // shown only by closing.
    if (hasTE && *te == "identity") {
      plan.framing = Framing::CloseDelimited;
      verdict.lower(Persistence::Fate::Close);
      plan.dropTransferEncoding = true;
    } else {
      plan.framing = Framing::Chunked;
      // Another coding, "gzip" say, keeps its line, and appendHead adds the chunked line after it.
      if (hasTE && *te == "chunked") plan.dropTransferEncoding = true;
    }
  } else {
    plan.framing = Framing::CloseDelimited;
    // A HEAD answer has no body whose end must be shown, so this framing gives it no reason to
    // close.
    if (!rq.head) verdict.lower(Persistence::Fate::Close);
    plan.dropTransferEncoding = true;
  }
  return plan;
}

} // namespace

// The table has to be complete before formLines runs: lines, positions and flags are all taken
// from it and are not renewed by a later change.
FixedFields::FixedFields(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) table_.set(name, value);
  formLines();
}

// Copies value by value, so a field without values leaves nothing behind in the new table.
FixedFields::FixedFields(const HeaderTable& fields) {
  for (const HeaderField& f : fields)
    for (const std::string& v : f.values) table_.add(f.name, v);
  formLines();
}

void FixedFields::formLines() {
  // Formed as a plan that leaves no field out would write them.
  BufferWriter<std::string> out{lines_};
  appendHandlerFields(ResponsePlan{}, table_, out);
  // Has to come before FixedFieldsRules::of below, which reads the positions stored here.
  FixedFieldsRules::find(*this);
  hasTransferEncoding_ = table_.has("Transfer-Encoding");
  hasConnection_ = table_.has("Connection");
  hasContentType_ = table_.has("Content-Type");
  const HandlerFields rules = FixedFieldsRules::of(*this);
  // A usual table has none of the fields that would alter length, connection, framing or date.
  // Content-Type may be present, since it only means that no type is sniffed.
  usual_ = rules.transferEncoding == nullptr && rules.contentLength == nullptr &&
           rules.connection == nullptr && rules.date == nullptr;
  // Status line and field lines in one string, so the shortcut copies them in one go.
  usualStart_ = std::string(kStatus200Http11) + lines_;
}

// A drop matters only when the table has that field. With a 204 the plan drops Content-Type, so a
// table holding one does not fit, while a table without one still does.
bool FixedFields::linesFit(const ResponsePlan& plan) const {
  return !(plan.dropTransferEncoding && hasTransferEncoding_) &&
         !(plan.dropConnection && hasConnection_) && !(plan.dropContentType && hasContentType_);
}

namespace {

void formatHeadFrom(const ResponsePlan& plan, const HeaderTable& headers, const FixedFields* fixed,
                    HeadBuffer& out) {
  // Straight into the room the buffer has; through its growth only when that is short.
  const std::size_t at = out.size();
  // Opens up the spare capacity so that the head can be written in place after the bytes already
  // there. With 0 bytes used, room for 500 and a head of 180, the buffer is cut back to 180
  // afterwards.
  out.resize(out.capacity());
  RoomWriter room{out.data() + at, out.data() + out.size()};
  appendHead(plan, headers, fixed, room);
  if (!room.overflow) {
    out.resize(static_cast<std::size_t>(room.at - out.data()));
    return;
  }
  // Takes away the partial head but keeps what was there before, then writes the head again from
  // its start through the growing writer.
  out.resize(at);
  BufferWriter<HeadBuffer> grown{out};
  appendHead(plan, headers, fixed, grown);
}

std::optional<std::size_t> formatHeadIntoFrom(const ResponsePlan& plan, const HeaderTable& headers,
                                              const FixedFields* fixed, std::span<char> room) {
  RoomWriter o{room.data(), room.data() + room.size()};
  appendHead(plan, headers, fixed, o);
  // A head that does not fit gives nullopt, and the contents of room are then of no use.
  if (o.overflow) return std::nullopt;
  return static_cast<std::size_t>(o.at - room.data());
}

} // namespace

void formatHead(const ResponsePlan& plan, const HeaderTable& handlerHeaders, HeadBuffer& out) {
  formatHeadFrom(plan, handlerHeaders, nullptr, out);
}

void formatHead(const ResponsePlan& plan, const FixedFields& fixed, HeadBuffer& out) {
  formatHeadFrom(plan, fixed.table(), &fixed, out);
}

std::optional<std::size_t> formatHeadInto(const ResponsePlan& plan,
                                          const HeaderTable& handlerHeaders, std::span<char> room) {
  return formatHeadIntoFrom(plan, handlerHeaders, nullptr, room);
}

std::optional<std::size_t> formatHeadInto(const ResponsePlan& plan, const FixedFields& fixed,
                                          std::span<char> room) {
  return formatHeadIntoFrom(plan, fixed.table(), &fixed, room);
}

namespace {

// Checks no bounds: writeUsualHead has compared the full size with the room before the first call.
[[gnu::always_inline]] inline void put(char*& at, std::string_view s) {
  ascii::copyBytes(at, s.data(), s.size());
  at += s.size();
}

// Under these conditions the plan needs no Connection line and the framing is Length. A close
// would have to be announced, HTTP/1.0 would need "keep-alive", and HEAD has rules of its own for
// the length. The handler's fields are for the callers to check.
bool isUsualAnswer(const RequestFacts& rq, int status, bool handlerDone, Persistence verdict) {
  return handlerDone && (status == 0 || status == 200) && !rq.head && !rq.bodyLeftUnread &&
         verdict.keep() && versionAtLeast(rq.major, rq.minor, 1, 1);
}

// The usual answer's head: start, the date, the length, the sniffed type's line
// when type is not empty, the empty line; in one check of the room.
[[gnu::always_inline]] inline std::optional<std::size_t>
writeUsualHead(std::string_view start, std::string_view type, std::string_view body,
               ResponsePlan& plan, std::span<char> room) {
  constexpr std::string_view kLengthName = "Content-Length: ";
  constexpr std::string_view kTypeName = "Content-Type: ";
  // Counts the digits beforehand so that the size is exact: 1234 passes the loop three times and
  // gives 4, and an empty body gives 1 for its "0".
  std::size_t digitCount = 1;
  for (std::size_t v = body.size(); v >= 10; v /= 10) ++digitCount;
  const std::string_view date = currentHttpDateLine();
  // For "text/plain; charset=utf-8" this is 14 + 25 + 2 = 41 bytes, the length of kTextPlainLine,
  // so the size holds in both branches below.
  const std::size_t typeSize = type.empty() ? 0 : kTypeName.size() + type.size() + 2;
  const std::size_t size =
      start.size() + date.size() + kLengthName.size() + digitCount + 2 + typeSize + 2;
  // Leaves before anything is written, so on nullopt both room and plan are as they were.
  if (size > room.size()) return std::nullopt;
  char* at = room.data();
  put(at, start);
  put(at, date);
  put(at, kLengthName);
  // The range is exactly as long as the number, so to_chars cannot fail and ends where the CR has
  // to go.
  at = std::to_chars(at, at + digitCount, body.size()).ptr;
  put(at, kCrLf);
  if (!type.empty()) {
    if (type == kTextPlain) {
      put(at, kTextPlainLine);
    } else {
      put(at, kTypeName);
      put(at, type);
      put(at, kCrLf);
    }
  }
  put(at, kCrLf);

  // Field by field: planResponse's plan for this answer.
  plan.status = 200;
  plan.http11 = true;
  plan.sendBody = true;
  plan.bodyAllowed = true;
  plan.framing = Framing::Length;
  plan.contentLength = static_cast<std::int64_t>(body.size());
  plan.addLength = true;
  // Empty when the type's line is already part of start, just as planResponse leaves it when the
  // handler set a type.
  plan.contentType = type;
  plan.addDate = true;
  plan.connection = {};
  // planResponse sets this for the Length framing even when there is no such field to drop; the
  // two have to change together.
  plan.dropTransferEncoding = true;
  plan.dropConnection = false;
  plan.dropContentType = false;
  return size;
}

} // namespace

// verdict is taken by value because nothing here can lower it: with HTTP/1.1, no Connection field
// and a known length, neither the answer nor its framing gives a reason to close. nullopt means
// that the answer is not a usual one or that the room is too short.
std::optional<std::size_t> formUsualHead(const RequestFacts& rq, const HeaderTable& headers,
                                         int status, std::string_view body, bool handlerDone,
                                         Persistence verdict, ResponsePlan& plan,
                                         std::span<char> room) {
  if (!headers.empty() || !isUsualAnswer(rq, status, handlerDone, verdict)) return std::nullopt;
  return writeUsualHead(kStatus200Http11, sniffContentType(body), body, plan, room);
}

std::optional<std::size_t> formUsualHead(const RequestFacts& rq, const FixedFields& fixed,
                                         int status, std::string_view body, bool handlerDone,
                                         Persistence verdict, ResponsePlan& plan,
                                         std::span<char> room) {
  // fixed.usual() takes the place of the empty-table test: these fields may be there because they
  // leave the plan's outcome alone, apart from the type handled below.
  if (!fixed.usual() || !isUsualAnswer(rq, status, handlerDone, verdict)) return std::nullopt;
  return writeUsualHead(fixed.usualStart(),
                        fixed.hasContentType() ? std::string_view() : sniffContentType(body), body,
                        plan, room);
}

} // namespace http
