#pragma once
// Helpers for tests of the request dump's body capture: running a task that
// reads only from memory, draining a body, and a body stream that hands out
// scripted pieces.

#include "request_log/request_log.hpp"
#include "server/core/request_head.hpp"
#include "server/io/body.hpp"
#include "server/io/task.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace unit_support {

using Status = http::BodyRead::Status;

// Runs a task that reads only from memory to its end.
template <class T>
T runAwaitable(http::Soon<T> a) {
  std::optional<T> out = http::runInline(std::move(a));
  if (!out) throw std::logic_error("the task waited on I/O");
  return std::move(*out);
}

template <class T>
T runAwaitable(http::Task<T> a) {
  return runAwaitable(http::Soon<T>(std::move(a)));
}

inline DumpResult render(http::IncomingRequest& r) { return runAwaitable(renderRequestDump(r)); }

// Everything a body yields, and how it ended. Bounded by a read count.
struct Drained {
  std::string bytes;
  Status end = Status::Ok;
  std::string error;
};

inline http::Task<Drained> drainCo(http::BodyReader& b) {
  Drained d;
  char buf[4096];
  for (int i = 0; i < 100000; ++i) {
    http::BodyRead got = co_await b.read(std::span<char>(buf, sizeof buf));
    d.bytes.append(buf, got.n);
    if (got.status != Status::Ok) {
      d.end = got.status;
      d.error = got.error;
      break;
    }
  }
  co_return d;
}

inline Drained drain(http::BodyReader& b) { return runAwaitable(drainCo(b)); }

// A body stream that hands out given pieces, one per read (split further when
// the caller's buffer is smaller), then ends with EOF or with an error text.
class ScriptedBody final : public http::BodyReader {
public:
  ScriptedBody(std::vector<std::string> pieces, std::optional<std::string> error,
               bool endWithLastPiece)
      : pieces_(std::move(pieces)), error_(std::move(error)), endWithLast_(endWithLastPiece) {}

  http::Task<http::BodyRead> read(std::span<char> out) override {
    ++reads;
    if (closed)
      co_return http::BodyRead{0, Status::Error,
                               std::string(http::bodyErrorText(http::BodyError::ReadAfterClose))};
    http::BodyRead got;
    if (piece_ < pieces_.size()) {
      const std::string& p = pieces_[piece_];
      got.n = std::min(out.size(), p.size() - offset_);
      std::memcpy(out.data(), p.data() + offset_, got.n);
      offset_ += got.n;
      if (offset_ == p.size()) {
        ++piece_;
        offset_ = 0;
      }
      if (piece_ < pieces_.size() || !endWithLast_) co_return got;
    }
    got.status = error_ ? Status::Error : Status::Eof;
    if (error_) got.error = *error_;
    co_return got;
  }
  void close() override { closed = true; }

  int reads = 0;
  bool closed = false;

private:
  std::vector<std::string> pieces_;
  std::optional<std::string> error_;
  bool endWithLast_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
};

inline std::unique_ptr<http::BodyReader> memoryBody(std::string bytes) {
  return std::make_unique<http::MemoryBody>(std::make_shared<const std::string>(std::move(bytes)));
}

// The request holds views of the head it was parsed from: the head's bytes are
// kept for the rest of the test program.
inline void parseInto(std::string_view head, http::IncomingRequest& r) {
  thread_local std::deque<std::string> heads;
  const std::string& kept = heads.emplace_back(head);
  ASSERT_EQ(http::parseRequestHead(kept, r), http::HeadError::None) << head;
}

} // namespace unit_support
