// The loop-turn statistics: the quarter-octave histogram (buckets, percentiles,
// merging, its text) and the per-turn counting of TurnStats.

#include "server/io/turn_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using http::Log2Histogram;
using http::TurnStats;
using namespace std::chrono_literals;

struct BucketCase {
  std::uint64_t value;
  std::uint64_t lower; // the bounds of the bucket that must hold it
  std::uint64_t upper;
};
void PrintTo(const BucketCase& c, std::ostream* os) { *os << c.value; }

class HistogramBuckets : public ::testing::TestWithParam<BucketCase> {};

// The bucket index is checked against kBuckets first, with an ASSERT, so the bounds are not asked
// for a bucket that does not exist.
TEST_P(HistogramBuckets, ValueLiesInItsBucket) {
  const BucketCase& c = GetParam();
  const std::size_t b = Log2Histogram::bucketOf(c.value);
  ASSERT_LT(b, Log2Histogram::kBuckets);
  EXPECT_EQ(Log2Histogram::lowerBound(b), c.lower) << c.value;
  EXPECT_EQ(Log2Histogram::upperBound(b), c.upper) << c.value;
}

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

// Small values have a bucket each; from 8 on, each power-of-two range is cut into four equal
// parts. So 8 to 15 falls into pairs, and 512 to 1023 into parts of 128, the last of which, 896 to
// 1023, holds 1000. The kTop row checks the last quarter of the highest range, where a bound
// computed carelessly would overflow.
INSTANTIATE_TEST_SUITE_P(Values, HistogramBuckets,
                         ::testing::Values(BucketCase{0, 0, 0}, BucketCase{1, 1, 1},
                                           BucketCase{3, 3, 3}, BucketCase{4, 4, 4},
                                           BucketCase{7, 7, 7}, BucketCase{8, 8, 9},
                                           BucketCase{9, 8, 9}, BucketCase{15, 14, 15},
                                           BucketCase{16, 16, 19}, BucketCase{1000, 896, 1023},
                                           BucketCase{1024, 1024, 1279},
                                           BucketCase{kTop, kTop - (kTop >> 3), kTop}));

// Every bucket starts right after the one before it ends: no value falls
// between two, none lies in two.
TEST(Log2Histogram, BucketsTileTheRange) {
  EXPECT_EQ(Log2Histogram::lowerBound(0), 0u);
  // Starts at 1 because each step looks at bucket b - 1. Both ends of a bucket must map back to
  // it, which ties bucketOf to the two bound functions.
  for (std::size_t b = 1; b < Log2Histogram::kBuckets; ++b) {
    ASSERT_EQ(Log2Histogram::lowerBound(b), Log2Histogram::upperBound(b - 1) + 1) << b;
    ASSERT_EQ(Log2Histogram::bucketOf(Log2Histogram::lowerBound(b)), b);
    ASSERT_EQ(Log2Histogram::bucketOf(Log2Histogram::upperBound(b)), b);
  }
  EXPECT_EQ(Log2Histogram::upperBound(Log2Histogram::kBuckets - 1), kTop);
}

// Against the exact quantiles of a skewed sample: never below the true value,
// never more than a bucket's width (a quarter) above it.
TEST(Log2Histogram, PercentilesBoundTheTrueOnes) {
  // The fixed seed makes the sample the same on each run with a given standard library.
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> dist(10.0, 1.5);
  std::vector<std::uint64_t> values;
  Log2Histogram h;
  for (int i = 0; i < 20000; ++i) {
    const auto v = static_cast<std::uint64_t>(dist(rng));
    values.push_back(v);
    h.add(v);
  }
  std::sort(values.begin(), values.end());
  for (double p : {0.0, 0.5, 0.9, 0.99, 0.999, 1.0}) {
    // Nearest rank, counted from 1: p = 0.5 of 20000 values is rank 10000, index 9999. The max
    // with 1 keeps p = 0 on the smallest value instead of index -1.
    const std::size_t rank = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))));
    const std::uint64_t exact = values[rank - 1];
    const std::uint64_t got = h.percentile(p);
    EXPECT_GE(got, exact) << p;
    // A bucket's upper bound is less than a quarter above its lower one; the extra 1 makes up for
    // the integer division.
    EXPECT_LE(got, exact + exact / 4 + 1) << p;
  }
  // Exact, not just within a bucket: the top percentile is the largest value added, not the upper
  // bound of its bucket.
  EXPECT_EQ(h.percentile(1.0), values.back());
  EXPECT_EQ(h.max(), values.back());
  EXPECT_EQ(h.count(), values.size());
}

TEST(Log2Histogram, EmptyHasNoPercentiles) {
  Log2Histogram h;
  EXPECT_EQ(h.percentile(0.99), 0u);
  // The mean of no values prints as 0, and the bucket list is left out together with its " | ".
  EXPECT_EQ(h.format(), "n=0 sum=0 mean=0 p50=0 p90=0 p99=0 p99.9=0 max=0");
}

TEST(Log2Histogram, MergeAddsCountsAndKeepsTheLargest) {
  Log2Histogram a, b;
  for (std::uint64_t v : {1u, 2u, 2u, 100u}) a.add(v);
  for (std::uint64_t v : {2u, 5000u}) b.add(v);
  a.merge(b);
  EXPECT_EQ(a.count(), 6u);
  EXPECT_EQ(a.sum(), 1u + 2 + 2 + 100 + 2 + 5000);
  EXPECT_EQ(a.max(), 5000u);
  EXPECT_EQ(a.inBucket(Log2Histogram::bucketOf(2)), 3u);
  // Rank 3 of 1, 2, 2, 2, 100, 5000.
  EXPECT_EQ(a.percentile(0.5), 2u);
  // The mean is cut to an integer: 5107 / 6 gives 851. 5000 lies in the bucket 4096 to 5119, but
  // the text ends that bucket at the largest value seen, and p90 (rank 6) likewise reads 5000.
  EXPECT_EQ(a.format(),
            "n=6 sum=5107 mean=851 p50=2 p90=5000 p99=5000 p99.9=5000 max=5000 | 1-1:1 2-2:3 "
            "96-111:1 4096-5000:1");
}

// One turn's counts land in the histograms when it ends, and start afresh; the
// end before the first wake-up, and the first wake-up's wait, count nothing.
TEST(TurnStats, CountsEachTurnAtItsEnd) {
  // Times are passed in, so the test needs no sleeping and the sums are exact. The end at t0 has
  // no turn to count, yet it is where the first wait begins.
  TurnStats s;
  const auto t0 = TurnStats::Clock::time_point{} + 1h;
  s.turnEnded(t0);
  EXPECT_EQ(s.lengthNs.count(), 0u);

  s.turnStarted(t0 + 100us);
  s.completionsHandled(3);
  s.completionsHandled(2);
  s.inputServed(t0 + 110us);
  s.inputServed(t0 + 130us);
  s.sendSubmitted();
  s.turnEnded(t0 + 150us);

  s.turnStarted(t0 + 1150us);
  s.turnEnded(t0 + 1160us);

  // The turns last 50 and 10 us. The waits run from one end to the next start: 100 us from t0,
  // then 1000 us from t0 + 150 us.
  EXPECT_EQ(s.lengthNs.count(), 2u);
  EXPECT_EQ(s.lengthNs.max(), 50'000u);
  EXPECT_EQ(s.lengthNs.sum(), 60'000u);
  EXPECT_EQ(s.waitNs.count(), 2u);
  EXPECT_EQ(s.waitNs.sum(), 100'000u + 1'000'000u);
  EXPECT_EQ(s.completions.sum(), 5u);
  // The two calls of one turn, 3 and 2, are added up before they reach the histogram, so the
  // largest entry is 5 and not 3.
  EXPECT_EQ(s.completions.max(), 5u);
  EXPECT_EQ(s.completions.inBucket(0), 1u); // the second turn had none
  EXPECT_EQ(s.served.sum(), 2u);
  EXPECT_EQ(s.sends.sum(), 1u);
  // One entry for each input served, not for each turn, measured from the start of the turn: 10
  // and 30 us.
  EXPECT_EQ(s.inputWaitNs.count(), 2u);
  EXPECT_EQ(s.inputWaitNs.sum(), 10'000u + 30'000u);

  const std::string r = s.report("loop 7");
  // rfind from position 0 can only match at the start, so this checks the heading line.
  EXPECT_EQ(r.rfind("turn stats of loop 7: 2 turns, 0 receives found no buffer\n", 0), 0u) << r;
  // The leading LF and indent pin each row to the start of a line.
  for (const char* row :
       {"\n  turn ns: n=2 sum=60000 ", "\n  wait ns: n=2 ", "\n  completions: n=2 sum=5 ",
        "\n  served: n=2 sum=2 ", "\n  sends: n=2 sum=1 ", "\n  input wait ns: n=2 sum=40000 "})
    EXPECT_NE(r.find(row), std::string::npos) << row << " in\n" << r;
  EXPECT_EQ(r.find("scheduler"), std::string::npos);
  const std::string withExtra = s.report("loop 7", "scheduler: text");
  EXPECT_TRUE(withExtra.ends_with("\n  scheduler: text\n")) << withExtra;
  // The extra text is appended to an otherwise equal report, which also shows that the first call
  // to report left the counts as they were.
  EXPECT_EQ(withExtra.substr(0, r.size()), r);
}

} // namespace
