// formatHttpDateInto: IMF-fixdate in UTC, whatever the local time zone.

#include "scoped_env.hpp"
#include "server/core/http_date.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <string>

namespace {

using unit_support::ScopedTimeZone;

// One instant and the exact text expected for it. Each DateCase in the list at the end of the file
// runs through both tests below, once in the zone the process already has and once under a shifted
// one, with the same expected text.
struct DateCase {
  std::time_t t;
  std::string want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in DateCase's namespace.
// Without it, a parameter would be printed as raw object bytes rather than as its seconds value.
void PrintTo(const DateCase& c, std::ostream* os) { *os << c.t; }

// The date of t, formatted into a buffer of exactly its length.
std::string formatted(std::time_t t) {
  // The formatter gets only a pointer, so the string must already have its full size. A position
  // left unwritten keeps its '?' and fails the comparison.
  std::string out(http::kHttpDateLength, '?');
  http::formatHttpDateInto(t, out.data());
  return out;
}

class HttpDateTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(HttpDateTest, Formats) { EXPECT_EQ(formatted(GetParam().t), GetParam().want); }

TEST_P(HttpDateTest, IgnoresTheLocalTimeZone) {
  // POSIX offsets count westward, so -5:30 puts local time 5.5 hours ahead of UTC. Formatting
  // 784111777 in local time would give 14:19:37, not 08:49:37, and 1704067199 would fall on 1
  // January 2024.
  ScopedTimeZone tz("XYZ-5:30");
  EXPECT_EQ(formatted(GetParam().t), GetParam().want);
}

// Between them, every day name and every month name.
INSTANTIATE_TEST_SUITE_P(Instants, HttpDateTest,
                         ::testing::Values(DateCase{784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
                                           DateCase{0, "Thu, 01 Jan 1970 00:00:00 GMT"},
                                           DateCase{951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
                                           DateCase{1677628800, "Wed, 01 Mar 2023 00:00:00 GMT"},
                                           DateCase{1680307200, "Sat, 01 Apr 2023 00:00:00 GMT"},
                                           DateCase{1682899200, "Mon, 01 May 2023 00:00:00 GMT"},
                                           DateCase{1685577600, "Thu, 01 Jun 2023 00:00:00 GMT"},
                                           DateCase{1688169600, "Sat, 01 Jul 2023 00:00:00 GMT"},
                                           DateCase{1690848000, "Tue, 01 Aug 2023 00:00:00 GMT"},
                                           DateCase{1693526400, "Fri, 01 Sep 2023 00:00:00 GMT"},
                                           DateCase{1696118400, "Sun, 01 Oct 2023 00:00:00 GMT"},
                                           DateCase{1701388800, "Fri, 01 Dec 2023 00:00:00 GMT"},
                                           DateCase{1704067199, "Sun, 31 Dec 2023 23:59:59 GMT"},
                                           DateCase{2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
                                           DateCase{4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"}));

} // namespace
