#include "server/io/task.hpp"

#include <array>

namespace http {

namespace {

constexpr std::size_t kStep = 64;
constexpr std::size_t kClasses = 64; // frames up to 4 KiB are recycled
// Frames kept per class; beyond it they go back to the allocator.
constexpr std::size_t kKeepPerClass = 256;
// Frames per class kept once a burst is over.
constexpr std::size_t kWarmPerClass = 16;

struct FreeFrame {
  FreeFrame* next;
};

struct FrameLists {
  std::array<FreeFrame*, kClasses> head{};
  std::array<std::size_t, kClasses> count{};
  std::size_t takes = 0; // since the last trim
  ~FrameLists() {
    for (FreeFrame*& f : head) {
      while (f != nullptr) {
        FreeFrame* next = f->next;
        ::operator delete(f);
        f = next;
      }
    }
  }
};

thread_local FrameLists lists;

std::size_t classOf(std::size_t n) { return (n + kStep - 1) / kStep - 1; }

} // namespace

void* FrameStore::allocate(std::size_t n) {
  std::size_t c = classOf(n);
  if (c >= kClasses) return ::operator new(n);
  FrameLists& l = lists;
  ++l.takes;
  if (FreeFrame* f = l.head[c]; f != nullptr) {
    l.head[c] = f->next;
    --l.count[c];
    return f;
  }
  return ::operator new((c + 1) * kStep);
}

void FrameStore::release(void* p, std::size_t n) noexcept {
  std::size_t c = classOf(n);
  if (c >= kClasses) {
    ::operator delete(p);
    return;
  }
  FrameLists& l = lists;
  if (l.count[c] >= kKeepPerClass) {
    ::operator delete(p);
    return;
  }
  auto* f = static_cast<FreeFrame*>(p);
  f->next = l.head[c];
  l.head[c] = f;
  ++l.count[c];
}

void FrameStore::trimIdle() {
  FrameLists& l = lists;
  const bool quiet = l.takes == 0;
  l.takes = 0;
  if (!quiet) return;
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (l.count[c] > kWarmPerClass) {
      FreeFrame* f = l.head[c];
      l.head[c] = f->next;
      --l.count[c];
      ::operator delete(f);
    }
  }
}

} // namespace http
