#pragma once
// Sending a dumped request again to another server, over plain HTTP/1.x.

#include "dumps/body_store.hpp"
#include "server/core/dump_stream.hpp"

#include <optional>
#include <string>
#include <string_view>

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

// The request as it is sent: the dump's method, its target (in origin form, after
// the prefix), its version, its header lines with Host set to the target's
// authority unless keepHost, and its body framed as in the dump.
std::string replayHead(const ReplayTarget& to, const http::DumpHead& h, bool keepHost);

// Sends the request and reads the answer's status line; the status line, or the
// error text (prefixed "error: ").
struct ReplayAnswer {
  bool ok = false;
  std::string text; // the status line, or what went wrong
};
ReplayAnswer replay(const ReplayTarget& to, const http::DumpHead& h, const BodyStore& body,
                    bool keepHost);

} // namespace dumps
