/*
 * Builds the canned answer for a status as a value and writes nothing itself. A direct answer
 * carries its whole bytes, head and body together where it has one; the others carry a status,
 * fields and perhaps a body for the sink to frame. Constant bytes are held as views, and text is
 * formed only where detail goes into it.
 */
#include "server/core/stock_answer.hpp"

#include "server/core/path.hpp"

namespace http {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kRefusalFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kMovedPermanently = "Moved Permanently";

// The answer closes the connection and says so among its own fields.
void closeAnnounced(StockAnswer& a) {
  // Appends after the fields already set. The array holds two, so at most one may be there before.
  a.field[a.fieldCount++] = {"Connection", "close"};
  a.closes = true;
}

} // namespace

StockAnswer stockAnswer(int status, std::string_view detail) {
  StockAnswer a;
  a.status = status;
  switch (status) {
  case 100:
    a.direct = true;
    a.fixed = kContinue;
    break;
  case 301:
    a.field[0] = {"Location", detail};
    a.fieldCount = 1;
    a.formed = "<a href=\"";
    // Detail stands inside an HTML attribute here and needs the escape, while the Location field
    // takes it as given.
    a.formed += htmlEscape(detail);
    a.formed += "\">";
    a.formed += kMovedPermanently;
    a.formed += "</a>.\n\n";
    break;
  case 400:
    a.direct = true;
    if (detail.empty()) {
      a.fixed = kBadRequest;
      break;
    }
    // "HTTP/1.1 S" and the fields, then S again, S being the status and reason.
    {
      // Cuts the status line out of the constant, so that text is "400 Bad Request". With detail
      // "bad host" the status line ends in "400 Bad Request: bad host", and the body is those same
      // words.
      const std::string_view line = kBadRequest.substr(0, kBadRequest.find('\r'));
      const std::string_view text = line.substr(sizeof "HTTP/1.1 " - 1);
      a.formed.reserve(2 * (line.size() + detail.size() + 2) + kRefusalFields.size());
      a.formed.append(line).append(": ").append(detail).append(kRefusalFields);
      a.formed.append(text).append(": ").append(detail);
    }
    break;
  case 404:
    a.field[0] = {"Content-Type", kPlainText};
    a.field[1] = {"X-Content-Type-Options", "nosniff"};
    a.fieldCount = 2;
    a.fixed = kNotFoundBody;
    break;
  case 417: closeAnnounced(a); break;
  case 431:
    a.direct = true;
    a.fixed = kTooLarge;
    break;
  default: break;
  }
  return a;
}

StockAnswer asteriskRefusal(bool http11) {
  StockAnswer a;
  a.status = 400;
  if (http11) closeAnnounced(a);
  return a;
}

} // namespace http
