// Path helpers: percent-decoding of a request path, cleaning, escaping for a
// Location value, and HTML escaping for the redirect link body.

#include "server/core/path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A path and its cleaned form. Equal strings mark a path that is already clean, so no separate
// flag is needed.
struct CleanCase {
  std::string in;
  std::string out;
};

class CleanPathTest : public ::testing::TestWithParam<CleanCase> {};

// Ties the two functions together: isCleanPath must be true exactly when cleaning changes nothing,
// and the result of cleaning must itself count as clean, so cleaning twice is the same as cleaning
// once.
TEST_P(CleanPathTest, Cleans) {
  const auto& c = GetParam();
  EXPECT_EQ(http::cleanPath(c.in), c.out) << "input: \"" << c.in << "\"";
  EXPECT_EQ(http::isCleanPath(c.in), c.in == c.out) << "input: \"" << c.in << "\"";
  EXPECT_TRUE(http::isCleanPath(c.out)) << "output: \"" << c.out << "\"";
}

// isCleanPath agrees with cleanPath on every path of up to seven bytes made of
// "/", "." and "a".
TEST(IsCleanPath, AgreesWithCleanPathOnAllShortPaths) {
  constexpr std::string_view kAlphabet = "/.a";
  // The empty path is both the seed for the longer ones and a case of its own: it cleans to "/"
  // and so is not clean.
  std::vector<std::string> paths = {""};
  std::size_t clean = 0;
  // Builds the paths length by length: [begin, end) holds those of the current length, and each
  // gets every letter of the alphabet appended. The first turn makes 3 paths from the empty one,
  // the next 9 from those 3, and after seven turns there are 3280 in all.
  for (std::size_t begin = 0, length = 0; length < 7; ++length) {
    // The end is fixed before the inner loop appends to the same vector; reading the size anew
    // would make the loop chase its own output. Indices are used since push_back can move the
    // elements and invalidate iterators.
    const std::size_t end = paths.size();
    for (std::size_t i = begin; i < end; ++i)
      for (char c : kAlphabet) paths.push_back(paths[i] + c);
    begin = end;
  }
  for (const std::string& p : paths) {
    const bool same = http::cleanPath(p) == p;
    EXPECT_EQ(http::isCleanPath(p), same) << "path: \"" << p << "\"";
    clean += same ? 1 : 0;
  }
  // Both answers occur: the comparison above is not one-sided.
  EXPECT_GT(clean, 100u);
  // Half of the 3280 paths is 1640, so an isCleanPath and cleanPath that accepted nearly
  // everything would fail here.
  EXPECT_LT(clean, paths.size() / 2);
}

// A trailing slash survives only if the input ends in one: "/x/." gives "/x", but "/x/./" gives
// "/x/". In "/a//b/./c/../" the double slash folds, "." vanishes, ".." removes "c" and the final
// slash stays, giving "/a/b/". A ".." at the root has nothing to remove and is dropped.
INSTANTIATE_TEST_SUITE_P(Table, CleanPathTest,
                         ::testing::Values(
                             // Empty path and missing leading slash.
                             CleanCase{"", "/"}, CleanCase{"a", "/a"}, CleanCase{"a/b/", "/a/b/"},
                             CleanCase{".", "/"}, CleanCase{"../a", "/a"},
                             // Already clean.
                             CleanCase{"/", "/"}, CleanCase{"/x", "/x"}, CleanCase{"/x/", "/x/"},
                             // Runs of slashes fold.
                             CleanCase{"//", "/"}, CleanCase{"//api", "/api"},
                             CleanCase{"/a///b", "/a/b"}, CleanCase{"/x//", "/x/"},
                             // "." segments.
                             CleanCase{"/x/.", "/x"}, CleanCase{"/x/./", "/x/"},
                             CleanCase{"/./a/./b", "/a/b"},
                             // ".." segments, at the root and deeper.
                             CleanCase{"/..", "/"}, CleanCase{"/../../a", "/a"},
                             CleanCase{"/x/../api", "/api"}, CleanCase{"/a/b/../../c", "/c"},
                             CleanCase{"/a/b/..", "/a"}, CleanCase{"/a/..", "/"},
                             CleanCase{"/a/../", "/"}, CleanCase{"/a//b/./c/../", "/a/b/"},
                             // Dots that are only part of a segment stay.
                             CleanCase{"/..a", "/..a"}, CleanCase{"/a./b", "/a./b"},
                             CleanCase{"/a/.../b", "/a/.../b"}, CleanCase{"/.x/", "/.x/"}));

// Decoded path bytes and the text expected in their place; the input may contain NUL and bytes
// past ASCII.
struct EscapeCase {
  std::string in;
  std::string out;
};

class EscapePathTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapePathTest, Escapes) {
  const auto& c = GetParam();
  EXPECT_EQ(http::escapePath(c.in), c.out);
}

// A percent sign is always escaped, so escaping a second time would change the text again: "/100%"
// becomes "/100%25". Escaping goes byte by byte, so the two bytes of one UTF-8 character give two
// escapes. The case with a NUL passes its length of 4, because a plain literal would end at the
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, EscapePathTest,
    ::testing::Values(
        // Letters, digits and - _ . ~ $ & + , / : ; = @ stay.
        EscapeCase{"/AZaz09-_.~$&+,/:;=@", "/AZaz09-_.~$&+,/:;=@"}, EscapeCase{"", ""},
        // Everything else becomes %XX with upper-case digits.
        EscapeCase{"/a?b", "/a%3Fb"}, EscapeCase{"/100%", "/100%25"}, EscapeCase{"/a b", "/a%20b"},
        EscapeCase{"/#", "/%23"}, EscapeCase{"/\"<>", "/%22%3C%3E"},
        EscapeCase{"/!'()*", "/%21%27%28%29%2A"},
        EscapeCase{"/[\\]^`{|}", "/%5B%5C%5D%5E%60%7B%7C%7D"},
        EscapeCase{std::string("/\x00\x1f\x7f", 4), "/%00%1F%7F"},
        EscapeCase{"/\n\r\t", "/%0A%0D%09"}, EscapeCase{"/\x80\xff", "/%80%FF"},
        EscapeCase{"/\xc3\xa9", "/%C3%A9"}, EscapeCase{"/\xab\xcd", "/%AB%CD"}));

struct HtmlCase {
  std::string in;
  std::string out;
};

class HtmlEscapeTest : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlEscapeTest, Escapes) {
  const auto& c = GetParam();
  EXPECT_EQ(http::htmlEscape(c.in), c.out);
}

// Text that looks escaped already is escaped again: "&amp;" becomes "&amp;amp;". The ampersands
// that the replacements bring in must not be replaced in turn, so "<" gives "&lt;" and not
// "&amp;lt;". Both kinds of quote become numeric references, and bytes past ASCII pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, HtmlEscapeTest,
    ::testing::Values(HtmlCase{"", ""}, HtmlCase{"/api?x=1", "/api?x=1"},
                      HtmlCase{"&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
                      HtmlCase{"a&&b", "a&amp;&amp;b"}, HtmlCase{"&amp;", "&amp;amp;"},
                      HtmlCase{"/a?b=<c>&d='e'", "/a?b=&lt;c&gt;&amp;d=&#39;e&#39;"},
                      HtmlCase{"\xc3\xa9%20", "\xc3\xa9%20"}));

struct DecodeCase {
  std::string in;
  std::optional<std::string> out; // nothing: the path is refused
};

class PercentDecodePathTest : public ::testing::TestWithParam<DecodeCase> {};

// Folds the success flag and the output into one optional for the comparison. On a refusal the
// output string is not looked at, so the test makes no promise about what it holds then.
TEST_P(PercentDecodePathTest, Decodes) {
  const auto& c = GetParam();
  // Into storage that held something else: it is replaced.
  std::string out = "stale";
  const bool ok = http::percentDecodePathInto(c.in, out);
  EXPECT_EQ(ok ? std::optional<std::string>(out) : std::nullopt, c.out)
      << "input: \"" << c.in << "\"";
}

// Decoding is a single pass: "%2541" gives "%41", not "A". A plus sign stays a plus sign, and
// "%2F" becomes an ordinary slash, so "/%2F" comes out as "//". One bad or cut-off escape refuses
// the whole path, even with good text after it, as in "/%0g/ok".
INSTANTIATE_TEST_SUITE_P(
    Table, PercentDecodePathTest,
    ::testing::Values(DecodeCase{"/World", "/World"}, DecodeCase{"/a%20b", "/a b"},
                      DecodeCase{"/a+b", "/a+b"}, DecodeCase{"/%3F", "/?"},
                      DecodeCase{"/%3f", "/?"}, DecodeCase{"/%61pi", "/api"},
                      DecodeCase{"/%2F", "//"}, DecodeCase{"/%2541", "/%41"},
                      DecodeCase{"/%00", std::string("/\0", 2)}, DecodeCase{"/%ff%Ff", "/\xff\xff"},
                      DecodeCase{"/a%zz", std::nullopt}, DecodeCase{"/a%2", std::nullopt},
                      DecodeCase{"/a%", std::nullopt}, DecodeCase{"/%g0", std::nullopt},
                      DecodeCase{"/%0g/ok", std::nullopt}));

} // namespace
