// The web view's search (text found in the head or the body, bounded), its
// ranges for paging back to older requests, and the curl command of an entry.

#include "dump_support.hpp"
#include "dumps/curl_command.hpp"
#include "dumps/web_view.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using unit_support::headOf;

// The number member `name` of a JSON object, or -1.
long long numberOf(std::string_view json, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":";
  const auto at = json.find(key);
  if (at == std::string_view::npos) return -1;
  return std::stoll(std::string(json.substr(at + key.size(), 24)));
}

// The sequence numbers of the rows of an answer, in its order.
std::vector<std::uint64_t> rowSeqs(std::string_view json) {
  std::vector<std::uint64_t> out;
  const auto rows = json.find("\"requests\":[");
  for (auto at = json.find("{\"seq\":", rows); at != std::string_view::npos;
       at = json.find("{\"seq\":", at + 1))
    out.push_back(std::stoull(std::string(json.substr(at + 7, 24))));
  return out;
}

std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1:65500\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body) + "\n\n";
}

// Three requests: only the second holds "needle", and only in its body; the
// third holds it past the bytes of a body searched.
struct SearchFixture : ::testing::Test {
  dumps::WebView view;
  const std::string far = std::string(dumps::WebView::kSearchBody, 'x') + "needle";
  void SetUp() override {
    view.add(headOf(post("/a?k=1", "plain")), 1, "plain", 5);
    view.add(headOf(post("/b?k=1", "hay NeEdLe hay")), 2, "hay NeEdLe hay", 14);
    view.add(headOf(post("/c?k=1", far)), 3, far, far.size());
  }
};

TEST_F(SearchFixture, TextFoundOnlyInABodyCountsAsAMatchWithinTheBytesSearched) {
  struct Case {
    std::string_view filter;
    std::vector<std::uint64_t> rows;
  };
  const Case cases[] = {
      {"needle", {2}},          // the body only, any case; past kSearchBody not searched
      {"-needle", {1, 3}},      // left out where the body holds it
      {"method:POST hay", {2}}, // with a head term
      {"path:/a", {1}},         // a head term does not read the body
      {"plain needle", {}},     // every term must hold
      {"", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    dumps::WebView::Query q;
    q.filter = std::string(c.filter);
    const std::string got = view.events(q);
    EXPECT_EQ(rowSeqs(got), c.rows) << c.filter << ": " << got;
    EXPECT_EQ(numberOf(got, "matches"), static_cast<long long>(c.rows.size())) << c.filter;
    EXPECT_EQ(numberOf(got, "searched"), 3) << c.filter;
    EXPECT_NE(got.find("\"more\":false"), std::string::npos) << c.filter;
  }
}

TEST_F(SearchFixture, TheOldMatchFunctionReadsNoBody) {
  const auto h = headOf(post("/b?k=1", "hay needle hay"));
  EXPECT_FALSE(dumps::matchesFilter(h, "needle"));
  EXPECT_TRUE(dumps::matchesFilter(h, "needle", "a needle"));
  EXPECT_TRUE(dumps::matchesFilter(h, "-needle"));
  EXPECT_FALSE(dumps::matchesFilter(h, "-needle", "NEEDLE"));
}

TEST_F(SearchFixture, HitsListEveryMatchNewestFirst) {
  dumps::WebView::Query q;
  q.filter = "k=1";
  q.hits = true;
  q.limit = 1;
  const std::string got = view.events(q);
  EXPECT_NE(got.find("\"hits\":[3,2,1]"), std::string::npos) << got;
  EXPECT_EQ(rowSeqs(got), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(numberOf(got, "skipped"), 2);
  EXPECT_EQ(numberOf(got, "matches"), 3);
}

// The page pages back through a flood: each answer below a sequence number
// gives the newest rows of what lies below it, and the rest as skipped.
TEST(WebViewSearch, RangesPageBackToOlderRequests) {
  dumps::WebView view;
  const auto h = headOf("GET /f?k=1 HTTP/1.1\r\nHost: h\r\n\r\n\n\n");
  for (std::uint64_t seq = 1; seq <= 130; ++seq) view.add(h, seq, "", 0);
  struct Case {
    std::uint64_t after, before;
    std::size_t limit;
    std::uint64_t firstRow, lastRow;
    long long skipped;
  };
  const Case cases[] = {
      {0, 0, 50, 81, 130, 80},   // the newest batch, as the live list gets it
      {0, 81, 50, 31, 80, 30},   // the next older page
      {0, 31, 50, 1, 30, 0},     // the oldest
      {100, 0, 50, 101, 130, 0}, // what came after 100
      {40, 100, 10, 90, 99, 49}, // a skipped gap, the newest of it first
      {0, 0, 500, 81, 130, 80},  // no more rows than a batch
  };
  for (const Case& c : cases) {
    dumps::WebView::Query q;
    q.after = c.after;
    q.before = c.before;
    q.limit = c.limit;
    const std::string got = view.events(q);
    const auto rows = rowSeqs(got);
    ASSERT_FALSE(rows.empty()) << got;
    EXPECT_EQ(rows.front(), c.firstRow) << c.after << ".." << c.before;
    EXPECT_EQ(rows.back(), c.lastRow) << c.after << ".." << c.before;
    EXPECT_EQ(rows.size(), c.lastRow - c.firstRow + 1);
    EXPECT_EQ(numberOf(got, "skipped"), c.skipped) << c.after << ".." << c.before;
    EXPECT_EQ(numberOf(got, "oldest"), 1);
    EXPECT_EQ(numberOf(got, "kept"), 130);
  }
}

TEST(WebViewSearch, OneAnswerSearchesAtMostItsShareOfEntries) {
  dumps::WebView view;
  const auto h = headOf("GET /f?k=1 HTTP/1.1\r\nHost: h\r\n\r\n\n\n");
  const std::uint64_t n = dumps::WebView::kEntriesKept;
  for (std::uint64_t seq = 1; seq <= n; ++seq) view.add(h, seq, "", 0);
  dumps::WebView::Query q;
  q.filter = "nowhere";
  const std::string got = view.events(q);
  EXPECT_EQ(numberOf(got, "searched"),
            static_cast<long long>(std::min(n, dumps::WebView::kSearchEntries)));
  EXPECT_EQ(numberOf(got, "matches"), 0);
  EXPECT_EQ(got.find("\"more\":true") != std::string::npos, n > dumps::WebView::kSearchEntries);
}

TEST(WebViewCurl, TheCommandOfAnEntry) {
  struct Case {
    std::string_view name;
    std::string dump;
    std::string body;
    std::uint64_t bodySize;
    std::string want;
  };
  const Case cases[] = {
      {"get",
       "GET /w?k=1 HTTP/1.1\r\nHost: 127.0.0.1:65500\r\nUser-Agent: x\r\nAccept: */*\r\n\r\n\n\n",
       "", 0,
       "curl --http1.1 --path-as-is -X 'GET' --request-target '/w?k=1' -H 'Host: 127.0.0.1:65500' "
       "-H 'User-Agent: x' -H 'Accept: */*' 'http://127.0.0.1:65500/'"},
      {"bytes in the target, curl's own fields held back, a foreign host",
       "GET /\xe2\x80\xae%25'!?k=1 HTTP/1.0\r\nHost: evil$(x)\r\nX-E:\r\n\r\n\n\n", "", 0,
       "curl --http1.0 --path-as-is -X 'GET' --request-target \"$(printf "
       "'/\\342\\200\\256%%25\\047\\041?k=1')\" "
       "-H 'Host: evil$(x)' -H 'X-E;' -H 'User-Agent:' -H 'Accept:' 'http://127.0.0.1:65500/'"},
      {"a quoted text body", post("/p?k=1", "it's"), "it's", 4,
       "curl --http1.1 --path-as-is -X 'POST' --request-target '/p?k=1' -H 'Host: 127.0.0.1:65500' "
       "-H 'User-Agent:' -H 'Accept:' -H 'Content-Type:' -H 'Expect:' "
       "--data-binary 'it'\\''s' 'http://127.0.0.1:65500/'"},
      {"a binary body, cut", post("/p?k=1", std::string("\0\n@", 3)), std::string("\0\n", 2), 3,
       "# the view keeps 2 of 3 body bytes\n"
       "printf '\\000\\n' | curl --http1.1 --path-as-is -X 'POST' --request-target '/p?k=1' "
       "-H 'Host: 127.0.0.1:65500' -H 'User-Agent:' -H 'Accept:' -H 'Content-Type:' -H 'Expect:' "
       "--data-binary @- 'http://127.0.0.1:65500/'"},
      {"the service's close mark, credentials, HEAD, absolute form",
       "HEAD http://h:1/x?k=1 HTTP/1.1\r\nHost: h:1\r\nConnection: close\r\n"
       "Authorization: [redacted]\r\nAccept: a\r\nUser-Agent: u\r\n\r\n\n\n",
       "", 0,
       "# the dump holds [redacted] in place of the credentials\n"
       "curl --http1.1 --path-as-is --head --request-target 'http://h:1/x?k=1' -H 'Host: h:1' "
       "-H 'Authorization: [redacted]' -H 'Accept: a' -H 'User-Agent: u' 'http://h:1/'"},
  };
  for (const Case& c : cases) {
    const auto h = headOf(c.dump);
    EXPECT_EQ(dumps::curlCommand(h, h.fields.size(), h.fields.size(), c.body, c.bodySize), c.want)
        << c.name;
  }
}

TEST(WebViewCurl, TheRouteOfAnEntryAndOfOneNoLongerKept) {
  dumps::WebView view;
  const auto h =
      headOf("GET /w?k=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\nAccept: */*\r\n\r\n\n\n");
  view.add(h, 7, "", 0);
  const auto got = view.curl(7);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dumps::curlCommand(h, h.fields.size(), h.fields.size(), "", 0) + "\n");
  EXPECT_FALSE(view.curl(6));
}

// Every byte of these values takes four in the command (an octal escape): the
// command holds only the header lines of the detail, and no request line
// longer than the detail's head.
TEST(WebViewCurl, TheCommandOfAHugeHeadIsBounded) {
  struct Case {
    std::string_view name;
    std::string dump;
    std::string_view note;
  };
  std::string values = "GET /v?k=1 HTTP/1.1\r\nHost: h\r\n";
  for (int n = 0; n < 20; ++n) values += "X-V: " + std::string(64u << 10, '\xff') + "\r\n";
  const std::string line =
      "GET /" + std::string(dumps::kLongestLine, 'a') + " HTTP/1.1\r\nHost: h\r\n";
  const Case cases[] = {
      {"huge values", values + "\r\n\n\n", "# the view shows 4 of 21 header lines"},
      {"a huge request line", line + "\r\n\n\n", "# the request line is "},
  };
  for (const Case& c : cases) {
    const auto h = headOf(c.dump);
    dumps::WebView view;
    view.add(h, 1, "", 0);
    const auto got = view.curl(1);
    ASSERT_TRUE(got) << c.name;
    EXPECT_LT(got->size(), 4 * dumps::WebView::kDetailHead + 4096) << c.name;
    EXPECT_TRUE(got->starts_with(c.note)) << c.name << ": " << got->substr(0, 200);
  }
}

} // namespace
