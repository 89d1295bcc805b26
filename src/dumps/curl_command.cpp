#include "dumps/curl_command.hpp"

#include "server/core/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <vector>

namespace dumps {

namespace {

// Bodies up to this size that are printable text go into the command quoted;
// any other body is piped in from printf.
constexpr std::size_t kQuotedBody = 65536;

bool printable(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7e;
  });
}

// Text in single quotes, each quote as '\''.
std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// A printf format (in single quotes) that prints exactly these bytes.
std::string printfFormat(std::string_view bytes) {
  std::string f = "'";
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '%') f += "%%";
    else if (b == '\\') f += "\\\\";
    else if (b == '\'') f += "\\047";
    else if (b == '!') f += "\\041"; // no history expansion where bash reads it interactively
    else if (b == '\n') f += "\\n";
    else if (b == '\t') f += "\\t";
    else if (b == '\r') f += "\\r";
    else if (b >= 0x20 && b <= 0x7e) f += c;
    else fmt::format_to(std::back_inserter(f), "\\{:03o}", b);
  }
  f += '\'';
  return f;
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), http::ascii::isDigit);
}

// Whether a Host value is a name or an address literal, with an optional port:
// what curl may be given as the URL's authority.
bool plainAuthority(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view inner = host.substr(1, close - 1);
    if (inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && digits(rest.substr(1)));
  }
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!digits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return http::ascii::isAlnum(c) || c == '.' || c == '-';
  });
}

// Whether a target is in absolute form: a scheme, then "://".
bool absoluteTarget(std::string_view target) {
  const auto sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0 || !http::ascii::isAlpha(target[0])) return false;
  return std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(sep), [](char c) {
    return http::ascii::isAlnum(c) || c == '+' || c == '.' || c == '-';
  });
}

} // namespace

std::string shellWord(std::string_view bytes) {
  if (printable(bytes)) return singleQuoted(bytes);
  return "\"$(printf " + printfFormat(bytes) + ")\"";
}

std::string curlCommand(const http::DumpHead& h, std::size_t fieldsUsed, std::size_t fieldCount,
                        std::string_view body, std::uint64_t bodySize) {
  if (h.requestLine.size > kLongestLine)
    return fmt::format("# the request line is {} bytes long, too long for a command: the exact "
                       "dump has it",
                       h.requestLine.size);
  const std::span<const http::DumpField> fields(h.fields.data(),
                                                std::min(fieldsUsed, h.fields.size()));
  const auto find = [&](std::string_view name) -> const http::DumpField* {
    for (const http::DumpField& f : fields)
      if (http::ascii::equalsIgnoreCase(h.name(f), name)) return &f;
    return nullptr;
  };
  const auto has = [&](std::string_view name) { return find(name) != nullptr; };
  const http::DumpField* hostField = find("Host");
  const std::string_view host = hostField != nullptr ? h.value(*hostField) : std::string_view();
  const std::string_view authority = plainAuthority(host) ? host : "127.0.0.1:65500";
  std::vector<std::string> parts{"curl", h.version() == "HTTP/1.0" ? "--http1.0" : "--http1.1",
                                 "--path-as-is"};
  if (h.method() == "HEAD") {
    parts.emplace_back("--head");
  } else {
    parts.emplace_back("-X");
    parts.push_back(shellWord(h.method()));
  }
  parts.emplace_back("--request-target");
  parts.push_back(shellWord(h.target()));
  // A dump marks a request after which the connection closed with a line
  // "Connection: close" after its Host and Transfer-Encoding lines, before the
  // client's own: that one is the service's, not the client's.
  std::size_t mark = fields.size();
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const std::string_view n = h.name(fields[k]);
    if (http::ascii::equalsIgnoreCase(n, "Host") ||
        http::ascii::equalsIgnoreCase(n, "Transfer-Encoding"))
      continue;
    if (http::ascii::equalsIgnoreCase(n, "Connection") && h.value(fields[k]) == "close") mark = k;
    break;
  }
  bool redacted = false;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const http::DumpField& f = fields[k];
    redacted = redacted || h.redacted(f);
    if (k == mark || http::ascii::equalsIgnoreCase(h.name(f), "Content-Length")) continue;
    parts.emplace_back("-H");
    const std::string line = h.value(f).empty() ? fmt::format("{};", h.name(f))
                                                : fmt::format("{}: {}", h.name(f), h.value(f));
    parts.push_back(shellWord(line));
  }
  // curl's own fields are held back where the request lacked them. A dump
  // without Host is of an absolute-form target (whose authority stands for it)
  // or of an HTTP/1.0 request that had none: curl then sends none either.
  const bool sendBody = bodySize > 0 || has("Content-Length");
  std::vector<std::string_view> own{"User-Agent", "Accept"};
  if (sendBody) own.insert(own.end(), {"Content-Type", "Expect"});
  if (!absoluteTarget(h.target())) own.emplace_back("Host");
  for (std::string_view name : own)
    if (!has(name)) {
      parts.emplace_back("-H");
      parts.push_back(fmt::format("'{}:'", name));
    }
  // Content-Length and the chunks of a chunked body are curl's own, for the
  // same body.
  std::string prefix;
  if (sendBody) {
    const bool plain = body.size() <= kQuotedBody && !body.starts_with('@') &&
                       std::all_of(body.begin(), body.end(), [](char c) {
                         const auto b = static_cast<unsigned char>(c);
                         return (b >= 0x20 && b <= 0x7e) || b == '\n' || b == '\t';
                       });
    parts.emplace_back("--data-binary");
    if (plain) {
      parts.push_back(singleQuoted(body));
    } else {
      prefix = "printf " + printfFormat(body) + " | ";
      parts.emplace_back("@-");
    }
  }
  parts.push_back(fmt::format("'http://{}/'", authority));

  std::string out;
  if (body.size() < bodySize)
    fmt::format_to(std::back_inserter(out), "# the view keeps {} of {} body bytes\n", body.size(),
                   bodySize);
  if (fields.size() < fieldCount)
    fmt::format_to(std::back_inserter(out),
                   "# the view shows {} of {} header lines (the exact dump has them all)\n",
                   fields.size(), fieldCount);
  if (redacted) out += "# the dump holds [redacted] in place of the credentials\n";
  out += prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

} // namespace dumps
