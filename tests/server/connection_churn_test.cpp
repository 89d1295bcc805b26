// Connections that come and go while others are served: each answer reaches the
// connection that asked for it, whatever the loop did with the sockets (and the
// places in the ring they took) of the connections that left before it.

#include "test_server.hpp"

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// How the connections of a round leave: with a close after their answer, with
// a reset after their answer, with a reset while their request is still being
// read or answered, or closed by the server after an answer that says so (the
// client then sees the end of the stream).
enum class Leave { CloseAnswered, ResetAnswered, ResetAsking, ServerCloses };

struct ChurnCase {
  const char* name;
  Leave leave;
};

void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.name; }

std::string ask(const std::string& marker, bool last = false) {
  return "GET /api?echostr=" + marker + " HTTP/1.1\r\nHost: x\r\n" +
         (last ? "Connection: close\r\n" : "") + "\r\n";
}

// The answer is the echo of marker, and nothing else.
bool answers(const std::string& got, const std::string& marker) {
  return got.starts_with("HTTP/1.1 200 ") && got.ends_with("\r\n\r\n" + marker);
}

void resetOnClose(Client& c) {
  linger l{1, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

class Churn : public ServerFixture, public ::testing::WithParamInterface<ChurnCase> {};

TEST_P(Churn, EachAnswerReachesItsOwnConnection) {
  const Leave leave = GetParam().leave;
  constexpr int kRounds = 6;
  constexpr int kPerRound = 24;
  std::vector<std::unique_ptr<Client>> kept;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Client>> leaving;
    for (int i = 0; i < kPerRound; ++i) {
      auto c = std::make_unique<Client>(port);
      ASSERT_TRUE(c->connected());
      const std::string marker =
          std::string("r").append(std::to_string(round)).append("c").append(std::to_string(i));
      const bool last = leave == Leave::ServerCloses && i % 2 == 1;
      c->send(ask(marker, last));
      // Every other connection stays for the rounds after; the rest leave.
      if (i % 2 == 0) {
        const std::string got = c->readResponse();
        ASSERT_TRUE(answers(got, marker)) << marker << ": " << got;
        kept.push_back(std::move(c));
        continue;
      }
      if (leave != Leave::ResetAsking) {
        const std::string got = c->readResponse();
        ASSERT_TRUE(answers(got, marker)) << marker << ": " << got;
      }
      if (last) {
        ASSERT_TRUE(c->closedByPeer()) << marker;
      }
      if (leave == Leave::ResetAnswered || leave == Leave::ResetAsking) resetOnClose(*c);
      leaving.push_back(std::move(c));
    }
    // They leave together, while those kept ask again at once.
    leaving.clear();
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const std::string marker = "again" + std::to_string(round) + "k" + std::to_string(k);
      kept[k]->send(ask(marker));
      const std::string got = kept[k]->readResponse();
      ASSERT_TRUE(answers(got, marker)) << marker << ": " << got;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Churn,
                         ::testing::Values(ChurnCase{"CloseAnswered", Leave::CloseAnswered},
                                           ChurnCase{"ResetAnswered", Leave::ResetAnswered},
                                           ChurnCase{"ResetAsking", Leave::ResetAsking},
                                           ChurnCase{"ServerCloses", Leave::ServerCloses}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
