// The response-head planner and formatter: status line, handler fields in name
// order, the default headers, framing, and the "Connection" field with the verdict
// the answer leaves, as rows of request facts, the verdict as the road left it,
// handler output and the whole head expected.

#include "server/core/headers.hpp"
#include "server/core/http_date.hpp"
#include "server/core/response_head.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using http::Framing;
using http::RequestFacts;
using Fate = http::Persistence::Fate;

// The planner's inputs besides the answer: the request's facts, the verdict as
// the head reader and the body stream left it, and whether the body stream left
// an unread rest too long to read away.
struct Given {
  // Default facts stand for an HTTP/1.1 request that isn't HEAD: get11() passes nothing, and its
  // answers start with "HTTP/1.1".
  RequestFacts facts;
  // The fate before the answer is planned. Planning may still lower it, so a row can start at Keep
  // and expect close to be true.
  Fate fate = Fate::Keep;
  // Kept apart from fate because the two can differ: BodyTooLargeForHandler lingers with this flag
  // unset, and the handler's own "Connection" line then stays where it sorts. The test body copies
  // the flag into facts.bodyLeftUnread.
  bool leftUnread = false;
};

// How the body stream's reading away of an unread rest ended, as it lowers the
// verdict (none: nothing was read away).
struct ReadAway {
  // Lowered into the verdict after the request's own fate. The default Keep changes nothing, so
  // rows without a read-away can leave readAway out.
  Fate fate = Fate::Keep;
  // Combined by "or" with Given::leftUnread, so either source marks the body as left unread.
  bool leftUnread = false;
};
// Equal to the default of HeadCase::readAway. Rows that name it state that a body was read to its
// end, which costs the connection nothing.
const ReadAway kEnded{};
// Data was still coming when reading stopped: the connection closes after a linger, and the set
// flag makes the server's close replace a handler's "Connection" field.
const ReadAway kDataRemains{Fate::CloseAfterLinger, true};
// Reading broke off with an error. The connection closes without a linger, and leftUnread stays
// false, unlike kDataRemains.
const ReadAway kFailed{Fate::Close};

using Fields = std::vector<std::pair<std::string, std::string>>;

// One row of the head tests: inputs first, then the expected head and verdict. The rows use
// designated initializers, which C++ accepts only in declaration order, so moving a member here
// means reordering the rows. A member left out takes its default, or zero where it has none.
struct HeadCase {
  std::string name;
  Given request;
  Fields handlerHeaders = {}; // in the order the handler set them
  int status;                 // 0: none set
  std::string buffered;
  // False means the buffer holds just the start of the body, so its size can't be taken as the
  // length.
  bool handlerDone;
  ReadAway readAway = {}; // what reading away an unread body did
  std::string head;       // "Date: <date>" stands for the current date
  // Compared with the verdict after planning, not with the "Connection" line. The two can differ:
  // IdentityCoding11 closes and its head says nothing of it.
  bool close;
  // How the receiver finds the end of the body. HEAD rows may expect Chunked or CloseDelimited
  // too, though their plan sends no body.
  Framing framing;
  bool linger = false;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages instead of the raw bytes of the struct. It has to stay in the namespace of HeadCase to
// be found.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

// True when d has the shape of an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
bool isImfFixdate(std::string_view d) {
  // Names start at multiples of four, so a find result divisible by four is a whole name: "Mon" is
  // at 4 and passes, "un " is at 1 and fails. A text that isn't found gives npos, which leaves 3
  // and fails as well.
  constexpr std::string_view days = "Sun Mon Tue Wed Thu Fri Sat";
  constexpr std::string_view months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  // In the shape, d stands for a digit, w and m for letters already checked against the name
  // tables, and any other character for itself. The capital M of "GMT" is therefore matched
  // literally.
  constexpr std::string_view shape = "www, dd mmm dddd dd:dd:dd GMT";
  // Must come first: substr(8, 3) throws on a text shorter than 8, and the loop below indexes d by
  // the length of the shape.
  if (d.size() != shape.size()) return false;
  if (days.find(d.substr(0, 3)) % 4 != 0 || months.find(d.substr(8, 3)) % 4 != 0) return false;
  // Only the form is checked, not the calendar: a day of "39" passes, and the weekday need not fit
  // the date.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' && !(d[i] >= '0' && d[i] <= '9')) return false;
    if (shape[i] != 'd' && shape[i] != 'w' && shape[i] != 'm' && shape[i] != d[i]) return false;
  }
  return true;
}

// The head with each "Date" line of the current form shown as "Date: <date>".
std::string maskDate(std::string s) {
  constexpr std::string_view prefix = "Date: ";
  // Searching on from at + 1 moves past the line just handled, masked or not, so the loop ends
  // even though the prefix itself stays in the text. A value of another form, such as "Date:
  // yesterday" in the HandlerDate row, is left alone and is compared as written.
  for (std::size_t at = s.find(prefix); at != std::string::npos; at = s.find(prefix, at + 1)) {
    // Start of the date value. The size test that follows has to hold before the substring and the
    // CRLF after it are looked at; a date cut off at the end of the text is not masked.
    const std::size_t v = at + prefix.size();
    if (s.size() >= v + http::kHttpDateLength + 2 &&
        isImfFixdate(std::string_view(s).substr(v, http::kHttpDateLength)) &&
        s.compare(v + http::kHttpDateLength, 2, "\r\n") == 0)
      s.replace(v, http::kHttpDateLength, "<date>");
  }
  return s;
}

// Adds the fields in the given order and keeps repeated names: two "Set-Cookie" entries yield two
// lines in the SeveralValues row. Sorting by name is left to the code under test.
http::HeaderTable table(const Fields& fields) {
  http::HeaderTable t;
  for (const auto& [name, value] : fields) t.add(name, value);
  return t;
}

// Requests of the common kinds, as the head reader leaves them.
Given get11() { return {}; }
// A plain HTTP/1.0 request arrives with its verdict already at Close. The version in the facts
// doesn't close by itself, as the next helper shows with the same facts and Keep.
Given get10() { return {{.major = 1, .minor = 0}, Fate::Close}; }
Given get10KeepAlive() { return {{.major = 1, .minor = 0}}; }
Given head11() { return {{.head = true}}; }
// Lowers a Keep only. A fate that already closes, with or without a linger, is passed through
// unchanged, so wrapping a request never loses its linger.
Given withClose(Given g) {
  if (g.fate == Fate::Keep) g.fate = Fate::Close;
  return g;
}
// An HTTP/1.1 request whose declared body the body stream settled, leaving the
// verdict at fate (and, for a linger, a rest too long to read away).
Given bodySettled(Fate fate) { return {{}, fate, fate == Fate::CloseAfterLinger}; }

const std::string kPlain = "Content-Type: text/plain; charset=utf-8\r\n";
const std::string kOk11 = "HTTP/1.1 200 OK\r\n";
const std::string kOk10 = "HTTP/1.0 200 OK\r\n";
// Holds the placeholder that maskDate() writes, so expected heads can be compared whole whatever
// the clock says.
const std::string kDate = "Date: <date>\r\n";
const std::string kClose = "Connection: close\r\n";
const std::string kChunked = "Transfer-Encoding: chunked\r\n";
// Rows pair it with handlerDone = false to stand for a body that has outgrown the buffer. Being
// all letters, it is sniffed as plain text.
const std::string kFull(2048, 'x'); // a full response buffer of plain text

// The head expected for the five bytes of "hello" on HTTP/1.1. The extra lines go behind the
// default fields and before the empty line, which is where the planner's own "Connection" belongs:
// shortHead(kClose) ends in "Connection: close", CRLF, CRLF.
std::string shortHead(std::string_view more = {}) {
  return kOk11 + kDate + "Content-Length: 5\r\n" + kPlain + std::string(more) + "\r\n";
}

// A finished answer gets the buffer's size as its length, "Content-Length: 0" included. An
// unfinished one has no known length: HTTP/1.1 sends it chunked, while HTTP/1.0 has no chunked
// coding and can mark the end only by closing. That is why Overflow10KeepAliveStillCloses starts
// at Keep and ends closed, with no "Connection: keep-alive" in its head.
std::vector<HeadCase> versionAndLengthCases() {
  // An HTTP/1.0 connection that stays open is told so with "Connection: keep-alive", unless the
  // handler already set that field; an ordinary close goes unannounced there. HEAD gets the head
  // of the same answer with a body, except that an empty finished one claims no length. Since HEAD
  // sends no body, HeadOverflow10KeepAlive stays open although its framing is CloseDelimited. A
  // request of version 2.0 is answered with an HTTP/1.1 status line.
  return {
      {.name = "Short11",
       .request = get11(),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = shortHead(),
       .close = false,
       .framing = Framing::Length},
      {.name = "Empty11",
       .request = get11(),
       .status = 0,
       .buffered = "",
       .handlerDone = true,
       .head = kOk11 + kDate + "Content-Length: 0\r\n" + kPlain + "\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "Overflow11Chunked",
       .request = get11(),
       .status = 0,
       .buffered = kFull,
       .handlerDone = false,
       .head = kOk11 + kDate + kPlain + kChunked + "\r\n",
       .close = false,
       .framing = Framing::Chunked},
      {.name = "Overflow10CloseDelimited",
       .request = get10(),
       .status = 0,
       .buffered = kFull,
       .handlerDone = false,
       .head = kOk10 + kDate + kPlain + "\r\n",
       .close = true,
       .framing = Framing::CloseDelimited},
      {.name = "Overflow10KeepAliveStillCloses",
       .request = get10KeepAlive(),
       .status = 0,
       .buffered = kFull,
       .handlerDone = false,
       .head = kOk10 + kDate + kPlain + "\r\n",
       .close = true,
       .framing = Framing::CloseDelimited},
      {.name = "Short10Closes",
       .request = get10(),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = kOk10 + kDate + "Content-Length: 5\r\n" + kPlain + "\r\n",
       .close = true,
       .framing = Framing::Length},
      {.name = "Short10KeepAlive",
       .request = get10KeepAlive(),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = kOk10 + kDate + "Content-Length: 5\r\n" + kPlain + "Connection: keep-alive\r\n\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "Short10KeepAliveNoBodyStatus",
       .request = get10KeepAlive(),
       .status = 204,
       .buffered = "",
       .handlerDone = true,
       .head = "HTTP/1.0 204 No Content\r\n" + kDate + "Connection: keep-alive\r\n\r\n",
       .close = false,
       .framing = Framing::NoBody},
      {.name = "Short10KeepAliveHandlerConnection",
       .request = get10KeepAlive(),
       .handlerHeaders = {{"Connection", "keep-alive"}},
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head =
           kOk10 + "Connection: keep-alive\r\n" + kDate + "Content-Length: 5\r\n" + kPlain + "\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "Http20AnsweredAs11",
       .request = {{.major = 2, .minor = 0}},
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = shortHead(),
       .close = false,
       .framing = Framing::Length},
      {.name = "Short11CloseFlag",
       .request = withClose(get11()),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = shortHead(kClose),
       .close = true,
       .framing = Framing::Length},
      {.name = "HeadShort",
       .request = head11(),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = shortHead(),
       .close = false,
       .framing = Framing::Length},
      {.name = "HeadOverflow",
       .request = head11(),
       .status = 0,
       .buffered = kFull,
       .handlerDone = false,
       .head = kOk11 + kDate + kPlain + kChunked + "\r\n",
       .close = false,
       .framing = Framing::Chunked},
      {.name = "HeadOverflow10KeepAlive",
       .request = {{.head = true, .major = 1, .minor = 0}},
       .status = 0,
       .buffered = kFull,
       .handlerDone = false,
       .head = kOk10 + kDate + kPlain + "Connection: keep-alive\r\n\r\n",
       .close = false,
       .framing = Framing::CloseDelimited},
      {.name = "HeadEmptyHasNoLength",
       .request = head11(),
       .status = 0,
       .buffered = "",
       .handlerDone = true,
       .head = kOk11 + kDate + kPlain + "\r\n",
       .close = false,
       .framing = Framing::NoBody},
      {.name = "Ambiguous11",
       .request = {{.ambiguousFraming = true}, Fate::Close},
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = shortHead(kClose),
       .close = true,
       .framing = Framing::Length},
      // A close for unclear framing is announced even to an HTTP/1.0 client.
      {.name = "Ambiguous10",
       .request = {{.major = 1, .minor = 0, .ambiguousFraming = true}, Fate::Close},
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = kOk10 + kDate + "Content-Length: 5\r\n" + kPlain + kClose + "\r\n",
       .close = true,
       .framing = Framing::Length},
  };
}

// The statuses 103, 204 and 304 allow no body, so they get neither a computed length nor a sniffed
// type, and an unfinished handler doesn't lead to chunking (EarlyHints). A handler's
// "Content-Length" survives on the 304, where 10 describes a body that isn't sent, and unrelated
// fields such as "X-A" survive on the 204.
std::vector<HeadCase> statusCases() {
  // A code without a known phrase gets "status code N" in its place. The number in the status line
  // is padded to three digits but the one in the phrase isn't: 42 gives "042 status code 42". Four
  // digits are written out in full, as 1000 shows. Redirect10 closes without a "Connection" line,
  // like other plain HTTP/1.0 answers.
  return {
      {.name = "Created",
       .request = get11(),
       .status = 201,
       .buffered = "hello",
       .handlerDone = true,
       .head = "HTTP/1.1 201 Created\r\n" + kDate + "Content-Length: 5\r\n" + kPlain + "\r\n",
       .close = false,
       .framing = Framing::Length},
      // No body: no length, no type, and the handler's type and coding go.
      {.name = "NoContentDropsTypeAndCoding",
       .request = get11(),
       .handlerHeaders = {{"Content-Type", "text/x"},
                          {"Transfer-Encoding", "chunked"},
                          {"X-A", "1"}},
       .status = 204,
       .buffered = "",
       .handlerDone = true,
       .head = "HTTP/1.1 204 No Content\r\nX-A: 1\r\n" + kDate + "\r\n",
       .close = false,
       .framing = Framing::NoBody},
      {.name = "NotModifiedKeepsHandlerLength",
       .request = get11(),
       .handlerHeaders = {{"Content-Length", "10"}},
       .status = 304,
       .buffered = "",
       .handlerDone = true,
       .head = "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n" + kDate + "\r\n",
       .close = false,
       .framing = Framing::NoBody},
      {.name = "EarlyHints",
       .request = get11(),
       .handlerHeaders = {{"Link", "</a.css>"}},
       .status = 103,
       .buffered = "",
       .handlerDone = false,
       .head = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n" + kDate + "\r\n",
       .close = false,
       .framing = Framing::NoBody},
      {.name = "UnknownCode",
       .request = get11(),
       .status = 599,
       .buffered = "",
       .handlerDone = true,
       .head =
           "HTTP/1.1 599 status code 599\r\n" + kDate + "Content-Length: 0\r\n" + kPlain + "\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "TwoDigitCode",
       .request = get11(),
       .status = 42,
       .buffered = "",
       .handlerDone = true,
       .head =
           "HTTP/1.1 042 status code 42\r\n" + kDate + "Content-Length: 0\r\n" + kPlain + "\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "FourDigitCode",
       .request = get11(),
       .status = 1000,
       .buffered = "",
       .handlerDone = true,
       .head =
           "HTTP/1.1 1000 status code 1000\r\n" + kDate + "Content-Length: 0\r\n" + kPlain + "\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "Redirect10",
       .request = get10(),
       .handlerHeaders = {{"Location", "/api"}},
       .status = 301,
       .buffered = "",
       .handlerDone = true,
       .head = "HTTP/1.0 301 Moved Permanently\r\nLocation: /api\r\n" + kDate +
               "Content-Length: 0\r\n" + kPlain + "\r\n",
       .close = true,
       .framing = Framing::Length},
  };
}

// Handler fields come first, sorted by the bytes of their names, so "X-Upper" precedes "x-lower"
// because capitals sort below small letters. Values of one name keep the order they were set in.
// Each CR or LF in a value becomes one space, so "a\r\nb" turns into "a", two spaces, "b", and a
// value can't start a new line in the head. A handler's "Date" or "Content-Type" suppresses the
// default one.
std::vector<HeadCase> handlerFieldCases() {
  // The type is sniffed from the buffered bytes when the handler set none. HTML is recognised
  // behind leading white space and in any letter case; that row's body is 3 + 6 + 1 + 7 = 17 bytes
  // long. In SniffBinary the control byte 1 rules out text. Its literal is split in two because a
  // hex escape takes in all hex digits that follow, and "c" and "d" are such digits.
  return {
      {.name = "SortedByName",
       .request = get11(),
       .handlerHeaders = {{"x-lower", "1"}, {"X-Upper", "2"}, {"Content-Type", "text/x-test"}},
       .status = 201,
       .buffered = "<html>",
       .handlerDone = true,
       .head = "HTTP/1.1 201 Created\r\nContent-Type: text/x-test\r\nX-Upper: 2\r\nx-lower: 1\r\n" +
               kDate + "Content-Length: 6\r\n\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "AlreadyInOrder",
       .request = get11(),
       .handlerHeaders = {{"A", "1"}, {"B", "2"}, {"C", "3"}},
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head =
           kOk11 + "A: 1\r\nB: 2\r\nC: 3\r\n" + kDate + "Content-Length: 5\r\n" + kPlain + "\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "SeveralValues",
       .request = get11(),
       .handlerHeaders = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Allow", "GET"}},
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = kOk11 + "Allow: GET\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n" + kDate +
               "Content-Length: 5\r\n" + kPlain + "\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "CrLfInValueBecomeSpaces",
       .request = get11(),
       .handlerHeaders = {{"X-A", "a\r\nb\rc\nd"}},
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = kOk11 + "X-A: a  b c d\r\n" + kDate + "Content-Length: 5\r\n" + kPlain + "\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "HandlerDate",
       .request = get11(),
       .handlerHeaders = {{"Date", "yesterday"}},
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = kOk11 + "Date: yesterday\r\nContent-Length: 5\r\n" + kPlain + "\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "HandlerTypeNotSniffed",
       .request = get11(),
       .handlerHeaders = {{"Content-Type", "image/png"}},
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = kOk11 + "Content-Type: image/png\r\n" + kDate + "Content-Length: 5\r\n\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "SniffHtml",
       .request = get11(),
       .status = 0,
       .buffered = "  \n<HtMl>x</html>",
       .handlerDone = true,
       .head =
           kOk11 + kDate + "Content-Length: 17\r\nContent-Type: text/html; charset=utf-8\r\n\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "SniffPdf",
       .request = get11(),
       .status = 0,
       .buffered = "%PDF-1.4 x",
       .handlerDone = true,
       .head = kOk11 + kDate + "Content-Length: 10\r\nContent-Type: application/pdf\r\n\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "SniffBinary",
       .request = get11(),
       .status = 0,
       .buffered = std::string("ab\x01"
                               "cd"),
       .handlerDone = true,
       .head =
           kOk11 + kDate + "Content-Length: 5\r\nContent-Type: application/octet-stream\r\n\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "SniffOverflowFromBufferedBytes",
       .request = get11(),
       .status = 0,
       .buffered = "<html>" + kFull,
       .handlerDone = false,
       .head = kOk11 + kDate + "Content-Type: text/html; charset=utf-8\r\n" + kChunked + "\r\n",
       .close = false,
       .framing = Framing::Chunked},
  };
}

// A readable "Content-Length" from the handler decides the framing, stays at its sorted place and
// isn't written twice. With 5000 announced and 2048 bytes buffered, the framing is Length even
// though the handler is still writing. When a "Transfer-Encoding" is set as well, that field is
// dropped but still suppresses the sniffed type, so HandlerLengthDropsCoding expects no
// "Content-Type".
std::vector<HeadCase> codingAndLengthCases() {
  // A handler's "chunked" is removed and the planner writes its own line last, so the coding
  // appears once. Another coding such as "gzip" keeps its line, with "chunked" following in a
  // second one. Over HTTP/1.0 "chunked" is removed and the body runs until the close. For an empty
  // HEAD answer the field is removed and nothing takes its place.
  return {
      {.name = "HandlerLength",
       .request = get11(),
       .handlerHeaders = {{"Content-Length", "5"}},
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = kOk11 + "Content-Length: 5\r\n" + kDate + kPlain + "\r\n",
       .close = false,
       .framing = Framing::Length},
      // A length announced before the handler finished keeps the body unchunked.
      {.name = "HandlerLengthOnOverflow",
       .request = get11(),
       .handlerHeaders = {{"Content-Length", "5000"}},
       .status = 0,
       .buffered = kFull,
       .handlerDone = false,
       .head = kOk11 + "Content-Length: 5000\r\n" + kDate + kPlain + "\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "HandlerLengthDropsCoding",
       .request = get11(),
       .handlerHeaders = {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = kOk11 + "Content-Length: 5\r\n" + kDate + "\r\n",
       .close = false,
       .framing = Framing::Length},
      // An unreadable length is no length: the body is chunked, the field stays.
      {.name = "HandlerLengthUnreadable",
       .request = get11(),
       .handlerHeaders = {{"Content-Length", "5x"}},
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = kOk11 + "Content-Length: 5x\r\n" + kDate + kPlain + kChunked + "\r\n",
       .close = false,
       .framing = Framing::Chunked},
      {.name = "HandlerLengthNegative",
       .request = get11(),
       .handlerHeaders = {{"Content-Length", "-1"}},
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = kOk11 + "Content-Length: -1\r\n" + kDate + kPlain + kChunked + "\r\n",
       .close = false,
       .framing = Framing::Chunked},
      // Identity coding: no length, no type, delimited by closing without announcing it.
      {.name = "IdentityCoding11",
       .request = get11(),
       .handlerHeaders = {{"Transfer-Encoding", "identity"}},
       .status = 0,
       .buffered = "abc",
       .handlerDone = true,
       .head = kOk11 + kDate + "\r\n",
       .close = true,
       .framing = Framing::CloseDelimited},
      {.name = "ChunkedCoding11",
       .request = get11(),
       .handlerHeaders = {{"Transfer-Encoding", "chunked"}},
       .status = 0,
       .buffered = "abc",
       .handlerDone = true,
       .head = kOk11 + kDate + kChunked + "\r\n",
       .close = false,
       .framing = Framing::Chunked},
      {.name = "OtherCoding11",
       .request = get11(),
       .handlerHeaders = {{"Transfer-Encoding", "gzip"}},
       .status = 0,
       .buffered = "abc",
       .handlerDone = true,
       .head = kOk11 + "Transfer-Encoding: gzip\r\n" + kDate + kChunked + "\r\n",
       .close = false,
       .framing = Framing::Chunked},
      {.name = "ChunkedCoding10",
       .request = get10(),
       .handlerHeaders = {{"Transfer-Encoding", "chunked"}},
       .status = 0,
       .buffered = "abc",
       .handlerDone = true,
       .head = kOk10 + kDate + "\r\n",
       .close = true,
       .framing = Framing::CloseDelimited},
      {.name = "HeadWithHandlerCoding",
       .request = head11(),
       .handlerHeaders = {{"Transfer-Encoding", "chunked"}},
       .status = 0,
       .buffered = "",
       .handlerDone = true,
       .head = kOk11 + kDate + "\r\n",
       .close = false,
       .framing = Framing::NoBody},
  };
}

// The handler's field can lower the verdict, and the verdict can in turn replace the handler's
// field. "foo, close" leaves an open connection open; on a closing request it stays as written,
// and no second "Connection" line is added because the token is already there. A "keep-alive"
// would contradict the close, so it is taken out of the sorted fields and "Connection: close" goes
// to the end.
std::vector<HeadCase> connectionCases() {
  // In BodyTooLargeForHandler the verdict already asks for a linger and the handler's "close" must
  // not take that away, so linger is expected along with close. No unread rest is flagged, so the
  // handler's line keeps its place ahead of "Content-Length".
  return {
      {.name = "HandlerClose",
       .request = get11(),
       .handlerHeaders = {{"Connection", "close"}},
       .status = 0,
       .buffered = "bye",
       .handlerDone = true,
       .head = kOk11 + kClose + kDate + "Content-Length: 3\r\n" + kPlain + "\r\n",
       .close = true,
       .framing = Framing::Length},
      // Only a first value of exactly "close" makes the handler's field close.
      {.name = "HandlerCloseAmongTokensKeepsOpen",
       .request = get11(),
       .handlerHeaders = {{"Connection", "foo, close"}},
       .status = 0,
       .buffered = "bye",
       .handlerDone = true,
       .head =
           kOk11 + "Connection: foo, close\r\n" + kDate + "Content-Length: 3\r\n" + kPlain + "\r\n",
       .close = false,
       .framing = Framing::Length},
      {.name = "HandlerCloseTokenOnClosingRequest",
       .request = withClose(get11()),
       .handlerHeaders = {{"Connection", "foo, close"}},
       .status = 0,
       .buffered = "bye",
       .handlerDone = true,
       .head =
           kOk11 + "Connection: foo, close\r\n" + kDate + "Content-Length: 3\r\n" + kPlain + "\r\n",
       .close = true,
       .framing = Framing::Length},
      // A handler's "Connection" without "close" gives way to the server's.
      {.name = "HandlerKeepAliveOnClosingRequest",
       .request = withClose(get11()),
       .handlerHeaders = {{"Connection", "keep-alive"}, {"B", "2"}, {"A", "1"}},
       .status = 0,
       .buffered = "bye",
       .handlerDone = true,
       .head =
           kOk11 + "A: 1\r\nB: 2\r\n" + kDate + "Content-Length: 3\r\n" + kPlain + kClose + "\r\n",
       .close = true,
       .framing = Framing::Length},
      // What the OPTIONS answer carries when its body is too long to read.
      {.name = "BodyTooLargeForHandler",
       .request = {{}, Fate::CloseAfterLinger},
       .handlerHeaders = {{"Content-Length", "0"}, {"Connection", "close"}},
       .status = 0,
       .buffered = "",
       .handlerDone = true,
       .head = kOk11 + "Connection: close\r\nContent-Length: 0\r\n" + kDate + kPlain + "\r\n",
       .close = true,
       .framing = Framing::Length,
       .linger = true},
  };
}

// An unread body reaches the planner in two ways: settled before the answer, through
// bodySettled(), or read away for the answer, through readAway. Both are lowered into the verdict
// before planning. A body read to its end keeps the connection; a failure closes it at once; a
// rest too long to read closes it after a linger, which lets the client finish sending and read
// the answer.
std::vector<HeadCase> unreadBodyCases() {
  // Some rows differ in name alone, such as ReadToEnd and ClosedAfterEnd: the planner gets the
  // verdict and the flag, not the way the body stream arrived at them. With the flag set, the
  // server's close replaces even a handler field that names "close"; compare
  // HandlerCloseTokenAndDataRemains with HandlerCloseTokenOnClosingRequest, where the field
  // stands.
  return {
      {.name = "WaitingOnContinue",
       .request = bodySettled(Fate::Close),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = shortHead(kClose),
       .close = true,
       .framing = Framing::Length},
      {.name = "ReadToEnd",
       .request = bodySettled(Fate::Keep),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = shortHead(),
       .close = false,
       .framing = Framing::Length},
      {.name = "ClosedAfterEnd",
       .request = bodySettled(Fate::Keep),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = shortHead(),
       .close = false,
       .framing = Framing::Length},
      {.name = "ClosedBeforeEnd",
       .request = bodySettled(Fate::Close),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = shortHead(kClose),
       .close = true,
       .framing = Framing::Length},
      {.name = "SmallReadAwayEnds",
       .request = get11(),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .readAway = kEnded,
       .head = shortHead(),
       .close = false,
       .framing = Framing::Length},
      {.name = "JustBelowLimitReadAway",
       .request = get11(),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .readAway = kEnded,
       .head = shortHead(),
       .close = false,
       .framing = Framing::Length},
      {.name = "ChunkedReadAwayEnds",
       .request = get11(),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .readAway = kEnded,
       .head = shortHead(),
       .close = false,
       .framing = Framing::Length},
      {.name = "ChunkedReadAwayDataRemains",
       .request = get11(),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .readAway = kDataRemains,
       .head = shortHead(kClose),
       .close = true,
       .framing = Framing::Length,
       .linger = true},
      {.name = "ReadAwayFails",
       .request = get11(),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .readAway = kFailed,
       .head = shortHead(kClose),
       .close = true,
       .framing = Framing::Length},
      {.name = "AtLimit",
       .request = bodySettled(Fate::CloseAfterLinger),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = shortHead(kClose),
       .close = true,
       .framing = Framing::Length,
       .linger = true},
      {.name = "Large",
       .request = bodySettled(Fate::CloseAfterLinger),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = shortHead(kClose),
       .close = true,
       .framing = Framing::Length,
       .linger = true},
      // A connection that closes anyway reads nothing away.
      {.name = "ClosingRequestReadsNothing",
       .request = withClose(get11()),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = shortHead(kClose),
       .close = true,
       .framing = Framing::Length},
      // HTTP/1.0 keep-alive: a body too long to read closes without announcing it.
      {.name = "KeepAlive10BodyTooLarge",
       .request = {{.major = 1, .minor = 0}, Fate::CloseAfterLinger, true},
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = kOk10 + kDate + "Content-Length: 5\r\n" + kPlain + "\r\n",
       .close = true,
       .framing = Framing::Length,
       .linger = true},
      {.name = "KeepAlive10ReadAwayEnds",
       .request = {{.major = 1, .minor = 0}},
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .readAway = kEnded,
       .head = kOk10 + kDate + "Content-Length: 5\r\n" + kPlain + "Connection: keep-alive\r\n\r\n",
       .close = false,
       .framing = Framing::Length},
      // A handler "Connection: close" closes by itself: nothing is read away.
      {.name = "HandlerCloseReadsNothing",
       .request = get11(),
       .handlerHeaders = {{"Connection", "close"}},
       .status = 0,
       .buffered = "bye",
       .handlerDone = true,
       .head = kOk11 + kClose + kDate + "Content-Length: 3\r\n" + kPlain + "\r\n",
       .close = true,
       .framing = Framing::Length},
      // A body found too long replaces a handler "Connection" by the server's close, last.
      {.name = "HandlerCloseTokenAndDataRemains",
       .request = get11(),
       .handlerHeaders = {{"Connection", "foo, close"}},
       .status = 0,
       .buffered = "bye",
       .handlerDone = true,
       .readAway = kDataRemains,
       .head = kOk11 + kDate + "Content-Length: 3\r\n" + kPlain + kClose + "\r\n",
       .close = true,
       .framing = Framing::Length,
       .linger = true},
      // Nothing declared: nothing to read away.
      {.name = "ActiveButNothingDeclared",
       .request = get11(),
       .status = 0,
       .buffered = "hello",
       .handlerDone = true,
       .head = shortHead(),
       .close = false,
       .framing = Framing::Length},
  };
}

// Every decision of two plans, side by side.
::testing::AssertionResult samePlan(const http::ResponsePlan& a, const http::ResponsePlan& b) {
  // Lists the compared members by hand. A member added to ResponsePlan has to be added here too,
  // or two plans that differ in it alone will count as equal.
  auto fields = [](const http::ResponsePlan& p) {
    return std::tuple(p.status, p.http11, p.sendBody, p.bodyAllowed, p.framing, p.contentLength,
                      p.addLength, p.contentType, p.addDate, p.connection, p.dropTransferEncoding,
                      p.dropConnection, p.dropContentType);
  };
  if (fields(a) == fields(b)) return ::testing::AssertionSuccess();
  // Prints status, type and connection only. If the three pairs look equal in a failure, the
  // difference lies in another member of the tuple, such as framing or addLength.
  return ::testing::AssertionFailure()
         << "status " << a.status << "/" << b.status << ", type '" << a.contentType << "'/'"
         << b.contentType << "', connection '" << a.connection << "'/'" << b.connection << "'";
}

// Holds no state of its own; it ties the row type to the suite. Everything a row needs is built in
// the test body.
class ResponseHeadTest : public ::testing::TestWithParam<HeadCase> {};

// Sends one row along three roads and expects the same head from each: planner and formatter over
// the handler's table, the same over fields formed in advance, and the single pass that plans and
// writes together. The first road is checked against the row; the others are checked against the
// row and the first plan.
TEST_P(ResponseHeadTest, PlansAndFormats) {
  const HeadCase& c = GetParam();
  const http::HeaderTable headers = table(c.handlerHeaders);
  // Starts out as keep and can only be lowered. Lowering by Keep has no effect, so a row with a
  // closing request and no read-away still closes.
  http::Persistence verdict;
  verdict.lower(c.request.fate);
  verdict.lower(c.readAway.fate);
  RequestFacts facts = c.request.facts;
  // Has to be set before planning, since the verdict alone doesn't tell the planner whether the
  // server's close should replace a handler's "Connection" field.
  facts.bodyLeftUnread = c.request.leftUnread || c.readAway.leftUnread;
  // The verdict goes in and comes out: planning lowers it where the answer itself forces a close.
  // Overflow10KeepAliveStillCloses passes Keep and gets a close back. The checks on keep() and
  // linger() further down therefore have to follow this call.
  http::ResponsePlan plan =
      http::planResponse(facts, headers, c.status, c.buffered, c.handlerDone, verdict);

  http::HeadBuffer out;
  http::formatHead(plan, headers, out);
  const std::string head(out.data(), out.size());
  EXPECT_EQ(maskDate(head), c.head);
  EXPECT_EQ(!verdict.keep(), c.close);
  EXPECT_EQ(plan.framing, c.framing);
  EXPECT_EQ(verdict.linger(), c.linger);
  // sendBody follows the method alone. The 204 and 304 rows expect it to be true as well, although
  // their framing is NoBody.
  EXPECT_EQ(plan.sendBody, !c.request.facts.head);

  // Into a room of exactly its size, and not into a byte less (the date may have
  // moved on to the next second in between).
  std::string room(head.size(), '\0');
  EXPECT_EQ(http::formatHeadInto(plan, headers, room), head.size());
  EXPECT_EQ(maskDate(room), c.head);
  // One byte less than needed. The formatter has to refuse with nullopt rather than return a
  // shortened head. The same string serves again for the fixed fields below.
  std::string small(head.size() - 1, '\0');
  EXPECT_EQ(http::formatHeadInto(plan, headers, small), std::nullopt);

  // The same fields formed once give the same plan and the same head, whether the
  // plan keeps their lines or leaves one of them out.
  const http::FixedFields fixed(headers);
  // A fresh verdict lowered by the same two fates. Reusing the first would hide a difference,
  // because planResponse() may already have lowered it.
  http::Persistence fixedVerdict;
  fixedVerdict.lower(c.request.fate);
  fixedVerdict.lower(c.readAway.fate);
  const http::ResponsePlan fixedPlan =
      http::planFixedResponse(facts, fixed, c.status, c.buffered, c.handlerDone, fixedVerdict);
  // Compared member by member, so a failure names the one that differs. Status and version aren't
  // listed here; a difference in them shows in the status line compared below.
  EXPECT_EQ(fixedPlan.framing, plan.framing);
  EXPECT_EQ(fixedPlan.contentLength, plan.contentLength);
  EXPECT_EQ(fixedPlan.addLength, plan.addLength);
  EXPECT_EQ(fixedPlan.contentType, plan.contentType);
  EXPECT_EQ(fixedPlan.addDate, plan.addDate);
  EXPECT_EQ(fixedPlan.connection, plan.connection);
  EXPECT_EQ(fixedPlan.dropTransferEncoding, plan.dropTransferEncoding);
  EXPECT_EQ(fixedPlan.dropConnection, plan.dropConnection);
  EXPECT_EQ(fixedPlan.dropContentType, plan.dropContentType);
  EXPECT_EQ(fixedVerdict.keep(), verdict.keep());
  http::HeadBuffer fixedOut;
  http::formatHead(fixedPlan, fixed, fixedOut);
  EXPECT_EQ(maskDate(std::string(fixedOut.data(), fixedOut.size())), c.head);
  std::string fixedRoom(head.size(), '\0');
  EXPECT_EQ(http::formatHeadInto(fixedPlan, fixed, fixedRoom), head.size());
  EXPECT_EQ(maskDate(fixedRoom), c.head);
  EXPECT_EQ(http::formatHeadInto(fixedPlan, fixed, small), std::nullopt);

  // Where the one pass of the usual answer takes it, it plans and writes what the
  // planner and the formatter do, and the planner kept the connection.
  http::Persistence road;
  road.lower(c.request.fate);
  road.lower(c.readAway.fate);
  for (const bool useFixed : {false, true}) {
    SCOPED_TRACE(useFixed ? "fixed fields" : "table");
    http::ResponsePlan usual;
    usual.status = 999; // a plan it must overwrite
    // The 64 spare bytes rule out lack of room as the cause of a refusal and let a head that is
    // too long show up in the comparison.
    std::string usualRoom(head.size() + 64, '\0');
    const std::optional<std::size_t> n =
        useFixed ? http::formUsualHead(facts, fixed, c.status, c.buffered, c.handlerDone, road,
                                       usual, usualRoom)
                 : http::formUsualHead(facts, headers, c.status, c.buffered, c.handlerDone, road,
                                       usual, usualRoom);
    // Refusing is fine for any row here, as long as the plan is left as it was. Which answers must
    // be taken is pinned down by UsualHeadTest.
    if (!n) {
      EXPECT_EQ(usual.status, 999);
      continue;
    }
    // Taking an answer that the planner closes would leave the connection open by mistake, so a
    // taken row must have kept its verdict through planning.
    EXPECT_TRUE(verdict.keep());
    EXPECT_EQ(maskDate(usualRoom.substr(0, *n)), c.head);
    // All members are compared, not just the text: the plan goes on to steer the sending of the
    // body, and two different plans can produce the same head.
    EXPECT_TRUE(samePlan(usual, plan));
  }
}

// Fixed fields as set one after another: a later value of a name replaces an
// earlier one, and the lines are sorted by name with line breaks as spaces.
TEST(FixedFieldsTest, FormsTheLinesOnce) {
  // The second "X-B" replaces the first, unlike in table(), where repeated names add up. That
  // leaves two fields, and the CR and LF in "A-Field" turn into two spaces.
  const http::FixedFields fixed{{"X-B", "2"}, {"A-Field", "one\r\ntwo"}, {"X-B", "3"}};
  EXPECT_EQ(fixed.table().size(), 2u);
  EXPECT_EQ(fixed.lines(), "A-Field: one  two\r\nX-B: 3\r\n");
  http::ResponsePlan plan;
  // A default plan drops nothing, so the lines formed in advance can be written as they are.
  EXPECT_TRUE(fixed.linesFit(plan));
  plan.dropContentType = plan.dropConnection = plan.dropTransferEncoding = true;
  EXPECT_TRUE(fixed.linesFit(plan)); // none of them is among the fields

  // Both fields can be dropped by a plan. If the ready lines were written all the same, the
  // dropped field would be in the head again.
  const http::FixedFields typed{{"Content-Type", "text/html"}, {"Connection", "close"}};
  for (int drop = 0; drop < 2; ++drop) {
    // A new plan for each pass, so exactly one drop flag is set and each flag is shown to matter
    // by itself.
    http::ResponsePlan p;
    (drop == 0 ? p.dropContentType : p.dropConnection) = true;
    EXPECT_FALSE(typed.linesFit(p)) << drop;
  }
}

// Makes the row's name part of the test's name. GoogleTest requires such names to be unique within
// an instantiation and made of letters, digits and underscores, which limits what a row may be
// called.
const auto kName = [](const auto& info) { return info.param.name; };

// A row function runs only through an instantiation like these; a new one needs its own. The first
// argument becomes the prefix, as in "VersionAndLength/ResponseHeadTest.PlansAndFormats/Short11".
INSTANTIATE_TEST_SUITE_P(VersionAndLength, ResponseHeadTest,
                         ::testing::ValuesIn(versionAndLengthCases()), kName);
INSTANTIATE_TEST_SUITE_P(Status, ResponseHeadTest, ::testing::ValuesIn(statusCases()), kName);
INSTANTIATE_TEST_SUITE_P(HandlerFields, ResponseHeadTest, ::testing::ValuesIn(handlerFieldCases()),
                         kName);
INSTANTIATE_TEST_SUITE_P(CodingAndLength, ResponseHeadTest,
                         ::testing::ValuesIn(codingAndLengthCases()), kName);
INSTANTIATE_TEST_SUITE_P(Connection, ResponseHeadTest, ::testing::ValuesIn(connectionCases()),
                         kName);
INSTANTIATE_TEST_SUITE_P(UnreadBody, ResponseHeadTest, ::testing::ValuesIn(unreadBodyCases()),
                         kName);

// The one pass takes the usual answer, and leaves every other to the planner.
struct UsualCase {
  std::string name;
  RequestFacts facts = {};
  Fate fate = Fate::Keep;
  int status = 0;
  bool handlerDone = true;
  Fields fields = {};
  bool fixed = true; // the fields as fixed fields, else as the handler's table
  std::string body = "abc";
  // Has no default, so a row that omits it expects a refusal; the rows below all state it.
  bool taken;
};

void PrintTo(const UsualCase& c, std::ostream* os) { *os << c.name; }

// Neither field makes the single pass refuse, so a refused row built on them is refused for the
// condition that its name gives.
const Fields kEchoFields = {{"Content-Type", "text/plain; charset=utf-8"},
                            {"X-Content-Type-Options", "nosniff"}};

// Taken are finished answers of status 0 or 200 to an HTTP/1.1 or 1.2 request other than HEAD,
// with the verdict at Keep and no unread body. The fields must be fixed ones without "Date",
// "Connection", "Content-Length" or "Transfer-Encoding", or else an empty handler table. A missing
// type is no obstacle, since it is sniffed here too.
std::vector<UsualCase> usualCases() {
  // The source of the fields matters as well as their names: "X-A: 1" is taken as a fixed field in
  // FixedWithoutType and refused from a handler's table in TableWithField.
  return {
      {.name = "EchoFields", .fields = kEchoFields, .taken = true},
      {.name = "EchoFieldsStatus200", .status = 200, .fields = kEchoFields, .taken = true},
      {.name = "EchoFieldsEmptyBody", .fields = kEchoFields, .body = "", .taken = true},
      {.name = "FixedWithoutType", .fields = {{"X-A", "1"}}, .body = "<html>", .taken = true},
      {.name = "NoFields", .fixed = false, .body = "Hi there", .taken = true},
      {.name = "NoFieldsSniffedHtml", .fixed = false, .body = "<html><p>", .taken = true},
      {.name = "NoFieldsLongBody", .fixed = false, .body = std::string(1500, 'x'), .taken = true},
      {.name = "Http12", .facts = {.major = 1, .minor = 2}, .fields = kEchoFields, .taken = true},
      {.name = "Head", .facts = {.head = true}, .fields = kEchoFields, .taken = false},
      {.name = "Http10", .facts = {.major = 1, .minor = 0}, .fields = kEchoFields, .taken = false},
      {.name = "Status404", .status = 404, .fields = kEchoFields, .taken = false},
      {.name = "Status204", .status = 204, .fixed = false, .body = "", .taken = false},
      {.name = "HandlerNotDone", .handlerDone = false, .fields = kEchoFields, .taken = false},
      {.name = "VerdictClose", .fate = Fate::Close, .fields = kEchoFields, .taken = false},
      {.name = "BodyLeftUnread",
       .facts = {.bodyLeftUnread = true},
       .fields = kEchoFields,
       .taken = false},
      {.name = "FixedDate", .fields = {{"Date", "x"}}, .taken = false},
      {.name = "FixedConnection", .fields = {{"Connection", "keep-alive"}}, .taken = false},
      {.name = "FixedLength", .fields = {{"Content-Length", "3"}}, .taken = false},
      {.name = "FixedCoding", .fields = {{"Transfer-Encoding", "chunked"}}, .taken = false},
      {.name = "TableWithField", .fields = {{"X-A", "1"}}, .fixed = false, .taken = false},
  };
}

class UsualHeadTest : public ::testing::TestWithParam<UsualCase> {};

// Checks the choice first, then the result. A refusal must leave no trace, so that the caller can
// go on to the planner; an accepted answer must match what the planner and the formatter produce
// from the same inputs.
TEST_P(UsualHeadTest, TakesOnlyTheUsualAnswer) {
  const UsualCase& c = GetParam();
  const http::HeaderTable headers = table(c.fields);
  const http::FixedFields fixed(headers);
  http::Persistence road;
  road.lower(c.fate);
  // Used twice, with ample room and with a byte too few, so both calls are sure to get the same
  // inputs and differ in plan and room only.
  auto form = [&](http::ResponsePlan& plan, std::span<char> room) {
    return c.fixed ? http::formUsualHead(c.facts, fixed, c.status, c.body, c.handlerDone, road,
                                         plan, room)
                   : http::formUsualHead(c.facts, headers, c.status, c.body, c.handlerDone, road,
                                         plan, room);
  };
  http::ResponsePlan usual;
  usual.status = 999;
  // The filler makes stray writes visible, both after a refusal and behind the end of a head that
  // was written.
  std::string room(2048, '#');
  const std::optional<std::size_t> n = form(usual, room);
  // An assertion rather than an expectation, because the code below dereferences n when the row is
  // one to be taken.
  ASSERT_EQ(n.has_value(), c.taken);
  if (!n) {
    EXPECT_EQ(usual.status, 999);
    EXPECT_EQ(room, std::string(2048, '#'));
    return;
  }

  // A copy, because planning may lower the verdict while the last call of form() below needs the
  // road as it was.
  http::Persistence verdict = road;
  const http::ResponsePlan plan =
      c.fixed ? http::planFixedResponse(c.facts, fixed, c.status, c.body, c.handlerDone, verdict)
              : http::planResponse(c.facts, headers, c.status, c.body, c.handlerDone, verdict);
  http::HeadBuffer out;
  if (c.fixed) http::formatHead(plan, fixed, out);
  else http::formatHead(plan, headers, out);
  const std::string head(out.data(), out.size());
  // Both sides are masked, as the two heads may have been dated on either side of a change of
  // second. The masked text keeps the comparison exact in all other bytes.
  EXPECT_EQ(maskDate(room.substr(0, *n)), maskDate(head));
  EXPECT_EQ(room.substr(*n), std::string(2048 - *n, '#'));
  EXPECT_TRUE(samePlan(usual, plan));
  EXPECT_TRUE(verdict.keep());

  // Into a room a byte short of the head: nothing, the room untouched.
  http::ResponsePlan tight;
  tight.status = 999;
  // Shows that the size is settled before anything is written: with one byte missing, the filler
  // and the plan's 999 must both survive.
  std::string small(*n - 1, '#');
  EXPECT_EQ(form(tight, small), std::nullopt);
  EXPECT_EQ(tight.status, 999);
  EXPECT_EQ(small, std::string(*n - 1, '#'));
}

INSTANTIATE_TEST_SUITE_P(Answers, UsualHeadTest, ::testing::ValuesIn(usualCases()), kName);

// The answer's own fate, asked before the body stream settles an unread body.
struct AnswerFateCase {
  std::string name;
  RequestFacts request;
  Fields handlerHeaders = {};
  int status;
  std::string buffered;
  bool handlerDone;
  Fate fate;
};

void PrintTo(const AnswerFateCase& c, std::ostream* os) { *os << c.name; }

class AnswerFate : public ::testing::TestWithParam<AnswerFateCase> {};

// Asks for the answer's fate through the table and through fixed fields, then compares it with the
// verdict after full planning.
TEST_P(AnswerFate, BeforeFraming) {
  const AnswerFateCase& c = GetParam();
  const http::HeaderTable headers = table(c.handlerHeaders);
  const http::Persistence p =
      http::answerPersistence(c.request, headers, c.status, c.buffered, c.handlerDone);
  EXPECT_EQ(p.fate(), c.fate);
  const http::FixedFields fixed(headers);
  EXPECT_EQ(
      http::fixedAnswerPersistence(c.request, fixed, c.status, c.buffered, c.handlerDone).fate(),
      c.fate);
  // The plan lowers the verdict at least as far.
  http::Persistence verdict;
  (void)http::planResponse(c.request, headers, c.status, c.buffered, c.handlerDone, verdict);
  // Fates are ordered with Keep highest, so "at most" means that planning may close a connection
  // the early question left open, but never keep one that it already gave up.
  EXPECT_LE(verdict.fate(), p.fate());
}

// No wish to close is contained in these facts: the head reader puts that into the verdict. Rows
// using them therefore show what the answer alone does to an HTTP/1.0 connection.
const RequestFacts k10{.major = 1, .minor = 0};

// HTTP/1.0 closes only where the end of the body can't be marked otherwise. A finished body has
// its size, and a handler's length of 9 serves even while the body is still being written, so both
// keep. Http10Streaming has neither and closes. HEAD and 204 send no body, so they keep even when
// unfinished. As in the plan, "close" counts only as the whole value, not as one token among
// others.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerFate,
    ::testing::Values(AnswerFateCase{.name = "Plain11",
                                     .request = {},
                                     .status = 0,
                                     .buffered = "hello",
                                     .handlerDone = true,
                                     .fate = Fate::Keep},
                      AnswerFateCase{.name = "Streaming11",
                                     .request = {},
                                     .status = 0,
                                     .buffered = kFull,
                                     .handlerDone = false,
                                     .fate = Fate::Keep},
                      AnswerFateCase{.name = "HandlerClose",
                                     .request = {},
                                     .handlerHeaders = {{"Connection", "close"}},
                                     .status = 0,
                                     .buffered = "",
                                     .handlerDone = true,
                                     .fate = Fate::Close},
                      AnswerFateCase{.name = "HandlerCloseAmongTokens",
                                     .request = {},
                                     .handlerHeaders = {{"Connection", "foo, close"}},
                                     .status = 0,
                                     .buffered = "",
                                     .handlerDone = true,
                                     .fate = Fate::Keep},
                      AnswerFateCase{.name = "Http10WithLength",
                                     .request = k10,
                                     .status = 0,
                                     .buffered = "hello",
                                     .handlerDone = true,
                                     .fate = Fate::Keep},
                      AnswerFateCase{.name = "Http10HandlerLength",
                                     .request = k10,
                                     .handlerHeaders = {{"Content-Length", "9"}},
                                     .status = 0,
                                     .buffered = kFull,
                                     .handlerDone = false,
                                     .fate = Fate::Keep},
                      AnswerFateCase{.name = "Http10Streaming",
                                     .request = k10,
                                     .status = 0,
                                     .buffered = kFull,
                                     .handlerDone = false,
                                     .fate = Fate::Close},
                      AnswerFateCase{.name = "Http10HeadStreaming",
                                     .request = {.head = true, .major = 1, .minor = 0},
                                     .status = 0,
                                     .buffered = kFull,
                                     .handlerDone = false,
                                     .fate = Fate::Keep},
                      AnswerFateCase{.name = "Http10NoContent",
                                     .request = k10,
                                     .status = 204,
                                     .buffered = "",
                                     .handlerDone = false,
                                     .fate = Fate::Keep}),
    [](const auto& info) { return info.param.name; });

// The announced length against what the handler wrote.
TEST(ResponsePlan, LengthBroken) {
  const http::HeaderTable five = table({{"Content-Length", "5"}});
  // Shared by all the plans below, each of which may lower it. That does no harm here, because
  // lengthBroken() is asked of the plan and the verdict is never checked.
  http::Persistence v;
  // The handler isn't finished and the buffer is empty, so the length of 5 can come from the field
  // alone.
  const http::ResponsePlan get = http::planResponse({}, five, 0, "", false, v);
  EXPECT_FALSE(get.lengthBroken(5));
  EXPECT_TRUE(get.lengthBroken(4));
  EXPECT_TRUE(get.lengthBroken(6));
  // HEAD and body-less statuses send no body, so nothing can break.
  EXPECT_FALSE(http::planResponse({.head = true}, five, 0, "", false, v).lengthBroken(0));
  EXPECT_FALSE(http::planResponse({}, five, 304, "", false, v).lengthBroken(0));
  // Without a length there is nothing to break.
  EXPECT_FALSE(http::planResponse({}, {}, 0, "", false, v).lengthBroken(7));
}

// The cached date line holds the current time in IMF-fixdate form.
TEST(ResponsePlan, DateLineIsCurrent) {
  // Copied into a string because strptime() needs a terminating null.
  const std::string line(http::currentHttpDateLine());
  // Checks the form before the parsing below skips the six characters of "Date: " by a fixed
  // offset.
  ASSERT_EQ(maskDate(line), "Date: <date>\r\n");
  // Zeroed because strptime() fills in only the members its format names.
  std::tm tm{};
  ASSERT_NE(::strptime(line.c_str() + 6, "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr);
  // The line is in GMT, so timegm() converts it; mktime() would shift it by the local time zone.
  // The five seconds allow for the age of the cached line and for time passing between the two
  // readings of the clock.
  EXPECT_LE(std::abs(static_cast<long>(std::time(nullptr) - ::timegm(&tm))), 5L) << line;
}

// Both sides of each boundary are tried: 99 and 200 around the 1xx range, 303 and 305 around 304.
// The 0 of a handler that set no status allows a body, and so does 205.
TEST(BodyAllowedForStatus, Codes) {
  for (int code : {100, 101, 103, 199, 204, 304})
    EXPECT_FALSE(http::bodyAllowedForStatus(code)) << code;
  for (int code : {0, 99, 200, 201, 205, 299, 303, 305, 404, 500})
    EXPECT_TRUE(http::bodyAllowedForStatus(code)) << code;
}

} // namespace
