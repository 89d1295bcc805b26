// decodeQuery: splitting at "&" and ";", the first "=", "+" and %XX decoding,
// dropped segments, and the order of names and values in QueryValues.

#include "handlers/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Params = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct QueryCase {
  std::string raw;
  Params want; // in order of first appearance
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << "\"" << c.raw << "\""; }

Params walk(const QueryValues& m) {
  Params out;
  for (const auto& e : m)
    out.emplace_back(std::string(e.name),
                     std::vector<std::string>(e.values.begin(), e.values.end()));
  return out;
}

class DecodeQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(DecodeQueryTest, Decodes) {
  const auto& c = GetParam();
  QueryValues m = decodeQuery(c.raw);
  EXPECT_EQ(walk(m), c.want);
  EXPECT_EQ(m.size(), c.want.size());
  EXPECT_EQ(m.empty(), c.want.empty());
  for (const auto& [name, values] : c.want) {
    const auto* found = m.find(name);
    ASSERT_NE(found, nullptr) << "name \"" << name << "\"";
    EXPECT_EQ(*found, values) << "name \"" << name << "\"";
  }
}

using V = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Splitting, DecodeQueryTest,
    ::testing::Values(QueryCase{"", {}}, QueryCase{"k=hi", {{"k", V{"hi"}}}},
                      QueryCase{"k=", {{"k", V{""}}}}, QueryCase{"k", {{"k", V{""}}}},
                      QueryCase{"k=1&k=2", {{"k", V{"1", "2"}}}},
                      QueryCase{"k=a;b", {{"k", V{"a"}}, {"b", V{""}}}},
                      QueryCase{"a=1;a=2&a=3", {{"a", V{"1", "2", "3"}}}},
                      // Empty segments are skipped.
                      QueryCase{"&&;k=1", {{"k", V{"1"}}}}, QueryCase{"k=1&;&", {{"k", V{"1"}}}},
                      QueryCase{"&", {}}, QueryCase{";;", {}},
                      // The first "=" splits; the value keeps later ones.
                      QueryCase{"k=a=b=c", {{"k", V{"a=b=c"}}}}, QueryCase{"k==", {{"k", V{"="}}}},
                      QueryCase{"=v&k=1", {{"", V{"v"}}, {"k", V{"1"}}}},
                      QueryCase{"=", {{"", V{""}}}},
                      // Names are case-sensitive.
                      QueryCase{"k=a&K=b", {{"k", V{"a"}}, {"K", V{"b"}}}},
                      // "#" and raw bytes are ordinary.
                      QueryCase{"k=a#b", {{"k", V{"a#b"}}}},
                      QueryCase{"k=\xc3\xa9 x", {{"k", V{"\xc3\xa9 x"}}}}));

INSTANTIATE_TEST_SUITE_P(
    Decoding, DecodeQueryTest,
    ::testing::Values(QueryCase{"a=x+y&k=1", {{"a", V{"x y"}}, {"k", V{"1"}}}},
                      QueryCase{"a+b=c", {{"a b", V{"c"}}}}, QueryCase{"k=%2B", {{"k", V{"+"}}}},
                      QueryCase{"%41%42=%43", {{"AB", V{"C"}}}},
                      QueryCase{"k=%3Cb%3E100%25", {{"k", V{"<b>100%"}}}},
                      QueryCase{"k=%3c%3E%aB%Cd", {{"k", V{"<>\xab\xcd"}}}},
                      QueryCase{"k=%00", {{"k", V{std::string(1, '\0')}}}},
                      QueryCase{"k=%FF%ff", {{"k", V{"\xff\xff"}}}},
                      // Encoded separators are part of the name or value and are decoded once.
                      QueryCase{"k=a%26b%3Bc%3Dd%25e", {{"k", V{"a&b;c=d%e"}}}},
                      QueryCase{"%3D%26=1", {{"=&", V{"1"}}}},
                      QueryCase{"k=%2541", {{"k", V{"%41"}}}}));

INSTANTIATE_TEST_SUITE_P(
    InvalidEscapes, DecodeQueryTest,
    ::testing::Values(QueryCase{"k=%zz&k=ok", {{"k", V{"ok"}}}}, QueryCase{"k=%", {}},
                      QueryCase{"k=%2", {}}, QueryCase{"k=ab%", {}}, QueryCase{"k=ab%4", {}},
                      QueryCase{"k=%g0", {}}, QueryCase{"k=%0g", {}},
                      // A bad escape in the name drops the segment too.
                      QueryCase{"a%zz=1&k=2", {{"k", V{"2"}}}},
                      QueryCase{"%=1&k=2", {{"k", V{"2"}}}},
                      // An escape cannot reach across the "=" or a separator.
                      QueryCase{"k%3=1&x=2", {{"x", V{"2"}}}}, QueryCase{"k=%4&1", {{"1", V{""}}}},
                      QueryCase{"k=%4;1", {{"1", V{""}}}},
                      // Only the bad segment goes; its name's other values stay.
                      QueryCase{"k=1&k=%x1&k=3", {{"k", V{"1", "3"}}}}));

INSTANTIATE_TEST_SUITE_P(
    Order, DecodeQueryTest,
    ::testing::Values(QueryCase{"b=1&a=2&b=3&c=4",
                                {{"b", V{"1", "3"}}, {"a", V{"2"}}, {"c", V{"4"}}}},
                      QueryCase{"z;y=;x=1;y=2", {{"z", V{""}}, {"y", V{"", "2"}}, {"x", V{"1"}}}}));

TEST(DecodeQuery, AbsentName) {
  QueryValues m = decodeQuery("k=1&kk=2");
  EXPECT_EQ(m.find("K"), nullptr);
  EXPECT_EQ(m.find(""), nullptr);
  EXPECT_EQ(m.find("k="), nullptr);
  ASSERT_NE(m.find("kk"), nullptr);
}

TEST(DecodeQuery, TenThousandNames) {
  constexpr int kNames = 10000;
  // Built with append: GCC 12 misreads "literal" + std::string as overlapping copies.
  auto numbered = [](const char* prefix, int i) {
    return std::string(prefix).append(std::to_string(i));
  };
  std::string raw;
  for (int i = 0; i < kNames; ++i) {
    if (i > 0) raw += (i % 2 == 0) ? '&' : ';';
    raw += numbered("n", i) + numbered("=v", i);
  }
  raw += "&n0=again";
  QueryValues m = decodeQuery(raw);
  ASSERT_EQ(m.size(), static_cast<std::size_t>(kNames));
  for (int i = 0; i < kNames; ++i) {
    const auto* values = m.find(numbered("n", i));
    ASSERT_NE(values, nullptr) << "n" << i;
    if (i == 0) {
      EXPECT_EQ(*values, (V{"v0", "again"}));
    } else {
      ASSERT_EQ(values->size(), 1u) << "n" << i;
      EXPECT_EQ(values->front(), numbered("v", i));
    }
  }
  EXPECT_EQ(m.find("n10000"), nullptr);
  EXPECT_EQ(m.begin()->name, "n0");
}

// Names and values that need no decoding are the query's own bytes; decoded ones
// live in the table and survive moving it.
TEST(DecodeQuery, PlainPartsAreViewsIntoTheQuery) {
  const std::string raw = "k=hi&x=a+b&bad=%zz&%41=v&k=2";
  auto inRaw = [&](std::string_view s) {
    return s.data() >= raw.data() && s.data() + s.size() <= raw.data() + raw.size();
  };
  QueryValues decoded = decodeQuery(raw);
  QueryValues m = std::move(decoded);
  ASSERT_EQ(m.size(), 3u);
  const auto* k = m.find("k");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->size(), 2u);
  EXPECT_TRUE(inRaw((*k)[0]) && inRaw((*k)[1]));
  EXPECT_TRUE(inRaw(m.begin()->name));
  const auto* x = m.find("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->front(), "a b");
  EXPECT_FALSE(inRaw(x->front()));
  const auto* a = m.find("A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->front(), "v");
  EXPECT_TRUE(inRaw(a->front()));
  EXPECT_FALSE(inRaw((m.begin() + 2)->name));
  // An empty value without "=" is an empty view into the query, not a null one.
  const std::string bare = "k";
  QueryValues b = decodeQuery(bare);
  ASSERT_NE(b.find("k"), nullptr);
  EXPECT_EQ(b.find("k")->front().data(), bare.data() + 1);
}

} // namespace
