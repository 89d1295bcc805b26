// Where a loop's batch of dumps is written: in place on the loop's thread when
// the descriptor takes it without waiting (the null device, a regular file, a
// pipe with room), by the writer thread when it would wait (a full pipe), and in
// either case whole, in order, and behind what is still with the writer.

#include "server/io/turn_output.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

enum class Target { Null, File, Pipe, Terminal };

struct Case {
  std::string name;
  Target target;
  int pipeSize;                   // for a pipe: its size
  std::size_t prefill;            // bytes put in the pipe first
  std::vector<std::size_t> parts; // the sizes of the dumps queued
  bool inPlace;                   // written before flushTurnOutput returns
};

std::vector<Case> cases() {
  return {
      {"NullDevice", Target::Null, 0, 0, {100, 5000, 70'000}, true},
      {"RegularFile", Target::File, 0, 0, {100, 5000, 70'000}, true},
      {"PipeWithRoom", Target::Pipe, 4096, 0, {100, 200, 300}, true},
      // One page left: the first part fits, the second only in part; the rest
      // of it, and the third, go to the writer thread.
      {"PipeNearlyFull", Target::Pipe, 8192, 4096, {100, 6000, 50}, false},
      {"FullPipe", Target::Pipe, 4096, 4096, {100, 200}, false},
      // A terminal cannot tell whether a write would wait: always handed over.
      {"Terminal", Target::Terminal, 0, 0, {100, 200}, false},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Distinct bytes per part, so that a part cut, repeated or moved shows.
std::string partBytes(std::size_t index, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (index * 7 + i) % 26);
  return s;
}

// Reads fd until it has want bytes (or 10 s pass).
std::string readBytes(int fd, std::size_t want) {
  std::string got;
  char buf[8192];
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (got.size() < want && std::chrono::steady_clock::now() < giveUp) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Waits until the writer thread signals wake (or 10 s pass).
bool woken(int wake) {
  pollfd p{wake, POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1) return false;
  std::uint64_t n;
  return ::read(wake, &n, sizeof n) == sizeof n;
}

class DumpOutput : public ::testing::TestWithParam<Case> {};

TEST_P(DumpOutput, WrittenWholeInOrderInPlaceOnlyWhenItCannotWait) {
  const Case& t = GetParam();
  int fd = -1, readEnd = -1;
  char fileName[] = "/tmp/hithere-dump-output-XXXXXX";
  switch (t.target) {
  case Target::Null: fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC); break;
  case Target::File:
    fd = ::mkstemp(fileName);
    ::unlink(fileName);
    readEnd = ::dup(fd);
    break;
  case Target::Terminal: {
    readEnd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(readEnd, 0);
    ASSERT_EQ(::grantpt(readEnd), 0);
    ASSERT_EQ(::unlockpt(readEnd), 0);
    fd = ::open(::ptsname(readEnd), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Raw: the bytes arrive at the other end as they were written.
    termios tio;
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::cfmakeraw(&tio);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
    break;
  }
  case Target::Pipe: {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    readEnd = p[0];
    fd = p[1];
    ASSERT_EQ(::fcntl(fd, F_SETPIPE_SZ, t.pipeSize), t.pipeSize);
    const std::string fill(t.prefill, 'f');
    if (!fill.empty()) {
      ASSERT_EQ(::write(fd, fill.data(), fill.size()), ssize_t(fill.size()));
    }
    break;
  }
  }
  ASSERT_GE(fd, 0);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);

  std::string expected(t.prefill, 'f');
  for (std::size_t i = 0; i < t.parts.size(); ++i) expected += partBytes(i, t.parts[i]);
  std::string later = partBytes(99, 10);

  // The loop's side runs on a thread of its own, as a worker's would.
  std::string got;
  std::thread loop([&] {
    http::beginTurnOutput(wake);
    const std::uint64_t before = http::turnOutputQueued();
    for (std::size_t i = 0; i < t.parts.size(); ++i)
      http::writeAtTurnEnd(fd, partBytes(i, t.parts[i]));
    const std::uint64_t queued = http::turnOutputQueued();
    EXPECT_EQ(queued, before + t.parts.size());
    http::flushTurnOutput();
    if (t.inPlace) {
      EXPECT_EQ(http::turnOutputWritten(), queued);
    } else if (t.target == Target::Terminal) {
      EXPECT_EQ(http::turnOutputWritten(), before);
      std::thread reader([&] { got = readBytes(readEnd, expected.size()); });
      http::endTurnOutput();
      EXPECT_EQ(http::turnOutputWritten(), queued);
      reader.join();
      return;
    } else {
      // Only the parts that went whole into the pipe count as written.
      const std::uint64_t written = http::turnOutputWritten();
      EXPECT_GE(written, before);
      EXPECT_LT(written, queued);
      // A later batch waits behind the one with the writer, even though the
      // writer has not taken a byte yet.
      http::writeAtTurnEnd(fd, later);
      http::flushTurnOutput();
      EXPECT_EQ(http::turnOutputWritten(), written);
      // Reading the pipe lets the writer go on; once it has written the first
      // batch the loop hands the second one on behind it.
      std::thread reader([&] { got = readBytes(readEnd, expected.size() + later.size()); });
      EXPECT_TRUE(woken(wake));
      http::flushTurnOutput();
      EXPECT_GE(http::turnOutputWritten(), queued);
      http::endTurnOutput();
      EXPECT_EQ(http::turnOutputWritten(), queued + 1);
      reader.join();
      expected += later;
      return;
    }
    http::endTurnOutput();
  });
  loop.join();

  if (t.target == Target::File) {
    got.resize(expected.size() + 1);
    got.resize(static_cast<std::size_t>(
        std::max<ssize_t>(0, ::pread(readEnd, got.data(), got.size(), 0))));
  } else if (t.target == Target::Pipe && t.inPlace) {
    // In place: the bytes are in the pipe already.
    pollfd p{readEnd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    got = readBytes(readEnd, expected.size());
  }
  if (t.target != Target::Null) {
    EXPECT_EQ(got, expected);
  }
  ::close(wake);
  ::close(fd);
  if (readEnd >= 0) ::close(readEnd);
}

INSTANTIATE_TEST_SUITE_P(Table, DumpOutput, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
