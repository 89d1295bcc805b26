#pragma once
// Per-thread stores of connection buffers, so that idle connections hold none,
// busy ones reuse them without touching the allocator, and a burst's worth of
// buffers (and of the allocator's memory) goes back to the system once it is over.

#include <cstddef>

namespace http {

// A byte buffer. The usual sizes (up to 4,096 bytes) are whole pages from the
// thread's store (see trimIdlePages); other sizes come from the allocator.
class PooledBuffer {
public:
  PooledBuffer() = default;
  explicit PooledBuffer(std::size_t size);
  PooledBuffer(PooledBuffer&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  PooledBuffer& operator=(PooledBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = o.data_;
      size_ = o.size_;
      o.data_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { release(); }

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  void release() {
    if (data_ != nullptr) releaseHeld();
  }

private:
  void releaseHeld();
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Called about once a second on each worker: when this thread took no buffer
// since the last call, its free pages beyond a small warm set go back to the
// system (a burst is over); when no worker took one, so do the allocator's free
// pages. Called after the other stores' trims, so that what they freed goes too.
void trimIdlePages();

} // namespace http
