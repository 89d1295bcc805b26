// The writers of protocol text: counting, writing into fixed room and appending
// to a growing buffer give the same bytes for the same writing, and fixed room
// that is too small is never written past.

#include "server/core/byte_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One call on a writer.
struct Step {
  enum Kind { Text, Char, Line, Spaced } kind;
  std::string a, b;
};

template <class Out>
void run(const std::vector<Step>& steps, Out& w) {
  for (const Step& s : steps) {
    switch (s.kind) {
    case Step::Text: w.append(std::string_view(s.a)); break;
    case Step::Char: w.append(s.a[0]); break;
    case Step::Line: w.appendLine(s.a, s.b); break;
    case Step::Spaced: w.appendSpaced(s.a); break;
    }
  }
}

struct WriterCase {
  const char* name;
  std::vector<Step> steps;
  std::string want;
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class ByteWriters : public ::testing::TestWithParam<WriterCase> {};

TEST_P(ByteWriters, SameBytesFromEveryWriter) {
  const WriterCase& c = GetParam();

  http::CountingWriter count;
  run(c.steps, count);
  EXPECT_EQ(count.size, c.want.size());

  std::string grown = "prefix:";
  http::BufferWriter<std::string> appended{grown};
  run(c.steps, appended);
  EXPECT_EQ(grown, "prefix:" + c.want);

  fmt::basic_memory_buffer<char, 4> small;
  http::BufferWriter<fmt::basic_memory_buffer<char, 4>> intoSmall{small};
  run(c.steps, intoSmall);
  EXPECT_EQ(std::string(small.data(), small.size()), c.want);

  // Room of exactly the size: all of it written, nothing over.
  std::string room(c.want.size() + 8, '#');
  http::RoomWriter exact{room.data(), room.data() + c.want.size()};
  run(c.steps, exact);
  EXPECT_FALSE(exact.overflow);
  EXPECT_EQ(exact.at, room.data() + c.want.size());
  EXPECT_EQ(room, c.want + std::string(8, '#'));

  // One byte short: overflow noted, and nothing written past the room.
  if (c.want.empty()) return;
  std::string shortRoom(c.want.size() + 8, '#');
  http::RoomWriter tight{shortRoom.data(), shortRoom.data() + c.want.size() - 1};
  run(c.steps, tight);
  EXPECT_TRUE(tight.overflow);
  EXPECT_LE(tight.at, shortRoom.data() + c.want.size() - 1);
  EXPECT_EQ(shortRoom.substr(c.want.size() - 1), std::string(9, '#'));
  // What was written before the overflow is a prefix of the bytes.
  const auto written = static_cast<std::size_t>(tight.at - shortRoom.data());
  EXPECT_EQ(shortRoom.substr(0, written), c.want.substr(0, written));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ByteWriters,
    ::testing::Values(
        WriterCase{"nothing", {}, ""},
        WriterCase{"empty_pieces", {{Step::Text, "", ""}, {Step::Spaced, "", ""}}, ""},
        WriterCase{"text_and_chars",
                   {{Step::Text, "GET", ""}, {Step::Char, " ", ""}, {Step::Text, "/x", ""}},
                   "GET /x"},
        WriterCase{"line", {{Step::Line, "Host", "a.example"}}, "Host: a.example\r\n"},
        WriterCase{"line_with_empty_value", {{Step::Line, "X-Empty", ""}}, "X-Empty: \r\n"},
        WriterCase{"spaced_without_breaks", {{Step::Spaced, "a b\tc", ""}}, "a b\tc"},
        WriterCase{"spaced_breaks_become_spaces", {{Step::Spaced, "a\rb\nc\r\n", ""}}, "a b c  "},
        // Past the 32 bytes the short copies handle inline.
        WriterCase{"long_pieces",
                   {{Step::Line, std::string(40, 'n'), std::string(70, 'v')},
                    {Step::Spaced, std::string(33, 'x') + "\n" + std::string(33, 'y'), ""}},
                   std::string(40, 'n') + ": " + std::string(70, 'v') + "\r\n" +
                       std::string(33, 'x') + " " + std::string(33, 'y')},
        WriterCase{"head_like",
                   {{Step::Text, "HTTP/1.1 200 OK\r\n", ""},
                    {Step::Line, "Content-Length", "5"},
                    {Step::Text, "\r\n", ""}},
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
