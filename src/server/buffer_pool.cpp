#include "server/buffer_pool.hpp"

#include <vector>

namespace http {

namespace {

// Each thread keeps at most this many free buffers of each size.
constexpr std::size_t kMaxFree = 64;

struct FreeList {
  std::size_t size;
  std::vector<std::unique_ptr<char[]>> free;
};

FreeList* listFor(std::size_t size) {
  thread_local FreeList lists[] = {{2048, {}}, {4096, {}}};
  for (auto& l : lists)
    if (l.size == size) return &l;
  return nullptr;
}

} // namespace

PooledBuffer::PooledBuffer(std::size_t size) : size_(size) {
  // Sizes other than the pooled ones come straight from the allocator.
  if (FreeList* l = listFor(size); l != nullptr && !l->free.empty()) {
    data_ = std::move(l->free.back());
    l->free.pop_back();
    return;
  }
  data_ = std::make_unique_for_overwrite<char[]>(size);
}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::move(o.data_);
    size_ = o.size_;
    o.size_ = 0;
  }
  return *this;
}

void PooledBuffer::release() {
  if (!data_) return;
  if (FreeList* l = listFor(size_); l != nullptr && l->free.size() < kMaxFree)
    l->free.push_back(std::move(data_));
  data_.reset();
  size_ = 0;
}

} // namespace http
