// Relief that closes connections says so: one log entry per pass, naming what
// it closed and why, for the whole server however many workers took part, and
// at most one entry a second, the passes held back meanwhile counted in the
// next one. Passes are started here by an accept that fails for want of a
// descriptor, which makes room whatever the count says.

#include "relief_entries.hpp"
#include "test_server.hpp"

#include <atomic>
#include <memory>
#include <set>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kLimit = 96;
const std::string kGet = "GET /?k=1 HTTP/1.1\r\nHost: h\r\n\r\n";
// Longer than the server waits before it writes the entry of passes held back.
constexpr auto kFlushWait = 2500ms;

using Clients = std::vector<std::unique_ptr<Client>>;

std::size_t closedCount(const Clients& cs) {
  std::size_t n = 0;
  for (const auto& c : cs) n += closedNow(*c) ? 1 : 0;
  return n;
}

class ReliefLog : public ServerFixture {
protected:
  http::ServerOptions options() override {
    http::ServerOptions o = ServerFixture::options();
    o.workers = 2;
    o.descriptorLimit = kLimit;
    o.idleGrace = idleGrace;
    o.headGrace = 300ms;
    o.bodyGrace = 300ms;
    o.bodyWindow = 3s;
    o.acceptFault = [this]() -> int { return failNext_.exchange(false) ? EMFILE : 0; };
    o.retrySleep = [](std::chrono::milliseconds) {};
    return o;
  }
  // A client whose request is answered, and which then stays idle.
  std::unique_ptr<Client> served() {
    auto c = std::make_unique<Client>(port);
    c->send(kGet);
    EXPECT_TRUE(c->readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
    return c;
  }
  // The next accept fails as if out of descriptors: a relief pass follows.
  void failNextAccept() {
    failNext_ = true;
    Client refused(port);
    EXPECT_TRUE(refused.closedByPeer(5s));
  }

  std::chrono::milliseconds idleGrace = 300ms;
  std::atomic<bool> failNext_{false};
};

// One pass over both workers, closing connections of every kind: one entry,
// with the count of each kind, the reason and the descriptors in use.
TEST_F(ReliefLog, OnePassOneEntryOfEveryKind) {
  Clients idle, heads, bodies;
  for (int i = 0; i < 3; ++i) idle.push_back(served());
  for (int i = 0; i < 2; ++i) {
    heads.push_back(std::make_unique<Client>(port));
    heads.back()->send("GET /?k=2 HTTP/1.1\r\nHost: h\r\n");
  }
  for (int i = 0; i < 4; ++i) {
    bodies.push_back(std::make_unique<Client>(port));
    bodies.back()->send("POST /api?echostr=b HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n");
  }
  // Past every grace, and past the time a body's rate is judged on.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(log(), "") << "logged with nothing closed";

  failNextAccept();
  ASSERT_TRUE(waitFor(
      [&] { return closedCount(idle) + closedCount(heads) + closedCount(bodies) == 9; }, 5s));
  ASSERT_TRUE(waitFor([&] { return !reliefEntries(log()).lines.empty(); }, 5s)) << log();
  // Nothing more comes: the two workers' parts made one pass.
  std::this_thread::sleep_for(kFlushWait);
  const ReliefEntries relief = reliefEntries(log());
  ASSERT_EQ(relief.lines.size(), 1u) << log();
  EXPECT_EQ(relief.lines[0], "closed 3 idle connections, 2 stalled partial heads and 4 slow bodies "
                             "near the descriptor limit (96 of 96 in use)");
  EXPECT_NE(relief.rest.find("http: Accept error"), std::string::npos) << log();
}

// Passes one after another, faster than one a second: at most one entry in any
// second, and every connection closed is counted in some entry once the
// passes held back have had their entry too.
class ReliefStorm : public ReliefLog {
protected:
  void SetUp() override {
    idleGrace = 0ms;
    ReliefLog::SetUp();
  }
};

TEST_F(ReliefStorm, AtMostOneEntryASecond) {
  Clients open;
  std::size_t closed = 0; // served connections the server has closed
  auto countClosed = [&] {
    const std::size_t before = open.size();
    std::erase_if(open, [](const auto& c) { return closedNow(*c); });
    closed += before - open.size();
  };
  const auto start = std::chrono::steady_clock::now();
  int passes = 0;
  while (std::chrono::steady_clock::now() - start < 2500ms && passes < 400) {
    open.push_back(served());
    failNextAccept();
    ++passes;
    countClosed();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(passes, 10);
  // The last ones may have come too late for the round under way: one more.
  std::this_thread::sleep_for(100ms);
  failNextAccept();
  ASSERT_TRUE(waitFor(
      [&] {
        countClosed();
        return open.empty();
      },
      5s));
  ASSERT_TRUE(waitFor([&] { return reliefEntries(log()).idle >= closed; }, kFlushWait + 2s))
      << log();
  const ReliefEntries relief = reliefEntries(log());
  EXPECT_EQ(relief.idle, closed) << log();
  EXPECT_EQ(relief.heads + relief.bodies, 0u);
  const std::set<std::string> seconds(relief.times.begin(), relief.times.end());
  EXPECT_EQ(seconds.size(), relief.times.size()) << "two entries in one second:\n" << log();
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(relief.lines.size(), static_cast<std::size_t>(took.count()) + 1) << log();
  EXPECT_LT(relief.lines.size(), static_cast<std::size_t>(passes) / 4) << log();
}

} // namespace
