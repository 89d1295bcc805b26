// ascii::firstOf looks at sixteen or eight bytes at a time, the last block
// overlapping the ones before: it must find the first byte wherever it stands,
// in strings of every length around the block sizes, and never read past the
// string (each one ends right before a page the test may not read).

#include "server/core/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Two pages, the second one not readable: a string placed at the end of the first
// one is followed by bytes that may not be read.
class GuardedPage {
public:
  GuardedPage() {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* p =
        ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    if (base_ != nullptr) ::mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~GuardedPage() {
    if (base_ != nullptr) ::munmap(base_, 2 * page_);
  }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;
  bool ok() const { return base_ != nullptr; }
  std::string_view place(std::string_view s) {
    char* at = base_ + page_ - s.size();
    s.copy(at, s.size());
    return {at, s.size()};
  }

private:
  std::size_t page_ = 0;
  char* base_ = nullptr;
};

struct FirstOfCase {
  const char* name;
  char wanted;
  char filler;
};

class FirstOf : public ::testing::TestWithParam<FirstOfCase> {};

// Every length up to three blocks, the byte at every place (and twice, and not
// at all); fillers that differ from it by one bit or by the high bit catch a
// word test that flags the wrong byte.
TEST_P(FirstOf, FindsTheFirstLikeFind) {
  const FirstOfCase& c = GetParam();
  GuardedPage g;
  ASSERT_TRUE(g.ok());
  for (std::size_t n = 0; n <= 48; ++n) {
    const std::string plain(n, c.filler);
    EXPECT_EQ(http::ascii::firstOf(g.place(plain), c.wanted), n) << "absent, length " << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string s = plain;
      s[at] = c.wanted;
      EXPECT_EQ(http::ascii::firstOf(g.place(s), c.wanted), at) << "length " << n << " at " << at;
      if (at + 1 < n) {
        s[n - 1] = c.wanted;
        EXPECT_EQ(http::ascii::firstOf(g.place(s), c.wanted), at)
            << "length " << n << " at " << at << " and at the end";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, FirstOf,
                         ::testing::Values(FirstOfCase{"space_among_letters", ' ', 'a'},
                                           FirstOfCase{"colon_beside_semicolon", ':', ';'},
                                           FirstOfCase{"lf_beside_vt", '\n', '\v'},
                                           FirstOfCase{"query_among_high_bytes", '?', '\xbf'},
                                           FirstOfCase{"nul_among_ones", '\0', '\x01'},
                                           FirstOfCase{"high_byte_among_its_low_half", '\xa5',
                                                       '\x25'}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
