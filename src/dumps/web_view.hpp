#pragma once
// The live web view: a page on the project's own server layer that lists the
// requests as they are read, newest first. Everything a client sent reaches the
// page as data (JSON, base64), never as markup, under a strict
// Content-Security-Policy. Every request to the view passes one guard first: it
// must name the view by a loopback name, an IP literal or an allowed name (no DNS
// rebinding), come from the view's own origin (no other page makes the view do
// work or reads it), and, when the view listens beyond loopback, carry the
// view's access token (in the URL once, then as a cookie).

#include "dumps/dump_json.hpp"
#include "server/core/dump_stream.hpp"
#include "server/io/outside_event.hpp"
#include "server/io/route_table.hpp"
#include "server/io/server.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dumps {

class HarWriter;

// Whether a request passes the page's filter: space-separated terms, all of which
// must hold: "method:M" (exactly), "path:PREFIX" (of the target), "header:NAME",
// "header:NAME=VALUE" or "header:NAME=VALUE*" (name in any case, value exactly
// or, with a '*' at its end, a prefix), or any other text, found (ASCII case
// ignored) in the method, target and header lines. A term with a '-' before it
// must not hold: "-method:GET", "-path:/healthz",
// "-header:User-Agent=kube-probe/*", "-text". Text is also looked for in the
// body bytes given (the caller bounds them). "source:NAME" holds for a request
// read from the source NAME (or, written "source:NAME*", one that begins with it).
bool matchesFilter(const http::DumpHead& h, std::string_view filter, std::string_view body = {},
                   std::string_view source = {});

class WebView {
public:
  // Body bytes kept of each request (for a chunked one, of its decoded body and
  // of its bytes with their framing); the view says how many it left out.
  static constexpr std::size_t kBodyKept = 256u << 10;
  // Parsed header lines kept of each request: the filter and the export see
  // these; the head's bytes are kept whole for the exact dump.
  static constexpr std::size_t kFieldsKept = 1000;
  // Requests kept, and what they cost in memory in all; the oldest go first.
  static constexpr std::size_t kEntriesKept = 2000;
  static constexpr std::size_t kBytesKept = 64u << 20;
  // Requests handed to the page in one answer.
  static constexpr std::size_t kBatch = 50;
  // What one answer of the list searches at most: the newest kSearchEntries
  // requests of its range, and of each the first kSearchBody body bytes; the
  // answer says whether older requests of its range were left unsearched.
  static constexpr std::size_t kSearchEntries = 2000;
  static constexpr std::size_t kSearchBody = 64u << 10;
  // Sequence numbers of the matches one answer lists at most (with hits).
  static constexpr std::size_t kHitsListed = kSearchEntries;
  // Requests one export may name (each counted once): as many as the view keeps.
  static constexpr std::size_t kExportMost = kEntriesKept;
  // Event streams (/stream, one per open page) served at once; beyond, 503.
  static constexpr std::size_t kStreamsMost = 16;
  // A stream's comment line, sent when it has been quiet this long, keeps
  // proxies from closing it (HITHERE_DUMPS_KEEPALIVE_MS sets another period).
  static constexpr std::chrono::milliseconds kKeepAlive{15'000};
  // How soon a page's EventSource connects again after losing its stream.
  static constexpr int kRetryMs = 500;
  // A stream sends at most one batch of requests per this much time: under a
  // flood, each send carries many.
  static constexpr std::chrono::milliseconds kStreamPace{25};
  // Random bytes of the access token (shown as twice as many hex digits).
  static constexpr std::size_t kTokenBytes = 24;
  // What a row of the list gets: the first bytes of the head, of the Host value
  // and of the body.
  static constexpr std::size_t kRowHead = 4096;
  static constexpr std::size_t kRowHost = 256;
  static constexpr std::size_t kRowPreview = 192;
  // The head bytes an entry's detail gets: through its kFieldsKept-th header
  // line, and at most this many.
  static constexpr std::size_t kDetailHead = 256u << 10;

  WebView();
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Listens on address ("host:port", "[v6]:port" or ":port" for every address;
  // "localhost" is 127.0.0.1) and serves on threads of its own; besides its
  // loopback names and IP literals it answers to the names in allowHosts. The
  // error text when it cannot listen.
  std::optional<std::string> start(const std::string& address,
                                   std::vector<std::string> allowHosts = {});
  // The line that says where the view is (with the port it listens on and, off
  // loopback, its access token), what it shows and who can reach it.
  std::string banner() const;
  // Adds a request: its head, its sequence number, the first body bytes and
  // the body's whole size; for a chunked body also the first of its bytes as
  // the dump holds them (with their framing) and their whole number; where it
  // was read from and when.
  void add(const http::DumpHead& h, std::uint64_t seq, std::string_view body,
           std::uint64_t bodySize, std::string_view wire = {}, std::uint64_t wireSize = 0,
           const DumpOrigin& origin = {});
  // Serves until the server stops (the process is ended).
  void wait();

  // {"skipped": K, "requests": [...]}: the rows of the requests after seq that
  // pass the filter (matchesFilter), oldest first; of more than kBatch, the
  // newest kBatch (K says how many were left out). A row holds only what the
  // list shows: seq, the first kRowHead bytes of the head ("head", base64) and
  // its length, the number of header lines, the Host value's first bytes, the
  // body's length, its framing, its first bytes ("preview", base64), when
  // it was read ("received", RFC 3339, or null) and its source.
  std::string eventsAfter(std::uint64_t seq, std::string_view filter = {}) const;
  // What a page asks for: the requests with sequence numbers between after and
  // before (both left out; before 0: no upper end) that pass the filter, the
  // newest kSearchEntries of the range searched (see matchesFilter, the body
  // bounded at kSearchBody). The newest `limit` matches (at most kBatch) come as
  // rows, oldest first; "skipped" counts the matches older than those,
  // "matches" all of them, "searched" the requests searched, "more" whether
  // older requests of the range were not searched, "oldest" the sequence
  // number of the oldest request kept (0: none) and "kept" how many are kept,
  // all after the rows; without
  // counts, the rows alone (as eventsAfter). With hits, "hits" lists the
  // sequence numbers of every match, newest first (at most kHitsListed).
  struct Query {
    std::uint64_t after = 0;
    std::uint64_t before = 0;
    std::string filter;
    std::size_t limit = kBatch;
    bool hits = false;
    bool counts = true;
  };
  std::string events(const Query& q) const;
  // The curl command that sends the request again (see curlCommand), or
  // nothing when it is no longer kept.
  std::optional<std::string> curl(std::uint64_t seq) const;
  // The Server-Sent Events of the requests after seq that pass the filter,
  // oldest first, as eventsAfter chooses them: for each "id: SEQ" and "data: "
  // with its row; before them, of more than kBatch, an event "skipped" whose
  // data is {"skipped": K}. Moves seq to the newest request looked at.
  std::string streamAfter(std::uint64_t& seq, std::string_view filter) const;
  // The detail of one request as JSON, or nothing when it is no longer kept:
  // the head's bytes through its kFieldsKept-th header line (at most
  // kDetailHead), the body bytes kept (decoded), and for a chunked body its
  // bytes as the dump holds them; with the whole sizes of each.
  std::optional<std::string> detail(std::uint64_t seq) const;
  // The exact dump of one request as kept, or nothing when it is no longer kept:
  // the head and the body as the dump holds them, and the two line feeds that
  // end a dump when the body is whole; whether the body is whole.
  std::optional<std::pair<std::string, bool>> exactDump(std::uint64_t seq) const;
  // The sequence numbers a comma-separated list names, each once, in the order
  // first named (what is not a number is passed over); nullopt when they are
  // more than kExportMost.
  static std::optional<std::vector<std::uint64_t>> exportSelection(std::string_view seqList);
  // Appends the JSON line of the request seq, in the --json schema (the body as
  // kept, with "body_truncated" when shortened); false when the view holds no
  // such request (any more).
  bool appendExportLine(std::uint64_t seq, std::string& out) const;
  // Appends the HAR entry of the request seq (the body as kept, with
  // "_truncated" in its postData when shortened); false when the view holds no
  // such request (any more).
  bool appendHarEntry(std::uint64_t seq, HarWriter& har, std::string& out) const;
  // The whole export of a list at once (what the export route streams line by
  // line); nullopt past kExportMost.
  std::optional<std::string> exportLines(std::string_view seqList) const;
  // Whether a Host value names the view: "localhost", an IP literal, or a name
  // given to start (ASCII case ignored, any port). A page of another site that
  // reaches the view by a name of its own (DNS rebinding) is refused.
  bool hostAllowed(std::string_view host) const;

  // What the kept requests cost in memory, as the caps count it, and how many
  // there are.
  std::size_t memoryHeld() const;
  std::size_t entriesHeld() const;

private:
  struct Entry {
    http::DumpHead head;        // raw whole; at most kFieldsKept fields
    std::size_t fieldCount = 0; // header lines in the head
    std::uint64_t seq = 0;
    std::string body; // the first decoded body bytes
    std::uint64_t bodySize = 0;
    std::string wire; // chunked: the first body bytes with their framing
    std::uint64_t wireSize = 0;
    std::int64_t received = kNoTime;
    bool fromFile = false; // false: standard input
    std::string source;    // the name of what it was read from, as shown
    std::size_t cost = 0;  // what the entry holds in memory
  };
  // Appends the row of an entry (see eventsAfter).
  static void appendRow(const Entry& e, std::string& out);
  // The entry with this sequence number, or null.
  const Entry* find(std::uint64_t seq) const;
  void routesInto(http::RouteTable& routes);
  // The /har route: the requests a list names (as for /export) as one HAR
  // document, streamed one entry at a time.
  http::Task<void> answerHar(http::ResponseSink& w, http::IncomingRequest& r) const;
  // Why the guard refuses a request before its route runs (status and text),
  // or nullopt when it may go on.
  struct Refusal {
    int status;
    std::string_view text;
  };
  std::optional<Refusal> refusal(const http::IncomingRequest& r) const;
  // Whether the request carries the access token: in its query ("token=") or
  // in the view's cookie; fromQuery tells which.
  bool hasToken(const http::IncomingRequest& r, bool& fromQuery) const;

  mutable std::mutex mu_;
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
  // Notified for each request added; the streams wait for it. It outlives
  // the server, whose handlers wait for it.
  http::OutsideEvent news_;
  std::atomic<std::size_t> streams_{0};    // streams open
  std::atomic<std::uint64_t> requests_{0}; // requests the view has answered
  std::chrono::milliseconds keepAlive_ = kKeepAlive;
  std::string instance_; // hex, random: a page tells a restarted view by it
  http::RouteTable routes_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::string address_;   // as listened on, with the real port
  std::string shownHost_; // the host of the URL the banner shows
  unsigned short port_ = 0;
  bool loopback_ = true;
  std::vector<std::string> allowHosts_; // lower case
  std::string token_;                   // hex; empty on loopback (none needed)
  std::string cookieName_;
};

} // namespace dumps
