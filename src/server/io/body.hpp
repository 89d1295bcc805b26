#pragma once
// Request body streams: the shared empty body, the connection's length-delimited
// and chunked streams (with the 100-continue answer), and readers over memory and
// over a file.

#include "server/core/body_errors.hpp"
#include "server/io/task.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace http {

// What a read of a body gave: bytes, and whether the body ended or failed.
struct BodyRead {
  enum class Status { Ok, Eof, Error };
  std::size_t n = 0;
  Status status = Status::Ok;
  std::string error; // the error text when status is Error
};

// A stream of request body bytes.
class BodyReader {
public:
  virtual ~BodyReader() = default;
  // Reads up to out.size() bytes; n > 0 may come together with Eof or Error.
  virtual Task<BodyRead> read(std::span<char> out) = 0;
  // Marks the body closed: later reads fail with kErrReadAfterClose.
  virtual void close() = 0;
  // True only for the shared empty body of requests without body bytes.
  virtual bool isSharedEmpty() const { return false; }
};

// The one body of every request that carries no body bytes.
BodyReader& sharedEmptyBody();

// A reader over bytes held in memory, from their start.
class MemoryBody final : public BodyReader {
public:
  explicit MemoryBody(std::shared_ptr<const std::string> bytes)
      : bytes_(*bytes), owner_(std::move(bytes)) {}
  // Bytes that owner keeps alive.
  MemoryBody(std::shared_ptr<const void> owner, std::string_view bytes)
      : bytes_(bytes), owner_(std::move(owner)) {}
  Task<BodyRead> read(std::span<char> out) override;
  void close() override { closed_ = true; }

private:
  std::string_view bytes_;
  std::shared_ptr<const void> owner_;
  std::size_t offset_ = 0;
  bool closed_ = false;
};

// A reader over the first size bytes of the file fd, from its start (positioned
// reads: the descriptor's own offset is neither used nor moved); owner keeps fd
// open.
class FileBody final : public BodyReader {
public:
  FileBody(std::shared_ptr<const void> owner, int fd, std::uint64_t size)
      : owner_(std::move(owner)), fd_(fd), size_(size) {}
  Task<BodyRead> read(std::span<char> out) override;
  void close() override { closed_ = true; }

private:
  std::shared_ptr<const void> owner_;
  int fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  bool closed_ = false;
};

} // namespace http
