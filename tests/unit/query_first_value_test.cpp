// firstQueryValue: the first value of one name, found without decoding the whole
// query, must be the value decodeQuery lists first for that name, or none when
// decodeQuery has no such name.

#include "handlers/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

struct FirstCase {
  std::string raw;
  std::string name;
  std::optional<std::string> want;
};

void PrintTo(const FirstCase& c, std::ostream* os) {
  *os << "\"" << c.raw << "\" name \"" << c.name << "\"";
}

class FirstQueryValueTest : public ::testing::TestWithParam<FirstCase> {};

TEST_P(FirstQueryValueTest, AgreesWithTheFullDecoding) {
  const auto& c = GetParam();
  std::string scratch = "left over";
  const std::optional<std::string_view> got = firstQueryValue(c.raw, c.name, scratch);
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (got) {
    EXPECT_EQ(*got, *c.want);
  }

  // A plain name finds the same value, whether or not the first segment is its own.
  if (PlainQueryName::isPlain(c.name)) {
    std::string plainScratch = "left over";
    const std::optional<std::string_view> plain =
        firstQueryValue(c.raw, PlainQueryName(c.name), plainScratch);
    ASSERT_EQ(plain.has_value(), c.want.has_value());
    if (plain) {
      EXPECT_EQ(*plain, *c.want);
    }
  }

  const QueryValues all = decodeQuery(c.raw);
  const QueryValueList* values = all.find(c.name);
  ASSERT_EQ(values != nullptr, got.has_value());
  if (got) {
    EXPECT_EQ(values->front(), *got);
  }
}

using S = std::optional<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstQueryValueTest,
    ::testing::Values(
        FirstCase{"echostr=x", "echostr", S{"x"}}, FirstCase{"", "echostr", std::nullopt},
        FirstCase{"echostr", "echostr", S{""}}, FirstCase{"echostr=", "echostr", S{""}},
        FirstCase{"a=1&echostr=2&echostr=3", "echostr", S{"2"}},
        FirstCase{"echostr=a;echostr=b", "echostr", S{"a"}},
        // A name that only begins or ends like the one asked for is another name.
        FirstCase{"echostrx=1&xechostr=2&echo=3", "echostr", std::nullopt},
        FirstCase{"k=a=b", "k", S{"a=b"}}, FirstCase{"=v", "", S{"v"}},
        FirstCase{"&&;k=1&", "k", S{"1"}},
        // Names and values are decoded before they are compared and returned.
        FirstCase{"ech%6Fstr=a+b%21", "echostr", S{"a b!"}}, FirstCase{"a+b=1", "a b", S{"1"}},
        FirstCase{"k=%41%42", "k", S{"AB"}}, FirstCase{"k=%00", "k", S{std::string(1, '\0')}},
        // A segment with a bad escape in its name or value is dropped; a later one counts.
        FirstCase{"k=%zz&k=2", "k", S{"2"}}, FirstCase{"k=%4&k=%41", "k", S{"A"}},
        FirstCase{"k%=1&k=2", "k", S{"2"}}, FirstCase{"k=%", "k", std::nullopt},
        FirstCase{"%zz=1", "%zz", std::nullopt},
        // The first segment's own value, up to its end, decoded or dropped.
        FirstCase{"echostr=a%20b&x=1", "echostr", S{"a b"}},
        FirstCase{"echostr=a=b;echostr=c", "echostr", S{"a=b"}},
        FirstCase{"echostr=x%&echostr=y", "echostr", S{"y"}},
        FirstCase{"echostr=x%", "echostr", std::nullopt},
        FirstCase{"echostr=%zz;ech%6Fstr=z", "echostr", S{"z"}},
        FirstCase{"echostr&echostr=2", "echostr", S{""}}, FirstCase{"echostr=", "echostr", S{""}},
        FirstCase{"echostrs=1&echostr=2", "echostr", S{"2"}}));

// A name with bytes to decode or a separator is not plain: a constant one does
// not compile, another is refused when made.
TEST(PlainQueryName, RefusesNamesToDecode) {
  for (const std::string_view name : {"a+b", "a%20", "a=b", "a&b", "a;b"}) {
    EXPECT_FALSE(PlainQueryName::isPlain(name)) << name;
    EXPECT_THROW(PlainQueryName{name}, std::invalid_argument) << name;
  }
  EXPECT_TRUE(PlainQueryName::isPlain("echostr"));
  EXPECT_EQ(PlainQueryName("k").view(), "k");
}

// The decoded value lives in the caller's scratch and survives further lookups of
// undecoded values.
TEST(FirstQueryValue, UndecodedValuesPointIntoTheQuery) {
  const std::string raw = "a=plain&b=x%20y";
  std::string scratch;
  const auto a = firstQueryValue(raw, "a", scratch);
  ASSERT_TRUE(a);
  EXPECT_GE(a->data(), raw.data());
  EXPECT_LE(a->data() + a->size(), raw.data() + raw.size());
  const auto b = firstQueryValue(raw, "b", scratch);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "x y");
  EXPECT_EQ(b->data(), scratch.data());
  EXPECT_EQ(*a, "plain");
}

} // namespace
