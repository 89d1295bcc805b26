// The request dump: the input is a request head, then (after the first empty line)
// body bytes. A head the parser accepts is set out again with that body, once into
// one string, once with the body spliced in, and once with the body written from
// a file (as a body past the spill threshold is); all must be the same bytes,
// start with the request line, hold the empty line that ends the head, and end
// with the body (re-chunked for a chunked request).

#include "fuzz_check.hpp"
#include "request_log/request_log.hpp"
#include "server/core/request_head.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  http::HeadScanner scanner;
  if (scanner.scan(input) != http::HeadScanner::State::Complete) return 0;
  ExactCopy head(input.substr(0, scanner.headLength()));
  http::IncomingRequest r;
  if (http::parseRequestHead(head.view(), r) != http::HeadError::None) return 0;
  // Repeat the body so that the spliced form is reached too.
  std::string body(input.substr(scanner.headLength()));
  while (!body.empty() && body.size() < (100u << 10)) body += body;
  ExactCopy bodyCopy(body);

  std::string whole;
  formatRequestDump(r, bodyCopy.view(), whole);
  http::OutputBytes spliced;
  formatRequestDump(r, bodyCopy.view(), spliced);
  FUZZ_CHECK(spliced == whole);
  FUZZ_CHECK(spliced.size() == whole.size());

  // One file for the run, its contents replaced by each input's body.
  static const int file = ::memfd_create("dump-fuzz-body", MFD_CLOEXEC);
  FUZZ_CHECK(file >= 0);
  FUZZ_CHECK(::ftruncate(file, 0) == 0);
  FUZZ_CHECK(::pwrite(file, body.data(), body.size(), 0) == static_cast<ssize_t>(body.size()));
  http::OutputBytes fromFile;
  formatRequestDump(r, file, body.size(), fromFile);
  FUZZ_CHECK(fromFile.size() == whole.size());
  FUZZ_CHECK(fromFile == whole);

  const std::string_view method = r.method.empty() ? std::string_view("GET") : r.method;
  FUZZ_CHECK(whole.starts_with(std::string(method) + " " + std::string(r.target) + " HTTP/"));
  const std::size_t end = whole.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos);
  if (!r.chunked()) {
    FUZZ_CHECK(whole.size() - (end + 4) >= body.size());
    FUZZ_CHECK(std::string_view(whole).ends_with(body));
  } else {
    FUZZ_CHECK(std::string_view(whole).ends_with("0\r\n\r\n"));
  }
  return 0;
}
