// The web view's entries counted at what they hold in memory, and the answers
// of the list, the detail and the exact dump bounded whatever a head holds.

#include "dump_support.hpp"
#include "dumps/text.hpp"
#include "dumps/web_view.hpp"
#include "server/core/dump_stream.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace {

using unit_support::headOf;

// Decodes standard base64 and stops at the first character outside the alphabet, so '=' padding
// ends the text and its leftover bits are dropped. For "aGk=" the digits are 26, 6 and 36: twelve
// bits give 'h' with four left over, six more make ten and give 'i'.
std::string unbase64(std::string_view s) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : s) {
    int d = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (d < 0) break;
    // v is not cleared between bytes. Old bits leave at the top of the unsigned value, and the
    // mask below picks out the eight wanted.
    v = (v << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

// The string member `name` of a JSON object (base64 or plain text, no escapes).
std::string member(std::string_view json, std::string_view name) {
  // The key includes the value's opening quote, so a number member of the same name is not
  // matched. In a list answer the first row that has the member wins.
  const std::string key = fmt::format("\"{}\":\"", name);
  const auto at = json.find(key);
  // Passed on to unbase64 this gives an empty string, because '<' is no base64 digit.
  if (at == std::string_view::npos) return "<missing>";
  const auto from = at + key.size();
  return std::string(json.substr(from, json.find('"', from) - from));
}

constexpr std::size_t kFields = 250'000;

// Each field line takes five bytes, so the fields alone come to 1,250,000 bytes. The Host line
// comes on top, hence kFields + 1 fields in the parsed head.
std::string manyFields() {
  std::string dump = "GET /many?k=1 HTTP/1.1\r\nHost: 127.0.0.1:65500\r\n";
  for (std::size_t i = 0; i < kFields; ++i) dump += "A: \r\n";
  return dump + "\r\n\n\n";
}

// The hundred heads together must exceed kBytesKept: the checks on the number of entries and on
// the missing first one rely on old entries having been dropped.
TEST(WebViewMemory, HeadsOfManyTinyFieldsCountAtWhatTheyHold) {
  const std::string dump = manyFields();
  const http::DumpHead h = headOf(dump);
  ASSERT_EQ(h.fields.size(), kFields + 1);
  dumps::WebView view;
  for (std::uint64_t seq = 1; seq <= 100; ++seq) view.add(h, seq, "", 0);
  // Each entry holds its head's bytes and kFieldsKept fields: the caps count
  // both, and nothing near the 4 MB of the whole field table.
  const std::size_t fieldsKept = dumps::WebView::kFieldsKept * sizeof(http::DumpField);
  EXPECT_LE(view.memoryHeld(), dumps::WebView::kBytesKept);
  EXPECT_GE(view.memoryHeld(), view.entriesHeld() * (h.raw.size() + fieldsKept));
  // The 4096 bytes are the allowance for whatever else an entry costs beyond its head and its kept
  // fields.
  EXPECT_LE(view.memoryHeld(), view.entriesHeld() * (h.raw.size() + fieldsKept + 4096));
  // The lower bound catches a view that drops more entries than the byte cap demands.
  EXPECT_GE(view.entriesHeld(), dumps::WebView::kBytesKept / (h.raw.size() + fieldsKept + 4096));
  EXPECT_LE(view.entriesHeld(), dumps::WebView::kBytesKept / (h.raw.size() + fieldsKept));

  // The list gets a row's worth of each: a few KiB, not the head.
  const std::string rows = view.eventsAfter(0);
  // Base64 turns three bytes into four, and 1024 bytes are left for the rest of each row.
  EXPECT_LT(rows.size(), dumps::WebView::kBatch * (dumps::WebView::kRowHead * 4 / 3 + 1024));
  // The row reports the full count, 250,000 plus Host, although only kFieldsKept fields are held.
  EXPECT_NE(rows.find("\"fields\":250001,"), std::string::npos);
  EXPECT_EQ(unbase64(member(rows, "head")), h.raw.substr(0, dumps::WebView::kRowHead));

  // The detail holds the head through its kFieldsKept-th field line.
  EXPECT_FALSE(view.detail(1));
  const auto detail = view.detail(100);
  ASSERT_TRUE(detail);
  const std::string shown = unbase64(member(*detail, "head"));
  EXPECT_TRUE(h.raw.starts_with(shown));
  EXPECT_TRUE(shown.ends_with("\r\n"));
  // One line end for the request line and one for each kept field; the blank line that closes the
  // head is not among them.
  EXPECT_EQ(static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n')),
            1 + dumps::WebView::kFieldsKept);
  EXPECT_NE(detail->find("\"head_length\":" + std::to_string(h.raw.size()) + ","),
            std::string::npos);

  // The exact dump is the dump whole.
  const auto exact = view.exactDump(100);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->second);
  EXPECT_EQ(exact->first, dump);
}

// Fills the view to its cap on entries first, then pushes in bodies until the cap on bytes decides
// what stays.
TEST(WebViewMemory, SmallEntriesAndLargeOnesShareTheCaps) {
  dumps::WebView view;
  const auto small = headOf("GET /s?k=1 HTTP/1.1\r\nHost: h\r\n\r\n\n\n");
  for (std::uint64_t seq = 1; seq <= dumps::WebView::kEntriesKept; ++seq)
    view.add(small, seq, "", 0);
  EXPECT_EQ(view.entriesHeld(), dumps::WebView::kEntriesKept);
  const std::size_t smallCost = view.memoryHeld() / dumps::WebView::kEntriesKept;
  EXPECT_GE(smallCost, small.raw.size() + sizeof(http::DumpField) * small.fields.size());
  // Ten bytes over the limit, so every large entry has its body cut.
  const std::string body(dumps::WebView::kBodyKept + 10, 'b');
  auto large = headOf("POST /b?k=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nb\n\n");
  for (std::uint64_t seq = dumps::WebView::kEntriesKept + 1;
       seq <= dumps::WebView::kEntriesKept + 400; ++seq)
    view.add(large, seq, body, body.size());
  EXPECT_LE(view.memoryHeld(), dumps::WebView::kBytesKept);
  // The room left free must be smaller than one large entry, its kept body plus 4096 bytes for the
  // rest, or more was dropped than necessary.
  EXPECT_GT(view.memoryHeld(), dumps::WebView::kBytesKept - dumps::WebView::kBodyKept - 4096);
  const auto exact = view.exactDump(dumps::WebView::kEntriesKept + 400);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->second); // the body was cut: no separator after it
  EXPECT_EQ(exact->first.size(), large.raw.size() + dumps::WebView::kBodyKept);
}

TEST(WebViewMemory, AChunkedBodyKeepsItsFramingForTheExactDump) {
  const std::string dump = "POST /c?k=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5\r\nhello\r\n0\r\n\r\n\n\n";
  const auto h = headOf(dump);
  const std::string_view wire = "5\r\nhello\r\n0\r\n\r\n";
  dumps::WebView view;
  view.add(h, 1, "hello", 5, wire, wire.size());
  // Both sizes passed are the full ones, 5 and 15, while the texts hold 3 and 6 bytes. The
  // difference marks the entry as cut.
  view.add(h, 2, "hel", 5, wire.substr(0, 6), wire.size());
  const auto whole = view.exactDump(1);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->second);
  EXPECT_EQ(whole->first, dump);
  const auto cut = view.exactDump(2);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->second);
  // The bytes after the head come from the wire text with its chunk size line, not from the
  // decoded "hel".
  EXPECT_EQ(cut->first, h.raw + "5\r\nhel");
  const auto detail = view.detail(1);
  ASSERT_TRUE(detail);
  EXPECT_EQ(unbase64(member(*detail, "body")), "hello");
  EXPECT_EQ(unbase64(member(*detail, "wire")), wire);
  EXPECT_FALSE(view.exactDump(3));
}

// The seven bytes of "POST /a" put the two-byte characters at odd offsets, so a cut at an even
// kRowHead falls inside one: 7 + 2 * 2,044 = 4,095, and the half character after that must go.
TEST(WebViewMemory, RowsCutTheirBytesBetweenCharacters) {
  std::string target = "/a";
  for (int i = 0; i < 3000; ++i) target += "\xc3\xa9"; // é
  const auto h =
      headOf("POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx\n\n");
  std::string body;
  for (int i = 0; i < 200; ++i) body += "\xe2\x82\xac"; // €
  dumps::WebView view;
  view.add(h, 1, body, body.size());
  const std::string row = view.eventsAfter(0);
  const std::string head = unbase64(member(row, "head"));
  const std::string preview = unbase64(member(row, "preview"));
  EXPECT_EQ(head.size(), dumps::WebView::kRowHead - 1); // "POST /a" and 2,044 whole characters
  EXPECT_TRUE(dumps::isUtf8(head));
  EXPECT_EQ(preview.size(), dumps::WebView::kRowPreview); // 64 whole characters
  EXPECT_TRUE(dumps::isUtf8(preview));
}

} // namespace
