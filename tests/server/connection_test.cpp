// Connections as a whole: requests that arrive in pieces, connections served at
// the same time, idle keep-alive connections, a peer that resets mid-body, and
// a peer that sends requests without reading the answers.

#include "test_server.hpp"

#include <memory>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

const std::string kRequest =
    "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nX-A: a\r\n b\r\nTransfer-Encoding: chunked\r\n\r\n"
    "3\r\nabc\r\n0\r\n\r\n";
const std::string kDump =
    "POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
    "X-A: a b\r\n\r\n3\r\nabc\r\n0\r\n\r\n\n\n";
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: "
                            "1\r\n\r\nx";

using Pieces = ServerFixture;

// The same request, cut in two at every offset, on one keep-alive connection:
// the head scanner and the chunked decoder keep their place across reads.
TEST_F(Pieces, SplitAtEveryOffset) {
  Client c(port);
  std::string expectedDumps;
  for (std::size_t cut = 1; cut < kRequest.size(); ++cut) {
    c.send(kRequest.substr(0, cut));
    std::this_thread::sleep_for(2ms); // let the first part arrive on its own
    c.send(kRequest.substr(cut));
    ASSERT_EQ(maskDate(c.readResponse()), kAnswer) << "cut at " << cut;
    expectedDumps += kDump;
  }
  EXPECT_EQ(dumps(), expectedDumps);
}

TEST_F(Pieces, OneByteAtATime) {
  Client c(port);
  for (char b : kRequest) {
    c.send(std::string_view(&b, 1));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(maskDate(c.readResponse()), kAnswer);
  EXPECT_EQ(dumps(), kDump);
}

using Concurrency = ServerFixture;

// Requests whose handlers wait for their bodies do not hold up the others, on any
// of the workers.
TEST_F(Concurrency, WaitingRequestsDoNotBlockOthers) {
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<Client>(port));
    waiting.back()->send("POST /api?echostr=w HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n");
  }
  for (int i = 0; i < 4; ++i) {
    Client c(port);
    c.send("GET /api?echostr=free HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.readResponse().ends_with("\r\n\r\nfree"));
  }
  for (auto& w : waiting) {
    w->send("abc");
    EXPECT_TRUE(w->readResponse().ends_with("\r\n\r\nw"));
  }
}

TEST_F(Concurrency, IdleKeepAliveConnectionIsServedLater) {
  Client idle(port);
  idle.send("GET /api?echostr=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(idle.readResponse().ends_with("\r\n\r\n1"));
  // Other traffic while the first connection sits idle.
  for (int i = 0; i < 3; ++i) {
    Client c(port);
    c.send("GET /api?echostr=2 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.readResponse().ends_with("\r\n\r\n2"));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(idle.closedByPeer(50ms));
  idle.send("GET /api?echostr=3 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(idle.readResponse().ends_with("\r\n\r\n3"));
}

// What follows an answer on a kept connection that has sent more than one
// request, at once (while the server still holds the connection's buffers for a
// next request) or after a pause (once it has let them go): every row gets its
// exact answer, and the connection closes when the client has ended it or the
// request was refused.
struct AfterAnAnswer {
  std::string name;
  std::chrono::milliseconds pause; // after the second answer was read
  std::vector<std::string> pieces; // sent 2 ms apart
  bool halfClose;                  // the client then shuts down its sending side
  std::string answer;              // with the Date value masked
  bool closes;
};

std::string echoAnswer(std::string_view v) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
         "nosniff\r\nDate: <date>\r\nContent-Length: " +
         std::to_string(v.size()) + "\r\n\r\n" + std::string(v);
}

std::vector<AfterAnAnswer> afterAnAnswer() {
  const std::string next = "GET /api?echostr=next HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string badRequest = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                                 "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
  std::vector<AfterAnAnswer> rows;
  for (auto [when, pause] : {std::pair{"AtOnce", 0ms}, std::pair{"AfterPause", 100ms}}) {
    auto row = [&](std::string what, std::vector<std::string> pieces, bool halfClose,
                   std::string answer, bool closes) {
      rows.push_back({what + when, pause, std::move(pieces), halfClose, std::move(answer), closes});
    };
    row("Next", {next}, false, echoAnswer("next"), false);
    row("NextInPieces", {next.substr(0, 7), next.substr(7, 20), next.substr(27)}, false,
        echoAnswer("next"), false);
    row("TwoPipelined", {next + next}, false, echoAnswer("next") + echoAnswer("next"), false);
    row("NextThenEnd", {next}, true, echoAnswer("next"), true);
    row("EndOnly", {}, true, "", true);
    row("PartOfAHeadThenEnd", {next.substr(0, 30)}, true, badRequest, true);
    row("Malformed", {"GARBAGE\r\nHost: h\r\n\r\n"}, false, badRequest, true);
  }
  return rows;
}

class AfterAnswer : public ServerFixture, public ::testing::WithParamInterface<AfterAnAnswer> {};

TEST_P(AfterAnswer, ExactAnswerAndClosedOnlyWhenDone) {
  const AfterAnAnswer& t = GetParam();
  Client c(port);
  ASSERT_TRUE(c.connected());
  for (std::string_view v : {"first", "second"}) {
    c.send("GET /api?echostr=" + std::string(v) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(maskDate(c.readResponse()), echoAnswer(v));
  }
  std::this_thread::sleep_for(t.pause);
  for (std::size_t i = 0; i < t.pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(2ms);
    c.send(t.pieces[i]);
  }
  if (t.halfClose) c.shutdownWrite();
  if (t.closes) {
    EXPECT_EQ(maskDate(c.readAll(5s)), t.answer);
    EXPECT_TRUE(c.sawEof()) << "the connection stayed open";
  } else {
    EXPECT_EQ(maskDate(c.readAtLeast(t.answer.size(), 5s)), t.answer);
    EXPECT_FALSE(c.closedByPeer(50ms));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AfterAnswer, ::testing::ValuesIn(afterAnAnswer()),
                         [](const auto& info) { return info.param.name; });

using PeerReset = ServerFixture;

// A peer that resets the connection while its body is read: the read error is
// logged as the dump's failure, nothing is dumped, and serving goes on.
TEST_F(PeerReset, DuringBodyLogsTheReadError) {
  {
    Client c(port);
    c.send("POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
    std::this_thread::sleep_for(50ms);
    linger l{1, 0}; // close with a reset
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ASSERT_TRUE(waitFor([&] { return !log().empty(); }, 5s));
  std::string entry = maskLogTimes(log());
  EXPECT_TRUE(entry.starts_with("<time> ")) << entry;
  EXPECT_TRUE(entry.ends_with("\n\n")) << entry;
  EXPECT_EQ(entry.find('\n'), entry.size() - 2) << "one entry of one line: " << entry;
  EXPECT_NE(entry, "<time> unexpected EOF\n\n") << "a reset is a read error, not an end";
  EXPECT_EQ(dumps(), "");
  Client next(port);
  next.send("GET /api?echostr=y HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(next.readResponse().ends_with("\r\n\r\ny"));
}

// A client that pipelines requests whose answers have no body and never reads:
// once a connection's queued output passes its high-water mark, the server
// reads no further request, so the client's sending stalls long before its
// flood is through; once it reads, every request sent whole is answered.
struct BodylessAnswer {
  const char* name;
  std::string request;
  std::string statusLine;
};

class Backpressure : public ServerFixture, public ::testing::WithParamInterface<BodylessAnswer> {};

TEST_P(Backpressure, NonReadingPipelineIsHeldBack) {
  const BodylessAnswer& kind = GetParam();
  Client c(port);
  ASSERT_TRUE(c.connected());
  constexpr std::size_t kPlanned = 1'000'000; // 30 to 50 MB of requests
  std::string flood;
  flood.reserve(kPlanned * kind.request.size());
  for (std::size_t i = 0; i < kPlanned; ++i) flood += kind.request;

  const std::size_t sent = c.sendUntilStalled(flood);
  ASSERT_LT(sent, flood.size() / 2) << "the server kept reading what it could not answer";

  // Every whole request is answered, one head each, nothing else in between.
  const std::size_t whole = sent / kind.request.size();
  ASSERT_GT(whole, 0u);
  std::string got;
  std::size_t heads = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (heads < whole && std::chrono::steady_clock::now() < deadline) {
    const std::size_t scanned = got.size();
    std::string more = c.readAtLeast(1, 5s);
    if (more.empty()) break;
    got += more;
    // A head end that straddles two reads starts at most 3 bytes back.
    for (std::size_t at = got.find("\r\n\r\n", scanned < 3 ? 0 : scanned - 3);
         at != std::string::npos; at = got.find("\r\n\r\n", at + 4))
      ++heads;
  }
  EXPECT_EQ(heads, whole);
  std::size_t statusLines = 0;
  for (std::size_t at = got.find(kind.statusLine); at != std::string::npos;
       at = got.find(kind.statusLine, at + 1))
    ++statusLines;
  EXPECT_EQ(statusLines, whole);
}

INSTANTIATE_TEST_SUITE_P(
    BodylessAnswers, Backpressure,
    ::testing::Values(BodylessAnswer{"Head", "HEAD /?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",
                                     "HTTP/1.1 200 OK\r\n"},
                      BodylessAnswer{"EmptyEcho", "GET /api?echostr= HTTP/1.1\r\nHost: h\r\n\r\n",
                                     "HTTP/1.1 200 OK\r\n"},
                      BodylessAnswer{"RedirectOfPost",
                                     "POST /a/./b HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
                                     "HTTP/1.1 301 Moved Permanently\r\n"},
                      BodylessAnswer{"OptionsStar", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
                                     "HTTP/1.1 200 OK\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
