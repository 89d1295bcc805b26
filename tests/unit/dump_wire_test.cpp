// The dump's wire form as the core writes it: the chunk-size line and the size
// of chunked framing that every writer of chunks shares, and the body a dump
// hands to its placer (a large body where it lies, a body in a file as a
// range) fitting into the text exactly where the copied body would be.

#include "server/core/chunked.hpp"
#include "server/core/dump_wire.hpp"
#include "server/core/request_head.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct SizeLineCase {
  std::uint64_t n;
  std::string_view line;
};

TEST(ChunkSizeLine, HexadecimalLowerCaseThenCrLf) {
  const SizeLineCase cases[] = {
      {0, "0\r\n"},
      {1, "1\r\n"},
      {15, "f\r\n"},
      {16, "10\r\n"},
      {255, "ff\r\n"},
      {32'768, "8000\r\n"},
      {0xabcdef, "abcdef\r\n"},
      {UINT64_MAX, "ffffffffffffffff\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::ChunkSizeLine(c.n).view(), c.line) << c.n;
    std::string appended = "x";
    http::appendChunkSizeLine(c.n, appended);
    std::string want = "x";
    want += c.line;
    EXPECT_EQ(appended, want) << c.n;
  }
  EXPECT_EQ(http::ChunkSizeLine(UINT64_MAX).view().size(), http::ChunkSizeLine::kMaxSize);
}

struct FramingCase {
  std::uint64_t length;
  std::uint64_t block;
  std::uint64_t framing; // size lines and the CR LF after each chunk's bytes
};

TEST(ChunkFramingSize, SizeLinesAndDataEndsOfEveryChunk) {
  const FramingCase cases[] = {
      {0, 32'768, 0},
      {1, 32'768, 5},            // "1\r\n" "\r\n"
      {32'767, 32'768, 8},       // "7fff\r\n" "\r\n"
      {32'768, 32'768, 8},       // "8000\r\n" "\r\n"
      {32'769, 32'768, 8 + 5},   // and "1\r\n" "\r\n"
      {100'000, 32'768, 24 + 7}, // three whole chunks and "6a0\r\n" "\r\n"
      {16, 16, 6},               // "10\r\n" "\r\n"
      {17, 16, 6 + 5},
      {(1ull << 32) + 1, 1ull << 32, 13 + 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http::chunkFramingSize(c.length, c.block), c.framing)
        << c.length << " in chunks of " << c.block;
}

// Records what the writer placed and where: the text's size at each call.
struct Placed {
  std::size_t at;
  std::string bytes;    // place()
  std::uint64_t length; // placeFile()
  std::size_t block;    // placeFile()
  bool file;
};

class RecordingPlacer final : public http::DumpBodyPlacer {
public:
  explicit RecordingPlacer(const std::string& text) : text_(text) {}
  void place(std::string_view bytes) override {
    placed.push_back({text_.size(), std::string(bytes), 0, 0, false});
  }
  void placeFile(std::uint64_t length, std::size_t block) override {
    placed.push_back({text_.size(), {}, length, block, true});
  }
  std::vector<Placed> placed;

private:
  const std::string& text_;
};

// Bytes with a period no chunk size divides, so that a piece taken from the
// wrong place shows.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// The text with every placement put in at its place; a file range is the body
// (its only file), framed as chunks of its block when it has one.
std::string assembled(const std::string& text, const std::vector<Placed>& placed,
                      std::string_view body) {
  std::string out;
  std::size_t from = 0;
  for (const Placed& p : placed) {
    out.append(text, from, p.at - from);
    from = p.at;
    if (!p.file) {
      out += p.bytes;
      continue;
    }
    const std::string_view file = body.substr(0, p.length);
    if (p.block == 0) {
      out.append(file);
      continue;
    }
    for (std::size_t at = 0; at < file.size(); at += p.block) {
      const std::string_view piece = file.substr(at, p.block);
      out.append(http::ChunkSizeLine(piece.size()).view());
      out.append(piece);
      out.append(http::kChunkDataEnd);
    }
  }
  out.append(text, from);
  return out;
}

struct PlaceCase {
  const char* name;
  std::size_t size;
  bool chunked;
  bool inFile;
  std::size_t placements; // how many pieces go to the placer
  std::size_t block;      // a file range's chunk size
};

TEST(WriteRequestDump, PlacedBodyFillsTheCopiedBodysPlace) {
  const std::size_t big = http::kDumpPlaceFrom;
  const std::size_t chunk = http::kDumpChunkSize;
  const PlaceCase cases[] = {
      {"small_copied", big - 1, false, false, 0, 0},
      {"small_chunked_copied", big - 1, true, false, 0, 0},
      {"large_placed_whole", big, false, false, 1, 0},
      {"large_chunked_placed_per_chunk", 2 * chunk + 1, true, false, 3, 0},
      {"file_placed_as_one_range", 10, false, true, 1, 0},
      {"file_chunked_range", 3 * chunk + 7, true, true, 1, chunk},
      {"empty_file", 0, false, true, 1, 0},
      {"empty_chunked_file", 0, true, true, 1, chunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = patterned(c.size);
    const std::string head =
        c.chunked ? "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  : "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(c.size) +
                        "\r\n\r\n";
    http::IncomingRequest r;
    ASSERT_EQ(http::parseRequestHead(head, r), http::HeadError::None);
    std::string copied;
    http::writeRequestDump(r, body, copied);

    std::string text = "before";
    RecordingPlacer placer(text);
    const http::DumpBody from =
        c.inFile ? http::DumpBody{{}, true, body.size()} : http::DumpBody{body};
    http::writeRequestDump(r, from, text, placer);
    ASSERT_EQ(placer.placed.size(), c.placements);
    for (const Placed& p : placer.placed) {
      EXPECT_EQ(p.file, c.inFile);
      if (p.file) {
        EXPECT_EQ(p.length, body.size());
        EXPECT_EQ(p.block, c.block);
      }
    }
    EXPECT_EQ(assembled(text, placer.placed, body), "before" + copied);
    // Room is kept for the separator that ends the dump.
    EXPECT_GE(copied.capacity(), copied.size() + http::kDumpSeparator.size());
  }
}

} // namespace
