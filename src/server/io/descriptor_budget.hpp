#pragma once
// The process's descriptors against its limit: how many connections are open,
// when the process comes near the limit, and how many connections to close then
// to make room for new clients.

#include "server/io/relief_log.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace http {

// Raises the soft descriptor limit to the hard limit (to the kernel's
// per-process maximum when the hard limit is unlimited). False when it could
// not; the limit is then as it was.
bool raiseDescriptorLimit();

// Opens /dev/null onto each of the standard descriptors 0, 1 and 2 that is
// closed, so that no socket, eventfd or file the process opens later takes its
// number (the dumps would go into it). Called first thing in main.
void guardStandardDescriptors();

// Shared by the accepting thread, which counts the connections it hands out,
// and the event loops, which count the ones they close.
class DescriptorBudget {
public:
  // Takes the limit (the soft limit when 0) and what the process holds besides
  // its connections now. Before the first accept.
  void start(std::size_t limit = 0);

  // Accepting thread: a connection was accepted as descriptor fd. The number
  // of connections to close to make room, 0 while the process is clear of the
  // limit.
  std::size_t accepted(int fd);
  // Accepting thread: accept failed for want of a descriptor; the number of
  // connections to close.
  std::size_t exhausted();
  // Any thread: a connection's descriptor was closed.
  void closed() { open_.fetch_sub(1, std::memory_order_relaxed); }

  // Accepting thread: starts a round of closing over `loops` loops, as the
  // last accepted() or exhausted() found the process; false while the
  // previous round is still going on.
  bool startRound(std::size_t loops);
  // A loop's thread: its part of the round is done, having closed what closed
  // says. The last loop to finish writes the round's log entry (one pass, for
  // all the loops).
  void roundDone(const ReliefTally& closed = {});

  // The server's record of relief passes, these rounds' and the memory
  // relief's.
  ReliefLog& reliefLog() { return log_; }

private:
  std::atomic<long> open_{0};
  std::atomic<std::size_t> roundsOut_{0};
  // The round under way: what its loops closed so far, and the descriptors in
  // use as it started.
  std::mutex roundMutex_;
  ReliefTally roundClosed_;     // guarded by roundMutex_
  std::uint64_t roundUsed_ = 0; // guarded by roundMutex_
  std::uint64_t lastUsed_ = 0;  // accepting thread: in use at the last accept
  ReliefLog log_;
  long limit_ = 0;
  long held_ = 0;   // descriptors that are not connections, with a spare few
  long mark_ = 0;   // where closing starts
  long target_ = 0; // where a round of closing aims to bring the process back
};

} // namespace http
