// A handler that waits for an outside event holds no worker: another thread's
// notify resumes it on its own loop, the peer's close or reset ends the wait
// (and frees the connection), a timeout ends it, the loop serves its other
// connections meanwhile, and a clean stop ends it at once.

#include "server/io/outside_event.hpp"
#include "server/io/response_sink.hpp"
#include "test_server.hpp"

#include <dirent.h>

#include <mutex>
#include <set>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const char* endName(http::WaitEnd e) {
  switch (e) {
  case http::WaitEnd::Signalled: return "signalled";
  case http::WaitEnd::Closed: return "closed";
  case http::WaitEnd::TimedOut: return "timed out";
  case http::WaitEnd::Stopping: return "stopping";
  }
  return "?";
}

std::uint64_t queryNumber(const http::IncomingRequest& r, std::string_view name,
                          std::uint64_t otherwise) {
  const std::string_view q = r.url.rawQuery;
  const std::string key = std::string(name) + "=";
  const auto at = q.find(key);
  if (at == std::string_view::npos) return otherwise;
  return std::stoull(std::string(q.substr(at + key.size())));
}

constexpr std::string_view kWaitRequest = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";

} // namespace

class OutsideEventTest : public ServerFixture {
protected:
  // /wait: says "waiting" (once it has read the event's count), waits (for
  // ?ms= milliseconds at most, 60 s by default; ?self=1 notifies the event
  // itself between its look and its wait), then answers how the wait ended.
  void addRoutes() override {
    routes.handle("/", handler);
    routes.handle("/api", apiV1Main);
    // /flush-first: sends its head before it has written anything (the
    // request body left unread is read away first), then waits a little.
    routes.handle("/flush-first",
                  [](http::ResponseSink& w, http::IncomingRequest&) -> http::Task<void> {
                    w.header().set("Content-Type", "text/plain");
                    if (!co_await w.flush()) co_return;
                    co_await http::waitForClose(w, 50ms);
                    co_await w.write("done\n");
                  });
    routes.handle("/wait",
                  [this](http::ResponseSink& w, http::IncomingRequest& r) -> http::Task<void> {
                    w.header().set("Content-Type", "text/plain");
                    const std::uint64_t seen = event.count();
                    co_await w.write("waiting\n");
                    if (queryNumber(r, "self", 0) == 1) event.notify();
                    const auto ms = std::chrono::milliseconds(queryNumber(r, "ms", 60'000));
                    const http::WaitEnd end = co_await http::waitForEvent(w, event, seen, ms);
                    {
                      std::lock_guard lock(mu);
                      ends.push_back(end);
                      threads.insert(std::this_thread::get_id());
                    }
                    co_await w.write(std::string(endName(end)) + "\n");
                  });
  }

  http::ServerOptions options() override {
    http::ServerOptions o = ServerFixture::options();
    o.workers = workers;
    return o;
  }

  // A client whose /wait handler has begun its wait (or has been told of the
  // count it waits past).
  std::unique_ptr<Client> waiter(std::string_view request = kWaitRequest) {
    auto c = std::make_unique<Client>(port);
    c->send(request);
    firstPart = c->readUntil("waiting\n");
    EXPECT_NE(firstPart.find("waiting\n"), std::string::npos) << firstPart;
    return c;
  }

  std::size_t endsSeen(http::WaitEnd e) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(ends.begin(), ends.end(), e));
  }

  // From another thread than the server's.
  void notifyElsewhere() {
    std::thread t([this] { event.notify(); });
    t.join();
  }

  std::size_t workers = 2;
  http::OutsideEvent event;
  std::mutex mu;
  std::vector<http::WaitEnd> ends;
  std::set<std::thread::id> threads;
  std::string firstPart; // what the last waiter read up to "waiting"
};

TEST_F(OutsideEventTest, NotifyFromAnotherThreadResumesTheWait) {
  auto c = waiter();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(endsSeen(http::WaitEnd::Signalled), 0u) << "the wait ended before the notify";
  notifyElsewhere();
  const std::string answer = firstPart + c->readUntil("\r\n0\r\n\r\n", 3s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(headerValue(answer, "Transfer-Encoding"), "chunked");
  EXPECT_NE(answer.find("signalled\n"), std::string::npos) << answer;
  // The connection is kept for the next request.
  c->send("GET /api?echostr=next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c->readResponse().ends_with("\r\n\r\nnext"));
}

TEST_F(OutsideEventTest, AnHttp10AnswerWaitsAndEndsByClosing) {
  // What was written before the wait leaves before it, unframed; the close
  // ends the answer.
  auto c = waiter("GET /wait HTTP/1.0\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(firstPart.starts_with("HTTP/1.0 200 OK\r\n")) << firstPart;
  EXPECT_EQ(headerValue(firstPart, "Transfer-Encoding"), "");
  EXPECT_TRUE(firstPart.ends_with("\r\n\r\nwaiting\n")) << firstPart;
  notifyElsewhere();
  EXPECT_EQ(c->readAll(3s), "signalled\n");
  EXPECT_TRUE(c->sawEof());
}

TEST_F(OutsideEventTest, AFlushBeforeAnyBodySendsTheHeadOnceTheRequestBodyIsRead) {
  Client c(port);
  c.send("POST /flush-first HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234");
  std::this_thread::sleep_for(50ms);
  c.send("56789");
  const std::string answer = c.readResponse(3s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(headerValue(answer, "Transfer-Encoding"), "chunked");
  EXPECT_TRUE(answer.ends_with("\r\n\r\n5\r\ndone\n\r\n0\r\n\r\n")) << answer;
}

TEST_F(OutsideEventTest, NotifyBetweenTheLookAndTheWaitIsNotLost) {
  Client c(port);
  c.send("GET /wait?self=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = c.readUntil("\r\n0\r\n\r\n", 3s);
  EXPECT_NE(answer.find("signalled\n"), std::string::npos) << answer;
}

class OutsideEventManyWorkers : public OutsideEventTest {
protected:
  void SetUp() override {
    workers = 4;
    OutsideEventTest::SetUp();
  }
};

TEST_F(OutsideEventManyWorkers, OneNotifyWakesEveryWaiterOnEveryWorker) {
  constexpr std::size_t kWaiters = 40;
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kWaiters; ++i) clients.push_back(waiter());
  notifyElsewhere();
  for (auto& c : clients) {
    const std::string answer = c->readUntil("\r\n0\r\n\r\n", 3s);
    EXPECT_NE(answer.find("signalled\n"), std::string::npos) << answer;
  }
  EXPECT_EQ(endsSeen(http::WaitEnd::Signalled), kWaiters);
  std::lock_guard lock(mu);
  EXPECT_GE(threads.size(), 2u) << "the waiters were not spread over the workers";
}

TEST_F(OutsideEventManyWorkers, NotifiesFromManyThreadsWhileWaitersComeAndGo) {
  // Waiters that end by their timeouts, by notifies and by their peers' closes,
  // while other threads notify without pause: every wait ends, once.
  std::atomic<bool> done{false};
  std::vector<std::thread> notifiers;
  for (int t = 0; t < 3; ++t)
    notifiers.emplace_back([&] {
      const auto giveUp = std::chrono::steady_clock::now() + 20s;
      for (int i = 0; !done && std::chrono::steady_clock::now() < giveUp; ++i) {
        event.notify();
        if (i % 64 == 0) std::this_thread::sleep_for(100us);
      }
    });
  std::size_t answered = 0;
  for (int round = 0; round < 60; ++round) {
    Client c(port);
    c.send(round % 3 == 0 ? "GET /wait?ms=1 HTTP/1.1\r\nHost: x\r\n\r\n" : kWaitRequest);
    if (round % 3 == 2) continue; // closes at once
    const std::string answer = c.readUntil("\r\n0\r\n\r\n", 3s);
    if (answer.find("signalled\n") != std::string::npos ||
        answer.find("timed out\n") != std::string::npos)
      ++answered;
  }
  done = true;
  for (auto& t : notifiers) t.join();
  EXPECT_EQ(answered, 40u);
}

struct CloseCase {
  const char* name;
  bool reset; // a reset instead of an end of stream
};

class OutsideEventPeerClose : public OutsideEventTest,
                              public ::testing::WithParamInterface<CloseCase> {};

TEST_P(OutsideEventPeerClose, EndsTheWaitAndFreesTheConnection) {
  // The fixture's own descriptors are open by now; a first connection warms
  // up what the loops keep.
  waiter().reset();
  ASSERT_TRUE(waitFor([&] { return endsSeen(http::WaitEnd::Closed) == 1; }, 3s));
  const std::size_t before = openDescriptors();
  constexpr std::size_t kClients = 10;
  for (std::size_t i = 0; i < kClients; ++i) {
    auto c = waiter();
    if (GetParam().reset) {
      linger l{1, 0};
      ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  }
  EXPECT_TRUE(waitFor([&] { return endsSeen(http::WaitEnd::Closed) == kClients + 1; }, 3s))
      << endsSeen(http::WaitEnd::Closed) << " of the waits saw their peer go";
  EXPECT_TRUE(waitFor([&] { return openDescriptors() <= before; }, 3s))
      << openDescriptors() << " descriptors open, " << before << " before";
  EXPECT_EQ(endsSeen(http::WaitEnd::TimedOut) + endsSeen(http::WaitEnd::Signalled), 0u);
}

INSTANTIATE_TEST_SUITE_P(Peers, OutsideEventPeerClose,
                         ::testing::Values(CloseCase{"EndOfStream", false},
                                           CloseCase{"Reset", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutsideEventTest, TimeoutEndsTheWait) {
  const auto start = std::chrono::steady_clock::now();
  auto c = waiter("GET /wait?ms=150 HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = c->readUntil("\r\n0\r\n\r\n", 3s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(answer.find("timed out\n"), std::string::npos) << answer;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
}

TEST_F(OutsideEventTest, BytesSentAheadDoNotEndTheWaitAndAreServedAfterIt) {
  auto c = waiter();
  c->send("GET /api?echostr=after HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(150ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(ends.empty()) << "the wait ended as " << endName(ends.front());
  }
  notifyElsewhere();
  const std::string answer = c->readUntil("\r\n\r\nafter", 3s);
  EXPECT_NE(answer.find("a\r\nsignalled\n\r\n0\r\n\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nafter")) << answer;
}

class OutsideEventOneWorker : public OutsideEventTest {
protected:
  void SetUp() override {
    workers = 1;
    OutsideEventTest::SetUp();
  }
};

TEST_F(OutsideEventOneWorker, TheLoopServesOthersWhileHandlersWait) {
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(waiter());
  for (int i = 0; i < 20; ++i) {
    Client other(port);
    other.send("GET /api?echostr=busy HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(other.readResponse(2s).ends_with("\r\n\r\nbusy"));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ends.size(), 0u);
  }
  notifyElsewhere();
  for (auto& c : waiting)
    EXPECT_NE(c->readUntil("\r\n0\r\n\r\n", 3s).find("signalled\n"), std::string::npos);
}

TEST_F(OutsideEventTest, CleanStopEndsWaitingHandlersAtOnce) {
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(waiter());
  const auto start = std::chrono::steady_clock::now();
  shutdownServer();
  for (auto& c : waiting) {
    const std::string answer = c->readAll(3s);
    EXPECT_NE(answer.find("9\r\nstopping\n\r\n0\r\n\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(c->sawEof());
  }
  EXPECT_TRUE(waitServerEnded(3s));
  // Far less than the stop's grace of 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(endsSeen(http::WaitEnd::Stopping), 4u);
}

// Handlers that wait again after every notify, while another thread notifies
// without pause, are still waiting (registered at the event, or notified and
// not yet resumed) when the server is torn down: their frames are freed with
// the loops (ASan sees any use after) and the event forgets them.
class OutsideEventTeardown : public OutsideEventTest {
protected:
  void addRoutes() override {
    OutsideEventTest::addRoutes();
    routes.handle("/forever",
                  [this](http::ResponseSink& w, http::IncomingRequest&) -> http::Task<void> {
                    co_await w.write("waiting\n");
                    http::WaitEnd end = http::WaitEnd::Signalled;
                    while (end == http::WaitEnd::Signalled) {
                      ++wakes;
                      end = co_await http::waitForEvent(w, event, event.count(), 60s);
                    }
                    ++foreverEnded;
                  });
  }
  void TearDown() override {
    OutsideEventTest::TearDown();
    done = true;
    if (notifier.joinable()) notifier.join();
    event.notify();
    EXPECT_EQ(foreverEnded, 0) << "a handler went on after its loop ended";
  }
  std::atomic<bool> done{false};
  std::atomic<int> wakes{0};
  std::atomic<int> foreverEnded{0};
  std::thread notifier;
  std::vector<std::unique_ptr<Client>> waiting; // open until the server is gone
};

TEST_F(OutsideEventTeardown, HandlersStillWaitingAreFreedWithTheirLoops) {
  for (int i = 0; i < 8; ++i) waiting.push_back(waiter("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n"));
  notifier = std::thread([this] {
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < giveUp) event.notify();
  });
  // They are woken, and wait again, many times over.
  EXPECT_TRUE(waitFor([&] { return wakes > 1000; }, 5s)) << wakes;
}
