// ASCII helpers, HTTP dates, the standard log's entry shape, and route table lookups.

#include "log_support.hpp"
#include "server/core/ascii.hpp"
#include "server/core/http_date.hpp"
#include "server/io/descriptor_budget.hpp"
#include "server/io/route_table.hpp"
#include "server/io/std_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

using unit_support::timestampPrefixLength;

// Sets TZ for the lifetime of the object and restores it afterwards.
class ScopedTimeZone {
public:
  // Switches the whole process to the given zone, so everything that reads local time while the
  // object lives sees it. The tzset call makes the C library take up the new value, since
  // localtime_r is not required to look at TZ by itself.
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // refers to the environment itself and may no longer hold the old text afterwards.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back exactly the state found: a variable that was not set is removed again, not set to an
  // empty string, which the C library would treat as a zone setting of its own. The closing tzset
  // is needed so that later tests do not go on with the temporary zone.
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  // A copy would restore TZ a second time when it is destroyed, possibly in the middle of another
  // object's lifetime.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
  // Empty when TZ was not set at all, which is a different state from TZ set to an empty string.
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------
// formatHttpDate: IMF-fixdate in UTC.

struct DateCase {
  // Seconds since 1970-01-01 00:00:00 UTC.
  std::time_t t;
  std::string want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DateCase. A failing case is then named by its seconds.
void PrintTo(const DateCase& c, std::ostream* os) { *os << c.t; }

class HttpDateTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(HttpDateTest, Formats) { EXPECT_EQ(http::formatHttpDate(GetParam().t), GetParam().want); }

// Runs the same table again under a shifted local zone and expects the same text, which a
// formatter built on localtime would fail.
TEST_P(HttpDateTest, IgnoresTheLocalTimeZone) {
  // In a POSIX TZ string the sign is reversed: minus means east of Greenwich, so local time here
  // is UTC plus 5:30. Second 0 would read 05:30:00 if the local zone leaked into the result.
  ScopedTimeZone tz("XYZ-5:30");
  EXPECT_EQ(http::formatHttpDate(GetParam().t), GetParam().want);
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

// ---------------------------------------------------------------------------
// logEntry: "YYYY/MM/DD HH:MM:SS " in local time, the message, one LF at most added.

using unit_support::TempFile;

// The current local time in the layout of the log prefix, without its trailing space. It is 19
// characters for a four-digit year, well within the buffer. It follows whatever TZ is in force, so
// the caller must set the zone first.
std::string localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// One message given to logEntry and the bytes expected after the time stamp, including a line feed
// that logEntry adds.
struct EntryCase {
  const char* label;
  std::string message;
  std::string written; // what follows the prefix
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.label; }

class LogEntryTest : public ::testing::TestWithParam<EntryCase> {};

// Sends the log to a temporary file for one entry, then checks the stamp and the text separately.
// The stamp cannot be known in advance, so it is only required to lie between two clock readings
// taken around the call.
TEST_P(LogEntryTest, Writes) {
  TempFile file;
  ASSERT_GE(file.fd(), 0);
  // A zone far from UTC, so a prefix in UTC would not pass for local time.
  ScopedTimeZone tz("XYZ-5:30");
  // The previous descriptor is kept and put back before any assertion on the result. A failed
  // ASSERT leaves the function at once, and the log would otherwise still point at the file of a
  // finished test.
  const int old = http::setLogDescriptor(file.fd());
  // Two readings are needed because the second may change during the call; comparing with a single
  // reading would fail now and then.
  const std::string before = localNow();
  http::logEntry(GetParam().message);
  const std::string after = localNow();
  http::setLogDescriptor(old);

  const std::string entry = file.contents();
  // A length of 0 stands for no stamp found. The assertion after it must come before the
  // subtraction below, where 0 - 1 would wrap to the largest size_t.
  const std::size_t prefix = timestampPrefixLength(entry);
  ASSERT_NE(prefix, 0u) << entry;
  // Drops the space that ends the prefix, so that the stamp has the same form as the two readings.
  const std::string stamp = entry.substr(0, prefix - 1);
  // Comparing text works as comparing times here, because the fields are zero-padded and run from
  // year to second: "2023/12/31 23:59:59" sorts before "2024/01/01 00:00:00". The test zone has no
  // daylight saving rule, so local time does not jump back between the readings.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(entry.substr(prefix), GetParam().written);
}

// Whether a line feed is added depends on the last byte of the message alone. "a\nb" gains one
// despite the one inside, "a\r" gains one because a carriage return does not end the line, and a
// message ending in two keeps both.
INSTANTIATE_TEST_SUITE_P(LineFeeds, LogEntryTest,
                         ::testing::Values(EntryCase{"LF added", "hello", "hello\n"},
                                           EntryCase{"LF present", "hello\n", "hello\n"},
                                           EntryCase{"two LFs kept", "unexpected EOF\n\n",
                                                     "unexpected EOF\n\n"},
                                           EntryCase{"empty message", "", "\n"},
                                           EntryCase{"LF inside only", "a\nb", "a\nb\n"},
                                           EntryCase{"CR at end", "a\r", "a\r\n"}));

// Writes two entries to one descriptor and takes the file apart from the front, so a lost, doubled
// or overwritten byte between them shows up as a missing stamp or a wrong text.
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
  // Four characters cover "one" and its line feed. Without the added line feed, the fourth would
  // be the first digit of the next stamp.
  ASSERT_EQ(all.compare(first, 4, "one\n"), 0) << all;
  const std::string second = all.substr(first + 4);
  const std::size_t next = timestampPrefixLength(second);
  ASSERT_NE(next, 0u) << all;
  // Compares everything up to the end of the file, so a second line feed after "two\n" would fail
  // as well.
  EXPECT_EQ(second.substr(next), "two\n");
}

// ---------------------------------------------------------------------------
// RouteTable: exact and subtree patterns, the longest match wins.

// A handler that knows which pattern it was registered for.
struct Tagged {
  // The tests read this back from the handler that lookup returns, to learn which registration
  // won.
  std::string pattern;
  // The co_return makes this a coroutine, as the Task return type asks for. The route tests look
  // at the stored object and do not call it.
  http::Task<void> operator()(http::ResponseSink&, http::IncomingRequest&) const { co_return; }
};

struct RouteCase {
  std::vector<std::string> patterns;
  std::string path;
  std::optional<std::string> want; // the winning pattern, or no match
};

// Prints the path and its patterns, so a failure can be understood without finding the row in the
// table.
void PrintTo(const RouteCase& c, std::ostream* os) {
  *os << "path \"" << c.path << "\" among";
  for (const auto& p : c.patterns) *os << " \"" << p << "\"";
}

// Each case is one set of patterns and one path. The test itself goes through the orders of
// registration, so a row needs to list its patterns just once, in any order.
class RouteTableTest : public ::testing::TestWithParam<RouteCase> {};

// Every order of registration gives the same answer.
TEST_P(RouteTableTest, LongestMatchInEveryOrder) {
  const auto& c = GetParam();
  std::vector<std::string> order = c.patterns;
  // next_permutation returns false when it wraps round to the sorted order. Starting from sorted
  // patterns is therefore what makes the loop visit every order; from any other start, the earlier
  // ones would be skipped.
  std::sort(order.begin(), order.end());
  int permutations = 0;
  do {
    // Guards against rows that grow too large: three patterns give 6 orders and four give 24, but
    // five different ones give 120 and would stop here.
    ASSERT_LT(++permutations, 100);
    http::RouteTable table;
    // The table is new for each order, so nothing registered in an earlier turn can affect the
    // answer.
    for (const auto& p : order) table.handle(p, Tagged{p});
    const http::Handler* h = table.lookup(c.path);
    // Spells out the order of this turn for the failure messages, since the parameter's own
    // printout shows the order of the row instead.
    std::string registered;
    for (const auto& p : order) registered += " \"" + p + "\"";
    if (!c.want) {
      EXPECT_EQ(h, nullptr) << "registered:" << registered;
      // In a do-while loop, continue jumps to the condition, so the next permutation is still
      // produced.
      continue;
    }
    ASSERT_NE(h, nullptr) << "registered:" << registered;
    // A non-null handler alone does not tell which pattern matched, so the stored Tagged is
    // fetched to compare its pattern. The pointers are used only while this turn's table is alive.
    const Tagged* t = h->target<Tagged>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->pattern, *c.want) << "registered:" << registered;
  } while (std::next_permutation(order.begin(), order.end()));
}

// Defined ahead of the table that copies it: within one source file, such objects are initialized
// in the order of their definitions.
const std::vector<std::string> kService = {"/", "/api"};

// "/api" has no trailing slash and matches only itself, so "/api/", "/api/x" and "/apix" fall to
// "/", which takes any path beginning with a slash. Lookup compares bytes as they are: "/API" is
// another path, and "//api" is not cleaned first. "*" has no leading slash, so even "/" does not
// match it.
INSTANTIATE_TEST_SUITE_P(
    ServiceTable, RouteTableTest,
    ::testing::Values(RouteCase{kService, "/api", "/api"}, RouteCase{kService, "/api/", "/"},
                      RouteCase{kService, "/api/x", "/"}, RouteCase{kService, "/apix", "/"},
                      RouteCase{kService, "/API", "/"}, RouteCase{kService, "/", "/"},
                      RouteCase{kService, "/World", "/"}, RouteCase{kService, "//api", "/"},
                      // A CONNECT in authority form has an empty path: nothing matches.
                      RouteCase{kService, "", std::nullopt},
                      RouteCase{kService, "*", std::nullopt}));

// A pattern ending in a slash covers what lies below it but not the path without that slash: with
// "/a/" and "/" registered, "/a" goes to "/". For "/a/bc", the pattern "/a/b/" fails at its last
// slash, leaving "/a/" as the longest match. An exact pattern wins over a subtree for its own path
// only, so "/api/xy" goes to "/api/" and not to "/api/x".
INSTANTIATE_TEST_SUITE_P(Nested, RouteTableTest,
                         ::testing::Values(RouteCase{{"/", "/api", "/api/"}, "/api", "/api"},
                                           RouteCase{{"/", "/api", "/api/"}, "/api/", "/api/"},
                                           RouteCase{{"/", "/api", "/api/"}, "/api/v1", "/api/"},
                                           RouteCase{{"/", "/api", "/api/"}, "/apix", "/"},
                                           RouteCase{{"/api/", "/api/x"}, "/api/x", "/api/x"},
                                           RouteCase{{"/api/", "/api/x"}, "/api/x/", "/api/"},
                                           RouteCase{{"/api/", "/api/x"}, "/api/xy", "/api/"},
                                           RouteCase{{"/a/", "/a/b/", "/"}, "/a/b/c", "/a/b/"},
                                           RouteCase{{"/a/", "/a/b/", "/"}, "/a/bc", "/a/"},
                                           RouteCase{{"/a/", "/a/b/", "/"}, "/a", "/"},
                                           // Exact patterns only.
                                           RouteCase{{"/api"}, "/api", "/api"},
                                           RouteCase{{"/api"}, "/api/", std::nullopt},
                                           RouteCase{{"/api"}, "/", std::nullopt},
                                           RouteCase{{"/api"}, "/ap", std::nullopt}));

// ---------------------------------------------------------------------------
// ASCII helpers: every byte against the C library's classes in the "C" locale.

TEST(Ascii, ClassesAgreeWithTheCLocaleForEveryByte) {
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 128 become negative, for example 200 becomes -56. The
    // helpers take a char and must give the right answer for those too.
    const char c = static_cast<char>(b);
    const int u = b < 128 ? b : 0x80; // the C functions know no bytes past ASCII
    SCOPED_TRACE(b);
    EXPECT_EQ(http::ascii::isDigit(c), b < 128 && std::isdigit(u) != 0);
    EXPECT_EQ(http::ascii::isAlpha(c), b < 128 && std::isalpha(u) != 0);
    EXPECT_EQ(http::ascii::isAlnum(c), b < 128 && std::isalnum(u) != 0);
    EXPECT_EQ(http::ascii::isHexDigit(c), b < 128 && std::isxdigit(u) != 0);
    EXPECT_EQ(http::ascii::isSpace(c), b < 128 && std::isspace(u) != 0);
    // Bytes past ASCII must come back unchanged, so the C function is consulted only below 128.
    EXPECT_EQ(http::ascii::toLower(c), b < 128 ? static_cast<char>(std::tolower(b)) : c);
    EXPECT_EQ(http::ascii::toUpper(c), b < 128 ? static_cast<char>(std::toupper(b)) : c);
    // hexValue is compared with strtol in base 16, which needs a terminated string: 'f' and 'F'
    // both give 15. Every byte that is not a hex digit must give -1, which cannot be confused with
    // the value of '0'.
    const int hex = http::ascii::hexValue(c);
    if (b < 128 && std::isxdigit(u)) {
      const char digits[] = {c, '\0'};
      EXPECT_EQ(hex, static_cast<int>(std::strtol(digits, nullptr, 16)));
    } else {
      EXPECT_EQ(hex, -1);
    }
    // Letters, digits and the 15 marks listed. A string_view does not include the terminating NUL,
    // so byte 0 is not found in it, whereas strchr would report a match.
    const bool token = b < 128 && (std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) !=
                                                          std::string_view::npos);
    EXPECT_EQ(http::ascii::isTokenChar(c), token);
    EXPECT_EQ(http::ascii::isOws(c), b == ' ' || b == '\t');
    // Narrower than isSpace: vertical tab and form feed are not included.
    EXPECT_EQ(http::ascii::isLineSpace(c), b == ' ' || b == '\t' || b == '\r' || b == '\n');
    // At every place of texts shorter than a word, of whole words and of words
    // and a tail, so that the byte steps, the word steps and the last word see it.
    for (std::size_t length : {1u, 5u, 8u, 16u, 20u}) {
      // The lengths add up to 50 positions for each byte value. The filler 'x' is neither a line
      // break nor a control byte, so the answer depends on the one byte placed.
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'x');
        text[at] = c;
        EXPECT_EQ(http::ascii::hasLineBreak(text), b == '\r' || b == '\n')
            << length << " at " << at;
        // Tab counts as a control byte here and so does 0x7f, but bytes from 0x80 up do not.
        EXPECT_EQ(http::ascii::hasControlByte(text), b < 0x20 || b == 0x7f)
            << length << " at " << at;
      }
    }
  }
}

// Every length through the inline sizes and past them: the bytes arrive, and
// nothing after them is touched.
TEST(Ascii, CopyBytesCopiesExactlyTheGivenLength) {
  // The letters repeat every 26 bytes, so a block copied from an offset that is wrong by less than
  // that would not match.
  std::string from;
  for (int i = 0; i < 80; ++i) from.push_back(static_cast<char>('a' + i % 26));
  // The longest copy is 70 of 80 bytes, so at least 10 marker bytes always follow the copied part
  // and can show a write past the end.
  for (std::size_t n = 0; n <= 70; ++n) {
    // Filled afresh for each length with a character that does not occur in the source, so any
    // byte written past n is visible.
    std::string to(80, '#');
    http::ascii::copyBytes(to.data(), from.data(), n);
    EXPECT_EQ(to.substr(0, n), from.substr(0, n)) << n;
    EXPECT_EQ(to.substr(n), std::string(80 - n, '#')) << n;
  }
}

// One input and its result under three sets of blanks, each containing the one before: space and
// tab, then also CR and LF, then also vertical tab and form feed.
struct TrimCase {
  std::string in;
  std::string ows;       // trimOws
  std::string lineSpace; // trimLineSpace
  std::string space;     // trimSpace
};

class AsciiTrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(AsciiTrimTest, Trims) {
  const TrimCase& c = GetParam();
  EXPECT_EQ(http::ascii::trimOws(c.in), c.ows);
  EXPECT_EQ(http::ascii::trimLineSpace(c.in), c.lineSpace);
  EXPECT_EQ(http::ascii::trimSpace(c.in), c.space);
}

// "\t\r a\v" separates the three: trimOws removes the tab and stops at the CR, trimLineSpace also
// removes the CR and the space but leaves the "\v", and trimSpace leaves just "a". Blanks inside
// the text stay, and a text of blanks alone becomes empty.
INSTANTIATE_TEST_SUITE_P(Table, AsciiTrimTest,
                         ::testing::Values(TrimCase{"", "", "", ""}, TrimCase{"a", "a", "a", "a"},
                                           TrimCase{" \t", "", "", ""},
                                           TrimCase{" a b\t", "a b", "a b", "a b"},
                                           TrimCase{"\r\n a \n", "\r\n a \n", "a", "a"},
                                           TrimCase{"\t\r a\v", "\r a\v", "a\v", "a"},
                                           TrimCase{"\f x \f", "\f x \f", "\f x \f", "x"}));

struct CaseCompare {
  std::string a, b;
  bool equal;
};

class AsciiEqualsIgnoreCaseTest : public ::testing::TestWithParam<CaseCompare> {};

// Equality is checked both ways round, so a comparison that looks at the length of one side only
// would fail for "close" and "closed".
TEST_P(AsciiEqualsIgnoreCaseTest, Compares) {
  const CaseCompare& c = GetParam();
  EXPECT_EQ(http::ascii::equalsIgnoreCase(c.a, c.b), c.equal);
  EXPECT_EQ(http::ascii::equalsIgnoreCase(c.b, c.a), c.equal);
  // Reuses the expected equality for the prefix check, which holds only while no row has a b that
  // is a shorter prefix of a. A row with "closed" and "close" would be unequal, yet "closedtail"
  // does start with "close".
  EXPECT_EQ(http::ascii::startsWithIgnoreCase(c.a + "tail", c.b), c.equal);
}

// The unequal pairs differ in the bit 0x20, as the two cases of a letter do: "@" is 0x40 and "`"
// is 0x60. Setting that bit without checking for a letter would make them equal. The last pair
// shows that bytes past ASCII are not folded either.
INSTANTIATE_TEST_SUITE_P(
    Table, AsciiEqualsIgnoreCaseTest,
    ::testing::Values(CaseCompare{"", "", true}, CaseCompare{"close", "CLOSE", true},
                      CaseCompare{"Keep-Alive", "keep-alive", true},
                      CaseCompare{"close", "closed", false}, CaseCompare{"a", "b", false},
                      // Only ASCII letters fold: "@" and "`" sit next to "A" and "a".
                      CaseCompare{"@", "`", false}, CaseCompare{"[", "{", false},
                      CaseCompare{"\xc3\xa9", "\xc3\x89", false}));

} // namespace

namespace {

// Where closing starts under a limit: 5 % below it, but no less than 16 and no
// more than 256 descriptors below.
struct BudgetCase {
  std::size_t limit;
  // Descriptors between the limit and the point where closing starts: 5 % of 200 is 10, raised to
  // 16; 5 % of 1024 is 51.2, cut to 51; 5 % of 20000 is 1000, held to 256.
  long band;
};

class DescriptorBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

// Checks both sides of the mark. For a limit of 200 the mark is 184: descriptor 182 means 183 are
// taken and nothing is to be closed, while descriptor 183 means 184 are taken and the answer must
// be above zero.
TEST_P(DescriptorBudgetTest, ClosingStartsWithinTheBand) {
  const BudgetCase& c = GetParam();
  http::DescriptorBudget b;
  b.start(c.limit);
  const long mark = static_cast<long>(c.limit) - c.band;
  // A descriptor numbered n means n + 1 are taken (they are handed out lowest first).
  EXPECT_EQ(b.accepted(static_cast<int>(mark - 2)), 0u) << "one below the mark";
  EXPECT_GT(b.accepted(static_cast<int>(mark - 1)), 0u) << "at the mark";
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorBudgetTest,
                         ::testing::Values(BudgetCase{200, 16}, BudgetCase{1024, 51},
                                           BudgetCase{4096, 204}, BudgetCase{20000, 256},
                                           BudgetCase{1048576, 256}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and needs them to be unique, so each limit may appear only once in
                           // the table.
                           return "limit_" + std::to_string(info.param.limit);
                         });

} // namespace
