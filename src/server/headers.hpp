#pragma once
// Header tables: field name to its values in arrival order, as a small flat vector.

#include <boost/container/small_vector.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace http {

// One header field: its name and every value it was given, in order.
struct HeaderField {
  std::string name;
  boost::container::small_vector<std::string, 1> values;
  // Swaps storage rather than moving strings through a temporary.
  friend void swap(HeaderField& a, HeaderField& b) noexcept {
    a.name.swap(b.name);
    a.values.swap(b.values);
  }
};

// Field name to values; names are unique, compared byte for byte.
class HeaderTable {
public:
  // The field with exactly this name, or nullptr.
  const HeaderField* find(std::string_view name) const;
  HeaderField* find(std::string_view name);
  // The first value of the field, or nullptr when absent or valueless.
  const std::string* first(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Appends a value to the field, creating it at the end when new.
  void add(std::string_view name, std::string value);
  // The same, copying the value into storage the table may already have.
  void addCopy(std::string_view name, std::string_view value);
  // Replaces the field's values with one value (copied into kept storage).
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // Bytes of string storage the table holds, live or kept for reuse.
  std::size_t retainedBytes() const;
  // Empties the table but keeps its storage for the next request.
  void clear() { count_ = 0; }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  auto begin() const { return fields_.cbegin(); }
  auto end() const { return fields_.cbegin() + static_cast<std::ptrdiff_t>(count_); }
  auto begin() { return fields_.begin(); }
  auto end() { return fields_.begin() + static_cast<std::ptrdiff_t>(count_); }

private:
  // A live slot at the end named name, reusing a kept one when there is one.
  HeaderField& newField(std::string_view name);
  // The first count_ fields are live; the rest keep their strings' storage.
  std::vector<HeaderField> fields_;
  std::size_t count_ = 0;
};

// Canonical capitalisation of a field name ("content-type" -> "Content-Type");
// a name holding a byte that is not a token character is returned unchanged.
std::string canonicalHeaderName(std::string_view name);
void canonicalHeaderNameInto(std::string_view name, std::string& out);

// True for the token characters of field names and methods.
bool isTokenChar(unsigned char c);
bool isToken(std::string_view s);

// True when a comma-separated list in any of the values holds the token,
// ignoring spaces and tabs around elements and ASCII case.
bool valuesHaveToken(const HeaderField* field, std::string_view token);
bool valueHasToken(std::string_view value, std::string_view token);

// The value of a hexadecimal digit, or -1.
int hexDigitValue(char c);

// ASCII case-insensitive equality.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

} // namespace http
