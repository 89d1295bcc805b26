#include "request_log/request_log.hpp"

#include "server/core/dump_wire.hpp"
#include "server/io/body_capture.hpp"
#include "server/io/std_log.hpp"

#include <fmt/format.h>

#include <atomic>

namespace {

std::atomic<int> dumpFd{1};

// Places a dump's body in the bytes that leave: bytes in memory where they lie,
// a body in a file as a range of the file fd.
class OutputPlacer final : public http::DumpBodyPlacer {
public:
  OutputPlacer(http::OutputBytes& out, int fd) : out_(out), fd_(fd) {}
  void place(std::string_view bytes) override { out_.splice(bytes); }
  void placeFile(std::uint64_t length, std::size_t block) override {
    out_.spliceFile(fd_, 0, length, block);
  }

private:
  http::OutputBytes& out_;
  int fd_;
};

// The dump of r with its captured body, or the error of the capture.
DumpResult render(const http::IncomingRequest& r, http::CapturedBody&& body) {
  if (body.error) return {http::OutputBytes(), std::move(body.error)};
  http::OutputBytes out(http::recycledString());
  OutputPlacer placer(out, body.fd);
  http::writeRequestDump(r, http::DumpBody{body.memory, body.inFile(), body.fileSize}, out.text(),
                         placer);
  // The dump's body bytes are the capture's, which the handler can still read.
  if (body.owner) out.keepAlive(std::move(body.owner));
  return {std::move(out), std::nullopt};
}

http::Task<DumpResult> captureAndRender(http::IncomingRequest& r) {
  co_return render(r, co_await http::captureBody(r));
}

} // namespace

int setDumpDescriptor(int fd) { return dumpFd.exchange(fd); }

std::size_t setSpillThreshold(std::size_t bytes) { return http::setCaptureSpillThreshold(bytes); }

http::Soon<DumpResult> renderRequestDump(http::IncomingRequest& r) {
  if (http::hasBodyToCapture(r)) return captureAndRender(r);
  // Nothing to capture: the dump is made at once, in the result it leaves in.
  DumpResult result{http::OutputBytes(http::recycledString()), std::nullopt};
  http::writeRequestDump(r, std::string_view(), result.first.text());
  return result;
}

void formatRequestDump(const http::IncomingRequest& r, std::string_view body, std::string& out) {
  http::writeRequestDump(r, body, out);
}

void formatRequestDump(const http::IncomingRequest& r, std::string_view body,
                       http::OutputBytes& out) {
  OutputPlacer placer(out, -1);
  http::writeRequestDump(r, http::DumpBody{body}, out.text(), placer);
}

void formatRequestDump(const http::IncomingRequest& r, int fd, std::uint64_t size,
                       http::OutputBytes& out) {
  OutputPlacer placer(out, fd);
  http::writeRequestDump(r, http::DumpBody{{}, true, size}, out.text(), placer);
}

void logRequestDebug(const http::OutputBytes& data, const std::optional<std::string>& err) {
  logRequestDebug(http::OutputBytes(data), std::optional<std::string>(err));
}

void logRequestDebug(http::OutputBytes&& data, std::optional<std::string>&& err) {
  if (err) {
    http::logEntry(fmt::format("{}\n\n", *err));
    return;
  }
  data.text() += http::kDumpSeparator;
  // Written whole with the turn's other dumps; a dump that cannot be written is
  // dropped.
  http::writeAtTurnEnd(dumpFd.load(std::memory_order_relaxed), std::move(data));
}
