#include "dumps/replay.hpp"

#include "server/core/ascii.hpp"
#include "server/io/std_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace dumps {

namespace {

// This bounds each blocking socket call, not the whole exchange, so a peer that keeps trickling
// bytes can take longer.
constexpr int kTimeoutSeconds = 10;
// Reading stops once this many bytes have come without a newline.
constexpr std::size_t kMaxStatusLine = 8192;

// A socket closed when it goes.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return; without it SIGPIPE could end the process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The target in origin form: an absolute-form target without scheme and authority.
std::string_view originForm(std::string_view target) {
  if (target.starts_with("/") || target == "*") return target;
  // A target without "://", such as the host:port of a CONNECT, goes through unchanged.
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;
  const auto slash = target.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
}

} // namespace

std::optional<std::string> parseReplayUrl(std::string_view url, ReplayTarget& out) {
  constexpr std::string_view kScheme = "http://";
  if (!http::ascii::startsWithIgnoreCase(url, kScheme))
    return fmt::format("--replay takes an http:// URL, not '{}'", url);
  std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  // Trailing slashes are stripped from this below, because request targets bring their own leading
  // slash; a bare "/" thus becomes no prefix.
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (path.find_first_of("?#") != std::string_view::npos)
    return "the --replay URL may hold a path, no query";
  while (path.ends_with("/")) path.remove_suffix(1);
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return "the --replay URL needs a host (and no user name)";
  out.authority = std::string(authority);
  std::string_view host = authority;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return "the --replay URL has an unclosed [";
    // Only nothing or ":port" may follow the bracket.
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || after.size() == 1))
      return "the --replay URL has a bad port";
    if (!after.empty()) out.port = std::string(after.substr(1));
    // The brackets belong to URL syntax, and getaddrinfo wants the bare address; the authority
    // keeps them for the Host field.
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    out.port = std::string(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  // "host:" ends up here with an empty port. Without a colon, out.port still has the default it
  // was constructed with.
  if (host.empty() || out.port.empty() ||
      out.port.find_first_not_of("0123456789") != std::string::npos)
    return "the --replay URL has a bad host or port";
  out.host = std::string(host);
  out.prefix = std::string(path);
  return std::nullopt;
}

std::string replayHead(const ReplayTarget& to, const http::DumpHead& h, const ReplayFields& fields,
                       std::vector<std::string>* leftOut) {
  std::string out;
  out.append(h.method());
  out += ' ';
  const std::string_view target = originForm(h.target());
  if (!to.prefix.empty() && target.starts_with("/")) out.append(to.prefix);
  out.append(target);
  out += ' ';
  out.append(h.version());
  out += "\r\n";
  auto line = [&out](std::string_view name, std::string_view value) {
    out.append(name);
    out += ": ";
    out.append(value);
    out += "\r\n";
  };
  std::vector<bool> setWritten(fields.set.size());
  bool hostWritten = false;
  for (const http::DumpField& f : h.fields) {
    const std::string_view name = h.name(f);
    bool replaced = false;
    for (std::size_t i = 0; i < fields.set.size(); ++i)
      if (http::ascii::equalsIgnoreCase(fields.set[i].first, name)) {
        replaced = true;
        if (!setWritten[i]) line(fields.set[i].first, fields.set[i].second);
        setWritten[i] = true;
      }
    if (replaced) {
      hostWritten = hostWritten || http::ascii::equalsIgnoreCase(name, "Host");
      continue;
    }
    // The dump holds no value for these: "[redacted]" is not one to send.
    if (h.redacted(f)) {
      if (leftOut != nullptr && std::find(leftOut->begin(), leftOut->end(), name) == leftOut->end())
        leftOut->emplace_back(name);
      continue;
    }
    const bool isHost = http::ascii::equalsIgnoreCase(name, "Host");
    if (isHost && hostWritten) continue;
    line(name, isHost && !fields.keepHost ? std::string_view(to.authority) : h.value(f));
    hostWritten = hostWritten || isHost;
  }
  for (std::size_t i = 0; i < fields.set.size(); ++i)
    if (!setWritten[i]) {
      line(fields.set[i].first, fields.set[i].second);
      hostWritten = hostWritten || http::ascii::equalsIgnoreCase(fields.set[i].first, "Host");
    }
  if (!hostWritten) line("Host", to.authority);
  out += "\r\n";
  return out;
}

ReplayAnswer replay(const ReplayTarget& to, const http::DumpHead& h, const BodyStore& body,
                    const ReplayFields& fields, std::vector<std::string>* leftOut) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(to.host.c_str(), to.port.c_str(), &hints, &found); rc != 0)
    return {false, fmt::format("cannot resolve {}: {}", to.host, ::gai_strerror(rc))};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(found, ::freeaddrinfo);
  Socket s;
  int lastErr = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    s.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s.fd < 0) {
      lastErr = errno;
      continue;
    }
    timeval tv{kTimeoutSeconds, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(s.fd, a->ai_addr, a->ai_addrlen) == 0) break;
    lastErr = errno;
    ::close(s.fd);
    s.fd = -1;
  }
  if (s.fd < 0)
    return {false, fmt::format("cannot connect to {}: {}", to.authority, http::errorText(lastErr))};

  std::string head = replayHead(to, h, fields, leftOut);
  bool sent = sendAll(s.fd, head);
  const bool chunked = h.framing == http::DumpFraming::Chunked;
  if (sent) {
    auto err = body.forEach([&](std::string_view piece) {
      if (!sent || piece.empty()) return;
      if (chunked) sent = sendAll(s.fd, http::ChunkSizeLine(piece.size()).view());
      if (sent) sent = sendAll(s.fd, piece);
      if (sent && chunked) sent = sendAll(s.fd, http::kChunkDataEnd);
    });
    if (err) return {false, *err};
    if (sent && chunked) sent = sendAll(s.fd, http::kLastChunk);
  }
  // An answer may come before the whole request was taken (a refusal): it counts.
  std::string answer;
  char buf[4096];
  while (answer.find('\n') == std::string::npos && answer.size() < kMaxStatusLine) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!answer.empty()) break;
      return {false,
              fmt::format("no answer from {}: {}", to.authority,
                          n == 0 ? std::string("connection closed") : http::errorText(errno))};
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  std::string line = answer.substr(0, answer.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!line.starts_with("HTTP/"))
    return {false, fmt::format("{} answered without an HTTP status line", to.authority)};
  return {true, line};
}

} // namespace dumps
