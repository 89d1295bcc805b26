#pragma once
// IncomingRequest: the request as the server layer hands it to a handler.

#include "server/core/headers.hpp"
#include "server/core/persistence.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The server layer's stream of a request's body bytes; opaque to the pure core.
class BodyReader;

// The request target taken apart. The path and the query are views: into the
// head the request was parsed from (which must outlive them), or, for a path
// that needed decoding, into decodedPath (a copy's path is its own copy's).
struct RequestUrl {
  RequestUrl() = default;
  RequestUrl(const RequestUrl& o) { *this = o; }
  RequestUrl& operator=(const RequestUrl& o) {
    if (this == &o) return *this;
    scheme = o.scheme;
    host = o.host;
    decodedPath = o.decodedPath;
    path = o.path.data() == o.decodedPath.data() ? std::string_view(decodedPath) : o.path;
    rawQuery = o.rawQuery;
    forceQuery = o.forceQuery;
    absoluteForm = o.absoluteForm;
    authorityForm = o.authorityForm;
    return *this;
  }

  std::string scheme;        // lower case, absolute form only
  std::string host;          // absolute form's host, or the authority form's text
  std::string_view path;     // percent-decoded; "*" for the asterisk form
  std::string_view rawQuery; // after the first "?", undecoded
  bool forceQuery = false;   // the target ended in a bare "?"
  bool absoluteForm = false;
  bool authorityForm = false;
  std::string decodedPath; // the path's bytes when they differ from the target's
  // Empties it, keeping the strings' storage.
  void reset() {
    scheme.clear();
    host.clear();
    path = {};
    rawQuery = {};
    forceQuery = absoluteForm = authorityForm = false;
  }
  // Bytes of string storage it holds, live or kept for reuse.
  std::size_t retainedBytes() const {
    return scheme.capacity() + host.capacity() + decodedPath.capacity();
  }
};

// The methods the server layer itself treats apart, told once when the head is parsed.
enum class Method : unsigned char { Get, Head, Post, Options, Connect, Other };

// The Method of a method token (byte for byte: methods are case-sensitive).
Method methodOf(std::string_view token);

// What the request's "Expect" field asks of the server.
enum class Expectation : unsigned char {
  None,     // nothing (or "100-continue" on HTTP/1.0, which has no interim answers)
  Continue, // "100-continue" on HTTP/1.1: the client waits for "100 Continue"
  Other,    // an expectation the server cannot meet: answered 417
};

// Whether HTTP/major.minor is at least HTTP/maj.min.
constexpr bool versionAtLeast(int major, int minor, int maj, int min) {
  return major > maj || (major == maj && minor >= min);
}

// The request head as read and checked, and its body. The method, target and
// version text are views into the head it was parsed from, and so are parts of
// url: the head's bytes must stay where they are while the request is in use.
struct IncomingRequest {
  std::string_view method;
  Method methodKind = Method::Other;
  std::string_view target; // as received
  RequestUrl url;
  int major = 1;
  int minor = 1;
  std::string_view versionText;
  std::string host;
  HeaderTable header;
  std::vector<std::string> transferCodings;
  // The request's close flag: "close" in its Connection field, or HTTP/1.0 without
  // "keep-alive" (its dump shows it as "Connection: close").
  bool close = false;
  // The connection's fate after this request: the head reader lowers it for the
  // request's own reasons, and every later step of the road for its own.
  Persistence persistence;
  Expectation expect = Expectation::None;
  std::optional<std::int64_t> contentLength; // none for a chunked body
  HeaderTable trailer;                       // chunked trailer fields, once read
  std::string_view remoteAddr;               // the connection's, which outlives its requests
  // The framing could be read two ways (a Transfer-Encoding on HTTP/1.0, a length
  // beside chunked coding, a chunked HEAD): answer, then close the connection
  // (announced with "Connection: close" whatever the version).
  bool ambiguousFraming = false;

  // Makes the request empty again, keeping its strings' storage for the next one.
  void reset() {
    method = {};
    methodKind = Method::Other;
    target = {};
    url.reset();
    major = minor = 1;
    versionText = {};
    host.clear();
    header.clear();
    transferCodings.clear();
    close = false;
    persistence = Persistence{};
    expect = Expectation::None;
    contentLength.reset();
    trailer.clear();
    remoteAddr = {};
    ambiguousFraming = false;
    owned_.reset();
    body_ = nullptr;
  }

  bool atLeast(int maj, int min) const { return versionAtLeast(major, minor, maj, min); }
  bool chunked() const { return !transferCodings.empty() && transferCodings.front() == "chunked"; }
  // Whether body bytes follow the head: chunked, or a Content-Length above zero.
  bool declaresBody() const { return chunked() || contentLength.value_or(0) > 0; }

  // The body's stream that was set, or nullptr for a request without body bytes
  // (the server layer's bodyOf gives the shared empty body then).
  BodyReader* bodyStream() const { return body_; }
  // Points the request at a stream it does not own (the connection's).
  void setBody(BodyReader& b) {
    owned_.reset();
    body_ = &b;
  }
  // Gives the request a stream of its own.
  void setBody(std::shared_ptr<BodyReader> b) {
    body_ = b.get();
    owned_ = std::move(b);
  }

private:
  BodyReader* body_ = nullptr; // nullptr: the shared empty body
  std::shared_ptr<BodyReader> owned_;
};

} // namespace http
