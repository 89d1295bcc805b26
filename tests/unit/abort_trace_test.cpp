// The text of an aborted request's stack trace: one numbered line per frame,
// each naming its function (with file and line where the line tables have
// them), cut at 64 KiB however deep the stack.

#include "server/io/abort_trace.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/stacktrace.hpp>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kCut = 65'536;

// Captures the stack depth calls below the caller.
[[gnu::noinline]] boost::stacktrace::stacktrace captureAt(int depth) {
  if (depth > 0) {
    boost::stacktrace::stacktrace st = captureAt(depth - 1);
    // Keeps the call from becoming a jump, so that each level is a frame.
    asm volatile("" ::: "memory");
    return st;
  }
  return boost::stacktrace::stacktrace();
}

// Whether line ends in "captureAt(int) at <path>abort_trace_test.cpp:<line>".
bool namesCapture(const std::string& line) {
  const std::string call = "captureAt(int) at ";
  const std::string file = "abort_trace_test.cpp:";
  const std::size_t at = line.find(call);
  const std::size_t colon = line.rfind(file);
  if (at == std::string::npos || colon == std::string::npos || colon < at) return false;
  const std::string number = line.substr(colon + file.size());
  return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct TraceCase {
  const char* name;
  int depth;
  bool cut; // the text reaches the cut
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class AbortTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(AbortTrace, NumbersEveryFrameAndCutsAt64KiB) {
  const TraceCase& t = GetParam();
  const boost::stacktrace::stacktrace st = captureAt(t.depth);
  ASSERT_GT(st.size(), static_cast<std::size_t>(t.depth));
  const std::string text = http::traceText(st);

  if (t.cut) {
    EXPECT_EQ(text.size(), kCut);
  } else {
    EXPECT_LT(text.size(), kCut);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
  }
  const std::vector<std::string> lines = linesOf(text);
  // Every frame whole until the cut; only the last line may be cut short.
  if (!t.cut) EXPECT_EQ(lines.size(), st.size());
  else EXPECT_LT(lines.size(), st.size());
  const std::size_t whole = t.cut ? lines.size() - 1 : lines.size();
  for (std::size_t i = 0; i < whole; ++i) {
    const std::string number = fmt::format("{:>2}# ", i);
    EXPECT_EQ(lines[i].substr(0, number.size()), number) << lines[i];
    // Then what the frame is: a name or an address, never nothing.
    ASSERT_GT(lines[i].size(), number.size()) << lines[i];
    EXPECT_NE(lines[i][number.size()], ' ') << lines[i];
  }
  // The capturing function is named, with this file and a line.
  std::size_t named = 0;
  for (std::size_t i = 0; i < whole; ++i) named += namesCapture(lines[i]) ? 1 : 0;
  EXPECT_GE(named, t.cut ? std::size_t{1} : static_cast<std::size_t>(t.depth) + 1) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, AbortTrace,
                         ::testing::Values(TraceCase{"Shallow", 0, false},
                                           TraceCase{"TwelveDeep", 12, false},
                                           TraceCase{"DeeperThanTheCut", 3000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
