// The dump-stream reader: the first byte of the input picks the size of the pieces
// the rest is fed in. The reader must finish within a bound of events, read the
// same dumps and faults as from the whole input at once, cover the input exactly
// with its events' bytes when it found no fault, and read what it writes out
// again as the same dumps.

#include "fuzz_check.hpp"
#include "server/core/dump_stream.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Kind = http::DumpStreamReader::Kind;

struct Reading {
  std::vector<std::string> items; // one per dump or fault
  std::string raw;                // the events' bytes, with the two LFs after each dump
  std::string rewritten;          // the dumps written out again
  bool faulty = false;
};

Reading readStream(std::string_view input, std::size_t step) {
  Reading out;
  http::DumpStreamReader reader;
  http::DumpWriter writer;
  std::string body;
  std::size_t fed = 0;
  // Each event uses a byte or more, or asks for more: a bound that a hang breaks.
  const std::size_t bound = 4 * input.size() + 4 * (input.size() / (step == 0 ? 1 : step)) + 64;
  for (std::size_t i = 0;; ++i) {
    FUZZ_CHECK(i < bound);
    auto e = reader.next();
    switch (e.kind) {
    case Kind::NeedMore: {
      FUZZ_CHECK(reader.buffered() <= input.size());
      if (fed == input.size()) {
        reader.finish();
        break;
      }
      std::size_t n = step == 0 ? input.size() : std::min(step, input.size() - fed);
      ExactCopy piece(input.substr(fed, n));
      reader.push(piece.view());
      fed += n;
      break;
    }
    case Kind::Head:
      body.clear();
      out.raw.append(e.raw);
      http::DumpWriter::head(reader.head(), out.rewritten);
      break;
    case Kind::Body:
      body.append(e.data);
      out.raw.append(e.raw);
      writer.body(reader.head(), e.data, e.chunkSize, out.rewritten);
      break;
    case Kind::End: {
      out.raw.append(e.raw);
      out.raw.append("\n\n");
      writer.end(reader.head(), out.rewritten);
      out.rewritten.append("\n\n");
      const http::DumpHead& h = reader.head();
      FUZZ_CHECK(reader.bodyBytes() == body.size());
      if (h.framing == http::DumpFraming::Length) FUZZ_CHECK(body.size() == h.contentLength);
      std::string item = std::to_string(h.offset) + " " + std::string(h.raw) + "|";
      for (const auto& f : h.fields)
        item += std::string(h.name(f)) + "=" + std::string(h.value(f)) + ";";
      out.items.push_back(item + "|" + body);
      break;
    }
    case Kind::Error:
      FUZZ_CHECK(e.offset <= input.size());
      FUZZ_CHECK(!e.reason.empty());
      out.faulty = true;
      out.items.push_back("error " + std::to_string(e.offset) + " " + std::string(e.reason));
      break;
    case Kind::Finished: return out;
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 32;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Reading whole = readStream(input, 0);
  Reading pieces = readStream(input, step);
  FUZZ_CHECK(whole.items == pieces.items);
  if (!whole.faulty) {
    FUZZ_CHECK(whole.raw == input);
    Reading again = readStream(whole.rewritten, step);
    FUZZ_CHECK(!again.faulty);
    FUZZ_CHECK(again.rewritten == whole.rewritten);
    FUZZ_CHECK(again.items.size() == whole.items.size());
  }
  return 0;
}
