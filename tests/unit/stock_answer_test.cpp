// Every canned answer of the server, byte for byte: the ones written straight to
// the connection, and the status, fields and body of the ones the sink frames.

#include "server/core/stock_answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Fields are compared as vectors, so their order counts as well as their content. A direct row
// carries its status line and any headers inside `bytes`; a framed row lists its headers in
// `fields` alone.
struct StockCase {
  const char* name;
  int status;
  std::string detail;
  bool direct;
  Fields fields;
  std::string bytes; // the whole answer when direct, else the body
};

// googletest finds this by argument-dependent lookup, so a failing case shows its name rather than
// the raw bytes of the struct.
void PrintTo(const StockCase& c, std::ostream* os) { *os << c.name; }

class Stock : public ::testing::TestWithParam<StockCase> {};

TEST_P(Stock, Bytes) {
  const StockCase& c = GetParam();
  const http::StockAnswer a = http::stockAnswer(c.status, c.detail);
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.direct, c.direct);
  Fields got;
  for (const http::StockField& f : a.fields()) got.emplace_back(f.name, f.value);
  EXPECT_EQ(got, c.fields);
  EXPECT_EQ(a.bytes(), c.bytes);
}

// What stands between the reason phrase and the body: the leading CRLF ends the status line, the
// doubled one at the end makes the blank line. There is no Content-Length, so the close of the
// connection marks the end of the body.
const std::string kRefusal =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// A detail given with 400 follows ": " in both the status line and the body. In MovedEscaped the
// Location field keeps the target as given, while the link in the body has its ampersand, quotes
// and angle brackets escaped. 503 stands for a status without canned text: the number is kept,
// with no fields and an empty body. The row names become test names, so they must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Answers, Stock,
    ::testing::Values(
        StockCase{"Continue", 100, "", true, {}, "HTTP/1.1 100 Continue\r\n\r\n"},
        StockCase{"BadRequest",
                  400,
                  "",
                  true,
                  {},
                  "HTTP/1.1 400 Bad Request" + kRefusal + "400 Bad Request"},
        StockCase{"BadRequestReason",
                  400,
                  "too many Host headers",
                  true,
                  {},
                  "HTTP/1.1 400 Bad Request: too many Host headers" + kRefusal +
                      "400 Bad Request: too many Host headers"},
        StockCase{"TooLarge",
                  431,
                  "",
                  true,
                  {},
                  "HTTP/1.1 431 Request Header Fields Too Large" + kRefusal +
                      "431 Request Header Fields Too Large"},
        StockCase{"ExpectationFailed", 417, "", false, {{"Connection", "close"}}, ""},
        StockCase{
            "NotFound",
            404,
            "",
            false,
            {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
            "404 page not found\n"},
        StockCase{"Moved",
                  301,
                  "/a/b?x=1",
                  false,
                  {{"Location", "/a/b?x=1"}},
                  "<a href=\"/a/b?x=1\">Moved Permanently</a>.\n\n"},
        StockCase{"MovedEscaped",
                  301,
                  "/x?a=1&b='<\">'",
                  false,
                  {{"Location", "/x?a=1&b='<\">'"}},
                  "<a href=\"/x?a=1&amp;b=&#39;&lt;&#34;&gt;&#39;\">Moved Permanently</a>.\n\n"},
        StockCase{"OtherStatus", 503, "", false, {}, ""}),
    [](const ::testing::TestParamInfo<StockCase>& i) { return std::string(i.param.name); });

// The framed answers after which the connection closes, and the fields that say so.
struct FateCase {
  const char* name;
  http::StockAnswer answer;
  int status;
  Fields fields;
  bool closes;
};

void PrintTo(const FateCase& c, std::ostream* os) { *os << c.name; }

class StockFate : public ::testing::TestWithParam<FateCase> {};

TEST_P(StockFate, ClosesAndSaysSo) {
  const FateCase& c = GetParam();
  EXPECT_EQ(c.answer.status, c.status);
  // Holds for the two 400 rows as well: an asterisk refusal is framed by the sink, whereas
  // stockAnswer(400) is written whole.
  EXPECT_FALSE(c.answer.direct);
  Fields got;
  for (const http::StockField& f : c.answer.fields()) got.emplace_back(f.name, f.value);
  EXPECT_EQ(got, c.fields);
  EXPECT_EQ(c.answer.closes, c.closes);
  EXPECT_EQ(c.answer.bytes(), "");
}

const Fields kClose{{"Connection", "close"}};

// The field and the flag must agree: the rows that close carry "Connection: close", the others
// carry no field at all. For the asterisk refusal the argument decides, true closing and false
// not.
INSTANTIATE_TEST_SUITE_P(
    Answers, StockFate,
    ::testing::Values(FateCase{"ExpectationFailed", http::stockAnswer(417), 417, kClose, true},
                      FateCase{"AsteriskHttp11", http::asteriskRefusal(true), 400, kClose, true},
                      FateCase{"AsteriskHttp10", http::asteriskRefusal(false), 400, {}, false},
                      FateCase{"OtherStatus", http::stockAnswer(503), 503, {}, false}),
    [](const ::testing::TestParamInfo<FateCase>& i) { return std::string(i.param.name); });

} // namespace
