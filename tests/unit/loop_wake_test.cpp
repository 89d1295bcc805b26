// The wake-up of a loop: each wake makes its descriptor readable, with the
// counter raised by one, and a wake of a counter that cannot be raised further
// returns at once, leaving the descriptor readable.

#include "server/io/loop_wake.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include <poll.h>
#include <unistd.h>

namespace {

struct Wake {
  Wake() : fd(http::openLoopWake()) {}
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  // Whether a loop waiting on it would wake now.
  bool readable() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }
  int fd;
};

TEST(LoopWake, EachWakeRaisesTheCounterByOne) {
  Wake w;
  ASSERT_GE(w.fd, 0);
  EXPECT_FALSE(w.readable());
  for (int n = 1; n <= 3; ++n) {
    http::wakeLoop(w.fd);
    EXPECT_TRUE(w.readable()) << n;
  }
  std::uint64_t count = 0;
  ASSERT_EQ(::read(w.fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 3u);
  EXPECT_FALSE(w.readable());
}

TEST(LoopWake, SaturatedCounterReturnsAtOnceAndStaysReadable) {
  Wake w;
  ASSERT_GE(w.fd, 0);
  // The largest value an eventfd holds.
  const std::uint64_t most = UINT64_MAX - 1;
  ASSERT_EQ(::write(w.fd, &most, sizeof most), static_cast<ssize_t>(sizeof most));
  http::wakeLoop(w.fd); // would block on a blocking descriptor
  EXPECT_TRUE(w.readable());
  std::uint64_t count = 0;
  ASSERT_EQ(::read(w.fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, most);
}

} // namespace
