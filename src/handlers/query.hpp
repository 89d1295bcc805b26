#pragma once
// QueryValues and decodeQuery: the decoded query parameters of one request.

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

// The values of one name, in query order: views into the raw query, or into the
// decoded bytes of the QueryValues that holds them.
class QueryValueList {
public:
  using value_type = std::string_view;
  using const_iterator = const std::string_view*;
  using iterator = const_iterator;

  void push_back(std::string_view v) { items_.push_back(v); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::string_view front() const { return items_.front(); }
  std::string_view operator[](std::size_t i) const { return items_[i]; }
  const_iterator begin() const { return items_.data(); }
  const_iterator end() const { return items_.data() + items_.size(); }

  // Element-wise equality with any range of strings (a std::vector<std::string>).
  template <class Range>
  requires(!std::is_same_v<Range, QueryValueList>) friend bool operator==(const QueryValueList& a,
                                                                          const Range& b) {
    return std::equal(a.begin(), a.end(), std::begin(b), std::end(b),
                      [](std::string_view x, const auto& y) { return x == std::string_view(y); });
  }

private:
  boost::container::small_vector<std::string_view, 1> items_;
};

// Name to the ordered list of its values; walked in order of first appearance.
// Names and values are views: into the raw query where nothing needed decoding
// (so the table must not outlive it), else into bytes the table holds itself.
class QueryValues {
public:
  struct Entry {
    std::string_view name;
    QueryValueList values;
  };
  QueryValues() = default;
  QueryValues(QueryValues&&) = default;
  QueryValues& operator=(QueryValues&&) = default;
  // Views into the decoded bytes would point into the original: no copies.
  QueryValues(const QueryValues&) = delete;
  QueryValues& operator=(const QueryValues&) = delete;

  // Adds a value at the end of the name's list; both views must outlive the table.
  void add(std::string_view name, std::string_view value);
  // The values of a name (never empty), or nullptr when the name is absent.
  const QueryValueList* find(std::string_view name) const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

private:
  friend QueryValues decodeQuery(std::string_view rawQuery);
  // Decodes "+" and %XX of s into the decoded bytes, or returns s itself when it
  // holds neither; false on a bad escape.
  bool decode(std::string_view s, std::string_view& out);

  boost::container::small_vector<Entry, 4> entries_;
  // Name to entry, once there are many names (none before: most queries have few).
  std::unique_ptr<std::unordered_map<std::string_view, std::size_t>> index_;
  // Decoded names and values, one allocation of the raw query's size when needed.
  std::unique_ptr<char[]> decoded_;
  std::size_t decodedUsed_ = 0;
  std::size_t rawSize_ = 0;
};

// Splits a raw query at "&" and ";", splits each segment at its first "=", and
// decodes "+" and %XX in names and values; a segment with a bad escape is dropped.
QueryValues decodeQuery(std::string_view rawQuery);

// The first value of name in a raw query, as decodeQuery would list it first, found
// without decoding the rest: segments are split and compared one at a time, and
// only the matching one's value is decoded. The view is into the raw query, or into
// scratch when the value held "+" or %XX (valid until scratch changes).
std::optional<std::string_view> firstQueryValue(std::string_view rawQuery, std::string_view name,
                                                std::string& scratch);

// A name that needs no decoding and holds no separator or "=": a query whose first
// segment begins with it and "=" has its value there, found without a look at the
// name's bytes one by one. A constant one is checked as the program is compiled.
class PlainQueryName {
public:
  constexpr explicit PlainQueryName(std::string_view name) : name_(name) {
    if (!isPlain(name)) throw std::invalid_argument("a query name with bytes to decode");
  }
  static constexpr bool isPlain(std::string_view name) {
    for (const char c : name)
      if (c == '&' || c == ';' || c == '=' || c == '+' || c == '%') return false;
    return true;
  }
  constexpr std::string_view view() const { return name_; }

private:
  std::string_view name_;
};

// firstQueryValue for a plain name: the same value.
std::optional<std::string_view> firstQueryValue(std::string_view rawQuery, PlainQueryName plain,
                                                std::string& scratch);
