// RouteTable: exact and subtree patterns, the longest match wins.

#include "server/io/route_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A handler that knows which pattern it was registered for.
struct Tagged {
  // The pattern travels inside the handler, so the test can read back which registration won
  // without ever calling the handler.
  std::string pattern;
  http::Task<void> operator()(http::ResponseSink&, http::IncomingRequest&) const { co_return; }
};

// Patterns should be distinct and few, because the test registers them in every possible order.
struct RouteCase {
  std::vector<std::string> patterns;
  std::string path;
  // With nullopt the lookup must return a null pointer, which differs from any winning pattern,
  // even "/".
  std::optional<std::string> want; // the winning pattern, or no match
};

// GoogleTest finds this overload by argument type and uses it to show the parameter, instead of
// dumping the raw bytes of the struct.
void PrintTo(const RouteCase& c, std::ostream* os) {
  *os << "path \"" << c.path << "\" among";
  for (const auto& p : c.patterns) *os << " \"" << p << "\"";
}

class RouteTableTest : public ::testing::TestWithParam<RouteCase> {};

// Every order of registration gives the same answer.
TEST_P(RouteTableTest, LongestMatchInEveryOrder) {
  const auto& c = GetParam();
  std::vector<std::string> order = c.patterns;
  // next_permutation returns false after the last order in sorted sequence, so a start from
  // anything but the smallest order would skip some.
  std::sort(order.begin(), order.end());
  int permutations = 0;
  do {
    // Bounds the factorial growth: three patterns give 6 rounds and four give 24, but five would
    // need 120 and stop here.
    ASSERT_LT(++permutations, 100);
    http::RouteTable table;
    for (const auto& p : order) table.handle(p, Tagged{p});
    const http::Handler* h = table.lookup(c.path);
    std::string registered;
    for (const auto& p : order) registered += " \"" + p + "\"";
    if (!c.want) {
      EXPECT_EQ(h, nullptr) << "registered:" << registered;
      // In a do-while loop, continue jumps to the condition, so next_permutation still advances to
      // the next order.
      continue;
    }
    ASSERT_NE(h, nullptr) << "registered:" << registered;
    // target returns null unless the stored callable is exactly a Tagged, hence the check before
    // the pattern is read.
    const Tagged* t = h->target<Tagged>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->pattern, *c.want) << "registered:" << registered;
  } while (std::next_permutation(order.begin(), order.end()));
}

const std::vector<std::string> kService = {"/", "/api"};

// "/api" has no trailing slash and so matches only itself: "/api/" and "/apix" both fall back to
// "/". Case and doubled slashes count, as "/API" and "//api" show.
INSTANTIATE_TEST_SUITE_P(
    ServiceTable, RouteTableTest,
    ::testing::Values(RouteCase{kService, "/api", "/api"}, RouteCase{kService, "/api/", "/"},
                      RouteCase{kService, "/api/x", "/"}, RouteCase{kService, "/apix", "/"},
                      RouteCase{kService, "/API", "/"}, RouteCase{kService, "/", "/"},
                      RouteCase{kService, "/World", "/"}, RouteCase{kService, "//api", "/"},
                      // A CONNECT in authority form has an empty path: nothing matches.
                      RouteCase{kService, "", std::nullopt},
                      RouteCase{kService, "*", std::nullopt}));

// A pattern ending in a slash covers what lies below it but not the bare name: "/a" goes to "/",
// not "/a/". Likewise "/a/bc" goes to "/a/", since "/a/b/" is not a prefix of it.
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

} // namespace
