// The "*" target: OPTIONS reads its body away up to 4,096 bytes and answers 200,
// closing the connection (and saying so first among its fields) when the body is
// longer; any other method gets 400, which closes the connection on HTTP/1.1.
// Each case is followed by a second request where the connection stays open.

#include "test_server.hpp"

#include <fmt/format.h>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

const std::string kPlain = "Content-Type: text/plain; charset=utf-8\r\n";

// The OPTIONS answer, with "Connection: close" first among its fields when set.
std::string optionsAnswer(std::string_view version, bool close) {
  return std::string(version) + " 200 OK\r\n" + (close ? "Connection: close\r\n" : "") +
         "Content-Length: 0\r\nDate: <date>\r\n" + kPlain + "\r\n";
}

// The 400 of another method; connection is the server's "Connection" value, if any.
std::string refusal(std::string_view version, std::string_view connection) {
  const bool first = connection == "close";
  std::string s = std::string(version) + " 400 Bad Request\r\n" +
                  (first ? "Connection: close\r\n" : "") + "Date: <date>\r\nContent-Length: 0\r\n" +
                  kPlain;
  if (!first && !connection.empty()) s += "Connection: " + std::string(connection) + "\r\n";
  return s + "\r\n";
}

// A chunked body of n bytes in one chunk.
std::string chunked(std::size_t n) {
  return fmt::format("{:x}\r\n", n) + std::string(n, 'c') + "\r\n0\r\n\r\n";
}

struct StarCase {
  std::string name;
  std::string request;
  std::string answer; // with the Date value masked
  bool closes;
};

void PrintTo(const StarCase& c, std::ostream* os) { *os << c.name; }

class AsteriskTarget : public ServerFixture, public ::testing::WithParamInterface<StarCase> {};

TEST_P(AsteriskTarget, AnswerAndConnection) {
  const StarCase& c = GetParam();
  Client client(port);
  client.send(c.request);
  if (c.closes) {
    EXPECT_EQ(maskDate(client.readAll(5s)), c.answer);
    EXPECT_TRUE(client.sawEof());
    EXPECT_EQ(dumps(), "");
    return;
  }
  EXPECT_EQ(maskDate(client.readResponse()), c.answer);
  EXPECT_EQ(dumps(), "");
  client.send("GET /api?echostr=next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(client.readResponse()), echoHead("HTTP/1.1", 4) + "next");
}

const std::string kOptions = "OPTIONS * HTTP/1.1\r\nHost: x\r\n";
const std::string kOptionsChunked = kOptions + "Transfer-Encoding: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, AsteriskTarget,
    ::testing::Values(
        StarCase{"OptionsChunkedAtLimit", kOptionsChunked + chunked(4096),
                 optionsAnswer("HTTP/1.1", false), false},
        StarCase{"OptionsChunkedPastLimit", kOptionsChunked + chunked(4097),
                 optionsAnswer("HTTP/1.1", true), true},
        StarCase{"OptionsLengthPastLimit",
                 kOptions + "Content-Length: 4097\r\n\r\n" + std::string(4097, 'b'),
                 optionsAnswer("HTTP/1.1", true), true},
        // The interim answer goes first: the body is read.
        StarCase{"OptionsContinuePastLimit",
                 kOptions + "Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n" +
                     std::string(5000, 'b'),
                 "HTTP/1.1 100 Continue\r\n\r\n" + optionsAnswer("HTTP/1.1", true), true},
        StarCase{"OptionsHttp10KeptPastLimit",
                 "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5000\r\n\r\n" +
                     std::string(5000, 'b'),
                 optionsAnswer("HTTP/1.0", true), true},
        StarCase{"PostWithBody",
                 "POST * HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789",
                 refusal("HTTP/1.1", "close"), true},
        // A HEAD answer announces no length.
        StarCase{"Head", "HEAD * HTTP/1.1\r\nHost: x\r\n\r\n",
                 "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n" + kPlain +
                     "\r\n",
                 true},
        // HTTP/1.0 keeps what the request asked for.
        StarCase{"Http10KeepAlive", "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                 refusal("HTTP/1.0", "keep-alive"), false}),
    [](const auto& info) { return info.param.name; });

} // namespace
