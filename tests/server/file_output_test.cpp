// Dumps written in place to regular files: a loop's write does not wait for
// another loop's write that is still under way, and each write stays whole.
// The write that is under way is held inside the kernel: its bytes lie on a
// page that userfaultfd leaves missing until the test fills it.

#include "server/io/turn_output.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// An anonymous temporary file, open for reading and writing.
int tempFile() {
  char name[] = "/tmp/hithere-file-output-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd >= 0) ::unlink(name);
  return fd;
}

std::string contents(int fd) {
  std::string s(1 << 16, '\0');
  const ssize_t n = ::pread(fd, s.data(), s.size(), 0);
  s.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  return s;
}

// Waits until pred holds, at most for limit.
template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(FileOutput, AWriteToAFileDoesNotWaitForAnotherLoopsWriteUnderWay) {
  const int uffd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
  if (uffd < 0) GTEST_SKIP() << "userfaultfd is not available here";
  uffdio_api api{};
  api.api = UFFD_API;
  ASSERT_EQ(::ioctl(uffd, UFFDIO_API, &api), 0);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* held = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(held, MAP_FAILED);
  uffdio_register reg{};
  reg.range = {reinterpret_cast<unsigned long>(held), page};
  reg.mode = UFFDIO_REGISTER_MODE_MISSING;
  ASSERT_EQ(::ioctl(uffd, UFFDIO_REGISTER, &reg), 0);

  const int slowFile = tempFile(), quickFile = tempFile();
  ASSERT_GE(slowFile, 0);
  ASSERT_GE(quickFile, 0);
  const int wakeA = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int wakeB = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wakeA, 0);
  ASSERT_GE(wakeB, 0);

  // Loop B runs before A writes, and writes a dump of its own while A's write
  // is under way.
  std::atomic<bool> bReady{false}, bGo{false}, bWritten{false};
  std::thread loopB([&] {
    http::beginTurnOutput(wakeB);
    bReady = true;
    if (!within(10s, [&] { return bGo.load(); })) return http::endTurnOutput();
    http::writeAtTurnEnd(quickFile, http::OutputBytes("GET /quick HTTP/1.1\r\n\r\n\n\n"));
    http::flushTurnOutput();
    bWritten = true;
    http::endTurnOutput();
  });
  ASSERT_TRUE(within(10s, [&] { return bReady.load(); }));

  // Loop A: one dump whose body lies on the held page; its write stops there.
  std::atomic<bool> aWritten{false};
  std::thread loopA([&] {
    http::beginTurnOutput(wakeA);
    http::OutputBytes dump("slow head\r\n\r\n");
    dump.splice(std::string_view(static_cast<const char*>(held), page));
    dump.text() += "\n\n";
    http::writeAtTurnEnd(slowFile, std::move(dump));
    http::flushTurnOutput();
    aWritten = true;
    http::endTurnOutput();
  });

  // The kernel reports the fault once A's write reaches the page.
  pollfd p{uffd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "loop A's write did not reach the held page";
  uffd_msg msg{};
  ASSERT_EQ(::read(uffd, &msg, sizeof msg), ssize_t(sizeof msg));
  ASSERT_EQ(msg.event, UFFD_EVENT_PAGEFAULT);

  bGo = true;
  const bool bFirst = within(3s, [&] { return bWritten.load(); });
  EXPECT_TRUE(bFirst) << "loop B's write waited for loop A's";
  EXPECT_FALSE(aWritten.load());

  // The page filled, A's write goes on and ends.
  std::string fill(page, 'u');
  uffdio_copy copy{};
  copy.dst = reinterpret_cast<unsigned long>(held);
  copy.src = reinterpret_cast<unsigned long>(fill.data());
  copy.len = page;
  ASSERT_EQ(::ioctl(uffd, UFFDIO_COPY, &copy), 0);
  loopA.join();
  loopB.join();

  EXPECT_EQ(contents(quickFile), "GET /quick HTTP/1.1\r\n\r\n\n\n");
  EXPECT_EQ(contents(slowFile), "slow head\r\n\r\n" + fill + "\n\n");
  ::munmap(held, page);
  for (int fd : {uffd, slowFile, quickFile, wakeA, wakeB}) ::close(fd);
}

} // namespace
