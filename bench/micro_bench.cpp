// Micro-benchmarks of the pure request path: reading a head (scanner and parser),
// rendering the request dump, and sniffing a body's media type.

#include "request_log/request_log.hpp"
#include "server/core/incoming_request.hpp"
#include "server/core/request_head.hpp"
#include "server/core/sniff.hpp"
#include "server/io/task.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// What a desktop browser sends for a page: 742 bytes, 15 header lines.
constexpr std::string_view kBrowserHead =
    "GET /World?k=hi&lang=en HTTP/1.1\r\n"
    "Host: 127.0.0.1:65500\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-US,en;q=0.9,de;q=0.8\r\n"
    "Cookie: session=8f14e45fceea167a5a36dedd4bea2543; theme=dark\r\n"
    "\r\n";

// What wrk sends: the smallest realistic head.
constexpr std::string_view kMinimalHead =
    "GET /api?echostr=hello HTTP/1.1\r\nHost: 127.0.0.1:65500\r\n\r\n";

// Heads of 1 MiB (1,048,576 bytes, the empty line included) that fill the table:
// fields named by a counter, each given once; the shortest distinct names there are
// (one to three token characters, "a:" lines); and one name repeated throughout.
std::string hugeHead(std::string (*line)(std::size_t)) {
  constexpr std::size_t kSize = 1u << 20;
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (std::size_t i = 0;; ++i) {
    std::string next = line(i);
    if (head.size() + next.size() + 2 > kSize) break;
    head += next;
  }
  // Pads the last value so the head is exactly kSize bytes.
  head.insert(head.size() - 2, kSize - 2 - head.size(), 'v');
  head += "\r\n";
  return head;
}

std::string countedField(std::size_t i) { return "X-Field-" + std::to_string(i) + ": v\r\n"; }

std::string shortestField(std::size_t i) {
  static constexpr std::string_view kToken = "0123456789abcdefghijklmnopqrstuvwxyz!#$%&'*+-.^_`|~";
  std::string name;
  // Names are stored canonically, so letter case would not make them distinct.
  for (std::size_t n = i + 1; n > 0; n = (n - 1) / kToken.size())
    name += kToken[(n - 1) % kToken.size()];
  return name + ":\r\n";
}

std::string repeatedField(std::size_t) { return "X-Same: v\r\n"; }

const std::string kDistinctHead = hugeHead(countedField);
const std::string kShortestNamesHead = hugeHead(shortestField);
const std::string kRepeatedHead = hugeHead(repeatedField);

http::IncomingRequest parsed(std::string_view head) {
  http::IncomingRequest r;
  if (http::parseRequestHead(head, r) != http::HeadError::None) {
    std::fprintf(stderr, "benchmark head refused by parseRequestHead\n");
    std::abort();
  }
  return r;
}

void BM_HeadScanner_Whole(benchmark::State& state, std::string_view head) {
  for (auto _ : state) {
    http::HeadScanner s;
    auto st = s.scan(head);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(s.headLength());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

// The end of a head already whole in the buffer, the way the connection looks for it.
void BM_FindHeadEnd(benchmark::State& state, std::string_view head,
                    std::size_t (*find)(std::string_view)) {
  for (auto _ : state) {
    std::size_t n = find(head);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

// The head arriving in 64-byte pieces: each call sees everything so far.
void BM_HeadScanner_Split64(benchmark::State& state) {
  const std::string_view head = kBrowserHead;
  for (auto _ : state) {
    http::HeadScanner s;
    http::HeadScanner::State st = http::HeadScanner::State::Incomplete;
    for (std::size_t n = 64; st == http::HeadScanner::State::Incomplete; n += 64)
      st = s.scan(head.substr(0, std::min(n, head.size())));
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

void BM_ParseRequestHead(benchmark::State& state, std::string_view head) {
  for (auto _ : state) {
    http::IncomingRequest r;
    auto e = http::parseRequestHead(head, r);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

// Scanner then parser: what the connection does per request head.
void BM_ScanAndParse(benchmark::State& state, std::string_view head) {
  for (auto _ : state) {
    http::HeadScanner s;
    auto st = s.scan(head);
    benchmark::DoNotOptimize(st);
    http::IncomingRequest r;
    auto e = http::parseRequestHead(head.substr(0, s.headLength()), r);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

// The same for a head that fills the table; the fields it gives are counted, and a
// refused head stops the run.
void BM_ScanAndParseHuge(benchmark::State& state, std::string_view head) {
  const std::size_t fields = parsed(head).header.size();
  BM_ScanAndParse(state, head);
  state.counters["fields"] = static_cast<double>(fields);
}

// renderRequestDump is a coroutine: each iteration runs it to its end (a GET:
// the shared empty body, no suspension), its frame from the thread's store.
void BM_RenderRequestDump(benchmark::State& state, std::string_view head) {
  http::IncomingRequest req = parsed(head);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = http::runInline(renderRequestDump(req));
    bytes += out->first.size();
    benchmark::DoNotOptimize(out);
  }
  if (bytes == 0) state.SkipWithError("empty dump");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Starting and ending a task alone, to separate its cost from the rendering's.
void BM_TaskOverhead(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    bool done = http::runInline([](int& n) -> http::Task<void> {
      ++n;
      co_return;
    }(n));
    benchmark::DoNotOptimize(done);
  }
  benchmark::DoNotOptimize(n);
}

const std::string& htmlBody() {
  static const std::string s = [] {
    std::string b = "<!DOCTYPE html><html><head><title>hello</title></head><body>";
    while (b.size() < 1024) b += "<p>Hi there, I love World!</p>";
    return b;
  }();
  return s;
}

const std::string& textBody() {
  static const std::string s = [] {
    std::string b;
    while (b.size() < 1024) b += "Hi there, I love World!<br>k => [hi]hi ";
    return b;
  }();
  return s;
}

const std::string& pngBody() {
  static const std::string s = [] {
    std::string b("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    b.resize(1024, '\x7f');
    return b;
  }();
  return s;
}

const std::string& binaryBody() {
  static const std::string s = [] {
    std::string b(1024, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return b;
  }();
  return s;
}

void BM_Sniff(benchmark::State& state, const std::string& (*body)()) {
  const std::string& b = body();
  for (auto _ : state) {
    std::string_view t = http::sniffContentType(b);
    benchmark::DoNotOptimize(t);
  }
}

void BM_SniffShortText(benchmark::State& state) {
  const std::string_view b = "Hi there, I love World!<br>k => [hi]hi";
  for (auto _ : state) {
    std::string_view t = http::sniffContentType(b);
    benchmark::DoNotOptimize(t);
  }
}

} // namespace

BENCHMARK_CAPTURE(BM_HeadScanner_Whole, browser, kBrowserHead);
BENCHMARK_CAPTURE(BM_HeadScanner_Whole, minimal, kMinimalHead);
BENCHMARK(BM_HeadScanner_Split64);
BENCHMARK_CAPTURE(BM_FindHeadEnd, browser_vector, kBrowserHead, http::findHeadEndVector);
BENCHMARK_CAPTURE(BM_FindHeadEnd, browser_portable, kBrowserHead, http::findHeadEndPortable);
BENCHMARK_CAPTURE(BM_FindHeadEnd, minimal_vector, kMinimalHead, http::findHeadEndVector);
BENCHMARK_CAPTURE(BM_FindHeadEnd, minimal_portable, kMinimalHead, http::findHeadEndPortable);
BENCHMARK_CAPTURE(BM_ParseRequestHead, browser, kBrowserHead);
BENCHMARK_CAPTURE(BM_ParseRequestHead, minimal, kMinimalHead);
BENCHMARK_CAPTURE(BM_ScanAndParse, browser, kBrowserHead);
BENCHMARK_CAPTURE(BM_ScanAndParse, minimal, kMinimalHead);
BENCHMARK_CAPTURE(BM_ScanAndParseHuge, distinct_fields_1MiB, kDistinctHead)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScanAndParseHuge, shortest_names_1MiB, kShortestNamesHead)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScanAndParseHuge, repeated_field_1MiB, kRepeatedHead)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RenderRequestDump, browser, kBrowserHead);
BENCHMARK_CAPTURE(BM_RenderRequestDump, minimal, kMinimalHead);
BENCHMARK(BM_TaskOverhead);
BENCHMARK_CAPTURE(BM_Sniff, html_1k, htmlBody);
BENCHMARK_CAPTURE(BM_Sniff, text_1k, textBody);
BENCHMARK_CAPTURE(BM_Sniff, png_1k, pngBody);
BENCHMARK_CAPTURE(BM_Sniff, binary_1k, binaryBody);
BENCHMARK(BM_SniffShortText);

BENCHMARK_MAIN();

// ---------------------------------------------------------------------------
// The request work around a handler: the response head, path cleaning, query
// decoding and the dump's formatting.

#include "handlers/query.hpp"
#include "server/core/path.hpp"
#include "server/core/response_head.hpp"

namespace {

// What curl sends for the greeting page.
constexpr std::string_view kCurlHead = "GET /World?k=hi HTTP/1.1\r\nHost: 127.0.0.1:65500\r\n"
                                       "User-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";

// Plans and formats the head of a finished answer with the given handler fields.
void BM_ResponseHead(benchmark::State& state, std::vector<std::pair<std::string, std::string>> set,
                     std::string_view body) {
  http::HeaderTable headers;
  for (const auto& [name, value] : set) headers.add(name, value);
  const http::RequestFacts facts = http::requestFacts(parsed(kMinimalHead));
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::Persistence verdict;
    http::ResponsePlan plan = http::planResponse(facts, headers, 0, body, true, verdict);
    http::HeadBuffer out;
    http::formatHead(plan, headers, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The same with the fields formed once, as the echo endpoint sets them.
void BM_ResponseHeadFixed(benchmark::State& state, std::string_view body) {
  static const http::FixedFields fixed{{"Content-Type", "text/plain; charset=utf-8"},
                                       {"X-Content-Type-Options", "nosniff"}};
  const http::RequestFacts facts = http::requestFacts(parsed(kMinimalHead));
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::Persistence verdict;
    http::ResponsePlan plan = http::planResponse(facts, fixed.table(), 0, body, true, verdict);
    http::HeadBuffer out;
    http::formatHead(plan, fixed, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// What dispatch did before: clean the path into a copy, then compare.
void BM_CleanPathCopy(benchmark::State& state, std::string_view path) {
  for (auto _ : state) {
    bool same = http::cleanPath(path) == path;
    benchmark::DoNotOptimize(same);
  }
}

void BM_IsCleanPath(benchmark::State& state, std::string_view path) {
  for (auto _ : state) {
    bool clean = http::isCleanPath(path);
    benchmark::DoNotOptimize(clean);
  }
}

// Decoding and the handler's lookup of its parameter.
void BM_DecodeQuery(benchmark::State& state, std::string_view raw, std::string_view name) {
  for (auto _ : state) {
    QueryValues m = decodeQuery(raw);
    auto* v = m.find(name);
    benchmark::DoNotOptimize(v);
  }
}

// The dump of a GET into a new string, as renderRequestDump makes it.
void BM_FormatRequestDump(benchmark::State& state, std::string_view head) {
  const http::IncomingRequest req = parsed(head);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    formatRequestDump(req, {}, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

} // namespace

BENCHMARK_CAPTURE(BM_ResponseHead, greeting, {}, "Hi there, I love World!<br>k => [hi]hi");
// The echo endpoint's two fields, in name order and the other way round.
BENCHMARK_CAPTURE(BM_ResponseHead, echo,
                  {{"Content-Type", "text/plain; charset=utf-8"},
                   {"X-Content-Type-Options", "nosniff"}},
                  "hello");
BENCHMARK_CAPTURE(BM_ResponseHeadFixed, echo, "hello");
BENCHMARK_CAPTURE(BM_ResponseHead, unsorted_fields,
                  {{"X-Content-Type-Options", "nosniff"},
                   {"Content-Type", "text/plain; charset=utf-8"}},
                  "hello");
BENCHMARK_CAPTURE(BM_CleanPathCopy, world, "/World");
BENCHMARK_CAPTURE(BM_IsCleanPath, world, "/World");
BENCHMARK_CAPTURE(BM_CleanPathCopy, deep, "/static/css/site/main.css");
BENCHMARK_CAPTURE(BM_IsCleanPath, deep, "/static/css/site/main.css");
BENCHMARK_CAPTURE(BM_DecodeQuery, k_hi, "k=hi", "k");
BENCHMARK_CAPTURE(BM_DecodeQuery, echostr_hello, "echostr=hello", "echostr");
BENCHMARK_CAPTURE(BM_DecodeQuery, escaped, "echostr=a+b%21&lang=en", "echostr");
BENCHMARK_CAPTURE(BM_FormatRequestDump, curl, kCurlHead);
BENCHMARK_CAPTURE(BM_RenderRequestDump, curl, kCurlHead);
