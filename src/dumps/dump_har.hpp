#pragma once
// The dumps as an HTTP Archive (HAR 1.2): one JSON document, a "log" with its
// "creator" and one entry per request, written in pieces (the head once, the
// entries one at a time, the tail) so that a stream of any length, and a body of
// any size, is written in bounded memory.
//
// What an entry holds, where the dump does not say what HAR asks for:
// - startedDateTime is the time the dump was read; for a file read after the
//   fact (no time known) the Unix epoch, 1970-01-01T00:00:00.000000Z, with
//   "_received": null beside it.
// - url is "http://" + the Host value + the target for an origin-form target,
//   the target itself in absolute form, and "http://" + the Host value for any
//   other form ("*", an authority); "no-host.invalid" stands for a Host that is
//   absent or empty. "_target" holds the target as sent.
// - The dump holds no answer: response is the smallest valid one (status 0,
//   empty strings and lists, sizes -1, content of size 0); time and the timings
//   send, wait and receive are 0; headersSize is -1 (the dump's head is not the
//   bytes the client sent); cookies is empty (the dumps redact Cookie).
// - queryString holds the query's parameters split at "&" and the first "=",
//   "+" and %XX decoded; postData holds the body (decoded from its chunks) as
//   text when it is UTF-8, otherwise in base64 with "encoding": "base64", and
//   for a form body (application/x-www-form-urlencoded) of at most
//   kHarParamsMost bytes also its parameters, decoded as the query's.
// - Every string that is not UTF-8 holds U+FFFD for each byte that is not and
//   has its exact bytes beside it, in base64: "_url_base64", "_method_base64",
//   "_name_base64", "_value_base64", "_target_base64" and so on ("_" + the
//   member's name without a leading "_" + "_base64").

#include "dumps/body_store.hpp"
#include "dumps/dump_json.hpp"
#include "server/core/dump_stream.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dumps {

// Form bodies up to this size have their parameters listed in postData.params.
inline constexpr std::uint64_t kHarParamsMost = 1u << 20;

// The host of the URL of a request without a Host value.
inline constexpr std::string_view kHarNoHost = "no-host.invalid";

// The body of an entry: its whole size (decoded from its chunks), and its bytes
// (all of them, or only the first where only those are held), handed over in
// pieces by forEach, which gives the error text when they cannot be read.
struct HarBody {
  std::uint64_t size = 0;
  bool utf8 = true;       // the bytes handed over are UTF-8
  bool truncated = false; // only the first bytes are handed over
  BodyPieces forEach;
};
// The body held by a store, whole.
HarBody harBody(const BodyStore& store);
// The first bytes of a body (kept must outlive the HarBody) and its whole size.
HarBody harBody(std::string_view kept, std::uint64_t size);

// The URL of a request, as an entry gives it.
std::string harUrl(const http::DumpHead& h);

// Writes one HAR document: begin(), then entry() for each request, then end().
class HarWriter {
public:
  // {"log":{"version":"1.2","creator":{...},"pages":[],"entries":[
  void begin(std::string& out);
  // Appends one entry. spill is called between pieces of a large body (and may
  // empty out); cut marks a dump whose body ends short ("_cut": true). The
  // error text when the body cannot be read (the entry is written whole all the
  // same, with the bytes that could be read).
  std::optional<std::string> entry(const http::DumpHead& h, std::uint64_t seq,
                                   const DumpOrigin& origin, const HarBody& body, std::string& out,
                                   const std::function<void()>& spill = {}, bool cut = false);
  // ]}} and a line feed.
  void end(std::string& out);

private:
  bool first_ = true;
};

} // namespace dumps
