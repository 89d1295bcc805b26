#pragma once
// Output that must reach its descriptor whole (the request dumps): written under
// one process-wide lock so that writers never interleave, short writes finished.
// On a worker thread the bytes wait for the end of the loop's turn and leave with
// the turn's others in one call, before the turn's answers are sent.

#include <span>
#include <string>

#include <sys/uio.h>

namespace http {

// Writes every part to fd, in order and whole, under the lock. False when the
// descriptor failed (what was left is dropped).
bool writeWhole(int fd, std::span<const iovec> parts);

// Queues bytes for fd until this worker's turn ends; writes them at once when
// the thread runs no loop.
void writeAtTurnEnd(int fd, std::string bytes);

// An empty string whose storage a written batch left for reuse (new when none is
// kept), to form bytes for writeAtTurnEnd without allocating.
std::string recycledString();

// Marks the calling thread as a loop's (its output waits for flushTurnOutput).
void beginTurnOutput();
// Writes what this thread queued.
void flushTurnOutput();

} // namespace http
