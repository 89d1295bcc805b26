#pragma once
// The command line of hithere-dumps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dumps {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFaultyInput = 1; // the stream held faults (each reported)
inline constexpr int kExitUsage = 2;       // the command line is wrong
inline constexpr int kExitIo = 3;          // a file could not be read, or output written
inline constexpr int kExitReplay = 4;      // a replayed request got no answer
inline constexpr int kExitServe = 5;       // the web view could not listen

enum class Mode { Lines, Json, Raw, Har };

// A --header or --not-header filter: a field of this name (ASCII case ignored)
// and, when given, exactly this value, or a value that begins with it (prefix,
// written NAME=VALUE*).
struct HeaderFilter {
  std::string name;
  std::optional<std::string> value;
  bool prefix = false;
  // Whether a field with this name and value is one the filter names.
  bool matches(std::string_view fieldName, std::string_view fieldValue) const;
};

// NAME, NAME=VALUE or NAME=VALUE* as a filter; a '*' at the end of VALUE makes it
// a prefix (so an exact value that ends in '*' is matched by the prefix).
HeaderFilter parseHeaderFilter(std::string_view given);

struct Options {
  Mode mode = Mode::Lines;
  bool follow = false;
  std::vector<std::string> methods; // any of them
  std::optional<std::string> pathPrefix;
  std::vector<HeaderFilter> headers; // all of them
  // Requests left out: any of these methods, paths that begin with any of these
  // prefixes, and those that hold a field any of these filters names.
  std::vector<std::string> notMethods;
  std::vector<std::string> notPathPrefixes;
  std::vector<HeaderFilter> notHeaders;
  // Sources: a dump's source is one of sources (when any is given) and none of
  // notSources; a pattern ending in '*' names the sources that begin with it.
  std::vector<std::string> sources;
  std::vector<std::string> notSources;
  bool fromKubectl = false; // the input is the output of kubectl logs --prefix
  std::uint64_t since = 0;
  std::optional<std::string> replay; // the URL
  bool keepHost = false;
  std::optional<std::string> serve;    // the address, as HOST:PORT
  std::vector<std::string> allowHosts; // names the web view answers to besides its own
  std::vector<std::pair<std::string, std::string>> setHeaders; // --replay: fields to supply
  bool help = false;
  bool version = false;
  std::vector<std::string> files; // "-" is standard input
};

inline constexpr const char* kDefaultServeAddress = "127.0.0.1:8088";
// The port of a --serve address given without one.
inline constexpr const char* kDefaultServePort = "8088";

// Parses argv (without argv[0]); the error text when it is wrong.
std::optional<std::string> parseOptions(const std::vector<std::string>& args, Options& out);

// The --help text.
const char* usageText();

} // namespace dumps
