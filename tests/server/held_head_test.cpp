// A request's method, target, path and query are views of its head's bytes in the
// connection's read buffer. Reading its body, and the next requests arriving
// behind it, make the buffer take more bytes: the head's bytes must stay where
// they are until the request has been served. Each case sends requests whose
// heads and bodies cross the buffer's end (pipelined, long bodies, a long head
// that grew the buffer) and checks every answer names its own request.

#include "server/io/body.hpp"
#include "test_server.hpp"

#include <fmt/format.h>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using http::Task;
using testing_support::PrintTo;

// Answers, after reading the whole body, with what the request's views show.
class HeldHead : public ServerFixture {
protected:
  void addRoutes() override {
    ServerFixture::addRoutes();
    routes.handle("/echo/", [](http::ResponseSink& w, http::IncomingRequest& r) -> Task<void> {
      std::size_t total = 0;
      char buf[1000];
      // Bounded: a body in these cases is at most some tens of KiB.
      for (int reads = 0; reads < 10'000; ++reads) {
        const http::BodyRead got = co_await http::bodyOf(r).read(buf);
        total += got.n;
        if (got.status != http::BodyRead::Status::Ok) break;
      }
      const std::string* tagField = r.header.first("X-Tag");
      // A long tag shows as its length and its last byte: the answer stays short.
      const std::string tag = tagField == nullptr ? std::string("-")
                              : tagField->size() > 100
                                  ? fmt::format("{}x{}", tagField->size(), tagField->back())
                                  : *tagField;
      const std::string answer =
          fmt::format("{} {} {} [{}] {} {} {} {}", r.method, r.target, r.url.path, r.url.rawQuery,
                      r.versionText, r.host, tag, total);
      co_await w.write(answer);
    });
  }
};

// What /echo answers to request i of a case.
std::string echoed(std::string_view method, std::string_view target, std::string_view path,
                   std::string_view query, std::string_view tag, std::size_t body) {
  return fmt::format("{} {} {} [{}] HTTP/1.1 h {} {}", method, target, path, query, tag, body);
}

struct Exchange {
  std::string request;
  std::string answerBody; // the body expected in its answer
};

struct HeldCase {
  std::string name;
  std::vector<Exchange> exchanges; // sent in one write, answered in order
};

std::string post(std::string_view target, std::size_t body, std::string_view extra = {}) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: h\r\n{}Content-Length: {}\r\n\r\n{}", target, extra,
                     body, std::string(body, 'b'));
}

// n POSTs with bodies of size bytes, each to its own target: heads land at every
// place of the buffer, many across its end.
std::vector<Exchange> pipelinedPosts(int n, std::size_t size) {
  std::vector<Exchange> out;
  for (int i = 0; i < n; ++i) {
    const std::string path = fmt::format("/echo/{}", i);
    const std::string query = fmt::format("n={}&pad={}", i, std::string(i % 7 * 9, 'q'));
    out.push_back({post(path + "?" + query, size + i),
                   echoed("POST", path + "?" + query, path, query, "-", size + i)});
  }
  return out;
}

std::vector<Exchange> longBodyThenGet() {
  return {{post("/echo/long?a=1", 20'000),
           echoed("POST", "/echo/long?a=1", "/echo/long", "a=1", "-", 20'000)},
          {"GET /echo/next?b=2 HTTP/1.1\r\nHost: h\r\n\r\n",
           echoed("GET", "/echo/next?b=2", "/echo/next", "b=2", "-", 0)}};
}

// A head longer than the usual buffer (it grows), then its body and a second request.
std::vector<Exchange> longHeadThenBody() {
  const std::string tag(6000, 't');
  return {{post("/echo/%41bc?x=%41", 5000, "X-Tag: " + tag + "\r\n"),
           echoed("POST", "/echo/%41bc?x=%41", "/echo/Abc", "x=%41", "6000xt", 5000)},
          {post("/echo/after", 3000, "X-Tag: short\r\n"),
           echoed("POST", "/echo/after", "/echo/after", "", "short", 3000)}};
}

std::vector<Exchange> chunkedAcross() {
  std::string body;
  for (int i = 0; i < 4; ++i) body += chunk(std::string(2500, 'c'));
  body += "0\r\n\r\n";
  return {
      {"POST /echo/chunked?c=3 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
       echoed("POST", "/echo/chunked?c=3", "/echo/chunked", "c=3", "-", 10'000)},
      {post("/echo/then?d", 10), echoed("POST", "/echo/then?d", "/echo/then", "d", "-", 10)}};
}

class HeldHeadCases : public HeldHead, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldHeadCases, EveryAnswerNamesItsOwnRequest) {
  const HeldCase& t = GetParam();
  Client c(port);
  std::string all;
  for (const Exchange& e : t.exchanges) all += e.request;
  c.send(all);
  for (std::size_t i = 0; i < t.exchanges.size(); ++i) {
    const std::string answer = c.readResponse(5s);
    const auto bodyAt = answer.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << "answer " << i << ": " << answer;
    EXPECT_EQ(answer.substr(bodyAt + 4), t.exchanges[i].answerBody) << "answer " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Heads, HeldHeadCases,
                         ::testing::Values(HeldCase{"pipelined_posts", pipelinedPosts(60, 150)},
                                           HeldCase{"pipelined_posts_odd_sizes",
                                                    pipelinedPosts(25, 1337)},
                                           HeldCase{"long_body_then_get", longBodyThenGet()},
                                           HeldCase{"long_head_then_body", longHeadThenBody()},
                                           HeldCase{"chunked_across", chunkedAcross()}),
                         [](const auto& info) { return info.param.name; });

// The service's own dump of a request is formed after its body was read: the
// request line and Host in it are the request's, for requests whose heads sit
// behind long bodies in one write.
TEST_F(HeldHead, DumpsNameTheirOwnRequestsBehindLongBodies) {
  Client c(port);
  std::string all;
  for (int i = 0; i < 6; ++i)
    all +=
        fmt::format("POST /World{}?k=v{} HTTP/1.1\r\nHost: h{}\r\nContent-Length: 5000\r\n\r\n{}",
                    i, i, i, std::string(5000, static_cast<char>('a' + i)));
  c.send(all);
  for (int i = 0; i < 6; ++i) {
    const std::string answer = c.readResponse(5s);
    EXPECT_NE(answer.find(fmt::format("I love World{}!", i)), std::string::npos) << answer;
  }
  for (int i = 0; i < 6; ++i) {
    const std::string line = fmt::format("POST /World{}?k=v{} HTTP/1.1\r\nHost: h{}\r\n", i, i, i);
    EXPECT_TRUE(waitForDump(line)) << line;
  }
}

} // namespace
