/*
 * Collects how a loop thread spends its turns and prints it as one log entry. Values fall into
 * histograms whose bucket is computed from the value's top bits, so adding costs no search and
 * percentiles are approximate. While a turn runs, plain counters gather its events, and the end of
 * the turn moves them into the histograms. Starts and ends must alternate, since each interval is
 * measured from the time the other one stored.
 */
#include "server/io/turn_stats.hpp"

#include "server/io/std_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

namespace http {

// The top set bit picks the power of two and the two bits below it pick the quarter. For 13, e is
// 3 and sub is (13 >> 1) & 3 = 2, which gives bucket 10, holding 12 and 13.
std::size_t Log2Histogram::bucketOf(std::uint64_t v) {
  if (v < 4) return static_cast<std::size_t>(v);
  const int e = 63 - std::countl_zero(v); // 2 to 63
  const auto sub = static_cast<std::size_t>((v >> (e - 2)) & 3);
  return 4 + static_cast<std::size_t>(e - 2) * 4 + sub;
}

std::uint64_t Log2Histogram::lowerBound(std::size_t bucket) {
  if (bucket < 4) return bucket;
  const std::size_t e = (bucket - 4) / 4 + 2;
  const std::uint64_t sub = (bucket - 4) % 4;
  return (4 + sub) << (e - 2);
}

std::uint64_t Log2Histogram::upperBound(std::size_t bucket) {
  if (bucket < 4) return bucket;
  const std::size_t e = (bucket - 4) / 4 + 2;
  // The bound is inclusive. In the last bucket e is 63, and adding the width less one to 7 << 61
  // gives exactly the largest 64-bit value, without wrapping.
  return lowerBound(bucket) + ((std::uint64_t{1} << (e - 2)) - 1);
}

void Log2Histogram::merge(const Log2Histogram& o) {
  for (std::size_t i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
  count_ += o.count_;
  max_ = std::max(max_, o.max_);
  sum_ += o.sum_;
}

std::uint64_t Log2Histogram::percentile(double p) const {
  if (count_ == 0) return 0;
  p = std::clamp(p, 0.0, 1.0);
  auto rank = static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(count_)));
  // A p of 0 gives rank 0, which would stop at the first bucket even if that is empty, so the rank
  // starts at 1. With 10 values, p = 0.99 gives rank 10.
  rank = std::clamp<std::uint64_t>(rank, 1, count_);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += counts_[i];
    if (seen >= rank) return std::min(upperBound(i), max_);
  }
  return max_;
}

std::string Log2Histogram::format() const {
  fmt::memory_buffer out;
  const double mean = count_ == 0 ? 0.0 : static_cast<double>(sum_) / static_cast<double>(count_);
  fmt::format_to(std::back_inserter(out),
                 "n={} sum={} mean={:.0f} p50={} p90={} p99={} p99.9={} max={}", count_, sum_, mean,
                 percentile(0.5), percentile(0.9), percentile(0.99), percentile(0.999), max_);
  if (count_ > 0) {
    fmt::format_to(std::back_inserter(out), " |");
    for (std::size_t i = 0; i < kBuckets; ++i)
      if (counts_[i] != 0)
        fmt::format_to(std::back_inserter(out), " {}-{}:{}", lowerBound(i),
                       std::min(upperBound(i), max_), counts_[i]);
  }
  return fmt::to_string(out);
}

bool TurnStats::wanted() {
  const char* v = std::getenv("HITHERE_TURN_STATS");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

void TurnStats::turnEnded(Clock::time_point now) {
  // The first end comes before any wake-up: nothing to count yet.
  if (inTurn_) {
    lengthNs.add(ns(now - started_));
    // Taking each counter and zeroing it in one step makes the next turn start from nothing.
    completions.add(std::exchange(completions_, 0));
    served.add(std::exchange(served_, 0));
    sends.add(std::exchange(sends_, 0));
    inTurn_ = false;
  }
  // Set on the first end too, because the next turn's start measures its wait from here.
  ended_ = now;
}

std::string TurnStats::threadScheduling() {
  std::string out = "scheduler:";
  unsigned long long ran = 0, waited = 0, slices = 0;
  if (std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    // The first two numbers are nanoseconds, hence the division by 1e6 for milliseconds. If the
    // file cannot be opened or read, this part is left out of the text.
    if (std::fscanf(f, "%llu %llu %llu", &ran, &waited, &slices) == 3)
      out += fmt::format(" on a CPU {:.1f} ms, runnable but waiting for one {:.1f} ms, {} slices;",
                         static_cast<double>(ran) / 1e6, static_cast<double>(waited) / 1e6, slices);
    std::fclose(f);
  }
  rusage ru{};
  if (::getrusage(RUSAGE_THREAD, &ru) == 0)
    out += fmt::format(" {} voluntary and {} involuntary switches", ru.ru_nvcsw, ru.ru_nivcsw);
  return out;
}

std::string TurnStats::report(std::string_view name, std::string_view extra) const {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out),
                 "turn stats of {}: {} turns, {} receives found no buffer\n", name,
                 lengthNs.count(), noBuffers);
  const std::pair<const char*, const Log2Histogram*> rows[] = {
      {"turn ns", &lengthNs}, {"wait ns", &waitNs}, {"completions", &completions},
      {"served", &served},    {"sends", &sends},    {"input wait ns", &inputWaitNs},
  };
  for (const auto& [label, h] : rows)
    fmt::format_to(std::back_inserter(out), "  {}: {}\n", label, h->format());
  if (!extra.empty()) fmt::format_to(std::back_inserter(out), "  {}\n", extra);
  return fmt::to_string(out);
}

void TurnStats::writeToLog(std::string_view backendName) const {
  logEntry(report(fmt::format("loop {} ({})", ::gettid(), backendName), threadScheduling()));
}

} // namespace http
