// A large upload streaming into a worker does not hold back the other
// connections of that worker: small GETs on another connection are answered
// while the upload's body is still arriving, not once it has all been read.

#include "test_server.hpp"

#include <atomic>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <thread>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

class UploadFairness : public ServerFixture {
protected:
  http::ServerOptions options() override {
    http::ServerOptions o = ServerFixture::options();
    o.workers = 1; // both connections on the same loop
    return o;
  }
};

struct FairnessCase {
  std::string name;
  std::size_t bodyMiB;
  int maxGets; // at most so many small GETs, one after another, while the body is sent
};

class UploadBeside : public UploadFairness, public ::testing::WithParamInterface<FairnessCase> {};

TEST_P(UploadBeside, SmallGetsAnsweredWhileTheBodyStreams) {
  const auto& t = GetParam();
  Client small(port);
  ASSERT_TRUE(small.connected());
  // The small connection is served once before the upload starts.
  small.send("GET /api?echostr=warm HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(maskDate(small.readResponse()), echoHead("HTTP/1.1", 4) + "warm");

  Client upload(port);
  ASSERT_TRUE(upload.connected());
  const std::size_t total = t.bodyMiB << 20;
  upload.send("POST /api?echostr=up HTTP/1.1\r\nHost: h\r\nContent-Length: " +
              std::to_string(total) + "\r\n\r\n");
  // The body goes from a thread of its own, as fast as the socket takes it; it
  // ends with the body or at the first failed send.
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    const std::string slice(1 << 20, 'b');
    for (std::size_t left = total; left > 0;) {
      std::string_view part(slice.data(), std::min(left, slice.size()));
      left -= part.size();
      while (!part.empty()) {
        const ssize_t k = ::send(upload.fd(), part.data(), part.size(), MSG_NOSIGNAL);
        if (k <= 0) return;
        part.remove_prefix(static_cast<std::size_t>(k));
        sent += static_cast<std::size_t>(k);
      }
    }
  });
  // Once the body is well under way (bounded wait), the GETs go one by one until
  // the client has sent the whole body (bounded in count and time).
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (sent.load() < (4u << 20) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  int gets = 0, beforeUpload = 0;
  const auto answeredBeforeUpload = [&](const char* what) {
    small.send("GET /api?echostr=k HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(maskDate(small.readResponse(20s)), echoHead("HTTP/1.1", 1) + "k") << what;
    // Nothing has come back on the upload yet: neither its answer nor a close.
    pollfd p{upload.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  };
  while (gets < t.maxGets && sent.load() < total && std::chrono::steady_clock::now() < until) {
    ++gets;
    if (answeredBeforeUpload("a GET while the body is sent")) ++beforeUpload;
  }
  sender.join();
  // The body is all sent, but much of it still waits in the sockets: the server
  // reads it from there as fast as it can, and a GET must not wait behind all of it.
  int queued = 0;
  ::ioctl(upload.fd(), SIOCOUTQ, &queued);
  const bool lastBefore = answeredBeforeUpload("the GET after the body");
  EXPECT_EQ(maskDate(upload.readResponse(30s)), echoHead("HTTP/1.1", 2) + "up");
  EXPECT_GT(gets, 0);
  EXPECT_EQ(beforeUpload, gets) << "of " << gets << " GETs, only " << beforeUpload
                                << " were answered before the upload";
  if (queued >= (1 << 20)) {
    EXPECT_TRUE(lastBefore) << "a GET sent with " << queued
                            << " bytes of the body still queued was answered after the upload";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, UploadBeside,
                         ::testing::Values(FairnessCase{"GetsBeside64MiB", 64, 1000},
                                           FairnessCase{"GetsBeside256MiB", 256, 5000}),
                         [](const auto& info) { return info.param.name; });

} // namespace
