#pragma once
// The wire form of a request dump, the one place it is defined: the service
// writes it with writeRequestDump, DumpStreamReader reads it back and
// DumpWriter sets it out again with the same pieces. A dump is the request in
// HTTP/1.1 form (request line, host, codings, close, the header lines sorted by
// name with credentials redacted, the empty line), its body (re-framed in chunks
// of kDumpChunkSize bytes when it came chunked), then kDumpSeparator.

#include "server/core/chunked.hpp"
#include "server/core/incoming_request.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// The fields whose values a dump never holds: each of their values is written
// as kRedactedValue.
inline constexpr std::array<std::string_view, 3> kRedactedFields = {
    "Authorization", "Proxy-Authorization", "Cookie"};
inline constexpr std::string_view kRedactedValue = "[redacted]";

// What follows every dump, and tells it from the next.
inline constexpr std::string_view kDumpSeparator = "\n\n";

// The size of the chunks a chunked body is written in (the last may be shorter).
inline constexpr std::size_t kDumpChunkSize = 32'768;

// Where writeRequestDump puts body bytes that it does not copy into the text: a
// large body is placed where it lies in memory, a body in a file is placed from
// the file the caller holds. Each place is the text's end at the time of the call.
class DumpBodyPlacer {
public:
  // The bytes, as they are.
  virtual void place(std::string_view bytes) = 0;
  // The caller's file's first length bytes; with block > 0, framed as chunks of
  // block bytes (kChunkDataEnd after the last; kLastChunk follows in the text).
  virtual void placeFile(std::uint64_t length, std::size_t block) = 0;

protected:
  ~DumpBodyPlacer() = default;
};

// The body a dump is written with: bytes in memory, or the first fileSize bytes
// of a file that the placer knows.
struct DumpBody {
  std::string_view memory;
  bool inFile = false;
  std::uint64_t fileSize = 0;
};

// Bodies from this size on are given to the placer rather than copied.
inline constexpr std::size_t kDumpPlaceFrom = 64u << 10;

// Appends r's dump with the body copied in, and reserves room for the
// separator after it.
void writeRequestDump(const IncomingRequest& r, std::string_view body, std::string& out);
// The same with the body given to placer when it is large or lies in a file.
void writeRequestDump(const IncomingRequest& r, const DumpBody& body, std::string& out,
                      DumpBodyPlacer& placer);

} // namespace http
