#include "handlers/query.hpp"

#include "server/core/ascii.hpp"

#include <array>
#include <cstring>

namespace {

// Beyond this many names, lookups go through a hash index.
constexpr std::size_t kLinearLimit = 8;

} // namespace

void QueryValues::add(std::string_view name, std::string_view value) {
  if (entries_.size() < kLinearLimit) {
    for (auto& e : entries_) {
      if (e.name == name) {
        e.values.push_back(value);
        return;
      }
    }
  } else {
    if (!index_) {
      index_ = std::make_unique<std::unordered_map<std::string_view, std::size_t>>();
      for (std::size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].name, i);
    }
    if (auto it = index_->find(name); it != index_->end()) {
      entries_[it->second].values.push_back(value);
      return;
    }
  }
  Entry& e = entries_.emplace_back();
  e.name = name;
  e.values.push_back(value);
  if (index_) index_->emplace(name, entries_.size() - 1);
}

const QueryValueList* QueryValues::find(std::string_view name) const {
  if (index_) {
    auto it = index_->find(name);
    return it == index_->end() ? nullptr : &entries_[it->second].values;
  }
  for (const auto& e : entries_)
    if (e.name == name) return &e.values;
  return nullptr;
}

bool QueryValues::decode(std::string_view s, std::string_view& out) {
  std::size_t i = 0;
  while (i < s.size() && s[i] != '+' && s[i] != '%') ++i;
  if (i == s.size()) {
    out = s;
    return true;
  }
  // Decoding never lengthens: a store of the whole query's size holds every part.
  if (!decoded_) decoded_ = std::make_unique_for_overwrite<char[]>(rawSize_);
  char* begin = decoded_.get() + decodedUsed_;
  std::memcpy(begin, s.data(), i);
  char* at = begin + i;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      *at++ = ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = http::ascii::hexValue(s[i + 1]), lo = http::ascii::hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *at++ = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      *at++ = c;
    }
  }
  out = {begin, static_cast<std::size_t>(at - begin)};
  decodedUsed_ += out.size();
  return true;
}

namespace {

// The bytes that end a segment, split it, or need decoding.
enum ByteKind : unsigned char { kPlain, kSeparator, kEquals, kEscape };

constexpr std::array<unsigned char, 256> kKinds = [] {
  std::array<unsigned char, 256> t{};
  t['&'] = t[';'] = kSeparator;
  t['='] = kEquals;
  t['+'] = t['%'] = kEscape;
  return t;
}();

// One segment of a query (between separators, not empty): its name and value
// as sent, and whether each holds a byte to decode ("+" or "%").
struct QuerySegment {
  std::string_view name;
  std::string_view value;
  bool escapedName = false;
  bool escapedValue = false;
};

// Calls f with each segment of raw, in order, until f returns true. One pass
// over the query: each segment's first "=", and whether its name or value
// holds a byte to decode.
template <class F>
void forEachSegment(std::string_view raw, F&& f) {
  const char* const p = raw.data();
  const std::size_t n = raw.size();
  std::size_t start = 0;
  while (start <= n) {
    std::size_t eq = std::string_view::npos;
    QuerySegment s;
    std::size_t i = start;
    for (; i < n; ++i) {
      const unsigned char k = kKinds[static_cast<unsigned char>(p[i])];
      if (k == kPlain) continue;
      if (k == kSeparator) break;
      if (k == kEquals) {
        if (eq == std::string_view::npos) eq = i;
      } else if (eq == std::string_view::npos) {
        s.escapedName = true;
      } else {
        s.escapedValue = true;
      }
    }
    const std::string_view seg = raw.substr(start, i - start);
    start = i + 1;
    if (seg.empty()) continue;
    const std::size_t at = eq == std::string_view::npos ? seg.size() : eq - (seg.data() - p);
    s.name = seg.substr(0, at);
    // Without "=", the empty value still points into the query (a null view would
    // reach memcpy as a null source in the response sink).
    s.value = at == seg.size() ? seg.substr(seg.size()) : seg.substr(at + 1);
    if (f(s)) return;
  }
}

} // namespace

QueryValues decodeQuery(std::string_view raw) {
  QueryValues m;
  m.rawSize_ = raw.size();
  forEachSegment(raw, [&m](const QuerySegment& s) {
    // A dropped segment gives back what its name took of the decoded bytes.
    const std::size_t mark = m.decodedUsed_;
    std::string_view dn = s.name, dv = s.value;
    if ((s.escapedName && !m.decode(s.name, dn)) || (s.escapedValue && !m.decode(s.value, dv))) {
      m.decodedUsed_ = mark;
      return false;
    }
    m.add(dn, dv);
    return false;
  });
  return m;
}

namespace {

// Decodes "+" and %XX of s into out; false on a bad escape.
bool unescapeInto(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = http::ascii::hexValue(s[i + 1]), lo = http::ascii::hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

} // namespace

std::optional<std::string_view> firstQueryValue(std::string_view raw, std::string_view name,
                                                std::string& scratch) {
  std::optional<std::string_view> found;
  forEachSegment(raw, [&](const QuerySegment& s) {
    if (s.escapedName) {
      if (!unescapeInto(s.name, scratch) || scratch != name) return false;
    } else if (s.name != name) {
      return false;
    }
    if (!s.escapedValue) {
      found = s.value;
      return true;
    }
    // A bad escape in the value drops the segment: a later one may still match.
    if (!unescapeInto(s.value, scratch)) return false;
    found = std::string_view(scratch);
    return true;
  });
  return found;
}

std::optional<std::string_view> firstQueryValue(std::string_view rawQuery, PlainQueryName plain,
                                                std::string& scratch) {
  const std::string_view raw = rawQuery;
  const std::string_view name = plain.view();
  // The first segment is the name's when it begins with the name and "=": the
  // name has nothing to decode, so these bytes are the segment's whole name.
  if (raw.size() <= name.size() || raw[name.size()] != '=' ||
      raw.compare(0, name.size(), name) != 0)
    return firstQueryValue(raw, name, scratch);
  std::size_t end = name.size() + 1;
  bool escaped = false;
  for (; end < raw.size(); ++end) {
    const unsigned char k = kKinds[static_cast<unsigned char>(raw[end])];
    if (k == kSeparator) break;
    if (k == kEscape) escaped = true;
  }
  const std::string_view value = raw.substr(name.size() + 1, end - name.size() - 1);
  if (!escaped) return value;
  if (unescapeInto(value, scratch)) return std::string_view(scratch);
  // A bad escape drops the segment: the rest of the query may still hold the name.
  if (end >= raw.size()) return std::nullopt;
  return firstQueryValue(raw.substr(end + 1), name, scratch);
}
