// Chunked bodies in, decoded bytes and trailer fields or the exact error text out.
// Every body is decoded whole, split in two at every offset, one byte per read, and
// with out-buffers down to one byte, through a driver that behaves like the
// connection's 4,096-byte buffered reader. Input and output sit right before a
// no-access page.

#include "server/core/chunked.hpp"

#include "guard_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;
using http::ChunkedDecoder;

namespace {

// The boundary cases below spell out 4095, 4096 and 4097 as literals measured against this size,
// so changing it means changing those cases too.
constexpr std::size_t kReadBuffer = 4096;

using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Sorting by name makes the comparison independent of the order in which the table iterates. The
// values of one name keep their own order, so a repeated field sent as 1 then 2 must come back as
// {"1", "2"}.
Fields sortedFields(const http::HeaderTable& t) {
  Fields out;
  for (const auto& f : t)
    out.emplace_back(f.name, std::vector<std::string>(f.values.begin(), f.values.end()));
  std::sort(out.begin(), out.end());
  return out;
}

// What one run of the decoder came to. At most one of done and error is set: drive returns as soon
// as it has either, and trailer and leftover are filled in only on the way out with done.
struct Outcome {
  std::string data;
  std::string error; // empty when the body was decoded to its end
  bool done = false;
  Fields trailer;
  std::string leftover; // the bytes after the body, when done
};

// Decodes input as the connection would: unconsumed bytes stay in a 4,096-byte read
// buffer, and when the decoder makes no data it gets the next read, which appends what
// has arrived of the current piece (pieces end at the cuts) up to the free space; once
// every byte has been read it is told the input has ended.
Outcome drive(std::string_view input, const std::vector<std::size_t>& cuts, std::size_t outSize) {
  // Static, so the thousands of calls from the split loops reuse the same two buffers. Nothing
  // carries over between calls, because each step places its input anew and copies its output into
  // o.data before the next one.
  static GuardedBuffer inMem(kReadBuffer);
  static GuardedBuffer outMem(1 << 16);
  ChunkedDecoder dec;
  http::HeaderTable trailer;
  Outcome o;
  std::string buffered;
  std::size_t fed = 0, piece = 0;
  bool eof = false;
  // Keeps a decoder that goes round without finishing from hanging the test. The factor leaves
  // room for several steps per byte, and the 16 gives even an empty body 128 steps; a body of 15
  // bytes gets 8 * 31 = 248.
  const std::size_t bound = 8 * (input.size() + 16);
  for (std::size_t i = 0; i < bound; ++i) {
    std::string_view in = inMem.place(buffered);
    std::span<char> out = outMem.tail(outSize);
    const auto step = dec.decode(in, eof, out, &trailer);
    // These checks record a failure but let the run go on; the test after them ends it, since an
    // oversized count would make the append below read past the out buffer.
    EXPECT_LE(step.consumed, in.size());
    EXPECT_LE(step.produced, out.size());
    EXPECT_LE(step.produced, step.consumed) << "data bytes come out of the input";
    if (step.consumed > in.size() || step.produced > out.size()) {
      o.error = "bad step";
      return o;
    }
    o.data.append(out.data(), step.produced);
    // Only the consumed bytes go. The rest is offered again at the front of the next step, so a
    // decoder may leave a half-seen line in place and wait for more of it.
    buffered.erase(0, step.consumed);

    if (step.status == ChunkedDecoder::Status::Error) {
      // An error has to carry a code and a text, or the comparison with the text a case expects
      // would have nothing to go by.
      EXPECT_NE(step.error, http::BodyError::None);
      EXPECT_FALSE(http::bodyErrorText(step.error).empty());
      o.error = std::string(http::bodyErrorText(step.error));
      // Asked again with the bytes it left behind, the decoder must repeat the same error rather
      // than resume in the middle of the broken body.
      const auto again = dec.decode(inMem.place(buffered), eof, outMem.tail(outSize), &trailer);
      EXPECT_EQ(again.status, ChunkedDecoder::Status::Error) << "a failed decoder stays failed";
      EXPECT_EQ(again.error, step.error);
      return o;
    }
    if (step.status == ChunkedDecoder::Status::Done) {
      o.done = true;
      o.trailer = sortedFields(trailer);
      // Bytes after the body can be in two places: read into the buffer but not consumed, or not
      // yet read from the input at all. Joined in this order they are everything that follows the
      // body.
      o.leftover = buffered + std::string(input.substr(fed));
      // A finished decoder must leave the following bytes alone, so a further call reports Done
      // again with nothing consumed and nothing produced.
      const auto again = dec.decode(inMem.place(buffered), eof, outMem.tail(outSize), &trailer);
      EXPECT_EQ(again.status, ChunkedDecoder::Status::Done);
      EXPECT_EQ(again.consumed + again.produced, 0u);
      return o;
    }
    // No new read happens while data still comes out. With a one-byte out buffer a buffered
    // "hello" is therefore drained over several steps before the input grows.
    if (step.produced > 0) continue; // the reader hands the data on, then reads again
    // Once the input has ended no read can help, so every step without data must at least consume
    // something. A step that does neither would repeat forever.
    if (eof) {
      if (step.consumed == 0) {
        ADD_FAILURE() << "no progress after the end of input";
        o.error = "stalled";
        return o;
      }
      continue;
    }
    // The end is announced only after a step that had every byte and still made no data, so the
    // decoder first meets the last bytes without knowing that they are the last.
    if (fed == input.size()) {
      eof = true;
      continue;
    }
    // A full buffer from which no data came leaves no room for the next read. The decoder has to
    // report an overlong line or trailer by then instead of waiting for more.
    if (buffered.size() >= kReadBuffer) {
      ADD_FAILURE() << "decoder asked for more than the read buffer holds";
      o.error = "needs more than the read buffer";
      return o;
    }
    while (piece < cuts.size() && cuts[piece] <= fed) ++piece;
    // Cuts already reached are skipped, so each read stops at the next cut or at the end of the
    // input. With 10 bytes and a cut at 3 the reads are 3 and 7 bytes, unless the free space in
    // the buffer splits them further.
    const std::size_t pieceEnd = piece < cuts.size() ? cuts[piece] : input.size();
    const std::size_t n = std::min(pieceEnd - fed, kReadBuffer - buffered.size());
    buffered.append(input.substr(fed, n));
    fed += n;
  }
  ADD_FAILURE() << "no outcome within " << bound << " steps";
  o.error = "looped";
  return o;
}

// For a case that must fail but leaves the wording open. It is compared as a value and never
// expected as an actual message.
constexpr std::string_view kAnyError = "(any error)";

// With an error, data is an upper bound: the bytes that came out must be a prefix of it, because
// how much is handed over before the failure may vary with the splits and the out size.
struct ChunkCase {
  const char* name;
  std::string body;
  std::string data;       // the decoded bytes; with an error, what may come out before it
  std::string_view error; // empty when the body decodes to its end
  Fields trailer{};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ChunkCase. It prints the name in place of a body that may run to thousands of bytes.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

// True when o is what the case asks for; reports the first difference.
bool matches(const ChunkCase& c, const Outcome& o, const std::string& how) {
  // The outcome is both recorded as an expectation and returned, so that the split loop can stop
  // at the first offset that fails instead of reporting the same fault for each one after it.
  if (c.error.empty()) {
    EXPECT_TRUE(o.done) << how << ": failed with \"" << o.error << "\"";
    EXPECT_EQ(o.data, c.data) << how;
    EXPECT_EQ(o.trailer, c.trailer) << how;
    EXPECT_EQ(o.leftover, "") << how;
    return o.done && o.data == c.data && o.trailer == c.trailer && o.leftover.empty();
  }
  // A prefix and not equality, but never a wrong byte: data delivered ahead of an error must still
  // be right.
  const bool isPrefix = c.data.starts_with(o.data);
  EXPECT_FALSE(o.done) << how << ": decoded \"" << o.data << "\"";
  EXPECT_TRUE(isPrefix) << how << ": produced \"" << o.data << "\"";
  if (c.error == kAnyError) {
    EXPECT_FALSE(o.error.empty()) << how;
    return !o.done && isPrefix && !o.error.empty();
  }
  EXPECT_EQ(o.error, c.error) << how;
  return !o.done && isPrefix && o.error == c.error;
}

// One fixture for both tables; whether a case has to succeed or fail is decided by its error field
// alone.
class Chunked : public ::testing::TestWithParam<ChunkCase> {};

// Runs one case through the ways its bytes can arrive: in one piece with five out sizes, in two
// pieces, byte by byte, and for bodies that decode, with another request behind them.
TEST_P(Chunked, Decodes) {
  const ChunkCase& c = GetParam();
  const std::string_view body = c.body;

  for (std::size_t outSize :
       {std::size_t{1}, std::size_t{2}, std::size_t{7}, kReadBuffer, std::size_t{1} << 16})
    matches(c, drive(body, {}, outSize), "whole, out " + std::to_string(outSize));

  // Two reads, split at every offset (a sample of them for long bodies with one-byte
  // out-buffers, whose every split costs a step per byte).
  for (std::size_t outSize : {kReadBuffer, std::size_t{1}}) {
    // A stride of 1 tries every offset. With one-byte out buffers a body of 8,205 bytes gets a
    // stride of 8205 / 97 = 84, so 98 splits are tried instead of 8,204.
    const std::size_t stride = outSize == 1 && body.size() > 1200 ? body.size() / 97 : 1;
    for (std::size_t k = 1; k < body.size(); k += stride)
      if (!matches(c, drive(body, {k}, outSize),
                   "split at " + std::to_string(k) + ", out " + std::to_string(outSize)))
        break;
  }

  // A cut after each byte but the last; the final piece ends with the input itself.
  std::vector<std::size_t> everyByte;
  for (std::size_t k = 1; k < body.size(); ++k) everyByte.push_back(k);
  matches(c, drive(body, everyByte, kReadBuffer), "one byte per read");

  // A decoded body stops exactly at its end: what follows is the next request's.
  if (c.error.empty()) {
    // The bytes of this request must come back untouched as leftover, both when they share a read
    // with the end of the body and when they arrive one at a time.
    const std::string next = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string both = c.body + next;
    std::vector<std::size_t> bytes;
    for (std::size_t k = 1; k < both.size(); ++k) bytes.push_back(k);
    for (const auto& cuts : {std::vector<std::size_t>{}, bytes}) {
      Outcome o = drive(both, cuts, kReadBuffer);
      EXPECT_TRUE(o.done) << o.error;
      EXPECT_EQ(o.data, c.data);
      EXPECT_EQ(o.leftover, next);
    }
  }
}

// The case tables keep only string_views of these texts, so the strings must be defined above the
// tables in this file, to be constructed first, and must live as long as they do.
const std::string kEof = "unexpected EOF";
// Expected for more than trailers: input that ends inside a chunk's data, or right after it, gives
// this text too, while an end within a size line or after the CR closing the data gives the plain
// one.
const std::string kTrailerEof = "http: unexpected EOF reading trailer";
const std::string kMalformed = "malformed chunked encoding";
const std::string kBadByte = "invalid byte in chunk length";
// Decided by the number of digits and not by the value: sixteen are accepted, even all f, while
// seventeen fail although sixteen of them are leading zeros.
const std::string kTooLarge = "http chunk length too large";
// The line end counts towards the limit: a size line of 4,095 bytes passes and one of 4,096 fails,
// whether it ends in CR LF or in a bare LF.
const std::string kLineTooLong = "header line too long";
// Also the result when the input ends inside a trailer of which two bytes or more have arrived.
// With a single byte after the last size line the expected text is kTrailerEof.
const std::string kLongTrailer = "http: suspiciously long trailer after chunked body";

// Since 7 and 26 share no factor, the letters run through the whole alphabet before repeating: a,
// h, o, v, c and so on. 4,096 is no multiple of 26, so data off by one read buffer does not match.
std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i * 7 % 26);
  return s;
}

// Two chunks give "1\r\na\r\n1\r\nb\r\n0\r\n\r\n" and, when data is not null, append "ab" to it.
std::string manySmallChunks(std::size_t n, std::string* data) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    s += "1\r\n"s + c + "\r\n";
    if (data != nullptr) *data += c;
  }
  return s + "0\r\n\r\n";
}

// The count must equal the one in the many_small_chunks case, whose body is built by a separate
// call.
std::string manySmallData() {
  std::string d;
  manySmallChunks(300, &d);
  return d;
}

// A size line of exactly total bytes, its line end included: size, ";", padding, end.
std::string sizeLine(char size, std::size_t total, std::string_view end = "\r\n") {
  // Size digit, semicolon and line end are taken off the total, so 4,095 with CR LF means 4,091
  // letters of padding. A total below 2 plus the line end would wrap around, as the subtraction is
  // unsigned.
  return std::string(1, size) + ";" + std::string(total - 2 - end.size(), 'x') + std::string(end);
}

// A trailer of exactly total bytes from the field line to the end of the empty line.
std::string trailerOf(std::size_t total) {
  // The 7 bytes are "X: " and two line ends, so a total of 4,096 leaves a value of 4,089 letters,
  // the length the kDecoded case expects. The total must be at least 7.
  return "X: " + std::string(total - 7, 'v') + "\r\n\r\n";
}

// Bodies that must decode to their end. The size lines of 4,095 bytes and the trailer of 4,096
// bytes are the longest accepted; the trailer may fill the whole buffer because the last size line
// has been consumed before it.
const ChunkCase kDecoded[] = {
    {"one_chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", ""},
    {"two_chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", ""},
    {"empty_body", "0\r\n\r\n", "", ""},
    {"hex_digits_both_cases", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n",
     "0123456789abcdefghijk", ""},
    {"leading_zeros", "0005\r\nhello\r\n00\r\n\r\n", "hello", ""},
    {"sixteen_digits", "0000000000000005\r\nhello\r\n0000000000000000\r\n\r\n", "hello", ""},
    {"extensions_stripped", "5;name=value\r\nhello\r\n0;last\r\n\r\n", "hello", ""},
    {"extension_with_spaces", "5; a = \"b c\"\r\nhello\r\n0\r\n\r\n", "hello", ""},
    {"trailing_whitespace_trimmed", "5 \t \r\nhello\r\n0\t\r\n\r\n", "hello", ""},
    {"trailing_space_after_extension", "5;x \r\nhello\r\n0\r\n\r\n", "hello", ""},
    {"bare_lf_size_lines", "5\nhello\r\n0\n\r\n", "hello", ""},
    {"extra_cr_in_size_line", "5\r\r\nhello\r\n0\r\n\r\n", "hello", ""},
    {"data_that_looks_like_the_end", "7\r\n\r\n0\r\n\r\n\r\n0\r\n\r\n", "\r\n0\r\n\r\n", ""},
    {"data_with_nul", "3\r\na\0b\r\n0\r\n\r\n"s, "a\0b"s, ""},
    {"chunk_twice_the_read_buffer", "2000\r\n" + pattern(8192) + "\r\n0\r\n\r\n", pattern(8192),
     ""},
    {"chunk_just_over_the_read_buffer", "1001\r\n" + pattern(4097) + "\r\n1\r\nz\r\n0\r\n\r\n",
     pattern(4097) + "z", ""},
    {"many_small_chunks", manySmallChunks(300, nullptr), manySmallData(), ""},
    {"size_line_of_4095_bytes", sizeLine('1', 4095) + "a\r\n0\r\n\r\n", "a", ""},
    {"bare_lf_size_line_of_4095_bytes", sizeLine('1', 4095, "\n") + "a\r\n0\r\n\r\n", "a", ""},
    {"second_size_line_of_4095_bytes", "3\r\nabc\r\n" + sizeLine('1', 4095) + "a\r\n0\r\n\r\n",
     "abca", ""},
    {"last_size_line_of_4095_bytes", sizeLine('0', 4095) + "\r\n", "", ""},
    {"trailer_fields", "0\r\nExpires: never\r\nx-foo:  bar \r\n\r\n", "", "",
     Fields{{"Expires", {"never"}}, {"X-Foo", {"bar"}}}},
    {"trailer_after_data_repeated_field", "3\r\nabc\r\n0\r\nA: 1\r\na: 2\r\n\r\n", "abc", "",
     Fields{{"A", {"1", "2"}}}},
    {"trailer_filling_the_read_buffer", "0\r\n" + trailerOf(4096), "", "",
     Fields{{"X", {std::string(4089, 'v')}}}},
};
// The names become part of the test names, so they must be unique within a table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Decoded, Chunked, ::testing::ValuesIn(kDecoded),
                         [](const auto& info) { return std::string(info.param.name); });

// Bodies that must fail, several of them one byte away from a case in kDecoded. The texts depend
// on where the fault lies, so a case cut at a different byte may need a different text, as the
// group of early ends shows.
const ChunkCase kFailed[] = {
    {"eof_before_size_line", "", "", kEof},
    {"eof_in_size_line", "5", "", kEof},
    {"eof_after_size_line_cr", "5\r", "", kEof},
    {"eof_in_extension", "5;ext", "", kEof},
    {"eof_in_second_size_line", "3\r\nabc\r\n2", "abc", kEof},
    {"eof_after_cr_closing_data", "5\r\nhello\r", "hello", kEof},
    {"eof_at_start_of_data", "5\r\n", "", kTrailerEof},
    {"eof_inside_data", "5\r\nhel", "hel", kTrailerEof},
    {"eof_right_after_data", "5\r\nhello", "hello", kTrailerEof},
    {"eof_in_huge_chunk", "ffffffffffffffff\r\nabc", "abc", kTrailerEof},
    {"eof_after_last_size_line", "0\r\n", "", kTrailerEof},
    {"eof_after_last_size_line_and_cr", "0\r\n\r", "", kTrailerEof},
    {"eof_one_byte_after_last_size_line", "3\r\nabc\r\n0\r\nX", "abc", kTrailerEof},
    {"data_not_followed_by_crlf", "5\r\nhelloXY0\r\n\r\n", "hello", kMalformed},
    {"data_followed_by_bare_lf", "5\r\nhello\n0\r\n\r\n", "hello", kMalformed},
    {"data_followed_by_cr_and_other", "5\r\nhello\rX", "hello", kMalformed},
    {"data_longer_than_its_size", "3\r\nabcd\r\n0\r\n\r\n", "abc", kMalformed},
    {"size_not_hex", "g\r\n", "", kBadByte},
    {"size_with_trailing_letter", "5x\r\nhello\r\n0\r\n\r\n", "", kBadByte},
    {"size_with_leading_space", " 5\r\nhello\r\n0\r\n\r\n", "", kBadByte},
    {"size_negative", "-1\r\n", "", kBadByte},
    {"size_with_plus", "+5\r\nhello\r\n", "", kBadByte},
    {"size_with_0x", "0x5\r\nhello\r\n", "", kBadByte},
    {"size_with_inner_space", "5 5\r\n", "", kBadByte},
    {"space_before_extension_kept", "5 ;ext\r\nhello\r\n0\r\n\r\n", "", kBadByte},
    {"tab_before_extension_kept", "5\t;ext\r\nhello\r\n0\r\n\r\n", "", kBadByte},
    {"vertical_tab_not_trimmed", "5\v\r\nhello\r\n0\r\n\r\n", "", kBadByte},
    {"size_high_byte", "\xff\r\n", "", kBadByte},
    {"empty_size_before_extension", ";ext\r\n", "", kBadByte},
    {"empty_size_line_after_data", "3\r\nfoo\r\n\r\n\r\n", "foo", kBadByte},
    {"empty_first_size_line", "\r\n0\r\n\r\n", "", kBadByte},
    {"bare_lf_empty_size_line", "\n0\r\n\r\n", "", kBadByte},
    {"blank_size_line", " \t\r\n0\r\n\r\n", "", kBadByte},
    {"semicolon_alone", ";\r\n0\r\n\r\n", "", kBadByte},
    {"second_size_not_hex", "3\r\nabc\r\nz\r\n", "abc", kBadByte},
    {"seventeen_digits_of_one", "00000000000000001\r\na\r\n0\r\n\r\n", "", kTooLarge},
    {"seventeen_digits", "10000000000000000\r\n", "", kTooLarge},
    {"seventeen_f_digits", "ffffffffffffffff0\r\n", "", kTooLarge},
    {"size_line_of_4096_bytes", sizeLine('1', 4096) + "a\r\n0\r\n\r\n", "", kLineTooLong},
    {"bare_lf_size_line_of_4096_bytes", sizeLine('1', 4096, "\n") + "a\r\n0\r\n\r\n", "",
     kLineTooLong},
    {"second_size_line_of_4096_bytes", "3\r\nabc\r\n" + sizeLine('1', 4096) + "a\r\n0\r\n\r\n",
     "abc", kLineTooLong},
    {"size_line_without_end", "1;" + std::string(4998, 'x'), "", kLineTooLong},
    {"trailer_one_byte_over_the_read_buffer", "0\r\n" + trailerOf(4097), "", kLongTrailer},
    {"trailer_never_ended", "0\r\nX: " + std::string(6000, 'v') + "\r\n", "", kLongTrailer},
    {"eof_among_trailer_fields", "0\r\nFoo: bar\r\n", "", kLongTrailer},
    {"eof_two_bytes_into_trailer", "3\r\nabc\r\n0\r\nFo", "abc", kLongTrailer},
    {"eof_after_trailer_field_and_cr", "0\r\nFoo: bar\r\n\r", "", kLongTrailer},
    {"trailer_line_without_colon", "0\r\nNoColon\r\n\r\n", "", kAnyError},
};
// The separate prefix lets the failing bodies be selected on their own, and keeps their names
// apart from those of the decoded ones.
INSTANTIATE_TEST_SUITE_P(Failed, Chunked, ::testing::ValuesIn(kFailed),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
