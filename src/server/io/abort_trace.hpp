#pragma once
// The text of a handler's abort: its stack trace, one line per frame, with the
// function, file and line of each where the binary's line tables say them.
// Internal to the server layer.

#include <boost/stacktrace.hpp>

#include <string>

namespace http {

// The stack where a handler aborted, innermost frame first.
struct AbortTrace {
  boost::stacktrace::stacktrace frames;
};

// The stack trace of an aborted request, one numbered line per frame, cut at
// 64 KiB.
std::string traceText(const boost::stacktrace::stacktrace& st);

} // namespace http
