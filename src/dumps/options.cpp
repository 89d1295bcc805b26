#include "dumps/options.hpp"

#include "server/core/ascii.hpp"
#include "server/core/headers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include <sys/stat.h>

namespace dumps {

namespace {

// An IPv4 address in dotted form: four numbers of one to three digits.
bool ipv4Literal(std::string_view s) {
  int parts = 0;
  while (true) {
    const std::size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// What --serve takes as its address rather than as a file, when no file of that
// name exists: HOST:PORT with a decimal port, [V6] or [V6]:PORT, an IPv6 address
// without brackets, an IPv4 address, or localhost.
bool looksLikeAddress(std::string_view s) {
  if (s.empty() || s.starts_with("-")) return false;
  const auto colon = s.rfind(':');
  const bool hostPort =
      colon != std::string_view::npos && colon + 1 < s.size() &&
      s.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos;
  const bool address = hostPort || s.starts_with("[") || ipv4Literal(s) || s == "localhost" ||
                       std::count(s.begin(), s.end(), ':') >= 2;
  struct stat st {};
  return address && ::stat(std::string(s).c_str(), &st) != 0;
}

// The --serve address as HOST:PORT, the port kDefaultServePort when none is given
// (an IPv6 address in brackets); the error text when the port is not one.
std::optional<std::string> serveAddress(std::string_view a, std::string& out) {
  std::string host;
  std::string_view port = kDefaultServePort;
  if (a.empty()) return "--serve= needs an address after its '='";
  if (a.starts_with("[")) {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return fmt::format("--serve: '{}' has an unclosed [", a);
    host = std::string(a.substr(0, close + 1));
    const std::string_view rest = a.substr(close + 1);
    if (!rest.empty() && rest.front() != ':')
      return fmt::format("--serve: '{}' has bytes after ] that are not :PORT", a);
    if (!rest.empty()) port = rest.substr(1);
  } else if (std::count(a.begin(), a.end(), ':') >= 2) {
    host = fmt::format("[{}]", a);
  } else if (const auto colon = a.find(':'); colon != std::string_view::npos) {
    host = std::string(a.substr(0, colon));
    port = a.substr(colon + 1);
  } else {
    host = std::string(a);
  }
  if (port.empty()) return fmt::format("--serve: '{}' has no port after its ':'", a);
  if (port.find_first_not_of("0123456789") != std::string_view::npos)
    return fmt::format("--serve: the port '{}' is not a decimal number", port);
  unsigned long n = 0;
  for (char c : port) {
    n = n * 10 + static_cast<unsigned long>(c - '0');
    if (n > 65535) return fmt::format("--serve: the port {} is out of range (0 to 65535)", port);
  }
  out = fmt::format("{}:{}", host, port);
  return std::nullopt;
}

// An argument that is itself an option: it begins with "-" and is not "-".
bool optionLike(std::string_view s) { return s.size() > 1 && s.front() == '-'; }

// A --set-header field: NAME=VALUE, NAME a token, VALUE without CR, LF or NUL
// (spaces and tabs around it dropped); not a field that frames the body.
std::optional<std::string> setHeader(std::string_view v, Options& out) {
  const auto eq = v.find('=');
  if (eq == std::string_view::npos || eq == 0)
    return fmt::format("--set-header needs NAME=VALUE, not '{}'", v);
  const std::string_view name = v.substr(0, eq);
  std::string_view value = v.substr(eq + 1);
  if (!http::isToken(name))
    return fmt::format("--set-header: the field name '{}' is not a token (letters, digits and "
                       "!#$%&'*+-.^_`|~)",
                       name);
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fmt::format("--set-header: the value of {} holds a CR, LF or NUL", name);
  if (http::ascii::equalsIgnoreCase(name, "Content-Length") ||
      http::ascii::equalsIgnoreCase(name, "Transfer-Encoding"))
    return fmt::format("--set-header cannot set {}: the body is sent framed as in the dump", name);
  value = http::ascii::trimOws(value);
  out.setHeaders.emplace_back(name, value);
  return std::nullopt;
}

} // namespace

bool HeaderFilter::matches(std::string_view fieldName, std::string_view fieldValue) const {
  if (!http::ascii::equalsIgnoreCase(fieldName, name)) return false;
  if (!value) return true;
  return prefix ? fieldValue.starts_with(*value) : fieldValue == *value;
}

HeaderFilter parseHeaderFilter(std::string_view given) {
  const auto eq = given.find('=');
  HeaderFilter f{std::string(given.substr(0, eq)), std::nullopt};
  if (eq == std::string_view::npos) return f;
  std::string_view v = given.substr(eq + 1);
  if (v.ends_with('*')) {
    f.prefix = true;
    v.remove_suffix(1);
  }
  f.value = std::string(v);
  return f;
}

const char* usageText() {
  return "Usage: hithere-dumps [OPTIONS] [FILE...]\n"
         "Reads the request dumps that hithere writes (standard input when no FILE\n"
         "is given or FILE is -) and shows them one line per request.\n"
         "\n"
         "Output:\n"
         "  --json              one JSON object per request (JSON Lines)\n"
         "  --raw               the dumps themselves, byte for byte (not to a terminal)\n"
         "  --har               one HTTP Archive (HAR 1.2) of the requests, for browser\n"
         "                      developer tools and other HAR readers\n"
         "  --replay URL        send each request again to URL (http:// only) and\n"
         "                      print the status line of each answer\n"
         "                      (the fields the dumps redact, Authorization,\n"
         "                      Proxy-Authorization and Cookie, are left out)\n"
         "  --keep-host         with --replay: keep the request's own Host field\n"
         "  --set-header NAME=VALUE  with --replay: send this field in place of those\n"
         "                      of its name (may be given more than once)\n"
         "  --serve [ADDRESS]   a live web view of the requests on ADDRESS, HOST[:PORT]\n"
         "                      (default 127.0.0.1:8088, loopback only; port 8088\n"
         "                      when none is given, IPv6 as [::1]:PORT)\n"
         "  --allow-host NAME   with --serve: answer to the host name NAME too\n"
         "                      (may be given more than once)\n"
         "Input:\n"
         "  -f, --follow        keep reading every FILE as it grows, across rotation\n"
         "                      (several FILEs that go on are read at once, their\n"
         "                      requests merged as they end, each with its source)\n"
         "  --from-kubectl      the input is kubectl logs --prefix [--timestamps]:\n"
         "                      each container's lines are a dump stream of their own,\n"
         "                      its requests labelled pod/POD/CONTAINER\n"
         "Filters (a request must pass all of them):\n"
         "  --method M          the method is M, ASCII case ignored (may be given\n"
         "                      more than once)\n"
         "  --path PREFIX       the target's path starts with PREFIX\n"
         "  --header NAME[=VALUE]  a field NAME (with exactly VALUE, or a value that\n"
         "                      begins with VALUE when written VALUE*) is present\n"
         "  --since N           sequence numbers N and later\n"
         "  --source NAME       read from the source NAME (a FILE as given, or\n"
         "                      pod/POD/CONTAINER), or from one that begins with NAME\n"
         "                      when written NAME* (may be given more than once)\n"
         "  --not-method M      leave out the method M, ASCII case ignored\n"
         "  --not-path PREFIX   leave out paths that start with PREFIX\n"
         "  --not-header NAME[=VALUE]  leave out requests with such a field (VALUE*\n"
         "                      for a prefix: --not-header User-Agent=kube-probe/*)\n"
         "  --not-source NAME   leave out requests of the source NAME (NAME* a prefix)\n"
         "                      (the --not options may each be given more than once)\n"
         "\n"
         "An option's value is the next argument, or follows '=' (--path=-x): a value\n"
         "that begins with '-' is given so.\n"
         "\n"
         "  -h, --help          this text\n"
         "  --version           the version\n"
         "\n"
         "Exit status: 0 all read; 1 the input held faults (each reported on standard\n"
         "error); 2 usage error; 3 a file could not be read or output written;\n"
         "4 a replayed request got no answer; 5 the web view could not listen.\n"
         "See hithere-dumps(1).\n";
}

std::optional<std::string> parseOptions(const std::vector<std::string>& args, Options& out) {
  bool onlyFiles = false;
  int modes = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (onlyFiles || a == "-" || !a.starts_with("-")) {
      out.files.emplace_back(a);
      continue;
    }
    if (a == "--") {
      onlyFiles = true;
      continue;
    }
    std::string_view name = a;
    std::optional<std::string> inlineValue;
    if (a.starts_with("--"))
      if (auto eq = a.find('='); eq != std::string_view::npos) {
        name = a.substr(0, eq);
        inlineValue = std::string(a.substr(eq + 1));
      }
    // A value is the rest of --NAME=VALUE, or the next argument unless that is
    // an option itself (a value that begins with "-" is given as --NAME=-X).
    std::string missing;
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 < args.size() && !optionLike(args[i + 1])) return args[++i];
      missing = i + 1 < args.size()
                    ? fmt::format("{} needs a value, and '{}' is an option (write {}={} for a "
                                  "value that begins with '-')",
                                  name, args[i + 1], name, args[i + 1])
                    : fmt::format("{} needs a value", name);
      return std::nullopt;
    };
    auto flag = [&]() { return !inlineValue; };
    if (name == "--json" && flag()) out.mode = Mode::Json, ++modes;
    else if (name == "--raw" && flag()) out.mode = Mode::Raw, ++modes;
    else if (name == "--har" && flag()) out.mode = Mode::Har, ++modes;
    else if ((name == "-f" || name == "--follow") && flag()) out.follow = true;
    else if ((name == "-h" || name == "--help") && flag()) out.help = true;
    else if (name == "--version" && flag()) out.version = true;
    else if (name == "--keep-host" && flag()) out.keepHost = true;
    else if (name == "--from-kubectl" && flag()) out.fromKubectl = true;
    else if (name == "--serve") {
      std::string address = kDefaultServeAddress;
      if (inlineValue) address = *inlineValue;
      else if (i + 1 < args.size() && looksLikeAddress(args[i + 1])) address = args[++i];
      out.serve.emplace();
      if (auto err = serveAddress(address, *out.serve)) return err;
    } else if (name == "--method" || name == "--path" || name == "--header" || name == "--since" ||
               name == "--replay" || name == "--allow-host" || name == "--set-header" ||
               name == "--not-method" || name == "--not-path" || name == "--not-header" ||
               name == "--source" || name == "--not-source") {
      auto v = value();
      if (!v) return missing;
      if (name == "--method" || name == "--not-method") {
        if (!http::isToken(*v)) return fmt::format("{} needs a method name, not '{}'", name, *v);
        (name == "--method" ? out.methods : out.notMethods).push_back(*v);
      } else if (name == "--path") out.pathPrefix = *v;
      else if (name == "--not-path") out.notPathPrefixes.push_back(*v);
      else if (name == "--replay") out.replay = *v;
      else if (name == "--allow-host") out.allowHosts.push_back(*v);
      else if (name == "--source") out.sources.push_back(*v);
      else if (name == "--not-source") out.notSources.push_back(*v);
      else if (name == "--set-header") {
        if (auto err = setHeader(*v, out)) return err;
      } else if (name == "--header" || name == "--not-header") {
        HeaderFilter f = parseHeaderFilter(*v);
        if (f.name.empty()) return fmt::format("{} needs a field name", name);
        (name == "--header" ? out.headers : out.notHeaders).push_back(std::move(f));
      } else {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
        if (ec != std::errc() || end != v->data() + v->size())
          return fmt::format("--since needs a sequence number, not '{}'", *v);
        out.since = n;
      }
    } else {
      return fmt::format("unknown option '{}'", a);
    }
  }
  const int outputs = modes + out.replay.has_value() + out.serve.has_value();
  if (outputs > 1) return "--json, --raw, --har, --replay and --serve exclude each other";
  if (out.mode == Mode::Har && out.follow)
    return "--har writes one document, ended when the input ends: it does not go with --follow";
  if (out.keepHost && !out.replay) return "--keep-host goes with --replay";
  if (!out.setHeaders.empty() && !out.replay) return "--set-header goes with --replay";
  if (!out.allowHosts.empty() && !out.serve) return "--allow-host goes with --serve";
  if (std::count(out.files.begin(), out.files.end(), "-") > 1)
    return "standard input (-) can be read once";
  return std::nullopt;
}

} // namespace dumps
