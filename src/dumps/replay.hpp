#pragma once
// Sending a dumped request again to another server, over plain HTTP/1.x.

#include "dumps/body_store.hpp"
#include "server/core/dump_stream.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dumps {

// Where requests are replayed: http://HOST[:PORT][/PREFIX].
struct ReplayTarget {
  std::string host; // without brackets
  std::string port = "80";
  std::string authority; // HOST[:PORT] as given, for the Host field
  std::string prefix;    // put before each request's path ("" for none)
};

// Parses an http:// URL; the error text for anything else.
std::optional<std::string> parseReplayUrl(std::string_view url, ReplayTarget& out);

// What replay makes of each request's fields.
struct ReplayFields {
  bool keepHost = false; // send the dump's own Host field
  // Fields to send: each replaces every field of its name (ASCII case ignored),
  // at the place of the first, or goes after the others.
  std::vector<std::pair<std::string, std::string>> set;
};

// The request as it is sent: the dump's method, its target (in origin form, after
// the prefix), its version, its header lines with Host set to the target's
// authority unless keepHost, the set fields in place of their names, the fields
// the dump redacted left out (their names added to leftOut when given), and its
// body framed as in the dump.
std::string replayHead(const ReplayTarget& to, const http::DumpHead& h, const ReplayFields& fields,
                       std::vector<std::string>* leftOut = nullptr);
inline std::string replayHead(const ReplayTarget& to, const http::DumpHead& h, bool keepHost) {
  return replayHead(to, h, ReplayFields{keepHost, {}});
}

// Sends the request and reads the answer's status line; the status line, or the
// error text (prefixed "error: ").
struct ReplayAnswer {
  bool ok = false;
  std::string text; // the status line, or what went wrong
};
ReplayAnswer replay(const ReplayTarget& to, const http::DumpHead& h, const BodyStore& body,
                    const ReplayFields& fields, std::vector<std::string>* leftOut = nullptr);

} // namespace dumps
