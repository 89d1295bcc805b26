#pragma once
// QueryValues and decodeQuery: the decoded query parameters of one request.

#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <vector>

// Name to the ordered list of its values; walked in order of first appearance.
class QueryValues {
public:
  struct Entry {
    std::string name;
    std::vector<std::string> values;
  };
  // Adds a value at the end of the name's list.
  void add(std::string name, std::string value);
  // The values of a name (never empty), or nullptr when the name is absent.
  const std::vector<std::string>* find(std::string_view name) const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

private:
  // Lets the index be searched with a string_view.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Entry> entries_;
  // Name to entry, once there are many names.
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

// Splits a raw query at "&" and ";", splits each segment at its first "=", and
// decodes "+" and %XX in names and values; a segment with a bad escape is dropped.
QueryValues decodeQuery(std::string_view rawQuery);
