// The source of each request: the filters that name it (the command line's and
// the page's), and the rows of the web view that carry it.

#include "dump_support.hpp"
#include "dumps/options.hpp"
#include "dumps/sources.hpp"
#include "dumps/web_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using unit_support::headOf;

// A pattern is compared whole and by exact case unless it ends in '*'. "pod/web-1" therefore does
// not cover "pod/web-1/hithere", although it names the part before a slash. An empty pattern
// matches just the empty source, while "*" also matches that one.
TEST(Sources, APatternNamesASourceOrThoseThatBeginWithIt) {
  const struct {
    const char* pattern;
    const char* source;
    bool matches;
  } cases[] = {
      {"pod/web-1/hithere", "pod/web-1/hithere", true},
      {"pod/web-1", "pod/web-1/hithere", false},
      {"pod/web-*", "pod/web-1/hithere", true},
      {"pod/web-*", "pod/api-1/hithere", false},
      {"*", "a.log", true},
      {"*", "", true},
      {"a.log", "a.log.1", false},
      {"a.log*", "a.log.1", true},
      {"A.log", "a.log", false},
      {"", "", true},
      {"", "a.log", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dumps::sourceMatches(c.pattern, c.source), c.matches)
        << c.pattern << " on " << c.source;
}

// The request does not name its source, so the source is handed to matchesFilter beside it. The
// word "source:" may be in capitals, and the term joins others and takes a '-' like them. "web-1"
// without it finds nothing, although the source holds that text.
TEST(Sources, ThePagesFilterNamesTheSource) {
  const auto h = headOf("GET /x?k=1 HTTP/1.1\r\nHost: h\r\n\r\n\n\n");
  const struct {
    const char* filter;
    bool matches;
  } cases[] = {
      {"source:pod/web-1/hithere", true},
      {"SOURCE:pod/web-1/hithere", true},
      {"source:pod/web-*", true},
      {"source:pod/web-2/hithere", false},
      {"-source:pod/web-1/hithere", false},
      {"-source:pod/api-*", true},
      {"source:pod/web-* method:GET", true},
      {"source:pod/web-* method:POST", false},
      // Free text looks at the request, not at its source.
      {"web-1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dumps::matchesFilter(h, c.filter, {}, "pod/web-1/hithere"), c.matches) << c.filter;
}

TEST(Sources, TheViewsRowsCarryTheirSourceAndAreFilteredOnIt) {
  dumps::WebView view;
  const auto h = headOf("GET /x?k=1 HTTP/1.1\r\nHost: h\r\n\r\n\n\n");
  const std::vector<std::string> sources = {"pod/web-1/hithere", "pod/web-2/hithere", "b.log"};
  for (std::uint64_t seq = 1; seq <= 9; ++seq) {
    // Three sources in turn: 1, 4 and 7 come from the first pod, 2, 5 and 8 from the second, and
    // 3, 6 and 9 from b.log.
    const std::string& s = sources[(seq - 1) % sources.size()];
    view.add(h, seq, "", 0, {}, 0, {"", s, dumps::kNoTime});
  }
  const std::string web = view.eventsAfter(0, "source:pod/web-*");
  EXPECT_EQ(web.find("\"source\":\"b.log\""), std::string::npos) << web;
  // The comma belongs to the text looked for, so that a number is matched whole and not as the
  // beginning of a longer one.
  for (const char* s : {"\"seq\":1,", "\"seq\":2,", "\"seq\":4,", "\"seq\":5,", "\"seq\":8,"})
    EXPECT_NE(web.find(s), std::string::npos) << s;
  EXPECT_EQ(web.find("\"seq\":3,"), std::string::npos);
  const std::string b = view.eventsAfter(0, "source:b.log");
  // Each row is followed by one line feed, so the three requests from b.log give three.
  EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 3) << b;
  EXPECT_NE(b.find("\"source\":\"b.log\","), std::string::npos) << b;
}

// --source adds to a list each time. --from-kubectl takes no value, so the "a.log" after it is a
// file, and "--from-kubectl=yes" is an unknown option. "-" stands for standard input, which can be
// named once.
TEST(Sources, TheCommandLineTakesSourceFilters) {
  dumps::Options o;
  ASSERT_EQ(dumps::parseOptions({"--source", "pod/web-*", "--source=a.log", "--not-source",
                                 "pod/web-1/hithere", "--from-kubectl", "a.log", "-"},
                                o),
            std::nullopt);
  EXPECT_EQ(o.sources, (std::vector<std::string>{"pod/web-*", "a.log"}));
  EXPECT_EQ(o.notSources, std::vector<std::string>{"pod/web-1/hithere"});
  EXPECT_TRUE(o.fromKubectl);
  EXPECT_EQ(o.files, (std::vector<std::string>{"a.log", "-"}));

  const struct {
    std::vector<std::string> args;
    const char* error;
  } wrong[] = {
      {{"--source"}, "--source needs a value"},
      {{"--not-source"}, "--not-source needs a value"},
      {{"--from-kubectl=yes"}, "unknown option '--from-kubectl=yes'"},
      {{"-", "a.log", "-"}, "standard input (-) can be read once"},
  };
  for (const auto& c : wrong) {
    dumps::Options q;
    // The whole message is compared. A command line that was wrongly accepted gives no message and
    // fails here too.
    EXPECT_EQ(dumps::parseOptions(c.args, q), std::optional<std::string>(c.error)) << c.args[0];
  }
  // Several FILEs with the web view: each is followed, read at once.
  dumps::Options v;
  // The first name after --serve is taken as a file here and not as an address to listen on;
  // otherwise one file would remain.
  EXPECT_EQ(dumps::parseOptions({"--serve", "a.log", "b.log"}, v), std::nullopt);
  EXPECT_EQ(v.files.size(), 2u);
}

} // namespace
