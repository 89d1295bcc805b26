#pragma once
// The wake-up of an event loop: an eventfd that the loop waits on beside its
// sockets, signalled from any thread when something was handed to the loop (a
// connection, a stop, written dumps, an outside event a handler waits for).

namespace http {

// A new wake descriptor for a loop (non-blocking, closed on exec); -1 when none
// could be made.
int openLoopWake();

// Any thread: wakes the loop that waits on wakeFd (nothing when it is -1). Never
// blocks and never fails: a counter that cannot be raised further has woken the
// loop already.
void wakeLoop(int wakeFd);

} // namespace http
