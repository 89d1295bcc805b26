// The loop-turn statistics asked for through HITHERE_TURN_STATS: each worker's
// loop writes them to the standard log as it ends, and counts what it served;
// without them the log holds nothing of them.

#include "test_server.hpp"

#include <cstdlib>
#include <regex>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

struct StatsCase {
  const char* name;
  const char* value; // HITHERE_TURN_STATS, or unset
  bool reported;
};
void PrintTo(const StatsCase& c, std::ostream* os) { *os << c.name; }

constexpr int kConnections = 3;
constexpr int kRequests = 20; // on each connection

class TurnStatsReport : public ServerFixture, public ::testing::WithParamInterface<StatsCase> {
protected:
  void SetUp() override {
    if (const char* old = std::getenv("HITHERE_TURN_STATS")) old_ = old;
    if (GetParam().value != nullptr) ::setenv("HITHERE_TURN_STATS", GetParam().value, 1);
    else ::unsetenv("HITHERE_TURN_STATS");
    ServerFixture::SetUp();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    if (old_) ::setenv("HITHERE_TURN_STATS", old_->c_str(), 1);
    else ::unsetenv("HITHERE_TURN_STATS");
  }

  // The sums of a row ("served", "sends", ...) over the loops' reports, and
  // how many reports had it.
  std::pair<std::uint64_t, int> rowSum(const std::string& text, const std::string& row,
                                       const char* field) {
    const std::regex re("\n  " + row + ": n=([0-9]+) sum=([0-9]+) ");
    std::uint64_t sum = 0;
    int rows = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
      sum += std::stoull((*it)[std::string_view(field) == "n" ? 1 : 2].str());
      ++rows;
    }
    return {sum, rows};
  }

private:
  std::optional<std::string> old_;
};

TEST_P(TurnStatsReport, WrittenAtTheEndWhenAskedFor) {
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<Client>(port));
    for (int r = 0; r < kRequests; ++r)
      for (auto& c : clients) {
        c->send("GET /api?echostr=t HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(c->readResponse().ends_with("\r\n\r\nt"));
      }
  }
  shutdownServer();
  ASSERT_TRUE(waitServerEnded(5s));
  const std::string text = log();
  if (!GetParam().reported) {
    EXPECT_EQ(text.find("turn stats"), std::string::npos) << text;
    return;
  }
  const std::regex head(R"(turn stats of loop [0-9]+ \((io_uring|epoll)\): ([0-9]+) turns, )"
                        R"(([0-9]+) receives found no buffer\n)");
  const auto heads =
      std::distance(std::sregex_iterator(text.begin(), text.end(), head), std::sregex_iterator());
  EXPECT_EQ(heads, 2) << "one report per worker:\n" << text;
  const std::string backendName = backend() == http::Backend::Uring ? "io_uring" : "epoll";
  EXPECT_NE(text.find("(" + backendName + "): "), std::string::npos) << text;

  // And how each loop's thread fared with the scheduler.
  const std::regex sched(
      R"(\n  scheduler: on a CPU [0-9.]+ ms, runnable but waiting for one [0-9.]+ ms, )"
      R"([0-9]+ slices; [0-9]+ voluntary and [0-9]+ involuntary switches\n)");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(text.begin(), text.end(), sched), std::sregex_iterator()),
      2)
      << text;

  // Every request's input was served at least once, and each waited: one
  // wait per serving.
  const auto [served, servedRows] = rowSum(text, "served", "sum");
  EXPECT_EQ(servedRows, 2);
  EXPECT_GE(served, std::uint64_t{kConnections * kRequests});
  const auto [waits, waitRows] = rowSum(text, "input wait ns", "n");
  EXPECT_EQ(waitRows, 2);
  EXPECT_EQ(waits, served);
  // Every answer left in a send of its own (the client waited for each).
  EXPECT_GE(rowSum(text, "sends", "sum").first, std::uint64_t{kConnections * kRequests});
  // The loops woke for the requests: completions or events were handled.
  EXPECT_GE(rowSum(text, "completions", "sum").first, std::uint64_t{kConnections * kRequests});
  // One turn length per turn, at least as many turns as the turns serving.
  const auto [turns, turnRows] = rowSum(text, "turn ns", "n");
  EXPECT_EQ(turnRows, 2);
  EXPECT_EQ(rowSum(text, "served", "n").first, turns);
}

INSTANTIATE_TEST_SUITE_P(Settings, TurnStatsReport,
                         ::testing::Values(StatsCase{"On", "1", true},
                                           StatsCase{"Zero", "0", false},
                                           StatsCase{"Empty", "", false},
                                           StatsCase{"Unset", nullptr, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
