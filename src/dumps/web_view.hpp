#pragma once
// The live web view: a page on the project's own server layer that lists the
// requests as they are read, newest first. Everything a client sent reaches the
// page as data (JSON, base64), never as markup, under a strict
// Content-Security-Policy.

#include "server/core/dump_stream.hpp"
#include "server/io/route_table.hpp"
#include "server/io/server.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace dumps {

// Whether a request passes the page's filter: space-separated terms, all of which
// must hold: "method:M" (exactly), "path:PREFIX" (of the target), "header:NAME"
// or "header:NAME=VALUE" (name in any case, value exactly), or any other text,
// found (ASCII case ignored) in the method, target and header lines.
bool matchesFilter(const http::DumpHead& h, std::string_view filter);

class WebView {
public:
  // Body bytes kept of each request; the view says how many it left out.
  static constexpr std::size_t kBodyKept = 256u << 10;
  // Requests kept, and body bytes kept in all; the oldest go first.
  static constexpr std::size_t kEntriesKept = 2000;
  static constexpr std::size_t kBytesKept = 64u << 20;
  // Requests handed to the page in one answer.
  static constexpr std::size_t kBatch = 50;

  WebView();
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Listens on address ("host:port") and serves on threads of its own; the error
  // text when it cannot listen.
  std::optional<std::string> start(const std::string& address);
  // The line that says where the view is and who can reach it.
  std::string banner() const;
  // Adds a request: its head, its sequence number, the first body bytes and
  // the body's whole size.
  void add(const http::DumpHead& h, std::uint64_t seq, std::string_view body,
           std::uint64_t bodySize);
  // Serves until the server stops (the process is ended).
  void wait();

  // {"skipped": K, "requests": [...]}: the requests after seq that pass the
  // filter (matchesFilter), oldest first; of more than kBatch, the newest kBatch
  // (K says how many were left out).
  std::string eventsAfter(std::uint64_t seq, std::string_view filter = {}) const;
  // JSON Lines of the requests with these sequence numbers, in the --json schema
  // (bodies as kept, with "body_truncated" when shortened).
  std::string exportLines(std::string_view seqList) const;
  // Whether a request to the view names it by an address it listens on: a page
  // of another site that reaches loopback by a name of its own is refused.
  bool hostAllowed(std::string_view host) const;

private:
  struct Entry {
    http::DumpHead head;
    std::uint64_t seq = 0;
    std::string body;
    std::uint64_t bodySize = 0;
  };
  void routesInto(http::RouteTable& routes);

  mutable std::mutex mu_;
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
  http::RouteTable routes_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::string address_;
  std::string port_;
  bool loopback_ = true;
};

} // namespace dumps
