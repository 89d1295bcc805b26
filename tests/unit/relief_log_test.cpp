// The relief log: an entry's text names what a pass closed and why with the
// figures it began with; entries come at most once a second, the passes held
// back meanwhile counted in the next entry, or in one of their own once the
// second is over.

#include "log_support.hpp"
#include "server/io/relief_log.hpp"
#include "server/io/std_log.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using http::ReliefReason;
using http::ReliefTally;
using unit_support::TempFile;
using unit_support::timestampPrefixLength;
using namespace std::chrono_literals;

// The three counts of a tally are given in the order the texts name them: idle connections,
// stalled partial heads, slow bodies. So {1, 1, 1} reads "1 idle connection, 1 stalled partial
// head and 1 slow body".
struct TextCase {
  const char* label;
  ReliefReason why;
  ReliefTally closed;
  std::uint64_t used, limit;
  ReliefTally heldBack;
  // With 0 passes held back, the expected text has no "also ..." part.
  std::size_t heldBackPasses;
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

class ReliefEntryText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReliefEntryText, Reads) {
  const TextCase& c = GetParam();
  EXPECT_EQ(http::reliefEntry(c.why, c.closed, c.used, c.limit, c.heldBack, c.heldBackPasses),
            c.text);
}

// 1,048,576 as a 64-bit value, so products such as 1024 * kMiB are worked out in 64 bits.
constexpr std::uint64_t kMiB = 1u << 20;

// Zero counts are left out and "and" joins the last two parts. Descriptor figures are plain
// numbers with thousands separators; memory figures are MiB with one decimal, rounded: one byte
// less than 1000 MiB reads "1,000.0", not "999.9".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReliefEntryText,
    ::testing::Values(
        TextCase{"Idle",
                 ReliefReason::DescriptorLimit,
                 {12, 0, 0},
                 4089,
                 4096,
                 {},
                 0,
                 "closed 12 idle connections near the descriptor limit (4,089 of 4,096 in use)"},
        TextCase{"OneOfEach",
                 ReliefReason::DescriptorLimit,
                 {1, 1, 1},
                 93,
                 96,
                 {},
                 0,
                 "closed 1 idle connection, 1 stalled partial head and 1 slow body near the "
                 "descriptor limit (93 of 96 in use)"},
        TextCase{"HeadsAndBodies",
                 ReliefReason::DescriptorLimit,
                 {0, 2, 3},
                 1'048'000,
                 1'048'576,
                 {},
                 0,
                 "closed 2 stalled partial heads and 3 slow bodies near the descriptor limit "
                 "(1,048,000 of 1,048,576 in use)"},
        TextCase{"Memory",
                 ReliefReason::MemoryBudget,
                 {0, 1, 0},
                 7 * kMiB + kMiB / 2,
                 8 * kMiB,
                 {},
                 0,
                 "closed 1 stalled partial head near the memory budget (7.5 of 8.0 MiB in use)"},
        TextCase{"MemoryLarge",
                 ReliefReason::MemoryBudget,
                 {0, 1234, 0},
                 1000 * kMiB - 1,
                 1024 * kMiB,
                 {},
                 0,
                 "closed 1,234 stalled partial heads near the memory budget (1,000.0 of 1,024.0 "
                 "MiB in use)"},
        TextCase{"HeldBack",
                 ReliefReason::DescriptorLimit,
                 {1, 0, 0},
                 96,
                 96,
                 {40, 5, 0},
                 7,
                 "closed 1 idle connection near the descriptor limit (96 of 96 in use); also 40 "
                 "idle connections and 5 stalled partial heads in 7 more passes since the last "
                 "entry"},
        TextCase{"OneHeldBack",
                 ReliefReason::MemoryBudget,
                 {0, 2, 0},
                 3 * kMiB,
                 3 * kMiB,
                 {0, 1, 0},
                 1,
                 "closed 2 stalled partial heads near the memory budget (3.0 of 3.0 MiB in use); "
                 "also 1 stalled partial head in 1 more pass since the last entry"}),
    [](const auto& info) { return std::string(info.param.label); });

// The entry without a pass of its own starts with "closed" instead of "also" and gives neither a
// reason nor figures in use, since the passes it sums may have had different reasons.
TEST(HeldBackEntry, Reads) {
  EXPECT_EQ(http::heldBackEntry({45, 0, 2}, 7),
            "closed 45 idle connections and 2 slow bodies in 7 more passes since the last entry");
}

// The log's entries, without their timestamps.
std::vector<std::string> entries(const std::string& log) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = log.find('\n', at);
    // Without a last newline, end is npos and end - at is a huge count, which substr cuts to the
    // rest of the string.
    const std::string line = log.substr(at, end - at);
    out.push_back(line.substr(timestampPrefixLength(line)));
    // npos + 1 would wrap to 0 and start the loop again from the beginning, so an unfinished last
    // line moves at to the end instead.
    at = end == std::string::npos ? log.size() : end + 1;
  }
  return out;
}

// Entries go to a temporary file for the length of each test. The log takes its times as
// arguments, so the tests step through seconds without sleeping.
class ReliefLogTiming : public ::testing::Test {
protected:
  void SetUp() override { old_ = http::setLogDescriptor(file_.fd()); }
  // Runs before file_ is destroyed, so the process-wide log does not keep pointing at the test's
  // file.
  void TearDown() override { http::setLogDescriptor(old_); }
  std::vector<std::string> written() const { return entries(file_.contents()); }

  TempFile file_;
  int old_ = 2;
  http::ReliefLog log_;
  const http::ReliefLog::Clock::time_point t0_{std::chrono::hours(1)};
};

// Passes 1 to 99 fall between 10 ms and 990 ms after the first entry, so all of them are held
// back.
TEST_F(ReliefLogTiming, PassesWithinASecondAreHeldBackAndCounted) {
  log_.pass(ReliefReason::DescriptorLimit, {2, 0, 0}, 95, 96, t0_);
  // A storm: a pass every 10 ms, each closing one.
  for (int i = 1; i < 100; ++i)
    log_.pass(ReliefReason::DescriptorLimit, {0, 0, 1}, 96, 96, t0_ + i * 10ms);
  // One millisecond short of the second, a flush must still write nothing.
  log_.flush(t0_ + 999ms);
  EXPECT_EQ(written(),
            std::vector<std::string>{
                "closed 2 idle connections near the descriptor limit (95 of 96 in use)"});
  // At exactly 1000 ms the second is over. The pass gets its own entry, which also carries the 99
  // held-back passes of one slow body each, although their reason was another.
  log_.pass(ReliefReason::MemoryBudget, {0, 1, 0}, 8 * kMiB, 8 * kMiB, t0_ + 1000ms);
  EXPECT_EQ(written(),
            (std::vector<std::string>{
                "closed 2 idle connections near the descriptor limit (95 of 96 in use)",
                "closed 1 stalled partial head near the memory budget (8.0 of 8.0 MiB in use); "
                "also 99 slow bodies in 99 more passes since the last entry"}));
}

TEST_F(ReliefLogTiming, HeldBackPassesGetAnEntryOnceTheSecondIsOver) {
  log_.pass(ReliefReason::DescriptorLimit, {1, 0, 0}, 96, 96, t0_);
  log_.pass(ReliefReason::DescriptorLimit, {3, 0, 0}, 96, 96, t0_ + 200ms);
  // Held back for another reason than the pass before it, yet summed with it: 3 idle connections
  // and 2 partial heads in 2 passes.
  log_.pass(ReliefReason::MemoryBudget, {0, 2, 0}, kMiB, kMiB, t0_ + 400ms);
  log_.flush(t0_ + 900ms);
  EXPECT_EQ(written().size(), 1u);
  log_.flush(t0_ + 1000ms);
  // Nothing is held back any more: later flushes write nothing.
  log_.flush(t0_ + 5000ms);
  EXPECT_EQ(written(),
            (std::vector<std::string>{
                "closed 1 idle connection near the descriptor limit (96 of 96 in use)",
                "closed 3 idle connections and 2 stalled partial heads in 2 more passes since "
                "the last entry"}));
  // The flush's entry counts as one: a pass within a second of it is held back.
  log_.pass(ReliefReason::DescriptorLimit, {1, 0, 0}, 96, 96, t0_ + 1500ms);
  // 1500 ms is more than a second after the first entry but only 500 ms after the flush's entry at
  // 1000 ms, so the count stays at 2.
  EXPECT_EQ(written().size(), 2u);
}

// An empty tally is neither written nor counted as held back, so the flush two seconds later has
// nothing to report.
TEST_F(ReliefLogTiming, APassThatClosedNothingIsNotLogged) {
  log_.pass(ReliefReason::DescriptorLimit, {}, 96, 96, t0_);
  log_.flush(t0_ + 2s);
  EXPECT_TRUE(written().empty());
  // Nor does it hold back the next one.
  log_.pass(ReliefReason::DescriptorLimit, {1, 0, 0}, 96, 96, t0_ + 10ms);
  // The pass came 10 ms after the empty one. Had the empty pass started a second of its own, this
  // one would be held back and the file would still be empty.
  EXPECT_EQ(written().size(), 1u);
}

} // namespace
