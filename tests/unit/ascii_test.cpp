// ASCII helpers: every byte against the C library's classes in the "C" locale,
// copying, trimming and case-insensitive comparison.

#include "server/core/ascii.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

TEST(Ascii, ClassesAgreeWithTheCLocaleForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const int u = b < 128 ? b : 0x80; // the C functions know no bytes past ASCII
    SCOPED_TRACE(b);
    EXPECT_EQ(http::ascii::isDigit(c), b < 128 && std::isdigit(u) != 0);
    EXPECT_EQ(http::ascii::isAlpha(c), b < 128 && std::isalpha(u) != 0);
    EXPECT_EQ(http::ascii::isAlnum(c), b < 128 && std::isalnum(u) != 0);
    EXPECT_EQ(http::ascii::isHexDigit(c), b < 128 && std::isxdigit(u) != 0);
    EXPECT_EQ(http::ascii::isSpace(c), b < 128 && std::isspace(u) != 0);
    EXPECT_EQ(http::ascii::toLower(c), b < 128 ? static_cast<char>(std::tolower(b)) : c);
    EXPECT_EQ(http::ascii::toUpper(c), b < 128 ? static_cast<char>(std::toupper(b)) : c);
    const int hex = http::ascii::hexValue(c);
    if (b < 128 && std::isxdigit(u)) {
      const char digits[] = {c, '\0'};
      EXPECT_EQ(hex, static_cast<int>(std::strtol(digits, nullptr, 16)));
    } else {
      EXPECT_EQ(hex, -1);
    }
    const bool token = b < 128 && (std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) !=
                                                          std::string_view::npos);
    EXPECT_EQ(http::ascii::isTokenChar(c), token);
    EXPECT_EQ(http::ascii::isOws(c), b == ' ' || b == '\t');
    EXPECT_EQ(http::ascii::isLineSpace(c), b == ' ' || b == '\t' || b == '\r' || b == '\n');
    // At every place of texts shorter than a word, of whole words and of words
    // and a tail, so that the byte steps, the word steps and the last word see it.
    for (std::size_t length : {1u, 5u, 8u, 16u, 20u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'x');
        text[at] = c;
        EXPECT_EQ(http::ascii::hasLineBreak(text), b == '\r' || b == '\n')
            << length << " at " << at;
        EXPECT_EQ(http::ascii::hasControlByte(text), b < 0x20 || b == 0x7f)
            << length << " at " << at;
      }
    }
  }
}

// Every length through the inline sizes and past them: the bytes arrive, and
// nothing after them is touched.
TEST(Ascii, CopyBytesCopiesExactlyTheGivenLength) {
  std::string from;
  for (int i = 0; i < 80; ++i) from.push_back(static_cast<char>('a' + i % 26));
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string to(80, '#');
    http::ascii::copyBytes(to.data(), from.data(), n);
    EXPECT_EQ(to.substr(0, n), from.substr(0, n)) << n;
    EXPECT_EQ(to.substr(n), std::string(80 - n, '#')) << n;
  }
}

struct TrimCase {
  std::string in;
  std::string ows;       // trimOws
  std::string lineSpace; // trimLineSpace
};

class AsciiTrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(AsciiTrimTest, Trims) {
  const TrimCase& c = GetParam();
  EXPECT_EQ(http::ascii::trimOws(c.in), c.ows);
  EXPECT_EQ(http::ascii::trimLineSpace(c.in), c.lineSpace);
}

INSTANTIATE_TEST_SUITE_P(Table, AsciiTrimTest,
                         ::testing::Values(TrimCase{"", "", ""}, TrimCase{"a", "a", "a"},
                                           TrimCase{" \t", "", ""},
                                           TrimCase{" a b\t", "a b", "a b"},
                                           TrimCase{"\r\n a \n", "\r\n a \n", "a"},
                                           TrimCase{"\t\r a\v", "\r a\v", "a\v"},
                                           TrimCase{"\f x \f", "\f x \f", "\f x \f"}));

struct CaseCompare {
  std::string a, b;
  bool equal;
};

class AsciiEqualsIgnoreCaseTest : public ::testing::TestWithParam<CaseCompare> {};

TEST_P(AsciiEqualsIgnoreCaseTest, Compares) {
  const CaseCompare& c = GetParam();
  EXPECT_EQ(http::ascii::equalsIgnoreCase(c.a, c.b), c.equal);
  EXPECT_EQ(http::ascii::equalsIgnoreCase(c.b, c.a), c.equal);
  EXPECT_EQ(http::ascii::startsWithIgnoreCase(c.a + "tail", c.b), c.equal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AsciiEqualsIgnoreCaseTest,
    ::testing::Values(CaseCompare{"", "", true}, CaseCompare{"close", "CLOSE", true},
                      CaseCompare{"Keep-Alive", "keep-alive", true},
                      CaseCompare{"close", "closed", false}, CaseCompare{"a", "b", false},
                      // Only ASCII letters fold: "@" and "`" sit next to "A" and "a".
                      CaseCompare{"@", "`", false}, CaseCompare{"[", "{", false},
                      CaseCompare{"\xc3\xa9", "\xc3\x89", false}));

} // namespace
