// Query decoding: the input is a raw query. decodeQuery must agree with a plain,
// slow model of the decoding rules: split at "&" and ";", skip empty segments, split
// each at its first "=", decode "+" and %XX in name and value, drop a segment with a
// bad escape, and append each value to its name's list in query order.

#include "fuzz_check.hpp"
#include "handlers/query.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (s.size() - i >= 3 && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

using Model = std::vector<std::pair<std::string, std::vector<std::string>>>;

Model model(std::string_view raw) {
  Model m;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= raw.size(); ++i) {
    if (i < raw.size() && raw[i] != '&' && raw[i] != ';') continue;
    const std::string_view seg = raw.substr(start, i - start);
    start = i + 1;
    if (seg.empty()) continue;
    const auto eq = seg.find('=');
    auto name = unescape(seg.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : seg.substr(eq + 1));
    if (!name || !value) continue;
    auto it = m.begin();
    while (it != m.end() && it->first != *name) ++it;
    if (it == m.end()) it = m.insert(m.end(), {*name, {}});
    it->second.push_back(std::move(*value));
  }
  return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ExactCopy raw(std::string_view(reinterpret_cast<const char*>(data), size));
  const QueryValues got = decodeQuery(raw.view());
  const Model want = model(raw.view());

  FUZZ_CHECK(got.size() == want.size());
  FUZZ_CHECK(got.empty() == want.empty());
  for (const auto& [name, values] : want) {
    const QueryValueList* v = got.find(name);
    FUZZ_CHECK(v != nullptr && *v == values);
  }
  // The first value of each name, found alone, is the one the whole decoding lists first.
  std::string scratch;
  for (const auto& [name, values] : want) {
    const std::optional<std::string_view> first = firstQueryValue(raw.view(), name, scratch);
    FUZZ_CHECK(first.has_value() && *first == values.front());
  }
  std::size_t walked = 0;
  for (const QueryValues::Entry& e : got) {
    ++walked;
    FUZZ_CHECK(!e.values.empty());
    FUZZ_CHECK(got.find(e.name) == &e.values);
  }
  FUZZ_CHECK(walked == want.size());
  // A name the query cannot hold: longer than the whole query.
  FUZZ_CHECK(got.find(std::string(size + 1, 'k')) == nullptr);
  FUZZ_CHECK(!firstQueryValue(raw.view(), std::string(size + 1, 'k'), scratch).has_value());
  return 0;
}
