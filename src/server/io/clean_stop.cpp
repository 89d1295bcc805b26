#include "server/io/clean_stop.hpp"

#include "server/core/request_head.hpp"
#include "server/io/body.hpp"
#include "server/io/connection_state.hpp"
#include "server/io/relief.hpp"

#include <algorithm>
#include <cstdint>

namespace http {

void markStop(Connection& c) { c.stopMark = c.in.received(); }

bool servesNextAtStop(const Connection& c) {
  if (c.body != nullptr && c.body->inProgress()) return false;
  const BufferedReader& in = c.in;
  const std::uint64_t start = in.received() - in.buffered();
  if (c.stopMark <= start) return false;
  const auto before =
      static_cast<std::size_t>(std::min<std::uint64_t>(c.stopMark - start, in.buffered()));
  return findHeadEnd(in.view().substr(0, before)) != 0;
}

StopStep stopStep(const Connection& c, const AgeList& idle,
                  std::chrono::steady_clock::time_point now) {
  // Between requests with nothing left to send. One that arrived, or had its
  // last answer, less than kIdleGrace ago may still have its next request on
  // the way (a client pipelining requests without pause, a new connection with
  // its first): it gets the rest of that time for it.
  const bool between = c.fd >= 0 && !c.task && (c.out.idle() || c.out.failed());
  if (!between || (c.ageList == &idle && c.since + kIdleGrace > now)) return StopStep::Wait;
  // A client may be sending its next request right now: it gets an end of
  // stream after its answers, not a reset that would lose them.
  if (c.in.ended() || c.out.failed()) return StopStep::Close;
  return StopStep::Linger;
}

} // namespace http
