#pragma once
// Per-thread free lists of fixed-size byte buffers, so that idle connections hold
// none and busy ones reuse them without touching the allocator.

#include <cstddef>
#include <memory>

namespace http {

// A buffer; the usual sizes (2,048 and 4,096) go back to their thread's pool when dropped.
class PooledBuffer {
public:
  PooledBuffer() = default;
  explicit PooledBuffer(std::size_t size);
  PooledBuffer(PooledBuffer&& o) noexcept : data_(std::move(o.data_)), size_(o.size_) { o.size_ = 0; }
  PooledBuffer& operator=(PooledBuffer&& o) noexcept;
  ~PooledBuffer() { release(); }

  char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  void release();

private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

} // namespace http
