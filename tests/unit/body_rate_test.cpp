// A body's rate as the loop judges it near the descriptor limit: over the last
// window, or over its life while it is younger, and never before it is a few
// seconds old.

#include "server/io/body_rate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr std::uint64_t kBefore = 700; // bytes the connection received before the body

struct RateCase {
  const char* name;
  // The body's bytes received by each moment since its start.
  std::function<std::uint64_t(milliseconds)> bytesBy;
  milliseconds judgedAt;
  // The smallest and largest rate accepted; nothing when the body is too young.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;
  milliseconds tickEvery = 1000ms; // how often the loop notes the count
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

// Bytes at a steady rate from `from` on.
std::function<std::uint64_t(milliseconds)> steady(std::uint64_t perSecond,
                                                  milliseconds from = 0ms) {
  return [=](milliseconds t) {
    return t <= from ? 0 : static_cast<std::uint64_t>((t - from).count()) * perSecond / 1000;
  };
}

class Judged : public ::testing::TestWithParam<RateCase> {};

TEST_P(Judged, OverTheLastWindowOrTheLifeSoFar) {
  const RateCase& c = GetParam();
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  http::BodyRate rate;
  rate.start(t0, kBefore);
  for (milliseconds t = c.tickEvery; t <= c.judgedAt; t += c.tickEvery)
    rate.note(t0 + t, kBefore + c.bytesBy(t), 10s);
  auto got = rate.perSecond(t0 + c.judgedAt, kBefore + c.bytesBy(c.judgedAt), 10s, 5s);
  if (!c.expected) {
    EXPECT_FALSE(got) << *got;
    return;
  }
  ASSERT_TRUE(got);
  EXPECT_GE(*got, c.expected->first);
  EXPECT_LE(*got, c.expected->second);
}

INSTANTIATE_TEST_SUITE_P(
    BodyRate, Judged,
    ::testing::Values(
        RateCase{"too young to judge, though nothing came", steady(0), 4900ms, std::nullopt},
        RateCase{"young: over its life so far", steady(100), 6s, std::pair{100u, 100u}},
        RateCase{"steady over a long body", steady(2000), 60s, std::pair{2000u, 2000u}},
        // Over its life this one would average 3,333 bytes/s.
        RateCase{"a burst, then silence",
                 [](milliseconds t) { return std::min<std::uint64_t>(t.count(), 2000) * 50; }, 30s,
                 std::pair{0u, 0u}},
        // Over its life: 1,875 bytes/s.
        RateCase{"silence, then fast", steady(5000, 20s), 32s, std::pair{4000u, 5000u}},
        // Over its life: about 2,550 bytes/s.
        RateCase{"fast, then slow",
                 [](milliseconds t) {
                   return t <= 20s ? steady(5000)(t) : 100'000 + steady(100)(t - 20s);
                 },
                 40s, std::pair{100u, 100u}},
        // A busy loop notes seldom: the window only grows, never shrinks
        // below 10 s (here 12 s of 100 bytes/s after a fast start).
        RateCase{"notes far apart",
                 [](milliseconds t) {
                   return t <= 18s ? steady(5000)(t) : 90'000 + steady(100)(t - 18s);
                 },
                 30s, std::pair{100u, 100u}, 3000ms}));

TEST(BodyRate, NextBodyStartsAfresh) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  http::BodyRate rate;
  rate.start(t0, 0);
  for (int s = 1; s <= 20; ++s) rate.note(t0 + std::chrono::seconds(s), 0, 10s);
  // The next request's body on the same connection, 1 MB later: judged on its
  // own bytes and its own age only.
  const auto t1 = t0 + 30s;
  rate.start(t1, 1'000'000);
  EXPECT_FALSE(rate.perSecond(t1 + 4s, 1'000'000, 10s, 5s));
  rate.note(t1 + 2s, 1'000'000 + 6000, 10s);
  EXPECT_EQ(rate.perSecond(t1 + 6s, 1'000'000 + 18'000, 10s, 5s), 3000u);
}

} // namespace
