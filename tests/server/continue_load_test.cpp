// Bodies that follow "100 Continue" after a pause are read whole and answered,
// also while busy threads share the workers' core: many uploads at once, each
// holding its body back until it has the interim answer and then sending it,
// with a pipelined GET behind it, after a pause of 0 to 500 ms, in one send or
// in pieces a few milliseconds apart; by length and chunked, 200 to 300 KiB
// each. Every wait is bounded: an upload whose answer does not come within 8 s
// fails, and says how it was sent.

#include "test_server.hpp"

#include <fmt/format.h>

#include <atomic>
#include <random>
#include <vector>

#include <pthread.h>
#include <sched.h>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kInterim = "HTTP/1.1 100 Continue\r\n\r\n";

// Threads that keep a CPU busy until stopped, or for at most a bound.
class Hogs {
public:
  Hogs(int cpu, int n, std::chrono::seconds bound) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this, cpu, bound] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
        const auto end = std::chrono::steady_clock::now() + bound;
        volatile std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end)
          for (int k = 0; k < 10'000; ++k) spin = spin + 1;
      });
  }
  ~Hogs() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  Hogs(const Hogs&) = delete;
  Hogs& operator=(const Hogs&) = delete;

private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Two workers, both started on a single CPU of the test's (its threads inherit
// the mask of the thread that starts the server), where the busy threads run
// too; the test's own threads then run on the others, where there are others.
class ContinueUnderLoad : public ServerFixture {
protected:
  http::ServerOptions options() override {
    http::ServerOptions o = ServerFixture::options();
    o.workers = 2;
    o.memoryBudget = memoryBudget;
    return o;
  }
  void SetUp() override {
    ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof all_, &all_), 0);
    for (int i = CPU_SETSIZE - 1; i >= 0; --i)
      if (CPU_ISSET(i, &all_)) {
        cpu_ = i;
        break;
      }
    ASSERT_GE(cpu_, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
    ServerFixture::SetUp();
    // Once the server answers, its workers run, on the one CPU they inherited.
    Client probe(port);
    probe.send("GET /api?echostr=up HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string up = probe.readResponse(10s);
    cpu_set_t rest = all_;
    if (CPU_COUNT(&rest) > 1) CPU_CLR(cpu_, &rest);
    ::pthread_setaffinity_np(::pthread_self(), sizeof rest, &rest);
    ASSERT_TRUE(up.ends_with("\r\n\r\nup")) << up;
  }
  void TearDown() override {
    ServerFixture::TearDown();
    ::pthread_setaffinity_np(::pthread_self(), sizeof all_, &all_);
  }
  // Runs the uploads, with busy threads beside the workers, and checks every
  // answer and dump.
  void uploadsUnderLoad();
  int cpu_ = -1;
  std::size_t memoryBudget = 0; // the default

private:
  cpu_set_t all_{};
};

// An upload's body as sent: by length, or in chunks of up to 16 KiB.
std::string bodyOnWire(const std::string& data, bool chunked) {
  if (!chunked) return data;
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += 16384)
    out += chunk(std::string_view(data).substr(at, 16384));
  return out + "0\r\n\r\n";
}

// The greeting page of "/?k=tag".
std::string page(const std::string& tag) {
  return "Hi there, I love !<br>k => [" + tag + "]" + tag;
}

struct Outcome {
  std::string tag;
  std::string failure; // empty when the upload and the GET behind it were answered
};

// One upload: the head, the interim answer, a pause, then the body and a GET
// behind it, in one send or in pieces a few milliseconds apart; both answers
// must come.
Outcome upload(unsigned short port, const std::string& tag, std::size_t length, bool chunked,
               std::chrono::milliseconds pause, std::mt19937& random) {
  Outcome o{tag, {}};
  Client c(port);
  if (!c.connected()) {
    o.failure = "no connection";
    return o;
  }
  std::string data(length, static_cast<char>('a' + length % 26));
  data.replace(0, tag.size(), tag);
  std::string head = "POST /?k=" + tag + " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                  : "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  c.send(head);
  const std::string interim = c.readUntil("\r\n\r\n", 10s);
  if (interim != kInterim) {
    o.failure = "interim answer: " + interim.substr(0, 80);
    return o;
  }
  std::this_thread::sleep_for(pause);
  const std::string wire =
      bodyOnWire(data, chunked) + "GET /?k=" + tag + "g HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::size_t pieces = random() % 2 == 0 ? 1 : 2 + random() % 6;
  for (std::size_t i = 0, at = 0; i < pieces; ++i) {
    const std::size_t end = i + 1 == pieces ? wire.size() : at + random() % (wire.size() - at);
    c.send(std::string_view(wire).substr(at, end - at));
    at = end;
    if (i + 1 < pieces) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
  }
  const auto sent = std::chrono::steady_clock::now();
  const std::string first = c.readResponse(8s);
  if (!first.ends_with("\r\n\r\n" + page(tag))) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    o.failure = (chunked ? "chunked" : "length") + std::string(", pause ") +
                std::to_string(pause.count()) + " ms: no answer to the upload in " +
                std::to_string(waited.count()) + " ms, got " + std::to_string(first.size()) +
                " bytes";
    return o;
  }
  const std::string second = c.readResponse(8s);
  if (!second.ends_with("\r\n\r\n" + page(tag + "g"))) o.failure = "no answer to the GET behind it";
  return o;
}

void ContinueUnderLoad::uploadsUnderLoad() {
  constexpr int kClients = 32;
  constexpr int kRounds = 4;
  Hogs hogs(cpu_, 3, 60s);
  std::vector<std::vector<Outcome>> outcomes(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i) * 7919u + 17u);
      for (int r = 0; r < kRounds; ++r) {
        const std::string tag = fmt::format("u{}r{}", i, r);
        const std::size_t length = 200 * 1024 + random() % (100 * 1024 + 1);
        const auto pause = std::chrono::milliseconds(random() % 501);
        outcomes[i].push_back(upload(port, tag, length, (i + r) % 2 == 1, pause, random));
      }
    });
  for (auto& t : clients) t.join();

  int failures = 0;
  for (const auto& list : outcomes)
    for (const Outcome& o : list)
      if (!o.failure.empty()) {
        ++failures;
        ADD_FAILURE() << o.tag << ": " << o.failure;
      }
  EXPECT_EQ(failures, 0);
  const std::string all = dumps();
  for (const auto& list : outcomes)
    for (const Outcome& o : list)
      if (o.failure.empty()) {
        EXPECT_NE(all.find("POST /?k=" + o.tag + " HTTP/1.1\r\n"), std::string::npos)
            << "no dump of " << o.tag;
      }
  EXPECT_EQ(log(), "");
}

// A budget this small holds only a few bodies in memory: the others go to
// their temporary files, from their first byte or half way.
class ContinueUnderLoadSpilling : public ContinueUnderLoad {
protected:
  void SetUp() override {
    memoryBudget = 2u << 20;
    ContinueUnderLoad::SetUp();
  }
};

TEST_F(ContinueUnderLoad, EveryBodyReadAfterItsPause) { uploadsUnderLoad(); }

TEST_F(ContinueUnderLoadSpilling, EveryBodyReadAfterItsPause) { uploadsUnderLoad(); }

} // namespace
