// Bodies past the spill threshold on a real connection: the dump is the request
// whole, the handler then reads every byte of the body (from the temporary
// file), and the connection goes on to its next request.

#include "test_server.hpp"

#include "server/io/body.hpp"
#include "server/io/memory_budget.hpp"

#include <fcntl.h>
#include <thread>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using http::Task;
using testing_support::PrintTo;

constexpr std::size_t kThreshold = 100'000;

std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + i / 251) % 251);
  return s;
}

// Dumps the request, then answers with the body it reads back after the dump,
// and says in a header whether that body came from a file.
class Spill : public ServerFixture {
protected:
  void addRoutes() override {
    routes.handle("/readback", [](http::ResponseSink& w, http::IncomingRequest& r) -> Task<void> {
      auto [data, err] = co_await renderRequestDump(r);
      logRequestDebug(std::move(data), std::move(err));
      const bool fromFile = dynamic_cast<http::FileBody*>(&http::bodyOf(r)) != nullptr;
      std::string got;
      char buf[16384];
      for (int i = 0; i < 10000; ++i) {
        http::BodyRead b = co_await http::bodyOf(r).read(buf);
        got.append(buf, b.n);
        if (b.status != http::BodyRead::Status::Ok) break;
      }
      w.header().set("Content-Length", std::to_string(got.size()));
      w.header().set("X-From-File", fromFile ? "yes" : "no");
      co_await w.write(got);
    });
  }
  void SetUp() override {
    old_ = setSpillThreshold(kThreshold);
    ServerFixture::SetUp();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    setSpillThreshold(old_);
  }

private:
  std::size_t old_ = 0;
};

struct ReadbackCase {
  std::string name;
  std::size_t size;
  bool chunked;
  std::size_t chunk; // the client's chunk size
};

class SpilledReadback : public Spill, public ::testing::WithParamInterface<ReadbackCase> {};

TEST_P(SpilledReadback, HandlerGetsEveryByte) {
  const auto& t = GetParam();
  const std::string body = patterned(t.size);
  std::string head = "POST /readback HTTP/1.1\r\nHost: h\r\n";
  std::string wire;
  std::string dumped;
  if (t.chunked) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += t.chunk)
      wire += chunk(body.substr(at, t.chunk));
    wire += "0\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 32768) dumped += chunk(body.substr(at, 32768));
    dumped += "0\r\n\r\n";
  } else {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    wire = dumped = body;
  }
  const std::string next = "GET /readback HTTP/1.1\r\nHost: h\r\n\r\n";

  Client c(port);
  ASSERT_TRUE(c.connected());
  c.send(head + wire);
  const std::string answer = c.readResponse(10s);
  EXPECT_EQ(headerValue(answer, "X-From-File"), t.size > kThreshold ? "yes" : "no");
  ASSERT_EQ(headerValue(answer, "Content-Length"), std::to_string(body.size()));
  const std::size_t start = answer.find("\r\n\r\n") + 4;
  EXPECT_EQ(answer.size() - start, body.size());
  EXPECT_TRUE(answer.compare(start, std::string::npos, body) == 0) << "the body read back differs";

  // The connection serves its next request; both dumps are whole.
  c.send(next);
  EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  const std::string want = head + dumped + "\n\n" + next + "\n\n";
  EXPECT_TRUE(waitForDump(next + "\n\n", 10s));
  const std::string got = dumps();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the dumps differ";
  EXPECT_EQ(log(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpilledReadback,
    ::testing::Values(ReadbackCase{"LengthBelowThreshold", kThreshold - 1, false, 0},
                      ReadbackCase{"LengthAboveThreshold", kThreshold + 1, false, 0},
                      ReadbackCase{"LengthManySteps", 1'000'003, false, 0},
                      ReadbackCase{"ChunkedAboveThreshold", kThreshold + 1, true, 10'000},
                      ReadbackCase{"ChunkedManySteps", 1'000'003, true, 50'001}));

// Several spilled bodies at once, on both workers: every dump whole and once, on
// an output that takes sendfile and on one opened for appending, which does not.
class SpilledAtOnce : public Spill, public ::testing::WithParamInterface<bool> {
protected:
  // The dumps' own file closes once the workers have stopped.
  void TearDown() override {
    Spill::TearDown();
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

TEST_P(SpilledAtOnce, EveryDumpWhole) {
  constexpr int kClients = 6;
  char name[] = "/tmp/hithere-spill-dumps-XXXXXX";
  fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  if (GetParam()) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_APPEND);
  const int before = setDumpDescriptor(fd);

  std::vector<std::string> wanted;
  std::vector<std::thread> clients;
  std::vector<std::string> answers(kClients);
  for (int i = 0; i < kClients; ++i) {
    // A different body for each client: a misplaced piece cannot match.
    std::string body = patterned(kThreshold * 3 + static_cast<std::size_t>(i) * 7919);
    body.replace(0, 8, "client-" + std::to_string(i));
    const std::string request =
        "POST /readback HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    wanted.push_back(request + "\n\n");
    clients.emplace_back([this, request, &answers, i] {
      Client c(port);
      c.send(request);
      answers[i] = c.readResponse(20s);
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(headerValue(answers[i], "X-From-File"), "yes") << "client " << i;

  std::size_t total = 0;
  for (const auto& w : wanted) total += w.size();
  std::string out;
  waitFor(
      [&] {
        out.clear();
        char buf[65536];
        ssize_t n;
        for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n)
          out.append(buf, static_cast<std::size_t>(n));
        return out.size() >= total;
      },
      10s);
  setDumpDescriptor(before);
  EXPECT_EQ(out.size(), total);
  // Each dump's start (its head and the client's name) is there once, and the
  // whole dump follows from it.
  for (int i = 0; i < kClients; ++i) {
    const std::string start = wanted[i].substr(0, wanted[i].find("\r\n\r\n") + 4 + 8);
    const std::size_t at = out.find(start);
    ASSERT_NE(at, std::string::npos) << "no dump of client " << i;
    EXPECT_EQ(out.find(start, at + 1), std::string::npos) << "client " << i << " twice";
    EXPECT_TRUE(out.compare(at, wanted[i].size(), wanted[i]) == 0)
        << "the dump of client " << i << " is not whole";
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, SpilledAtOnce, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "AppendingFile" : "File");
                         });

// Under a memory budget held past half by long heads still arriving, a body far
// below the threshold goes to its file from the first byte, with the dump and
// the handler's body exact; once the heads are gone, bodies stay in memory again.
class BudgetSpill : public Spill {
protected:
  static constexpr std::size_t kBudget = 6u << 20;
  http::ServerOptions options() override {
    http::ServerOptions o = Spill::options();
    o.memoryBudget = kBudget;
    return o;
  }
};

TEST_F(BudgetSpill, PastHalfFromTheFirstByte) {
  const std::size_t base = http::memoryBudget().used();
  const std::string body = patterned(kThreshold / 2);
  std::string want;
  auto post = [&](bool chunked) {
    std::string head = "POST /readback HTTP/1.1\r\nHost: h\r\n";
    std::string wire = body;
    std::string dumped = body;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      wire = chunk(body.substr(0, 20'000)) + chunk(body.substr(20'000)) + "0\r\n\r\n";
      dumped = chunk(body.substr(0, 32768)) + chunk(body.substr(32768)) + "0\r\n\r\n";
    } else {
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    }
    want += head + dumped + "\n\n";
    Client c(port);
    c.send(head + wire);
    const std::string answer = c.readResponse(10s);
    const std::size_t start = answer.find("\r\n\r\n");
    EXPECT_TRUE(start != std::string::npos &&
                answer.compare(start + 4, std::string::npos, body) == 0)
        << "the body read back differs";
    return headerValue(answer, "X-From-File");
  };

  EXPECT_EQ(post(false), "no");
  {
    // Two heads of about 1 MB, each in a buffer of 2 MiB: past half the budget.
    Client a(port), b(port);
    a.send(unendedHead(1'050'000));
    b.send(unendedHead(1'050'000));
    ASSERT_TRUE(waitFor([&] { return http::memoryBudget().used() >= base + (4u << 20); }, 10s))
        << http::memoryBudget().used() - base;
    EXPECT_EQ(post(false), "yes");
    EXPECT_EQ(post(true), "yes");
  }
  ASSERT_TRUE(waitFor([&] { return http::memoryBudget().used() <= base + (64u << 10); }, 10s))
      << "the heads' buffers were not given back";
  EXPECT_EQ(post(true), "no");

  EXPECT_TRUE(waitFor([&] { return dumps().size() >= want.size(); }, 10s));
  const std::string got = dumps();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the dumps differ";
  EXPECT_EQ(log(), "");
}

} // namespace
