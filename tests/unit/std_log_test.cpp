// The standard log: an entry is "YYYY/MM/DD HH:MM:SS " in local time, the
// message, and one LF at most added; a system error reads as the C library's
// text with a lower-case first letter.

#include "log_support.hpp"
#include "scoped_env.hpp"
#include "server/io/std_log.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <string>

#include <errno.h>

namespace {

using unit_support::ScopedTimeZone;
using unit_support::timestampPrefixLength;

using unit_support::localNow;
using unit_support::TempFile;

struct EntryCase {
  const char* label;
  std::string message;
  std::string written; // what follows the prefix
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.label; }

class LogEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(LogEntryTest, Writes) {
  TempFile file;
  ASSERT_GE(file.fd(), 0);
  // A zone far from UTC, so a prefix in UTC would not pass for local time.
  ScopedTimeZone tz("XYZ-5:30");
  const int old = http::setLogDescriptor(file.fd());
  const std::string before = localNow();
  http::logEntry(GetParam().message);
  const std::string after = localNow();
  http::setLogDescriptor(old);

  const std::string entry = file.contents();
  const std::size_t prefix = timestampPrefixLength(entry);
  ASSERT_NE(prefix, 0u) << entry;
  const std::string stamp = entry.substr(0, prefix - 1);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(entry.substr(prefix), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(LineFeeds, LogEntryTest,
                         ::testing::Values(EntryCase{"LF added", "hello", "hello\n"},
                                           EntryCase{"LF present", "hello\n", "hello\n"},
                                           EntryCase{"two LFs kept", "unexpected EOF\n\n",
                                                     "unexpected EOF\n\n"},
                                           EntryCase{"empty message", "", "\n"},
                                           EntryCase{"LF inside only", "a\nb", "a\nb\n"},
                                           EntryCase{"CR at end", "a\r", "a\r\n"}));

TEST(LogEntry, EntriesFollowOneAnother) {
  TempFile file;
  ASSERT_GE(file.fd(), 0);
  const int old = http::setLogDescriptor(file.fd());
  http::logEntry("one");
  http::logEntry("two\n");
  http::setLogDescriptor(old);
  const std::string all = file.contents();
  const std::size_t first = timestampPrefixLength(all);
  ASSERT_NE(first, 0u) << all;
  ASSERT_EQ(all.compare(first, 4, "one\n"), 0) << all;
  const std::string second = all.substr(first + 4);
  const std::size_t next = timestampPrefixLength(second);
  ASSERT_NE(next, 0u) << all;
  EXPECT_EQ(second.substr(next), "two\n");
}

// errorText: the text the log shows after "op: " for an errno value.
struct ErrorTextCase {
  int err;
  std::string want;
};

void PrintTo(const ErrorTextCase& c, std::ostream* os) { *os << c.err; }

class ErrorTextTest : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(ErrorTextTest, LowerCasesTheFirstLetter) {
  EXPECT_EQ(http::errorText(GetParam().err), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Values, ErrorTextTest,
                         ::testing::Values(ErrorTextCase{EADDRINUSE, "address already in use"},
                                           ErrorTextCase{EMFILE, "too many open files"},
                                           ErrorTextCase{EPERM, "operation not permitted"},
                                           ErrorTextCase{ECONNRESET, "connection reset by peer"},
                                           ErrorTextCase{0, "success"},
                                           // A value the C library has no text for.
                                           ErrorTextCase{123456, "unknown error 123456"}));

} // namespace
