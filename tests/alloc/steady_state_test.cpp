// Serving keep-alive requests allocates nothing once the server is warm: global
// operator new is counted while a client, itself allocation-free, sends a run
// of requests on one connection and reads every answer. And what a burst of
// requests took from operator new goes back once the worker is quiet.

#include "server/test_server.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <malloc.h>

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
// Bytes held from operator new, at all times.
std::atomic<long> liveBytes{0};

void* counted(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    liveBytes.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}

void released(void* p) noexcept {
  if (p != nullptr)
    liveBytes.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

} // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, std::size_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t) noexcept { released(p); }

namespace {

using namespace testing_support;

// Every case runs on one worker, so that one loop's pools and buffers are warmed.
class OneWorker : public ServerFixture {
protected:
  http::ServerOptions options() override {
    http::ServerOptions o = ServerFixture::options();
    o.workers = 1;
    return o;
  }
};

struct Path {
  const char* name;
  std::string_view request;
  std::string_view answerEnd; // the last bytes of each answer
};

class SteadyState : public OneWorker, public ::testing::WithParamInterface<Path> {
protected:
  // Sends the request n times, one after another, each answer read whole before
  // the next is sent; no allocation on this side.
  bool serve(int fd, int n) {
    const Path& p = GetParam();
    for (int i = 0; i < n; ++i) {
      std::string_view req = p.request;
      while (!req.empty()) {
        ssize_t k = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        if (k <= 0) return false;
        req.remove_prefix(static_cast<std::size_t>(k));
      }
      std::size_t got = 0;
      while (true) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 5000) <= 0) return false;
        ssize_t k = ::recv(fd, buf_ + got, sizeof buf_ - got, 0);
        if (k <= 0) return false;
        got += static_cast<std::size_t>(k);
        if (std::string_view(buf_, got).ends_with(p.answerEnd)) break;
        if (got == sizeof buf_) return false;
      }
    }
    return true;
  }

  char buf_[8192];
};

TEST_P(SteadyState, KeepAliveRequestsAllocateNothing) {
  Client c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(serve(c.fd(), 200)); // warm: pools and buffers filled
  allocations = 0;
  counting = true;
  bool ok = serve(c.fd(), 2000);
  counting = false;
  ASSERT_TRUE(ok);
  EXPECT_EQ(allocations.load(), 0) << "allocations while serving 2,000 warm requests";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SteadyState,
    ::testing::Values(
        Path{"Api", "GET /api?echostr=hello HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\nhello"},
        Path{"Greeting", "GET /World?k=hi HTTP/1.1\r\nHost: x\r\n\r\n", "<br>k => [hi]hi"},
        Path{"Post",
             "POST /api?echostr=hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nworld",
             "\r\n\r\nhello"},
        Path{"ChunkedPost",
             "POST /api?echostr=hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nworld\r\n0\r\n\r\n",
             "\r\n\r\nhello"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pipelined on several connections at once: each write carries a run of
// requests, so that one turn has more dumps than a few dozen, and the next runs
// are sent once every answer of the last ones is read.
class Pipelined : public OneWorker {
protected:
  static constexpr std::string_view kRequest = "GET /api?echostr=hello HTTP/1.1\r\nHost: x\r\n\r\n";
  static constexpr std::string_view kAnswerEnd = "\r\n\r\nhello";
  static constexpr int kDepth = 16;
  static constexpr int kConnections = 8;

  // Reads from fd until kDepth answers have come; false on a failure or after 5 s
  // without a byte.
  bool readAnswers(int fd) {
    int answers = 0;
    std::size_t kept = 0; // the bytes of an end a read may have cut
    while (answers < kDepth) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 5000) <= 0) return false;
      ssize_t k = ::recv(fd, buf_ + kept, sizeof buf_ - kept, 0);
      if (k <= 0) return false;
      std::string_view got(buf_, kept + static_cast<std::size_t>(k));
      for (std::size_t at = got.find(kAnswerEnd); at != std::string_view::npos;
           at = got.find(kAnswerEnd, at + kAnswerEnd.size()))
        ++answers;
      kept = std::min(got.size(), kAnswerEnd.size() - 1);
      std::memmove(buf_, got.data() + got.size() - kept, kept);
    }
    return true;
  }

  bool serve(const std::vector<std::unique_ptr<Client>>& clients, int runs) {
    const std::string_view run(run_, sizeof run_);
    for (int i = 0; i < runs; ++i) {
      for (const auto& c : clients)
        if (::send(c->fd(), run.data(), run.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(run.size()))
          return false;
      for (const auto& c : clients)
        if (!readAnswers(c->fd())) return false;
    }
    return true;
  }

  void SetUp() override {
    ServerFixture::SetUp();
    for (int i = 0; i < kDepth; ++i)
      std::memcpy(run_ + i * kRequest.size(), kRequest.data(), kRequest.size());
  }

  char run_[kRequest.size() * kDepth];
  char buf_[8192];
};

TEST_F(Pipelined, RunsOfPipelinedRequestsAllocateNothing) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->connected());
  }
  // A long warm-up: under a loaded machine a turn may gather more of the runs
  // than any turn before it did, and the room its dumps take must be there.
  ASSERT_TRUE(serve(clients, 200));
  allocations = 0;
  counting = true;
  bool ok = serve(clients, 100);
  counting = false;
  ASSERT_TRUE(ok);
  EXPECT_EQ(allocations.load(), 0) << "allocations while serving 100 runs of " << kDepth
                                   << " pipelined requests on " << kConnections << " connections";
}

// A burst: connections that each send a POST whose body (60,000 bytes, copied
// into its dump) arrives at once, then read their answers and close.
class AfterBurst : public OneWorker {
protected:
  void burst(int connections) {
    const std::string request =
        "POST /api?echostr=b HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n" +
        std::string(60000, 'x');
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < connections; ++i) {
      clients.push_back(std::make_unique<Client>(port));
      ASSERT_TRUE(clients.back()->connected());
    }
    for (auto& c : clients) c->send(request);
    for (auto& c : clients) ASSERT_TRUE(c->readResponse().ends_with("\r\n\r\nb"));
  }

  // Longer than two of the worker's trim periods (one second each): one to see
  // the burst, one to find the worker quiet.
  static void quietSpell() { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); }
};

TEST_F(AfterBurst, MemoryItTookGoesBackOnceTheWorkerIsQuiet) {
  burst(1); // the stores' warm sets filled
  quietSpell();
  const long before = liveBytes.load();
  burst(48);
  const long during = liveBytes.load();
  quietSpell();
  const long after = liveBytes.load();
  // The dumps' strings alone were 48 x 60,000 bytes; what stays is the warm sets
  // of the stores (request states, coroutine frames, a few short strings).
  EXPECT_LT(after - before, 256 << 10) << "held after the burst: " << after - before << " bytes, "
                                       << during - before << " right after it";
}

} // namespace
