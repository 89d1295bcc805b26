// The coroutine task type: a caller that awaits many tasks one after another
// stays on a stack of constant depth, whether they end at once or after
// waiting, so a connection that pipelines a million requests cannot exhaust
// its thread's stack.

#include "server/io/task.hpp"

#include <gtest/gtest.h>

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using http::Soon;
using http::Task;

// Stands in for the event loop: coroutines that wait are resumed from here,
// one at a time, on the loop's own stack.
struct FakeLoop {
  std::vector<std::coroutine_handle<>> ready;
  void runUntilIdle() {
    while (!ready.empty()) {
      auto h = ready.back();
      ready.pop_back();
      h.resume();
    }
  }
};

struct Yield {
  FakeLoop& loop;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { loop.ready.push_back(h); }
  void await_resume() const noexcept {}
};

// How `serveRequest` nests: a request awaits reading, then a handler.
Task<int> leaf(FakeLoop* loop, int i) {
  if (loop != nullptr) co_await Yield{*loop};
  co_return i;
}

Task<int> handler(FakeLoop* loop, int i) { co_return co_await leaf(loop, i) + 1; }

Soon<int> readOrLater(FakeLoop* loop, int i) {
  if (loop == nullptr || i % 2 == 0) return i;
  return leaf(loop, i);
}

Task<int> request(FakeLoop* loop, int i) {
  int a = co_await readOrLater(loop, i);
  int b = co_await handler(loop, i);
  co_return b - a;
}

// Where the stack stands (a coroutine's own locals live in its frame, not on
// the stack).
[[gnu::noinline]] std::uintptr_t stackHere() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// A caller that serves `n` requests in turn; the most stack in use below
// `base` at any point in between is recorded in `deepest`.
Task<std::size_t> serveMany(FakeLoop* loop, std::size_t n, std::uintptr_t base,
                            std::size_t* deepest) {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += static_cast<std::size_t>(co_await request(loop, static_cast<int>(i)));
    std::uintptr_t here = stackHere();
    if (here < base && base - here > *deepest) *deepest = base - here;
  }
  co_return sum;
}

// Each case would need about a gigabyte of stack if every awaited task that
// ended left a native frame behind.
constexpr std::size_t kRequests = 2'000'000;

TEST(Task, AwaitingTasksThatEndAtOnceKeepsTheStackFlat) {
  std::size_t deepest = 0;
  auto sum = http::runInline(serveMany(nullptr, kRequests, stackHere(), &deepest));
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, kRequests);
  EXPECT_LT(deepest, 64u * 1024) << "the stack grows with every task awaited";
}

TEST(Task, AwaitingTasksThatWaitKeepsTheStackFlat) {
  FakeLoop loop;
  std::size_t deepest = 0;
  std::size_t sum = 0;
  bool done = false;
  auto outer = [](FakeLoop& loop, std::uintptr_t base, std::size_t* deepest, std::size_t& sum,
                  bool& done) -> Task<void> {
    sum = co_await serveMany(&loop, kRequests / 4, base, deepest);
    done = true;
  }(loop, stackHere(), &deepest, sum, done);
  outer.handle().resume();
  loop.runUntilIdle();
  ASSERT_TRUE(done);
  EXPECT_EQ(sum, kRequests / 4);
  EXPECT_LT(deepest, 64u * 1024) << "the stack grows with every task awaited";
}

Task<int> thrower(FakeLoop* loop) {
  if (loop != nullptr) co_await Yield{*loop};
  throw std::runtime_error("bad");
}

Task<void> catcher(FakeLoop* loop, std::string& caught) {
  try {
    co_await thrower(loop);
  } catch (const std::runtime_error& e) {
    caught = e.what();
  }
}

TEST(Task, AnExceptionReachesTheAwaiterWhetherTheTaskWaitedOrNot) {
  for (bool waits : {false, true}) {
    FakeLoop loop;
    std::string caught;
    Task<void> outer = catcher(waits ? &loop : nullptr, caught);
    outer.handle().resume();
    EXPECT_EQ(outer.done(), !waits);
    loop.runUntilIdle();
    EXPECT_TRUE(outer.done()) << waits;
    EXPECT_EQ(caught, "bad") << waits;
  }
}

} // namespace
