#pragma once
// GuardedBuffer: memory whose last byte sits right before a PROT_NONE page, so a
// parser that reads (or a decoder that writes) one byte past its input crashes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>

class GuardedBuffer {
public:
  explicit GuardedBuffer(std::size_t capacity) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    size_ = (capacity / page + 1) * page;
    void* p =
        mmap(nullptr, size_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(p);
    if (mprotect(base_ + size_, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    mapped_ = size_ + page;
  }
  ~GuardedBuffer() { munmap(base_, mapped_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  // Copies bytes so that they end at the guard page; the view stays valid until the
  // next call.
  std::string_view place(std::string_view bytes) {
    std::span<char> at = tail(bytes.size());
    if (!bytes.empty()) std::memcpy(at.data(), bytes.data(), bytes.size());
    return {at.data(), at.size()};
  }
  // The last n writable bytes before the guard page.
  std::span<char> tail(std::size_t n) {
    if (n > size_) throw std::length_error("GuardedBuffer too small");
    return {base_ + size_ - n, n};
  }

private:
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};
