// Near the memory budget the server closes partial heads that have been coming
// for longer than their grace, those holding most first and oldest first among
// equals, without an answer; a head that cannot grow waits for room instead of
// failing, and a head that comes promptly, like every new client, is answered.
// The server works to a small budget here, with one worker so that every head
// is on the loop that makes the room.

#include "relief_entries.hpp"
#include "test_server.hpp"

#include "server/io/memory_budget.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Heads whose buffers grow to 2 MiB and to 1 MiB.
constexpr std::size_t kTwoMiBHead = 1'050'000;
constexpr std::size_t kOneMiBHead = 600'000;
const std::string kGet = "GET /?k=1 HTTP/1.1\r\nHost: h\r\n\r\n";

class MemoryRelief : public ServerFixture {
protected:
  http::ServerOptions options() override {
    http::ServerOptions o = ServerFixture::options();
    o.workers = 1;
    o.memoryBudget = budget;
    o.headGrace = kGrace;
    return o;
  }
  void SetUp() override {
    base_ = http::memoryBudget().used();
    ServerFixture::SetUp();
  }
  // Waits (bounded) until the budget holds at least n bytes more than before.
  bool held(std::size_t n) {
    return waitFor([&] { return http::memoryBudget().used() >= base_ + n; }, 10s);
  }
  std::size_t heldNow() const { return http::memoryBudget().used() - base_; }
  // A new client is served while the budget is tight.
  void newClientServed() {
    Client c(port);
    c.send(kGet);
    EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 200 OK\r\n"))
        << "a new client was not served";
  }
  // The head is ended, and its request answered.
  static void endedAndAnswered(Client& c, const char* name) {
    c.send("\r\n");
    EXPECT_TRUE(c.readResponse(10s).starts_with("HTTP/1.1 200 OK\r\n")) << name << " not answered";
  }

  static constexpr std::chrono::milliseconds kGrace{1000};
  std::size_t budget = 8u << 20;

private:
  std::size_t base_ = 0;
};

TEST_F(MemoryRelief, OldLargestHeadClosedPromptHeadsAnswered) {
  // Old heads: 2 + 1 + 1 MiB.
  Client a(port), b(port), c(port);
  a.send(unendedHead(kTwoMiBHead));
  b.send(unendedHead(kOneMiBHead));
  c.send(unendedHead(kOneMiBHead));
  ASSERT_TRUE(held(4u << 20)) << heldNow();
  std::this_thread::sleep_for(kGrace + 200ms);
  // Young heads: 2 + 2 MiB would take the budget past its relief mark, so the
  // second waits for room until the oldest largest head is closed.
  Client d(port), e(port);
  d.send(unendedHead(kTwoMiBHead));
  ASSERT_TRUE(held(6u << 20)) << heldNow();
  newClientServed();
  e.send(unendedHead(kTwoMiBHead));
  EXPECT_TRUE(a.closedByPeer(10s)) << "the old 2 MiB head is still open";
  EXPECT_FALSE(a.readAll(100ms).size() > 0) << "the closed head got an answer";
  newClientServed();
  // Once the budget is back below its mark, nothing more is closed: the old
  // smaller heads stay, and every head still open is answered once it ends.
  ASSERT_TRUE(held(6u << 20)) << heldNow();
  EXPECT_LE(heldNow(), budget);
  endedAndAnswered(d, "the young head d");
  endedAndAnswered(e, "the young head e");
  endedAndAnswered(b, "the old smaller head b");
  endedAndAnswered(c, "the old smaller head c");
  // The pass that closed the old head says so, and nothing else is logged.
  const ReliefEntries relief = reliefEntries(log());
  ASSERT_EQ(relief.lines.size(), 1u) << log();
  EXPECT_TRUE(std::regex_match(
      relief.lines[0],
      std::regex(
          R"(closed 1 stalled partial head near the memory budget \(\d\.\d of 8\.0 MiB in use\))")))
      << relief.lines[0];
  EXPECT_EQ(relief.rest, "");
}

// A head that cannot grow within the budget waits for it; with no old head to
// close it keeps waiting, and its connection still answers once room is made.
class MemoryWait : public MemoryRelief {
protected:
  void SetUp() override {
    budget = 3u << 20;
    MemoryRelief::SetUp();
  }
};

TEST_F(MemoryWait, HeadWaitsForRoomThenIsAnswered) {
  Client old(port);
  old.send(unendedHead(kTwoMiBHead));
  ASSERT_TRUE(held(2u << 20)) << heldNow();
  // Young: grows as far as the budget lets it, then waits for room while the
  // old head is within its grace.
  const std::uint64_t shortages = http::memoryBudget().shortages();
  Client young(port);
  young.send(unendedHead(kTwoMiBHead) + "\r\n");
  ASSERT_TRUE(waitFor([&] { return http::memoryBudget().shortages() > shortages; }, 10s))
      << "the young head did not wait for room: " << heldNow();
  EXPECT_FALSE(young.closedByPeer(kGrace / 2)) << "the waiting head was closed or answered";
  EXPECT_LE(heldNow(), budget);
  newClientServed();
  // Past its grace the old head goes, and the young one is served.
  EXPECT_TRUE(young.readResponse(10s).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(old.closedByPeer(1s));
  const ReliefEntries relief = reliefEntries(log());
  ASSERT_EQ(relief.lines.size(), 1u) << log();
  EXPECT_TRUE(std::regex_match(
      relief.lines[0],
      std::regex(
          R"(closed 1 stalled partial head near the memory budget \(\d\.\d of 3\.0 MiB in use\))")))
      << relief.lines[0];
  EXPECT_EQ(relief.rest, "");
}

// What a connection's input holds of the budget (a long head's grown buffer,
// requests received for a reader that has no room while their answers wait
// for a client that does not read) goes back whole once the connection lets
// go of it: when the bytes are served, or when the client goes.
struct HeldInput {
  const char* name;
  std::string sent;        // as far as it goes through
  std::size_t heldAtLeast; // while the connection is open
  bool answered;           // the client then reads its answers, and stays
};

class InputGoesBack : public MemoryRelief, public ::testing::WithParamInterface<HeldInput> {};

std::string answerWaitingPipeline() {
  const std::string request =
      "GET /api?echostr=" + std::string(2000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += request;
  return flood;
}

TEST_P(InputGoesBack, TheBudgetHoldsNothingOnceLetGo) {
  const HeldInput& kind = GetParam();
  auto c = std::make_unique<Client>(port);
  ASSERT_TRUE(c->connected());
  ASSERT_GT(c->sendUntilStalled(kind.sent), 0u);
  ASSERT_TRUE(held(kind.heldAtLeast)) << heldNow();
  if (kind.answered) {
    EXPECT_TRUE(c->readResponse(10s).starts_with("HTTP/1.1 200 OK\r\n"));
  } else {
    c.reset();
  }
  EXPECT_TRUE(waitFor([&] { return heldNow() == 0; }, 10s))
      << "still held: " << static_cast<long long>(heldNow());
  newClientServed();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, InputGoesBack,
    ::testing::Values(HeldInput{"LongHeadDropped", unendedHead(kOneMiBHead), 1u << 20, false},
                      HeldInput{"LongHeadAnswered", unendedHead(kOneMiBHead) + "\r\n", 0, true},
                      HeldInput{"PipelineDropped", answerWaitingPipeline(), 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
