// The greeting page's bytes on the wire around the sizes where its writes change:
// a page that fits the handler's own room goes out in one write, a longer one in
// pieces (greeting, each parameter's line, the value of "k"), and where a page
// beyond the sink's buffer is cut into chunks follows those pieces.

#include "test_server.hpp"

#include <string>
#include <vector>

using namespace testing_support;

namespace {

using testing_support::PrintTo;

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

std::string lengthAnswer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body);
}

std::string chunkedAnswer(const std::vector<std::string>& chunks) {
  std::string s = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& c : chunks) s += chunk(c);
  return s + "0\r\n\r\n";
}

struct PiecesCase {
  std::string name;
  std::string target;
  std::string answer;
};

// A page of n bytes from "/?k=" and a value: 18 + 10 + 1 + 2 * v bytes.
std::string valueOfPage(std::size_t n) { return std::string((n - 29) / 2, 'v'); }

const std::string kLong(3000, 'b');
const std::string kPage = "Hi there, I love !<br>k => [" + kLong + "]" + kLong;

std::vector<PiecesCase> cases() {
  const std::string v255 = valueOfPage(255), v257 = valueOfPage(257);
  const std::string v2047 = valueOfPage(2047), v2049 = valueOfPage(2049);
  return {
      {"TwoParameters", "/x?a=1&k=2", lengthAnswer("Hi there, I love x!<br>a => [1]<br>k => [2]2")},
      {"JustInsideTheRoom", "/?k=" + v255,
       lengthAnswer("Hi there, I love !<br>k => [" + v255 + "]" + v255)},
      {"JustPastTheRoom", "/?k=" + v257,
       lengthAnswer("Hi there, I love !<br>k => [" + v257 + "]" + v257)},
      {"JustInsideTheBuffer", "/?k=" + v2047,
       lengthAnswer("Hi there, I love !<br>k => [" + v2047 + "]" + v2047)},
      // The sink fills its buffer from the pieces and sends it whenever it is full.
      {"JustPastTheBuffer", "/?k=" + v2049,
       chunkedAnswer({("Hi there, I love !<br>k => [" + v2049 + "]" + v2049).substr(0, 2048),
                      ("Hi there, I love !<br>k => [" + v2049 + "]" + v2049).substr(2048)})},
      {"ThreeBuffers", "/?k=" + kLong,
       chunkedAnswer({kPage.substr(0, 2048), kPage.substr(2048, 2048), kPage.substr(4096)})},
      // A long path: the greeting alone fills more than the room.
      {"LongPath", "/" + std::string(300, 'p') + "?k=1",
       lengthAnswer("Hi there, I love " + std::string(300, 'p') + "!<br>k => [1]1")},
  };
}

class GreetingPieces : public ServerFixture, public ::testing::WithParamInterface<PiecesCase> {};

TEST_P(GreetingPieces, SameBytesWhateverTheWrites) {
  Client c(port);
  c.send(get(GetParam().target));
  EXPECT_EQ(maskDate(c.readResponse()), GetParam().answer);
  EXPECT_TRUE(waitForDump("\n\n"));
  EXPECT_EQ(dumps(), get(GetParam().target) + "\n\n");
}

INSTANTIATE_TEST_SUITE_P(Table, GreetingPieces, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
