#pragma once
// Header tables: field name to its values in arrival order, as a small flat vector.

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <span>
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

// Field name to values; names are unique, compared byte for byte. Fields keep their
// arrival order. A table of more than kIndexAbove fields also keeps an index by name,
// so that adding and finding take constant time on average however many fields a
// head holds. Names must not be changed through the iterators.
class HeaderTable {
public:
  // The field with exactly this name, or nullptr. A name whose length no live
  // field has is answered without looking at the fields.
  const HeaderField* find(std::string_view name) const {
    return mayHold(name) ? findHeld(name) : nullptr;
  }
  HeaderField* find(std::string_view name) { return mayHold(name) ? findHeld(name) : nullptr; }
  // The first value of the field, or nullptr when absent or valueless.
  const std::string* first(std::string_view name) const {
    const HeaderField* f = find(name);
    return f == nullptr || f->values.empty() ? nullptr : &f->values.front();
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Appends a value to the field, creating it at the end when new.
  void add(std::string_view name, std::string value);
  // The same, copying the value into storage the table may already have.
  void addCopy(std::string_view name, std::string_view value);
  // Replaces the field's values with one value (copied into kept storage).
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name) {
    if (mayHold(name)) removeHeld(name);
  }
  // Bytes of string storage the table holds, live or kept for reuse.
  std::size_t retainedBytes() const;
  // Empties the table but keeps its strings' storage for the next request (an index
  // is given back).
  void clear() {
    count_ = 0;
    lengths_ = 0;
    if (!index_.empty()) index_ = {};
  }
  // Makes room for this many fields in all (and, for more than kIndexAbove, an
  // index that need not grow on the way there).
  void reserve(std::size_t fields);
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  auto begin() const { return fields_.cbegin(); }
  auto end() const { return fields_.cbegin() + static_cast<std::ptrdiff_t>(count_); }
  auto begin() { return fields_.begin(); }
  auto end() { return fields_.begin() + static_cast<std::ptrdiff_t>(count_); }

  // Fields up to which lookups scan the table instead of keeping an index.
  static constexpr std::size_t kIndexAbove = 32;

private:
  // False when no live field has a name of this length (modulo 64).
  bool mayHold(std::string_view name) const { return (lengths_ >> (name.size() & 63)) & 1; }
  void removeHeld(std::string_view name);
  const HeaderField* findHeld(std::string_view name) const;
  HeaderField* findHeld(std::string_view name);
  // A live slot at the end named name, reusing a kept one when there is one; hash is
  // the name's, as slotOf gave it.
  HeaderField& newField(std::string_view name, std::uint32_t hash);
  // The position of the live field named name, or count_; sets hash to the name's
  // when the table has an index. A small table is scanned here, inline.
  std::size_t slotOf(std::string_view name, std::uint32_t& hash) const {
    if (!index_.empty()) return indexedSlotOf(name, hash);
    if (!mayHold(name)) return count_;
    for (std::size_t i = 0; i < count_; ++i)
      if (std::string_view(fields_[i].name) == name) return i;
    return count_;
  }
  std::size_t indexedSlotOf(std::string_view name, std::uint32_t& hash) const;
  // Starts the index over every live field.
  void buildIndex();
  // Adds the live field at slot to the index, doubling it when half full; a
  // small table has none.
  void indexField(std::size_t slot, std::uint32_t hash) {
    if (!index_.empty() || count_ > kIndexAbove) growIndex(slot, hash);
  }
  void growIndex(std::size_t slot, std::uint32_t hash);
  // Takes the live field at slot out of the index before it leaves the table.
  void unindexField(std::size_t slot);
  // An index entry: a field's position and its name's hash, which places the entry
  // and spares most comparisons of names.
  struct IndexEntry {
    std::uint32_t slot;
    std::uint32_t hash;
  };
  // Puts e at the first free place from its hash on.
  void place(IndexEntry e);
  // The first count_ fields are live; the rest keep their strings' storage.
  std::vector<HeaderField> fields_;
  std::size_t count_ = 0;
  // Bit n set when a live field's name may be n (modulo 64) bytes long; removals
  // leave their bit.
  std::uint64_t lengths_ = 0;
  // Open addressing with linear probing, a power of two long; empty while the table
  // has no index.
  std::vector<IndexEntry> index_;
};

// Canonical capitalisation of a field name ("content-type" -> "Content-Type");
// a name holding a byte that is not a token character is returned unchanged.
std::string canonicalHeaderName(std::string_view name);
void canonicalHeaderNameInto(std::string_view name, std::string& out);
// The same into room when it fits, else into spill; the view is of one of them.
std::string_view canonicalHeaderName(std::string_view name, std::span<char> room,
                                     std::string& spill);

// True for a token (field names, methods): one or more token characters.
bool isToken(std::string_view s);

// True when a comma-separated list in any of the values holds the token,
// ignoring spaces and tabs around elements and ASCII case.
bool valuesHaveToken(const HeaderField* field, std::string_view token);
bool valueHasToken(std::string_view value, std::string_view token);

} // namespace http
