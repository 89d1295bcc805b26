// hithere-dumps: the time of reading in RFC 3339, a target split into path and
// query, the filters that leave requests out (command line and page), and the
// JSON members that say where and when a dump was read.

#include "dump_support.hpp"
#include "dumps/dump_json.hpp"
#include "dumps/options.hpp"
#include "dumps/web_view.hpp"
#include "server/core/dump_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using unit_support::headOf;

// The number counts microseconds since 1970-01-01 in UTC and may be negative. In the second row
// 1798924368123456 splits into 1798924368 seconds, the date and time to the second, and 123456,
// the fraction. For -1 the split has to round down: second -1 with fraction 999999, which is
// 23:59:59.999999 of the day before. Division that cuts towards zero would give second 0 and a
// negative fraction. The fraction has six digits even when it is zero.
TEST(DumpsFields, TimesInRfc3339WithMicrosecondsInUtc) {
  const struct {
    std::int64_t micros;
    std::string_view text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1798924368123456, "2027-01-02T21:12:48.123456Z"},
      {1835395200000001, "2028-02-29T00:00:00.000001Z"}, // a leap day
      {951782400000000, "2000-02-29T00:00:00.000000Z"},  // the leap day of a year of 400
      {-1, "1969-12-31T23:59:59.999999Z"},               // rounded down before the epoch
      {253402300799999999, "9999-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) {
    // The output begins with an "x" to show that appendRfc3339 adds to what the string holds; a
    // version that assigned would lose it and fail on the first row.
    std::string out = "x";
    dumps::appendRfc3339(c.micros, out);
    std::string want = "x";
    want += c.text;
    EXPECT_EQ(out, want) << c.micros;
  }
  // The clock is the system's, in microseconds: some time after this was written.
  EXPECT_GT(dumps::nowMicros(), 1798924368123456);
}

TEST(DumpsFields, TargetSplitAtTheFirstQuestionMark) {
  const struct {
    std::string_view target;
    std::string_view path;
    // No value means the target has no '?'; an empty string means it has one with nothing after
    // it. "/a" and "/a?" differ in this alone.
    std::optional<std::string_view> query;
  } cases[] = {
      {"/a/b", "/a/b", std::nullopt},
      {"/a?b=1", "/a", "b=1"},
      {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},
      {"/%3F?x=%3F", "/%3F", "x=%3F"},
      {"/x?y://h/w", "/x", "y://h/w"},
      {"http://h.example/p/q?k=v", "/p/q", "k=v"},
      {"HTTP://h.example:81/", "/", std::nullopt},
      {"http://h.example", "", std::nullopt},
      {"http://h.example?k", "", "k"},
      {"*", "*", std::nullopt},
      {"h.example:443", "h.example:443", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const dumps::TargetParts p = dumps::splitTarget(c.target);
    EXPECT_EQ(p.path, c.path) << c.target;
    EXPECT_EQ(p.query, c.query) << c.target;
  }
}

// The filter is cut at its first '=', so "X=a=b" asks for the value "a=b". Without an '=' the
// field's name is enough. Names are compared without regard to case, values with it. A '*' at the
// end asks for values that begin with what stands before it, which "kube-probe/" does and
// "kube-probe" does not.
TEST(DumpsFields, HeaderFiltersExactOrByPrefix) {
  const struct {
    // The filter as typed on the command line; the next two members are the header field it is
    // tried on.
    std::string_view given;
    std::string_view name, value;
    bool matches;
  } cases[] = {
      {"User-Agent", "user-agent", "anything", true},
      {"User-Agent", "User-Agents", "x", false},
      {"User-Agent=kube-probe/*", "USER-AGENT", "kube-probe/1.29", true},
      {"User-Agent=kube-probe/*", "User-Agent", "kube-probe/", true},
      {"User-Agent=kube-probe/*", "User-Agent", "kube-probe", false},
      {"User-Agent=kube-probe/*", "User-Agent", "Kube-probe/1.29", false}, // value case kept
      {"User-Agent=kube-probe/", "User-Agent", "kube-probe/1.29", false},  // exact without '*'
      {"X=", "X", "", true},
      {"X=", "X", "v", false},
      {"X=*", "X", "v", true},
      {"X=a=b", "X", "a=b", true},
  };
  for (const auto& c : cases) {
    const dumps::HeaderFilter f = dumps::parseHeaderFilter(c.given);
    EXPECT_EQ(f.matches(c.name, c.value), c.matches)
        << c.given << " / " << c.name << ": " << c.value;
  }
}

// Each option is given twice, once with its value as the next argument and once after an '=', and
// the values pile up in the order given. "-x" is accepted as a path prefix because it follows an
// '='; as an argument of its own it is refused, as the first row of the table below shows.
TEST(DumpsFields, OptionsThatLeaveOut) {
  dumps::Options o;
  // parseOptions returns an error message, or nothing when it accepts the arguments. The checks
  // after it read what it filled in, so the test stops here if it refused.
  ASSERT_EQ(dumps::parseOptions({"--not-method", "get", "--not-method=OPTIONS", "--not-path",
                                 "/healthz", "--not-path=-x", "--not-header",
                                 "User-Agent=kube-probe/*", "--not-header=X-Probe", "f.log"},
                                o),
            std::nullopt);
  // "get" is stored as typed, not turned into capitals.
  EXPECT_EQ(o.notMethods, (std::vector<std::string>{"get", "OPTIONS"}));
  EXPECT_EQ(o.notPathPrefixes, (std::vector<std::string>{"/healthz", "-x"}));
  // The size is asserted before the elements are read, since an index past the end of a vector is
  // undefined behaviour.
  ASSERT_EQ(o.notHeaders.size(), 2u);
  EXPECT_EQ(o.notHeaders[0].name, "User-Agent");
  EXPECT_EQ(o.notHeaders[0].value, "kube-probe/");
  EXPECT_TRUE(o.notHeaders[0].prefix);
  EXPECT_EQ(o.notHeaders[1].name, "X-Probe");
  // No '=' was given, so there is no value, which is not the same as an empty one: "X-Probe"
  // matches on the name, while "X-Probe=" would match an empty value.
  EXPECT_EQ(o.notHeaders[1].value, std::nullopt);
  EXPECT_EQ(o.files, (std::vector<std::string>{"f.log"}));
  // --header reads its values by the same rule for '*' as --not-header.
  dumps::Options p;
  ASSERT_EQ(dumps::parseOptions({"--header", "User-Agent=curl/*"}, p), std::nullopt);
  ASSERT_EQ(p.headers.size(), 1u);
  EXPECT_TRUE(p.headers[0].prefix);
  EXPECT_EQ(p.headers[0].value, "curl/");

  // A value is never taken from an option, and must be what the option names.
  const struct {
    std::vector<std::string> args;
    std::string_view error;
  } wrong[] = {
      {{"--not-path", "-x"}, "--not-path needs a value, and '-x' is an option"},
      {{"--not-header", "--json"}, "--not-header needs a value, and '--json' is an option"},
      {{"--not-method"}, "--not-method needs a value"},
      {{"--not-method", "G T"}, "--not-method needs a method name, not 'G T'"},
      {{"--not-header", "=v"}, "--not-header needs a field name"},
  };
  for (const auto& c : wrong) {
    // A fresh Options for each row, so that nothing a refused command line left behind can change
    // the next result.
    dumps::Options q;
    const auto err = dumps::parseOptions(c.args, q);
    ASSERT_TRUE(err.has_value()) << c.args[0];
    // The message is compared only as far as the row gives it, so text that follows, such as a
    // hint on how to write the value, does not matter here. A message shorter than the row still
    // fails.
    EXPECT_EQ(err->substr(0, c.error.size()), c.error) << *err;
  }
}

// Terms are separated by spaces and must all hold; a '-' directly before a term turns it round.
// "method:POST -path:/api" refuses the second request, a POST whose path begins with /api, while
// "-path:/other" lets it through.
TEST(DumpsFields, PageFilterTermsThatLeaveOut) {
  // After the empty line that ends the head comes the body, here of no bytes, and then the two
  // line feeds that close a dump.
  const http::DumpHead probe =
      headOf("GET /healthz HTTP/1.1\r\nHost: h\r\nUser-Agent: kube-probe/1.29\r\n\r\n\n\n");
  const http::DumpHead call =
      headOf("POST /api?k=v HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/8\r\n\r\n\n\n");
  const struct {
    std::string_view filter;
    // What the filter should say of each of the two requests. "- curl" is two terms of free text:
    // both requests hold a '-' in "User-Agent", but only the second holds "curl".
    bool probe, call;
  } cases[] = {
      {"-header:User-Agent=kube-probe/*", false, true},
      {"header:user-agent=kube-probe/*", true, false},
      {"header:User-Agent=kube-probe/", false, false},
      {"-header:User-Agent", false, false},
      {"-header:X-None", true, true},
      {"-method:GET", false, true},
      {"-method:get", true, true}, // method: is exact on the page
      {"-path:/health", false, true},
      {"-curl", true, false},
      {"- curl", false, true}, // a lone '-' is text to find
      {"method:POST -path:/api", false, false},
      {"method:POST -path:/other", false, true},
  };
  // Trying each filter on both requests shows whether a term tells them apart, which a single
  // request could not.
  for (const auto& c : cases) {
    EXPECT_EQ(dumps::matchesFilter(probe, c.filter), c.probe) << c.filter;
    EXPECT_EQ(dumps::matchesFilter(call, c.filter), c.call) << c.filter;
  }
}

// appendHeadJson writes the head of a request as the beginning of a JSON object and leaves out the
// closing brace, so that the members of the body can follow.
TEST(DumpsFields, WhereAndWhenInTheJsonHead) {
  const http::DumpHead h = headOf("GET http://h.example/p?q=1 HTTP/1.1\r\nHost: h\r\n\r\n\n\n");
  std::string file;
  // The 3 is the sequence number. The braces hold the file name, the name of the source and the
  // time of reading in microseconds.
  dumps::appendHeadJson(h, 3, {"logs/requests.log", "logs/requests.log", 1798924368123456}, file);
  // The whole text is compared, which fixes the order of the members too. "target" stays as it was
  // sent, with scheme and host, while "path" and "query" are cut from it.
  EXPECT_EQ(file, "{\"seq\":3,\"offset\":0,\"file\":\"logs/requests.log\","
                  "\"source\":\"logs/requests.log\",\"received\":\"2027-01-02T21:12:48.123456Z\","
                  "\"method\":\"GET\",\"target\":\"http://h.example/p?q=1\",\"path\":\"/p\","
                  "\"query\":\"q=1\",\"version\":\"HTTP/1.1\",\"host\":\"h\","
                  "\"headers\":[[\"Host\",\"h\"]],\"framing\":\"none\",\"chunked\":false");
  // Without a file name "file" is null, and kNoTime makes "received" null; the members are still
  // written, so a reader finds the same names in both cases.
  std::string stdinHead;
  dumps::appendHeadJson(headOf("GET /p HTTP/1.1\r\n\r\n\n\n"), 1,
                        {"", "standard input", dumps::kNoTime}, stdinHead);
  EXPECT_NE(stdinHead.find("\"file\":null,\"source\":\"standard input\",\"received\":null,"),
            std::string::npos)
      << stdinHead;
  EXPECT_NE(stdinHead.find("\"path\":\"/p\",\"query\":null,"), std::string::npos) << stdinHead;
  // A file name that is not UTF-8 keeps its exact bytes beside its text; a path
  // that is not is covered by target_base64.
  std::string odd;
  // The bytes 72 e9 2e 6c 6f 67 are "cukubG9n" in base64, from which the exact name can be had
  // back. In the text the lone e9 becomes U+FFFD.
  dumps::appendHeadJson(headOf("GET /\xff?\xfe HTTP/1.1\r\n\r\n\n\n"), 1,
                        {"r\xe9.log", "r\xe9.log", dumps::kNoTime}, odd);
  EXPECT_NE(odd.find("\"file\":\"r\\ufffd.log\",\"file_base64\":\"cukubG9n\","
                     "\"source\":\"r\\ufffd.log\",\"source_base64\":\"cukubG9n\""),
            std::string::npos)
      << odd;
  // The target's four bytes 2f ff 3f fe give "L/8//g==". Path and query get no base64 of their
  // own, since both can be cut from the decoded target.
  EXPECT_NE(odd.find("\"target_base64\":\"L/8//g==\",\"path\":\"/\\ufffd\",\"query\":\"\\ufffd\""),
            std::string::npos)
      << odd;
}

// The same request is added twice, once with a file and a time and once from standard input
// without either, and then looked for in the rows of the page and in the exported lines.
TEST(DumpsFields, WebViewRowsAndExportsSayWhenAndWhere) {
  dumps::WebView view;
  const http::DumpHead h = headOf("GET /a?b HTTP/1.1\r\nHost: h\r\n\r\n\n\n");
  view.add(h, 1, "", 0, {}, 0, {"requests.log", "requests.log", 1798924368123456});
  view.add(h, 2, "", 0, {}, 0, {"", "standard input", dumps::kNoTime});
  const std::string rows = view.eventsAfter(0);
  // The brace in the text looked for shows that "received" is the last member of a row.
  EXPECT_NE(rows.find("\"received\":\"2027-01-02T21:12:48.123456Z\"}"), std::string::npos) << rows;
  EXPECT_NE(rows.find("\"received\":null}"), std::string::npos) << rows;
  std::string line;
  ASSERT_TRUE(view.appendExportLine(1, line));
  EXPECT_NE(line.find("\"file\":\"requests.log\",\"source\":\"requests.log\","
                      "\"received\":\"2027-01-02T21:12:48.123456Z\""),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"path\":\"/a\",\"query\":\"b\""), std::string::npos) << line;
  // appendExportLine adds to the string, so the first line has to go before the second is
  // searched.
  line.clear();
  ASSERT_TRUE(view.appendExportLine(2, line));
  EXPECT_NE(line.find("\"file\":null,\"source\":\"standard input\",\"received\":null"),
            std::string::npos)
      << line;
}

} // namespace
