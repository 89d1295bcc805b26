#pragma once
// Loop-turn statistics, for finding what a slow answer waited for: per turn of
// a worker's loop, how long it took in user space, how long the loop was then
// in the kernel (the turn's submissions, the receive and send work a ring does
// there, and the wait for the next completions or events), how many of those
// it handled, how many connections had their input served and how many sends
// it submitted; per connection served, how long its input waited between the
// loop waking with it and its serving.
// Off unless HITHERE_TURN_STATS is set (to anything but "" or "0") when a
// loop is made: a loop without them holds a null pointer and pays one branch
// where it would count. At the loop's end they go to the standard log as one
// entry.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// Counts of non-negative values in buckets of a quarter octave: 0, 1, 2 and 3
// have one each, then each power of two is split in four, so a bucket's upper
// bound is at most 25 % above its lower one.
class Log2Histogram {
public:
  static constexpr std::size_t kBuckets = 4 + 62 * 4;

  void add(std::uint64_t v) {
    ++counts_[bucketOf(v)];
    ++count_;
    if (v > max_) max_ = v;
    sum_ += v;
  }
  void merge(const Log2Histogram& o);

  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }
  std::uint64_t sum() const { return sum_; }
  std::uint64_t inBucket(std::size_t i) const { return counts_[i]; }
  // The upper bound of the bucket that holds the p-th part (0 to 1) of the
  // values, counted from the smallest, at most the largest value seen; 0 when
  // there are none.
  std::uint64_t percentile(double p) const;

  static std::size_t bucketOf(std::uint64_t v);
  static std::uint64_t lowerBound(std::size_t bucket);
  static std::uint64_t upperBound(std::size_t bucket);

  // "n=… sum=… mean=… p50=… p90=… p99=… p99.9=… max=…", then the buckets that hold
  // any, as "lower-upper:count".
  std::string format() const;

private:
  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
  std::uint64_t sum_ = 0;
};

struct TurnStats {
  using Clock = std::chrono::steady_clock;

  // Whether HITHERE_TURN_STATS asks for them.
  static bool wanted();

  // The loop has woken with completions or events at now.
  void turnStarted(Clock::time_point now) {
    if (ended_ != Clock::time_point{}) waitNs.add(ns(now - ended_));
    started_ = now;
    inTurn_ = true;
  }
  void completionsHandled(std::size_t n) { completions_ += n; }
  // A connection's input is served, waited since the turn started.
  void inputServed(Clock::time_point now) {
    ++served_;
    inputWaitNs.add(ns(now - started_));
  }
  void sendSubmitted() { ++sends_; }
  // The loop goes back to waiting: the turn that started last ends.
  void turnEnded(Clock::time_point now);

  // The entry for the standard log; name tells which loop, and a line of
  // extra text follows the histograms when given.
  std::string report(std::string_view name, std::string_view extra = {}) const;
  // How the calling thread has fared with the scheduler so far: its time on a
  // CPU, its time runnable but waiting for one, and its switches (voluntary:
  // it waited; involuntary: it was preempted).
  static std::string threadScheduling();
  // On the loop's thread as it ends: the report, named by the thread and the
  // backend, with the thread's scheduling, as one entry of the standard log.
  void writeToLog(std::string_view backendName) const;

  Log2Histogram lengthNs;      // from waking to waiting again
  Log2Histogram waitNs;        // from going back to the kernel to waking
  Log2Histogram completions;   // per turn
  Log2Histogram served;        // connections whose input was served, per turn
  Log2Histogram sends;         // per turn: connections sent to at its end
  Log2Histogram inputWaitNs;   // per connection served
  std::uint64_t noBuffers = 0; // receives that found the buffer ring empty

private:
  static std::uint64_t ns(Clock::duration d) {
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
  }
  Clock::time_point started_{};
  Clock::time_point ended_{};
  bool inTurn_ = false;
  std::uint64_t completions_ = 0;
  std::uint64_t served_ = 0;
  std::uint64_t sends_ = 0;
};

} // namespace http
