// The edges of a connection's socket that a loop acting on readiness must not
// miss: the end of the client's stream arriving with bytes whose read takes
// less than it asked for, the rest of an answer the socket could not take
// at once going out when room frees, and a reset while such a rest waits.

#include "test_server.hpp"

#include <dirent.h>
#include <sys/time.h>

#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::string echoRequest(std::string_view value) {
  return "GET /api?echostr=" + std::string(value) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// A client whose last bytes and the end of its stream leave in one segment
// (TCP_CORK until the half-close): the server's read of those bytes is short
// while the end is still to be read, and no new edge will come for it.
struct EndCase {
  const char* name;
  std::string sent;
  std::size_t answers; // 200 answers the server gives before it closes
};

std::vector<EndCase> endCases() {
  return {
      {"OneRequest", echoRequest("one"), 1},
      {"ThreeRequests", echoRequest("a") + echoRequest("b") + echoRequest("c"), 3},
      // Larger than one read takes: the reads before the end are full ones.
      {"LongRequest", echoRequest(std::string(40'000, 'l')), 1},
      // Half a head: nothing to answer, and the end must still close it.
      {"HalfAHead", "GET /api?echostr=x HTTP/1.1\r\nHo", 0},
  };
}

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class StreamEnd : public ServerFixture, public ::testing::WithParamInterface<EndCase> {};

TEST_P(StreamEnd, InTheSegmentOfTheLastBytesIsSeen) {
  const EndCase& t = GetParam();
  // Several connections: an end that is missed once in a while shows.
  for (int round = 0; round < 10; ++round) {
    Client c(port);
    ASSERT_TRUE(c.connected());
    int on = 1;
    ::setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    c.send(t.sent);
    c.shutdownWrite(); // the corked bytes and the FIN leave together
    const std::string got = c.readAll(3s);
    EXPECT_TRUE(c.sawEof()) << "round " << round << ": the end of the stream was not seen";
    EXPECT_EQ(occurrences(got, "HTTP/1.1 200 OK\r\n"), t.answers)
        << "round " << round << ": " << got;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StreamEnd, ::testing::ValuesIn(endCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Answers the client's socket cannot take at once: the client sends many
// pipelined requests, each answer numbered, with a small receive buffer, and
// reads nothing for a while, so the server's sends are cut short and wait for
// room; then it reads everything, which must arrive whole and in order.
struct BackedUpCase {
  const char* name;
  int requests;
  std::size_t valueBytes; // the echoed value: the answer's body
  int receiveBuffer;
};

// Each case queues more than the 4 MiB a loopback socket's send buffer grows to
// at most, so that the server's sends are cut short whatever its buffer size.
std::vector<BackedUpCase> backedUpCases() {
  return {
      {"ManySmallAnswers", 30'000, 300, 4096},
      {"FewLargeAnswers", 150, 60'000, 4096},
      {"ManyMidAnswers", 3'000, 3'000, 8192},
  };
}

void PrintTo(const BackedUpCase& c, std::ostream* os) { *os << c.name; }

class BackedUp : public ServerFixture, public ::testing::WithParamInterface<BackedUpCase> {};

std::string numbered(int i, std::size_t bytes) {
  std::string v = std::to_string(i) + "-";
  v.resize(std::max(bytes, v.size()), 'v');
  return v;
}

TEST_P(BackedUp, AnswersCompleteOnceTheClientReads) {
  const BackedUpCase& t = GetParam();
  Client c(port, t.receiveBuffer);
  ASSERT_TRUE(c.connected());
  // A send the server stops reading for ends after 10 s instead of hanging.
  timeval limit{10, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string all;
  for (int i = 0; i < t.requests; ++i) all += echoRequest(numbered(i, t.valueBytes));
  std::thread sender([&] { c.send(all); });
  // Nothing read yet: the answers back up in both sockets.
  std::this_thread::sleep_for(300ms);
  std::string got;
  int seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (seen < t.requests && std::chrono::steady_clock::now() < deadline) {
    const std::string r = c.readResponse(5s);
    if (r.empty()) break;
    // Its own number starts its body (large answers come chunked).
    const std::string own = "\r\n" + std::to_string(seen) + "-v";
    if (!r.starts_with("HTTP/1.1 200 OK\r\n") || r.find(own) == std::string::npos) {
      ADD_FAILURE() << "answer " << seen << " is not its own: " << r.substr(0, 200);
      break;
    }
    ++seen;
  }
  sender.join();
  EXPECT_EQ(seen, t.requests) << "answers stopped coming";
  // The connection is still in service afterwards.
  c.send(echoRequest("after"));
  EXPECT_EQ(maskDate(c.readResponse(5s)), echoHead("HTTP/1.1", 5) + "after");
}

INSTANTIATE_TEST_SUITE_P(Table, BackedUp, ::testing::ValuesIn(backedUpCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A reset while answers wait for room in the client's socket, with pipelined
// requests still unread behind them: the connection ends, its descriptor goes,
// and a clean stop has nothing left to wait for.
class BackedUpReset : public ServerFixture {};

TEST_F(BackedUpReset, EndsTheConnection) {
  {
    Client warm(port);
    warm.send("GET /api?echostr=warm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    warm.readAll(3s);
  }
  std::size_t before = settledOpenDescriptors();
  std::string many;
  for (int i = 0; i < 2000; ++i) many += echoRequest(numbered(i, 2'000));
  for (int round = 0; round < 5; ++round) {
    Client c(port, 4096);
    ASSERT_TRUE(c.connected());
    // Until the server stops reading: its answers are backed up.
    EXPECT_GT(c.sendUntilStalled(many), 0u);
    // A few bytes taken, so that room frees and a send is under way.
    EXPECT_FALSE(c.readAtLeast(1000, 3s).empty());
    linger l{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  EXPECT_TRUE(waitFor([&] { return openDescriptors() <= before; }, 10s))
      << openDescriptors() - before << " descriptors still held after the resets";
  const auto start = std::chrono::steady_clock::now();
  shutdownServer();
  EXPECT_TRUE(waitServerEnded(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

} // namespace
