// A handler's abort carries its reason and the stack where it was thrown: the
// first frame is the function that threw, not the exception's own constructor,
// and a copy of the exception shares the trace.

#include "server/io/abort_trace.hpp"
#include "server/io/handler_abort.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

[[gnu::noinline]] void abortHere() { throw http::HandlerAbort("the reason"); }

[[gnu::noinline]] void callsAbortHere() {
  abortHere();
  // Keeps the call from becoming a jump, so that this function is a frame.
  asm volatile("" ::: "memory");
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(HandlerAbort, TraceStartsAtTheThrower) {
  try {
    callsAbortHere();
    FAIL() << "no abort";
  } catch (const http::HandlerAbort& a) {
    EXPECT_STREQ(a.what(), "the reason");
    const std::string text = http::traceText(a.trace().frames);
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_GE(lines.size(), 2u) << text;
    EXPECT_NE(lines[0].find("::abortHere() at "), std::string::npos) << text;
    EXPECT_NE(lines[1].find("::callsAbortHere() at "), std::string::npos) << text;

    const http::HandlerAbort copy = a;
    EXPECT_EQ(&copy.trace(), &a.trace());
  }
}

} // namespace
