#pragma once
// Buffered output to a descriptor: bytes collect in memory and leave in large
// writes; a failed write is remembered and ends the output.

#include <string>
#include <string_view>

namespace dumps {

class Output {
public:
  explicit Output(int fd) : fd_(fd) {}
  // The buffer to append to; call spill() after large appends.
  std::string& text() { return buf_; }
  // Writes the buffer once it holds more than a large write's worth.
  void spill() {
    if (buf_.size() >= kWriteSize) flush();
  }
  // Writes everything buffered; false once a write has failed.
  bool flush();
  bool failed() const { return failed_; }
  bool empty() const { return buf_.empty(); }

  static constexpr std::size_t kWriteSize = 256u << 10;

private:
  int fd_;
  std::string buf_;
  bool failed_ = false;
};

} // namespace dumps
