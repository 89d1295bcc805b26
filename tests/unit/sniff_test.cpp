// Content sniffing of a response body: the nine signature rules in their order,
// leading white space, the 512-byte window, and the fallbacks.

#include "server/core/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Expected for a tag that lies wholly inside the window, its terminator included. After 506
// spaces, "<html>" fills bytes 506 to 511 and counts as HTML. After 507 spaces the ">" lands on
// byte 512, out of reach, and the same tag gives plain text.
constexpr const char* kHtml = "text/html; charset=utf-8";
// Unlike the HTML tags, "<?xml" needs no terminator after it: the row with leading white space
// ends right at the "l" and still expects this type. White space uses up the window here too, so
// 600 line feeds in front push the mark out of reach and leave plain text.
constexpr const char* kXml = "text/xml; charset=utf-8";
// Expected both for a UTF-8 byte order mark and as the fallback when no signature matches and no
// binary byte is found. An empty body ends up here, and so do the bytes 80 FF, which are not valid
// UTF-8: bytes from 80 up do not make a body binary.
constexpr const char* kText = "text/plain; charset=utf-8";
// The other fallback, for a body with no matching signature but at least one binary byte. Tab, LF,
// FF, CR and ESC are control characters that stay text, while 0B, right between LF and FF, is
// binary. A failed signature can also end here: FE FF 00 is one byte too short for the byte order
// mark rule, and its 00 then decides.
constexpr const char* kBinary = "application/octet-stream";

// Builds a string from a literal that may hold NUL bytes.
template <std::size_t N>
std::string bytes(const char (&s)[N]) {
  // N counts the NUL that the compiler appends to a literal, so N - 1 keeps the written bytes
  // only. For "a\x00" N is 3 and the string holds 2 bytes. The usual conversion from a char
  // pointer would stop at the first NUL and leave just "a", which is plain text rather than
  // binary. The argument must be an array, since N cannot be deduced from a pointer.
  return std::string(s, N - 1);
}

// The rows fill this aggregate by position, so label, body and type must stay in this order: all
// three accept a string literal, and a swap would still compile.
struct SniffCase {
  // Points at a string literal, which lives as long as the program, so copies of a row can share
  // it. The suites pass no name generator and GoogleTest numbers their tests, which leaves the
  // label as the readable way to find a failing row. It need not be unique: "utf-8" appears in two
  // suites.
  const char* label;
  // A std::string, since a body may hold NUL bytes and its length matters. Rows with a 00 byte
  // must go through bytes(); a plain literal is enough for the others. A hex escape takes in every
  // hex digit that follows it, which is why some literals are split: "\x0c" joined to "d" would be
  // read as one escape.
  std::string body;
  // The complete header value, parameters included. The two UTF-16 rows differ from each other,
  // and from plain UTF-8 text, in the charset alone.
  std::string type;
};

// Without this overload GoogleTest would print the object as raw bytes. The label is shown instead
// of the body, which can hold control characters or run to more than 500 bytes.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.label; }

// Needs no state of its own, as each row carries its input and its answer. The suites below all
// instantiate this one fixture, so each needs a different prefix, and a new signature needs only a
// new row.
class SniffTest : public ::testing::TestWithParam<SniffCase> {};

// Runs once per row, as a separate test, so one wrong type does not hide the others. The Mp4 rows
// show how closely a row can aim: in "brand at N" the box size is 0x10, or 16, and "mp41" starts
// at byte 16, just past the box, so it must not count. In "brand at 20" the size is 24 and the
// same brand lies inside.
TEST_P(SniffTest, Type) {
  // Bound by reference, as GoogleTest keeps the parameter alive for the whole test, so the body is
  // not copied.
  const auto& c = GetParam();
  // The whole string is compared, so a right media type with a wrong or absent charset fails too.
  // The order of the rules shows only through the result: "%PDF-1.7\n" has no binary byte and
  // would pass as plain text if the fallback came before the signature.
  EXPECT_EQ(http::sniffContentType(c.body), c.type) << c.label;
}

// Rule 1: HTML tags in any case, followed by a space or ">".
INSTANTIATE_TEST_SUITE_P(
    Html, SniffTest,
    ::testing::Values(
        SniffCase{"doctype", "<!DOCTYPE HTML><p>x", kHtml},
        SniffCase{"doctype lower", "<!doctype html>", kHtml}, SniffCase{"html", "<HTML>", kHtml},
        SniffCase{"html mixed", "<HtMl lang=en>", kHtml}, SniffCase{"head", "<head>", kHtml},
        SniffCase{"script", "<Script type=x>", kHtml}, SniffCase{"iframe", "<iframe src=x>", kHtml},
        SniffCase{"h1", "<H1>t</H1>", kHtml}, SniffCase{"div", "<div class=a>", kHtml},
        SniffCase{"font", "<FONT>", kHtml}, SniffCase{"table", "<table>", kHtml},
        SniffCase{"a", "<a href=\"/x\">", kHtml}, SniffCase{"style", "<style>", kHtml},
        SniffCase{"title", "<TiTlE>", kHtml}, SniffCase{"b", "<b>bold", kHtml},
        SniffCase{"body", "<BODY >", kHtml}, SniffCase{"br", "<br>", kHtml},
        SniffCase{"p", "<P>", kHtml}, SniffCase{"comment", "<!-- note -->", kHtml},
        SniffCase{"comment closed", "<!-->", kHtml},
        SniffCase{"leading white space", "\t\n\x0c\r <html>", kHtml},
        SniffCase{"a few spaces", "   <HTML>", kHtml}));

// A tag name followed by more letters, or by anything but a space or ">", is not
// HTML; such text falls through to plain text.
INSTANTIATE_TEST_SUITE_P(NotHtml, SniffTest,
                         ::testing::Values(SniffCase{"htmlx", "<HTMLX>", kText},
                                           SniffCase{"bx", "<bx>", kText},
                                           SniffCase{"brr", "<brr>", kText},
                                           SniffCase{"pre", "<pre>", kText},
                                           SniffCase{"tag at end of data", "<b", kText},
                                           SniffCase{"tag then LF", "<p\nx", kText},
                                           SniffCase{"tag then slash", "<br/>", kText},
                                           SniffCase{"text before tag", "x<html>", kText},
                                           // VT is no leading white space, and is a binary byte.
                                           SniffCase{"VT before tag", "\x0b<html>", kBinary}));

// Rule 2, and its place after rule 1.
INSTANTIATE_TEST_SUITE_P(Xml, SniffTest,
                         ::testing::Values(SniffCase{"xml", "<?xml version=\"1.0\"?>", kXml},
                                           SniffCase{"xml after white space", " \r\n<?xml", kXml}));

// Rule 3 only at byte 0, before rule 9.
INSTANTIATE_TEST_SUITE_P(Documents, SniffTest,
                         ::testing::Values(SniffCase{"pdf", "%PDF-1.7\n", "application/pdf"},
                                           SniffCase{"postscript", "%!PS-Adobe-3.0",
                                                     "application/postscript"},
                                           SniffCase{"pdf after space", " %PDF-1.7", kText},
                                           SniffCase{"pdf truncated", "%PDF", kText}));

// Rule 4: a byte order mark needs a body of at least 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    ByteOrderMarks, SniffTest,
    ::testing::Values(SniffCase{"utf-16be", bytes("\xfe\xff\x00h"), "text/plain; charset=utf-16be"},
                      SniffCase{"utf-16le", bytes("\xff\xfeh\x00"), "text/plain; charset=utf-16le"},
                      SniffCase{"utf-8", "\xef\xbb\xbfhi", kText},
                      SniffCase{"utf-16be in 3 bytes", bytes("\xfe\xff\x00"), kBinary},
                      SniffCase{"utf-16le in 3 bytes", bytes("\xff\xfe\x00"), kBinary}));

// Rule 5.
INSTANTIATE_TEST_SUITE_P(Images, SniffTest,
                         ::testing::Values(SniffCase{"gif87a", "GIF87a", "image/gif"},
                                           SniffCase{"gif89a", "GIF89a\x01", "image/gif"},
                                           SniffCase{"gif88a", "GIF88a", kText},
                                           SniffCase{"png", bytes("\x89PNG\r\n\x1a\n\x00"),
                                                     "image/png"},
                                           SniffCase{"jpeg", "\xff\xd8\xff\xe0", "image/jpeg"},
                                           SniffCase{"bmp", "BM", "image/bmp"},
                                           SniffCase{"webp", "RIFF1234WEBPVP8 ", "image/webp"},
                                           SniffCase{"icon", bytes("\x00\x00\x01\x00\x01"),
                                                     "image/vnd.microsoft.icon"}));

// Rule 6.
INSTANTIATE_TEST_SUITE_P(
    AudioVideo, SniffTest,
    ::testing::Values(SniffCase{"wave", "RIFF1234WAVEfmt ", "audio/wave"},
                      SniffCase{"aiff", "FORM1234AIFF", "audio/aiff"},
                      SniffCase{"basic", ".snd", "audio/basic"},
                      SniffCase{"ogg", bytes("OggS\x00\x02"), "application/ogg"},
                      SniffCase{"ogg without 00", "OggSx", kText},
                      SniffCase{"midi", bytes("MThd\x00\x00\x00\x06"), "audio/midi"},
                      SniffCase{"mpeg", "ID3\x03", "audio/mpeg"},
                      SniffCase{"avi", "RIFF1234AVI LIST", "video/avi"},
                      SniffCase{"riff other", "RIFF1234ABCD", kText},
                      SniffCase{"webm", "\x1a\x45\xdf\xa3", "video/webm"}));

// Rule 7.
INSTANTIATE_TEST_SUITE_P(
    Archives, SniffTest,
    ::testing::Values(SniffCase{"rar", bytes("Rar \x1a\x07\x00"), "application/x-rar-compressed"},
                      SniffCase{"zip", "PK\x03\x04", "application/zip"},
                      SniffCase{"gzip", "\x1f\x8b\x08", "application/x-gzip"}));

// Rule 8: an ISO media box. Each body holds 00 bytes, so a miss falls through to
// application/octet-stream.
INSTANTIATE_TEST_SUITE_P(Mp4, SniffTest,
                         ::testing::Values(SniffCase{"brand at 8",
                                                     bytes("\x00\x00\x00\x18"
                                                           "ftypmp42"
                                                           "\x00\x00\x00\x00"
                                                           "isomiso2"),
                                                     "video/mp4"},
                                           SniffCase{"brand at 16",
                                                     bytes("\x00\x00\x00\x18"
                                                           "ftypisom"
                                                           "\x00\x00\x02\x00"
                                                           "mp41iso2"),
                                                     "video/mp4"},
                                           SniffCase{"brand at 20",
                                                     bytes("\x00\x00\x00\x18"
                                                           "ftypisom"
                                                           "\x00\x00\x02\x00"
                                                           "iso2mp41"),
                                                     "video/mp4"},
                                           SniffCase{"brand only at 12",
                                                     bytes("\x00\x00\x00\x18"
                                                           "ftypisom"
                                                           "mp41"
                                                           "\x00\x00\x00\x00"
                                                           "iso2"),
                                                     kBinary},
                                           SniffCase{"brand at N",
                                                     bytes("\x00\x00\x00\x10"
                                                           "ftypisom"
                                                           "\x00\x00\x02\x00"
                                                           "mp41"),
                                                     kBinary},
                                           SniffCase{"size not multiple of 4",
                                                     bytes("\x00\x00\x00\x15"
                                                           "ftypmp42"
                                                           "\x00\x00\x00\x00"
                                                           "isomi"),
                                                     kBinary},
                                           SniffCase{"size beyond data",
                                                     bytes("\x00\x00\x00\x20"
                                                           "ftypmp42"
                                                           "\x00\x00\x00\x00"),
                                                     kBinary},
                                           SniffCase{"no ftyp",
                                                     bytes("\x00\x00\x00\x10"
                                                           "moovmp42"
                                                           "\x00\x00\x00\x00"),
                                                     kBinary},
                                           SniffCase{"under 12 bytes",
                                                     bytes("\x00\x00\x00\x08"
                                                           "ftypmp4"),
                                                     kBinary}));

// Rule 9: plain text unless a binary byte appears; the fallbacks.
INSTANTIATE_TEST_SUITE_P(
    TextOrBinary, SniffTest,
    ::testing::Values(SniffCase{"empty", "", kText},
                      SniffCase{"white space only", " \t\r\n", kText},
                      SniffCase{"ascii", "Hi there, I love World!", kText},
                      SniffCase{"utf-8", "gr\xc3\xbc\xc3\x9f", kText},
                      SniffCase{"high bytes", "\x80\xff", kText},
                      SniffCase{"ESC", "\x1b[0m", kText}, SniffCase{"DEL", "a\x7f", kText},
                      SniffCase{"tab LF FF CR inside",
                                "a\tb\nc\x0c"
                                "d\re",
                                kText},
                      SniffCase{"00", bytes("a\x00"), kBinary}, SniffCase{"08", "a\x08", kBinary},
                      SniffCase{"0B", "a\x0b", kBinary}, SniffCase{"0E", "a\x0e", kBinary},
                      SniffCase{"1A", "a\x1a", kBinary}, SniffCase{"1C", "a\x1c", kBinary},
                      SniffCase{"1F", "a\x1f", kBinary}, SniffCase{"01", "\x01", kBinary}));

// Only the first 512 bytes count.
INSTANTIATE_TEST_SUITE_P(
    Window, SniffTest,
    ::testing::Values(SniffCase{"binary byte at 511", std::string(511, 'a') + "\x01", kBinary},
                      SniffCase{"binary byte at 512", std::string(512, 'a') + "\x01", kText},
                      SniffCase{"tag ending at byte 512", std::string(506, ' ') + "<html>", kHtml},
                      SniffCase{"tag terminator at byte 512", std::string(507, ' ') + "<html>",
                                kText},
                      SniffCase{"tag after byte 512", std::string(512, ' ') + "<html>", kText},
                      SniffCase{"xml after byte 512", std::string(600, '\n') + "<?xml", kText}));

} // namespace
