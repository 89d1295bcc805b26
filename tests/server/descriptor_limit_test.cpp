// Near the descriptor limit the server closes connections to make room for new
// clients: idle ones first, oldest first, then heads that have been coming for
// longer than their grace, then bodies that arrive slower than a floor, slowest
// first; a body that keeps a good rate is never closed.
// The server works to a small limit of its own here (the process's real limit
// is far off), which the test's client sockets share with the server's.

#include "relief_entries.hpp"
#include "test_server.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kLimit = 96;
constexpr int kMaxNewClients = 80;
const std::string kGet = "GET /?k=1 HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kPartialHead = "GET /?k=2 HTTP/1.1\r\nHost: h\r\n";

using Clients = std::vector<std::unique_ptr<Client>>;

// Which of the clients the server has closed, in their order.
std::vector<bool> closedOnes(const Clients& cs) {
  std::vector<bool> out;
  for (const auto& c : cs) out.push_back(closedNow(*c));
  return out;
}

std::size_t count(const std::vector<bool>& v) {
  return static_cast<std::size_t>(std::ranges::count(v, true));
}

// True when the closed ones are the first ones: no open one before a closed one.
bool closedArePrefix(const std::vector<bool>& v) {
  auto firstOpen = std::ranges::find(v, false);
  return std::find(firstOpen, v.end(), true) == v.end();
}

// The server's descriptor of the client's connection (the test shares the
// process with the server), or -1 when it is not accepted within a while.
int serverSideOf(const Client& c, unsigned short serverPort) {
  for (int tries = 0; tries < 500; ++tries) {
    for (int fd = 0; fd < 1024; ++fd) {
      sockaddr_in local{}, peer{};
      socklen_t ll = sizeof local, pl = sizeof peer;
      if (fd == c.fd() || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
          local.sin_family != AF_INET)
        continue;
      if (ntohs(local.sin_port) == serverPort && ntohs(peer.sin_port) == c.localPort()) return fd;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// A client that sends a whole request, reads its answer and stays connected.
std::unique_ptr<Client> servedClient(unsigned short port, std::string& answer) {
  auto c = std::make_unique<Client>(port);
  c->send(kGet);
  answer = c->readResponse();
  return c;
}

class Room : public ServerFixture {
protected:
  http::ServerOptions options() override {
    http::ServerOptions o = ServerFixture::options();
    o.descriptorLimit = kLimit;
    o.workers = workers;
    o.idleGrace = idleGrace;
    o.headGrace = headGrace;
    o.bodyGrace = bodyGrace;
    o.bodyWindow = bodyWindow;
    return o;
  }

  // Connects new clients, each served and kept open, until done() or the bound;
  // every one must be answered.
  template <class F>
  void pressUntil(F done, Clients& newcomers) {
    for (int i = 0; i < kMaxNewClients && !done(); ++i) {
      std::string answer;
      newcomers.push_back(servedClient(port, answer));
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"))
          << "new client " << i << ": " << answer;
    }
  }

  std::size_t workers = 1;
  std::chrono::milliseconds idleGrace = 300ms;
  std::chrono::milliseconds headGrace = 60s;
  std::chrono::milliseconds bodyGrace = 60s;
  std::chrono::milliseconds bodyWindow = 60s;
};

// Idle keep-alive connections go first, oldest first; partial heads within their
// grace stay, and are answered once they are complete.
class IdleFirst : public Room {};

TEST_F(IdleFirst, OldestIdleClosedBeforeAnyPartialHead) {
  // The oldest of all: its request is served, but it reads nothing of its
  // answer, which is still leaving when the others go idle.
  const std::string big(60'000, 'x');
  Client unread(port, 2048);
  // A slow network: the kernel holds little of the answer on the server's side.
  int serverFd = serverSideOf(unread, port);
  ASSERT_GE(serverFd, 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(serverFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  unread.send("GET /api?echostr=" + big + " HTTP/1.1\r\nHost: h\r\n\r\n");
  Clients idle;
  for (int i = 0; i < 16; ++i) {
    std::string answer;
    idle.push_back(servedClient(port, answer));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  }
  std::this_thread::sleep_for(idleGrace + 100ms);
  Clients heads;
  for (int i = 0; i < 4; ++i) {
    heads.push_back(std::make_unique<Client>(port));
    heads.back()->send(kPartialHead);
  }

  Clients newcomers;
  pressUntil([&] { return count(closedOnes(idle)) >= 12; }, newcomers);
  std::vector<bool> closed = closedOnes(idle);
  ASSERT_GE(count(closed), 12u) << "no room was made";
  EXPECT_TRUE(closedArePrefix(closed)) << "an idle connection was closed before an older one";
  for (std::size_t i = 0; i < idle.size(); ++i) {
    if (closed[i]) {
      EXPECT_EQ(idle[i]->readAll(1s), "") << "idle connection " << i << " got bytes";
    }
  }

  EXPECT_EQ(count(closedOnes(heads)), 0u) << "a partial head within its grace was closed";
  EXPECT_FALSE(closedNow(unread)) << "a connection whose answer was leaving was closed";
  std::string answer = unread.readResponse();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with("\r\n0\r\n\r\n")) << answer.size();
  for (auto& h : heads) {
    h->send("\r\n");
    EXPECT_TRUE(h->readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  }
}

// With idle connections out of reach, partial heads past their grace go, while
// younger heads and requests whose head is complete stay: a body that keeps
// coming and a body that has not started (both within their grace).
class HeadsAfterGrace : public Room {
protected:
  void SetUp() override {
    workers = 2;
    idleGrace = 60s;
    headGrace = 2500ms;
    Room::SetUp();
  }
};

TEST_F(HeadsAfterGrace, OldHeadsClosedRequestsInProgressKept) {
  Client dribbling(port);
  dribbling.send("POST /api?echostr=d HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n");
  Client stalled(port);
  stalled.send("POST /api?echostr=s HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n");
  Clients old;
  for (int i = 0; i < 6; ++i) {
    old.push_back(std::make_unique<Client>(port));
    old.back()->send(kPartialHead);
  }
  // The body keeps coming while the old heads age past their grace.
  std::size_t sent = 0;
  for (; sent < 16; ++sent) {
    dribbling.send("b");
    std::this_thread::sleep_for(headGrace / 15);
  }
  Clients young;
  for (int i = 0; i < 3; ++i) {
    young.push_back(std::make_unique<Client>(port));
    young.back()->send(kPartialHead);
  }

  Clients newcomers;
  pressUntil(
      [&] {
        if (sent < 40) {
          dribbling.send("b");
          ++sent;
        }
        return count(closedOnes(old)) == old.size();
      },
      newcomers);
  for (std::size_t i = 0; i < old.size(); ++i) {
    EXPECT_TRUE(closedNow(*old[i])) << "old partial head " << i << " still open";
    EXPECT_EQ(old[i]->readAll(1s), "") << "a dropped head gets no answer";
  }
  EXPECT_EQ(count(closedOnes(young)), 0u) << "a partial head within its grace was closed";
  EXPECT_FALSE(closedNow(dribbling));
  EXPECT_FALSE(closedNow(stalled));

  dribbling.send(std::string(40 - sent, 'b'));
  EXPECT_TRUE(dribbling.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  stalled.send("12345");
  EXPECT_TRUE(stalled.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  for (auto& y : young) {
    y->send("\r\n");
    EXPECT_TRUE(y->readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  EXPECT_TRUE(waitForDump(std::string(40, 'b') + "\n\n"));
  // Every old head closed is logged (passes within a second of an entry in a
  // later one), and nothing else.
  EXPECT_TRUE(waitFor([&] { return reliefEntries(log()).heads == old.size(); }, 3s)) << log();
  const ReliefEntries relief = reliefEntries(log());
  EXPECT_EQ(relief.total(), old.size()) << log();
  EXPECT_EQ(relief.rest, "") << log();
}

// An accept that fails for want of a descriptor makes room too, whatever the
// count says; the failure is logged and retried as always.
class AcceptOutOfDescriptors : public Room {
protected:
  http::ServerOptions options() override {
    http::ServerOptions o = Room::options();
    o.descriptorLimit = 0; // the process's own: far off
    o.acceptFault = [this]() -> int {
      if (failNext_.exchange(false)) return EMFILE;
      return 0;
    };
    o.retrySleep = [](std::chrono::milliseconds) {};
    return o;
  }
  std::atomic<bool> failNext_{false};
};

TEST_F(AcceptOutOfDescriptors, IdleConnectionsClosed) {
  Clients idle;
  for (int i = 0; i < 3; ++i) {
    std::string answer;
    idle.push_back(servedClient(port, answer));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  }
  std::this_thread::sleep_for(idleGrace + 100ms);
  Client head(port);
  head.send(kPartialHead);
  std::string answer;
  servedClient(port, answer); // the head is accepted before the failure below
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(count(closedOnes(idle)), 0u) << "closed far from the limit";

  failNext_ = true;
  Client refused(port);
  EXPECT_EQ(refused.readAll(5s), "");
  EXPECT_TRUE(waitFor([&] { return count(closedOnes(idle)) == idle.size(); }, 5s));
  EXPECT_FALSE(closedNow(head));
  auto after = servedClient(port, answer);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  static const std::regex entry(
      R"(<time> http: Accept error: accept tcp 127\.0\.0\.1:\d+: accept4: too many open files; retrying in 5ms\n)");
  // Besides it, the pass that made room: with every descriptor taken.
  const ReliefEntries relief = reliefEntries(log());
  EXPECT_TRUE(std::regex_match(maskLogTimes(relief.rest), entry)) << log();
  ASSERT_EQ(relief.lines.size(), 1u) << log();
  EXPECT_TRUE(std::regex_match(relief.lines[0],
                               std::regex(R"(closed 3 idle connections near the descriptor limit )"
                                          R"(\(([\d,]+) of \1 in use\))")))
      << relief.lines[0];
}

} // namespace

namespace {

constexpr std::size_t kBodyLength = 200'000;

// The head of a POST whose body is to come.
std::string postHead(std::string_view name) {
  return "POST /api?echostr=" + std::string(name) +
         " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kBodyLength) + "\r\n\r\n";
}

// With neither idle connections nor old heads to close, bodies below the floor
// go, slowest first and oldest first among equals, each without an answer and
// logged as a reset by the peer would be; a body at a good rate and a young
// head stay.
class SlowBodies : public Room {
protected:
  void SetUp() override {
    idleGrace = 60s;
    headGrace = 60s;
    bodyGrace = 1s;
    bodyWindow = 3s;
    Room::SetUp();
  }
};

TEST_F(SlowBodies, SlowestClosedFirstGoodRateKept) {
  // Nothing of their bodies comes: 0 bytes/s, all alike, so age orders them.
  Clients stalled;
  for (int i = 0; i < 14; ++i) {
    stalled.push_back(std::make_unique<Client>(port));
    stalled.back()->send(postHead("s" + std::to_string(i)));
    std::this_thread::sleep_for(20ms);
  }
  // Below the floor: 200 bytes/s.
  Clients trickling;
  for (int i = 0; i < 4; ++i) {
    trickling.push_back(std::make_unique<Client>(port));
    trickling.back()->send(postHead("t" + std::to_string(i)));
  }
  // About 4,000 bytes/s, four times the floor.
  Client steady(port);
  steady.send(postHead("g"));
  Client head(port);
  head.send(kPartialHead);

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> steadySent{0};
  std::thread sender([&] {
    for (int tick = 0; tick < 300 && !stop; ++tick) {
      for (auto& t : trickling) t->send(std::string(20, 't'));
      steady.send(std::string(400, 'g'));
      steadySent += 400;
      std::this_thread::sleep_for(100ms);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join{stop, sender};

  // Every body is past its grace now; far enough from the limit, none goes.
  std::this_thread::sleep_for(bodyGrace + 500ms);
  EXPECT_EQ(count(closedOnes(stalled)) + count(closedOnes(trickling)), 0u)
      << "closed with room left";

  Clients newcomers;
  pressUntil([&] { return count(closedOnes(stalled)) > 0; }, newcomers);
  std::vector<bool> closed = closedOnes(stalled);
  ASSERT_GT(count(closed), 0u) << "no room was made";
  EXPECT_TRUE(closedArePrefix(closed)) << "a body was closed before an older one as slow";
  if (count(closedOnes(trickling)) > 0) {
    EXPECT_EQ(count(closed), stalled.size()) << "a trickling body went before a stalled one";
  }

  pressUntil(
      [&] {
        return count(closedOnes(stalled)) == stalled.size() &&
               count(closedOnes(trickling)) == trickling.size();
      },
      newcomers);
  // More clients still, with only the good body and the head left to close.
  int more = 0;
  pressUntil([&] { return more++ == 16; }, newcomers);
  std::size_t dropped = 0;
  for (Clients* group : {&stalled, &trickling}) {
    for (std::size_t i = 0; i < group->size(); ++i) {
      EXPECT_TRUE(closedNow(*(*group)[i])) << "slow body " << i << " still open";
      EXPECT_EQ((*group)[i]->readAll(1s), "") << "a dropped body gets no answer";
      ++dropped;
    }
  }
  EXPECT_FALSE(closedNow(steady)) << "a body at a good rate was closed";
  EXPECT_FALSE(closedNow(head)) << "a partial head within its grace was closed";

  stop = true;
  sender.join();
  steady.send(std::string(kBodyLength - steadySent, 'g'));
  EXPECT_TRUE(steady.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(waitForDump(std::string(kBodyLength, 'g') + "\n\n", 10s));
  head.send("\r\n");
  EXPECT_TRUE(head.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));

  // Each dropped body's dump logged its read as failed, exactly as a body
  // whose peer resets the connection does.
  {
    Client reset(port);
    reset.send(postHead("r") + "abc");
    std::this_thread::sleep_for(50ms);
    linger l{1, 0};
    ::setsockopt(reset.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  const std::string entry = "<time> read: connection reset by peer\n\n";
  std::string expected;
  for (std::size_t i = 0; i <= dropped; ++i) expected += entry;
  EXPECT_TRUE(waitFor(
      [&] {
        const ReliefEntries relief = reliefEntries(log());
        return maskLogTimes(relief.rest).size() >= expected.size() && relief.bodies >= dropped;
      },
      5s));
  // Besides these, the relief passes that closed them, and only them.
  const ReliefEntries relief = reliefEntries(log());
  EXPECT_EQ(maskLogTimes(relief.rest), expected);
  EXPECT_EQ(relief.bodies, dropped) << log();
  EXPECT_EQ(relief.total(), dropped) << log();
}

} // namespace
