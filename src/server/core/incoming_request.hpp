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

// The request target taken apart.
struct RequestUrl {
  std::string scheme;      // lower case, absolute form only
  std::string host;        // absolute form's host, or the authority form's text
  std::string path;        // percent-decoded; "*" for the asterisk form
  std::string rawQuery;    // after the first "?", undecoded
  bool forceQuery = false; // the target ended in a bare "?"
  bool absoluteForm = false;
  bool authorityForm = false;
  // Empties it, keeping the strings' storage.
  void reset() {
    scheme.clear();
    host.clear();
    path.clear();
    rawQuery.clear();
    forceQuery = absoluteForm = authorityForm = false;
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

// The request head as read and checked, and its body.
struct IncomingRequest {
  std::string method;
  Method methodKind = Method::Other;
  std::string target; // as received
  RequestUrl url;
  int major = 1;
  int minor = 1;
  std::string versionText;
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
  std::string remoteAddr;
  // The framing could be read two ways (a Transfer-Encoding on HTTP/1.0, a length
  // beside chunked coding, a chunked HEAD): answer, then close the connection
  // (announced with "Connection: close" whatever the version).
  bool ambiguousFraming = false;

  // Makes the request empty again, keeping its strings' storage for the next one.
  void reset() {
    method.clear();
    methodKind = Method::Other;
    target.clear();
    url.reset();
    major = minor = 1;
    versionText.clear();
    host.clear();
    header.clear();
    transferCodings.clear();
    close = false;
    persistence = Persistence{};
    expect = Expectation::None;
    contentLength.reset();
    trailer.clear();
    remoteAddr.clear();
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
