#include "dumps/options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include <sys/stat.h>

namespace dumps {

namespace {

// "host:port" or "[v6]:port" with a decimal port: what --serve takes as its
// address rather than as a file.
bool looksLikeAddress(std::string_view s) {
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == s.size()) return false;
  for (char c : s.substr(colon + 1))
    if (c < '0' || c > '9') return false;
  struct stat st {};
  return ::stat(std::string(s).c_str(), &st) != 0;
}

} // namespace

const char* usageText() {
  return "Usage: hithere-dumps [OPTIONS] [FILE...]\n"
         "Reads the request dumps that hithere writes (standard input when no FILE\n"
         "is given or FILE is -) and shows them one line per request.\n"
         "\n"
         "Output:\n"
         "  --json              one JSON object per request (JSON Lines)\n"
         "  --raw               the dumps themselves, byte for byte\n"
         "  --replay URL        send each request again to URL (http:// only) and\n"
         "                      print the status line of each answer\n"
         "  --keep-host         with --replay: keep the request's own Host field\n"
         "  --set-header NAME=VALUE  with --replay: send this field (may be given\n"
         "                      more than once)\n"
         "  --serve [ADDRESS]   a live web view of the requests on ADDRESS\n"
         "                      (default 127.0.0.1:8088, loopback only)\n"
         "  --allow-host NAME   with --serve: answer to the host name NAME too\n"
         "                      (may be given more than once)\n"
         "Input:\n"
         "  -f, --follow        keep reading the last FILE as it grows, across rotation\n"
         "Filters (a request must pass all of them):\n"
         "  --method M          the method is M (may be given more than once)\n"
         "  --path PREFIX       the target's path starts with PREFIX\n"
         "  --header NAME[=VALUE]  a field NAME (with exactly VALUE) is present\n"
         "  --since N           sequence numbers N and later\n"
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
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    auto flag = [&]() { return !inlineValue; };
    if (name == "--json" && flag()) out.mode = Mode::Json, ++modes;
    else if (name == "--raw" && flag()) out.mode = Mode::Raw, ++modes;
    else if ((name == "-f" || name == "--follow") && flag()) out.follow = true;
    else if ((name == "-h" || name == "--help") && flag()) out.help = true;
    else if (name == "--version" && flag()) out.version = true;
    else if (name == "--keep-host" && flag()) out.keepHost = true;
    else if (name == "--serve") {
      if (inlineValue) out.serve = *inlineValue;
      else if (i + 1 < args.size() && looksLikeAddress(args[i + 1])) out.serve = args[++i];
      else out.serve = kDefaultServeAddress;
    } else if (name == "--method" || name == "--path" || name == "--header" || name == "--since" ||
               name == "--replay" || name == "--allow-host" || name == "--set-header") {
      auto v = value();
      if (!v) return fmt::format("{} needs a value", name);
      if (name == "--method") out.methods.push_back(*v);
      else if (name == "--path") out.pathPrefix = *v;
      else if (name == "--replay") out.replay = *v;
      else if (name == "--allow-host") out.allowHosts.push_back(*v);
      else if (name == "--set-header") {
        auto eq = v->find('=');
        if (eq == std::string::npos || eq == 0) return "--set-header needs NAME=VALUE";
        out.setHeaders.emplace_back(v->substr(0, eq), v->substr(eq + 1));
      } else if (name == "--header") {
        auto eq = v->find('=');
        HeaderFilter f{v->substr(0, eq), std::nullopt};
        if (eq != std::string::npos) f.value = v->substr(eq + 1);
        if (f.name.empty()) return "--header needs a field name";
        out.headers.push_back(std::move(f));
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
  if (outputs > 1) return "--json, --raw, --replay and --serve exclude each other";
  if (out.keepHost && !out.replay) return "--keep-host goes with --replay";
  if (!out.setHeaders.empty() && !out.replay) return "--set-header goes with --replay";
  if (!out.allowHosts.empty() && !out.serve) return "--allow-host goes with --serve";
  if (out.serve && out.files.size() > 1) return "--serve reads one FILE or standard input";
  return std::nullopt;
}

} // namespace dumps
