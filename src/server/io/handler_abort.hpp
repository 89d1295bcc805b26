#pragma once
// HandlerAbort: what a handler throws to abort its request. Light to include:
// the stack trace it carries is known only to the server layer.

#include <memory>
#include <stdexcept>
#include <string>

namespace http {

struct AbortTrace;

// Thrown by a handler to abort its request: the connection is closed and one log
// entry names the reason, with the stack where the abort was thrown.
class HandlerAbort : public std::runtime_error {
public:
  // Captures the stack of the caller: its first frame is the function that throws.
  explicit HandlerAbort(const std::string& reason);
  const AbortTrace& trace() const { return *trace_; }

private:
  // Shared, so that copying the exception neither allocates nor throws.
  std::shared_ptr<const AbortTrace> trace_;
};

} // namespace http
