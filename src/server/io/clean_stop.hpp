#pragma once
// The clean stop, connection by connection: which requests a connection still
// serves once the stop has begun, which answer is its last, and what the
// draining loop does with it each time it looks. The loop applies these.
// Internal to the server layer.

#include "server/io/loop_side.hpp"

#include <chrono>

namespace http {

// How often a draining loop looks again at its connections (new ones that have
// not sent anything among them).
inline constexpr int kDrainTickMs = 50;

// The loop has seen the stop begin: the bytes c has read by now bound the
// requests it still serves.
void markStop(Connection& c);

// During a clean stop, for the answer being planned: whether another request
// follows it whole among the bytes c had read when the stop began (it is then
// served too, and the connection stays open for it; otherwise the answer is the
// last and carries "Connection: close").
bool servesNextAtStop(const Connection& c);

// What a draining loop does with a connection now.
enum class StopStep {
  Wait,   // it is serving, has output leaving, or may still get a request on its way
  Close,  // its input has ended or its output failed: closed at once
  Linger, // closed after lingering, so that a client still sending sees no reset
};
// The step for c; idle is the loop's list of idle connections.
StopStep stopStep(const Connection& c, const AgeList& idle,
                  std::chrono::steady_clock::time_point now);

} // namespace http
