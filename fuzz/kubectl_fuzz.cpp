// kubectl's merged output on any bytes: read whole, or in pieces whose size the
// first byte gives, each container's stream gets the same bytes, its lines the
// same times, the same lines are reported, and every container's dump reader
// hands out the same dumps; no more containers are read at once than the bound.

#include "dumps/kubectl.hpp"
#include "fuzz_check.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace {

using Kind = http::DumpStreamReader::Kind;

// What one read of the output gave: per container, its bytes with each line's
// time before it, and the reports; per container, what its reader handed out.
struct Record final : dumps::KubectlLines::Handler, dumps::KubectlStreams::Sink {
  std::map<std::string, std::string> lines;
  std::string faults;
  std::map<std::uint64_t, std::string> sourceOf;
  std::map<std::string, std::string> dumps;
  bool lineOpen = false;
  std::size_t open = 0; // streams begun and not ended

  void piece(std::string_view source, std::int64_t time, std::string_view bytes,
             bool ends) override {
    std::string& l = lines[std::string(source)];
    if (!lineOpen) l += "@" + std::to_string(time) + ":";
    lineOpen = !ends;
    l.append(bytes);
    if (ends) l += '\n';
  }
  void fault(std::uint64_t line, std::string_view reason) override {
    faults += std::to_string(line) + " " + std::string(reason) + "\n";
  }
  void streamStarts(std::uint64_t id, std::string_view source) override {
    sourceOf[id] = std::string(source);
    ++open;
    FUZZ_CHECK(open <= dumps::KubectlStreams::kMaxStreams);
  }
  void event(std::uint64_t id, const http::DumpStreamReader& r,
             const http::DumpStreamReader::Event& e, std::int64_t received) override {
    std::string& d = dumps[sourceOf.at(id)];
    switch (e.kind) {
    case Kind::Head: d += "H" + std::to_string(received) + " " + r.head().raw; break;
    case Kind::Body: d.append(e.data); break;
    case Kind::End: d += "|E"; break;
    case Kind::Error: d += "|X" + std::to_string(e.offset) + std::string(e.reason); break;
    case Kind::NeedMore:
    case Kind::Finished: FUZZ_CHECK(false);
    }
  }
  void streamEnds(std::uint64_t id) override {
    FUZZ_CHECK(sourceOf.count(id) == 1);
    --open;
  }
  void lineFault(std::uint64_t line, std::string_view reason) override { fault(line, reason); }
};

void readLines(std::string_view in, std::size_t piece, Record& r) {
  dumps::KubectlLines k;
  for (std::size_t at = 0; at < in.size(); at += piece) {
    const ExactCopy bytes(in.substr(at, piece));
    k.push(bytes.view(), 7, r);
  }
  k.finish(r);
}

void readStreams(std::string_view in, std::size_t piece, Record& r) {
  dumps::KubectlStreams k(r);
  for (std::size_t at = 0; at < in.size(); at += piece) {
    const ExactCopy bytes(in.substr(at, piece));
    k.push(bytes.view(), 7);
    FUZZ_CHECK(k.streams() <= dumps::KubectlStreams::kMaxStreams);
  }
  k.finish();
  FUZZ_CHECK(k.streams() == 0);
  FUZZ_CHECK(r.open == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Record whole, cut;
  readLines(in, in.size() + 1, whole);
  readLines(in, piece, cut);
  FUZZ_CHECK(whole.lines == cut.lines);
  FUZZ_CHECK(whole.faults == cut.faults);
  Record wholeDumps, cutDumps;
  readStreams(in, in.size() + 1, wholeDumps);
  readStreams(in, piece, cutDumps);
  FUZZ_CHECK(wholeDumps.dumps == cutDumps.dumps);
  FUZZ_CHECK(wholeDumps.faults == whole.faults);
  return 0;
}
