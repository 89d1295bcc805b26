#include "handlers/query.hpp"

#include "server/ascii.hpp"

#include <optional>

namespace {

// Beyond this many names, lookups go through a hash index.
constexpr std::size_t kLinearLimit = 8;

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = http::ascii::hexValue(s[i + 1]), lo = http::ascii::hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

} // namespace

void QueryValues::add(std::string name, std::string value) {
  if (entries_.size() < kLinearLimit) {
    for (auto& e : entries_) {
      if (e.name == name) {
        e.values.push_back(std::move(value));
        return;
      }
    }
  } else {
    if (index_.empty())
      for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].name, i);
    if (auto it = index_.find(name); it != index_.end()) {
      entries_[it->second].values.push_back(std::move(value));
      return;
    }
  }
  entries_.push_back({std::move(name), {}});
  entries_.back().values.push_back(std::move(value));
  if (!index_.empty()) index_.emplace(entries_.back().name, entries_.size() - 1);
}

const std::vector<std::string>* QueryValues::find(std::string_view name) const {
  if (!index_.empty()) {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second].values;
  }
  for (const auto& e : entries_)
    if (e.name == name) return &e.values;
  return nullptr;
}

QueryValues decodeQuery(std::string_view raw) {
  QueryValues m;
  while (!raw.empty()) {
    auto sep = raw.find_first_of("&;");
    std::string_view seg = raw.substr(0, sep);
    raw = sep == std::string_view::npos ? std::string_view{} : raw.substr(sep + 1);
    if (seg.empty()) continue;
    auto eq = seg.find('=');
    std::string_view name = seg.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : seg.substr(eq + 1);
    auto n = unescape(name);
    if (!n) continue;
    auto v = unescape(value);
    if (!v) continue;
    m.add(std::move(*n), std::move(*v));
  }
  return m;
}
