#pragma once
// Task<T>: the server layer's coroutine type. Lazy (it starts when awaited),
// with frames from a per-thread recycling store so that serving a request
// allocates nothing in the steady state.
//
// Awaiting a task runs it on the awaiter's stack. A task that ends without
// waiting returns there as a plain call would, so a loop that awaits a million
// such tasks in turn keeps a stack of constant depth, whatever the compiler
// makes of tail calls (sanitizer builds make none). A task that waited, and is
// resumed later by the event loop, resumes its awaiter when it ends (symmetric
// transfer).

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <utility>

namespace http {

// Per-thread free lists of coroutine frames by size class (64-byte steps up to
// 4 KiB); larger frames come from the allocator. A frame is freed on the thread
// that made it, since a connection never leaves its worker. Other short-lived
// blocks of a request (a captured body) are taken from it too; one freed on
// another thread joins that thread's lists.
class FrameStore {
public:
  static void* allocate(std::size_t n);
  static void release(void* p, std::size_t n) noexcept;
  // When no frame was taken since the last call, frees the kept frames beyond a
  // small warm set (a burst is over).
  static void trimIdle();
};

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr error;
  // The awaiter that started this task is still on the stack below it.
  bool startedInline = false;

  static void* operator new(std::size_t n) { return FrameStore::allocate(n); }
  static void operator delete(void* p, std::size_t n) noexcept { FrameStore::release(p, n); }

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      // Back to the awaiter by returning into it; resuming it from here would
      // stack a frame on top of its own.
      if (h.promise().startedInline) return std::noop_coroutine();
      return h.promise().continuation;
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
  void rethrowIfFailed() {
    if (error) std::rethrow_exception(std::exchange(error, nullptr));
  }
};

// The result a promise keeps: a value, or nothing for Task<void>.
template <class T>
struct ResultPromise : PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    rethrowIfFailed();
    return std::move(*value);
  }
};

template <>
struct ResultPromise<void> : PromiseBase {
  void return_void() {}
  void take() { rethrowIfFailed(); }
};

} // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
  struct promise_type : detail::ResultPromise<T> {
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
  };

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  // Runs the task up to its end or its first wait; the caller goes on at once
  // when it ended, and is resumed by the task's end otherwise.
  bool await_suspend(std::coroutine_handle<> caller) noexcept {
    auto& p = h_.promise();
    p.continuation = caller;
    p.startedInline = true;
    h_.resume();
    p.startedInline = false;
    return !h_.done();
  }
  T await_resume() { return h_.promise().take(); }

  // The coroutine, for a top-level task that the loop starts and resumes; its
  // frame is freed when the Task object goes away.
  std::coroutine_handle<> handle() const { return h_; }
  bool done() const { return h_.done(); }
  // Whether the task ended by an exception.
  bool failed() const { return h_.promise().error != nullptr; }

private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// The result of work that usually completes at once: either a value there is
// already, or a Task that produces it. Awaiting a ready Soon neither allocates a
// frame nor suspends, so the fast path of a call costs what a plain call costs.
template <class T = void>
class [[nodiscard]] Soon {
public:
  Soon(T v) : value_(std::move(v)) {}
  Soon(Task<T> t) : task_(std::move(t)) {}

  bool await_ready() const noexcept { return !task_; }
  bool await_suspend(std::coroutine_handle<> caller) noexcept {
    return task_->await_suspend(caller);
  }
  T await_resume() { return task_ ? task_->await_resume() : std::move(*value_); }

private:
  std::optional<T> value_;
  std::optional<Task<T>> task_;
};

template <>
class [[nodiscard]] Soon<void> {
public:
  Soon() = default;
  Soon(Task<void> t) : task_(std::move(t)) {}

  bool await_ready() const noexcept { return !task_; }
  bool await_suspend(std::coroutine_handle<> caller) noexcept {
    return task_->await_suspend(caller);
  }
  void await_resume() {
    if (task_) task_->await_resume();
  }

private:
  std::optional<Task<void>> task_;
};

// Runs a task on this thread up to its end, for code that never waits on a
// socket (tests and benchmarks reading from memory). Rethrows what the task
// threw; nothing when the task suspended instead of ending.
template <class T>
std::optional<T> runInline(Task<T> t) {
  return runInline(Soon<T>(std::move(t)));
}

template <class T>
std::optional<T> runInline(Soon<T> t) {
  std::optional<T> out;
  std::exception_ptr error;
  auto wrapper = [](Soon<T>& t, std::optional<T>& out, std::exception_ptr& error) -> Task<void> {
    try {
      out.emplace(co_await t);
    } catch (...) {
      error = std::current_exception();
    }
  }(t, out, error);
  wrapper.handle().resume();
  if (error) std::rethrow_exception(error);
  return out;
}

// The same for Task<void>: whether it ended.
inline bool runInline(Task<void> t) {
  bool done = false;
  std::exception_ptr error;
  auto wrapper = [](Task<void>& t, bool& done, std::exception_ptr& error) -> Task<void> {
    try {
      co_await t;
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  }(t, done, error);
  wrapper.handle().resume();
  if (error) std::rethrow_exception(error);
  return done;
}

} // namespace http
