/*
 * Gathers a body in memory_ and moves it to the file whenever the bound is reached, so the body is
 * the first inFile_ bytes of the file followed by memory_. append counts the bytes and feeds the
 * UTF-8 check before it stores them, then calls spill. Both readers go through the file by
 * explicit offsets and then memory_, so they can be repeated and appending can go on afterwards.
 */
#include "dumps/body_store.hpp"

#include "server/io/std_log.hpp"
#include "server/io/temp_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace dumps {

namespace {
constexpr std::size_t kFileStep = 1u << 20;
}

BodyStore::~BodyStore() {
  if (fd_ >= 0) ::close(fd_);
}

void BodyStore::clear() {
  memory_.clear();
  if (memory_.capacity() > kMemoryBound) memory_.shrink_to_fit();
  // A file that cannot be emptied is closed, and fd_ at -1 makes the next spill open a new one.
  if (inFile_ > 0 && fd_ >= 0 && ::ftruncate(fd_, 0) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  inFile_ = 0;
  size_ = 0;
  utf8_.reset();
}

std::optional<std::string> BodyStore::spill() {
  if (fd_ < 0) {
    fd_ = http::openAnonymousFile().fd;
    if (fd_ < 0) {
      const int err = -fd_;
      fd_ = -1;
      return fmt::format("create temporary file for a body: {}", http::errorText(err));
    }
  }
  if (int err = http::writeAllAt(fd_, memory_, inFile_))
    return fmt::format("write a body to its temporary file: {}", http::errorText(err));
  inFile_ += memory_.size();
  memory_.clear();
  return std::nullopt;
}

std::optional<std::string> BodyStore::append(std::string_view bytes) {
  utf8_.feed(bytes);
  size_ += bytes.size();
  memory_.append(bytes);
  if (memory_.size() >= kMemoryBound) return spill();
  return std::nullopt;
}

std::optional<std::string>
BodyStore::forEach(const std::function<void(std::string_view)>& f) const {
  if (inFile_ > 0) {
    std::string piece(kFileStep, '\0');
    for (std::uint64_t at = 0; at < inFile_;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kFileStep, inFile_ - at));
      const ssize_t n = ::pread(fd_, piece.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return fmt::format("read a body from its temporary file: {}",
                           n < 0 ? http::errorText(errno) : "unexpected end");
      // The view points into a buffer that the next read overwrites, so f must not keep it.
      f(std::string_view(piece.data(), static_cast<std::size_t>(n)));
      at += static_cast<std::uint64_t>(n);
    }
  }
  if (!memory_.empty()) f(memory_);
  return std::nullopt;
}

std::string BodyStore::prefix(std::size_t n) const {
  std::string out;
  if (inFile_ == 0) return memory_.substr(0, n);
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(n, inFile_)));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  // memory_ follows only when the file part was read whole, or bytes would be missing in the
  // middle. With 4 MiB in the file and n 10 bytes more, 10 come from memory_.
  if (got == inFile_ && out.size() < n) out.append(memory_.substr(0, n - out.size()));
  return out;
}

} // namespace dumps
