// Large bodies written to their temporary files off the loop: the dump is the
// body byte for byte however many turns and file writes it took, a request sent
// right behind a body is served as such, the file is written whole before the
// dump reads it, and a client reset or a stop in the middle of a body leaves no
// descriptor, file or charge of the memory budget behind.

#include "test_server.hpp"

#include "server/io/memory_budget.hpp"

#include <dirent.h>
#include <fstream>
#include <thread>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

// Bytes whose every 4 KiB block differs from the others, so that a block
// written twice, dropped or put in the wrong place shows.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 4093) % 253);
  return s;
}

std::string uploadHead(std::string_view framing) {
  return "POST /api?echostr=up HTTP/1.1\r\nHost: h\r\n" + std::string(framing) + "\r\n";
}

// The descriptors once the workers are up and have served once: the same
// count for a while.
std::size_t settledDescriptors(unsigned short port) {
  {
    Client warm(port);
    warm.send("GET /api?echostr=warm HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    warm.readAll(5s);
  }
  return settledOpenDescriptors();
}

// What this process's threads have written through write, pwrite, sendfile and
// their kin (their "wchar"), less the calling thread's and that of the threads
// named skip.
std::uint64_t writtenByThreads(std::string_view skip) {
  std::uint64_t sum = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return sum;
  const std::string self = std::to_string(::gettid());
  while (dirent* e = ::readdir(d)) {
    const std::string tid = e->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    std::string comm;
    std::getline(std::ifstream("/proc/self/task/" + tid + "/comm"), comm);
    if (comm == skip) continue;
    std::ifstream io("/proc/self/task/" + tid + "/io");
    for (std::string key; io >> key;) {
      std::uint64_t n = 0;
      io >> n;
      if (key == "wchar:") sum += n;
    }
  }
  ::closedir(d);
  return sum;
}

using UploadFilesThreads = ServerFixture;

// The body's file is written by the file threads: the loops write only the
// dump of the body (from its file, to standard output, a file here), not the
// body to its file as well.
TEST_F(UploadFilesThreads, LoopsWriteOnlyTheDump) {
  const std::string body = patterned(16u << 20);
  const std::string head = uploadHead("Content-Length: " + std::to_string(body.size()) + "\r\n");
  Client c(port);
  ASSERT_TRUE(c.connected());
  // A first request, so that every thread of the server is up before counting.
  c.send("GET /api?echostr=warm HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(maskDate(c.readResponse()), echoHead("HTTP/1.1", 4) + "warm");
  const std::uint64_t before = writtenByThreads("hithere-files");
  c.send(head);
  c.send(body);
  EXPECT_EQ(maskDate(c.readResponse(30s)), echoHead("HTTP/1.1", 2) + "up");
  ASSERT_TRUE(waitFor([&] { return dumps().size() >= head.size() + body.size(); }, 10s));
  const std::uint64_t written = writtenByThreads("hithere-files") - before;
  EXPECT_GE(written, body.size()) << "the dump was not written by the server's threads";
  EXPECT_LT(written, body.size() + body.size() / 2)
      << written << " bytes written by the loops for a dump of " << body.size();
}

struct ExactCase {
  std::string name;
  std::size_t size;
  bool chunked;
  std::size_t clientChunk; // the client's chunk size (chunked)
  std::size_t sendStep;    // the client sends the body in pieces of so many bytes
};

class UploadFilesExact : public ServerFixture, public ::testing::WithParamInterface<ExactCase> {};

// The body is many turns' worth (a connection reads at most 256 KiB a turn)
// and many file writes; a GET follows in the same bytes as the body's end.
TEST_P(UploadFilesExact, DumpIsTheBodyAndTheNextRequestIsServed) {
  const ExactCase& t = GetParam();
  const std::size_t budgetBefore = http::memoryBudget().used();
  const std::string body = patterned(t.size);
  std::string head, wire, dumped;
  if (t.chunked) {
    head = uploadHead("Transfer-Encoding: chunked\r\n");
    for (std::size_t at = 0; at < body.size(); at += t.clientChunk)
      wire += chunk(std::string_view(body).substr(at, t.clientChunk));
    wire += "0\r\n\r\n";
    // The dump re-chunks a body from its file in blocks of 32 KiB.
    for (std::size_t at = 0; at < body.size(); at += 32768)
      dumped += chunk(std::string_view(body).substr(at, 32768));
    dumped += "0\r\n\r\n";
  } else {
    head = uploadHead("Content-Length: " + std::to_string(body.size()) + "\r\n");
    wire = dumped = body;
  }
  const std::string next = "GET /api?echostr=next HTTP/1.1\r\nHost: h\r\n\r\n";
  wire += next;

  Client c(port);
  ASSERT_TRUE(c.connected());
  std::thread sender([&] {
    c.send(head);
    for (std::size_t at = 0; at < wire.size(); at += t.sendStep)
      c.send(std::string_view(wire).substr(at, t.sendStep));
  });
  const std::string first = c.readResponse(30s);
  const std::string second = c.readResponse(30s);
  sender.join();
  EXPECT_EQ(maskDate(first), echoHead("HTTP/1.1", 2) + "up");
  EXPECT_EQ(maskDate(second), echoHead("HTTP/1.1", 4) + "next");

  const std::string want = head + dumped + "\n\n" + next + "\n\n";
  EXPECT_TRUE(waitForDump(next + "\n\n", 10s));
  const std::string got = dumps();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want)
      << "the dumps differ at byte "
      << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  EXPECT_EQ(log(), "");
  // The buffers of the body's file writes go back to the budget with it.
  c.shutdownWrite();
  EXPECT_TRUE(c.closedByPeer(5s));
  EXPECT_TRUE(waitFor([&] { return http::memoryBudget().used() <= budgetBefore; }, 3s))
      << http::memoryBudget().used() - budgetBefore << " bytes still charged";
}

INSTANTIATE_TEST_SUITE_P(Table, UploadFilesExact,
                         ::testing::Values(
                             // Past the 4 MiB kept in memory: a declared length goes to its file
                             // from the first byte.
                             ExactCase{"LengthInOneGo", (6u << 20) + 12'345, false, 0, 1u << 30},
                             ExactCase{"LengthInOddPieces", (5u << 20) + 1, false, 0, 99'991},
                             // A chunked body grows in memory to 4 MiB, then goes to its file.
                             ExactCase{"ChunkedInOneGo", (6u << 20) + 7, true, 300'001, 1u << 30},
                             ExactCase{"ChunkedInSmallChunks", (5u << 20) + 3, true, 4'099,
                                       65'521}),
                         [](const auto& info) { return info.param.name; });

struct CutCase {
  std::string name;
  std::string head;
  std::size_t sent; // body bytes sent before the cut
  bool stop;        // a clean stop begins before the client resets
};

class UploadFilesCut : public ServerFixture, public ::testing::WithParamInterface<CutCase> {};

// A body cut while its file writes are under way: the connection ends, its
// file is closed and the memory its writes held is given back, also when the
// server stops meanwhile (then at once when the server has ended).
TEST_P(UploadFilesCut, LeavesNothingBehind) {
  const CutCase& t = GetParam();
  const std::size_t before = settledDescriptors(port);
  const std::size_t budgetBefore = http::memoryBudget().used();
  {
    Client c(port);
    ASSERT_TRUE(c.connected());
    c.send(t.head);
    const std::string part = patterned(t.sent);
    for (std::size_t at = 0; at < part.size(); at += 1u << 20)
      c.send(std::string_view(part).substr(at, 1u << 20));
    // Bounded: until the server holds the body's file (beside both ends of
    // the connection, which this process holds too).
    ASSERT_TRUE(waitFor([&] { return openDescriptors() >= before + 3; }, 3s))
        << "the body's file was not opened";
    if (t.stop) shutdownServer();
    linger l{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  if (t.stop) {
    ASSERT_TRUE(waitServerEnded(10s));
    // The server's run has returned: its files are closed by then.
    EXPECT_LE(openDescriptors(), before) << openDescriptors() - before << " still open";
  }
  EXPECT_TRUE(waitFor([&] { return openDescriptors() <= before; }, 3s))
      << openDescriptors() - before << " descriptors still held";
  EXPECT_TRUE(waitFor([&] { return http::memoryBudget().used() <= budgetBefore; }, 3s))
      << http::memoryBudget().used() - budgetBefore << " bytes still charged";
}

INSTANTIATE_TEST_SUITE_P(
    Table, UploadFilesCut,
    ::testing::Values(
        CutCase{"ResetInALengthBody", uploadHead("Content-Length: 67108864\r\n"), 9u << 20, false},
        CutCase{"ResetInAChunkedBody", uploadHead("Transfer-Encoding: chunked\r\n") + "4000000\r\n",
                9u << 20, false},
        CutCase{"StopInALengthBody", uploadHead("Content-Length: 67108864\r\n"), 9u << 20, true},
        CutCase{"StopInAChunkedBody", uploadHead("Transfer-Encoding: chunked\r\n") + "4000000\r\n",
                9u << 20, true}),
    [](const auto& info) { return info.param.name; });

} // namespace
