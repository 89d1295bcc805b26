#include "server/core/headers.hpp"

#include "server/core/ascii.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <sys/random.h>

namespace http {

namespace {

using ascii::trimOws;

constexpr std::uint32_t kNoSlot = UINT32_MAX;

// SipHash-1-3 of a name under a key drawn once per process: a client that cannot know
// the key cannot choose names that all land on the same index entries.
struct NameHashKey {
  std::uint64_t k0, k1;
};

NameHashKey drawKey() {
  NameHashKey key{0x736f6d6570736575ull, 0x646f72616e646f6dull};
  std::uint64_t words[2];
  if (::getrandom(words, sizeof words, GRND_NONBLOCK) == sizeof words) {
    key.k0 ^= words[0];
    key.k1 ^= words[1];
  } else {
    // Without the kernel's randomness the key still differs from run to run.
    const auto here = reinterpret_cast<std::uintptr_t>(&words);
    key.k0 ^= here;
    key.k1 ^= static_cast<std::uint64_t>(::getpid()) << 32;
  }
  return key;
}

void sipRound(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

std::uint64_t hashName(std::string_view name) {
  static const NameHashKey key = drawKey();
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull;
  std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ull;
  const char* p = name.data();
  std::size_t left = name.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t m;
    std::memcpy(&m, p, 8);
    v3 ^= m;
    sipRound(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(name.size()) << 56;
  for (std::size_t i = 0; i < left; ++i)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  v3 ^= last;
  sipRound(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  sipRound(v0, v1, v2, v3);
  sipRound(v0, v1, v2, v3);
  sipRound(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

} // namespace

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), ascii::isTokenChar);
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out;
  canonicalHeaderNameInto(name, out);
  return out;
}

bool valueHasToken(std::string_view value, std::string_view token) {
  while (true) {
    auto comma = value.find(',');
    if (ascii::equalsIgnoreCase(trimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool valuesHaveToken(const HeaderField* field, std::string_view token) {
  if (field == nullptr) return false;
  return std::any_of(field->values.begin(), field->values.end(),
                     [&](const std::string& v) { return valueHasToken(v, token); });
}

std::size_t HeaderTable::indexedSlotOf(std::string_view name, std::uint32_t& hash) const {
  hash = static_cast<std::uint32_t>(hashName(name));
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const IndexEntry e = index_[i];
    if (e.slot == kNoSlot) return count_;
    if (e.hash == hash && fields_[e.slot].name == name) return e.slot;
  }
}

const HeaderField* HeaderTable::findHeld(std::string_view name) const {
  std::uint32_t hash = 0;
  const std::size_t slot = slotOf(name, hash);
  return slot < count_ ? &fields_[slot] : nullptr;
}

HeaderField* HeaderTable::findHeld(std::string_view name) {
  std::uint32_t hash = 0;
  const std::size_t slot = slotOf(name, hash);
  return slot < count_ ? &fields_[slot] : nullptr;
}

void HeaderTable::place(IndexEntry e) {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = e.hash & mask;
  while (index_[i].slot != kNoSlot) i = (i + 1) & mask;
  index_[i] = e;
}

void HeaderTable::buildIndex() {
  // Between a quarter and a half full until the next doubling.
  index_.assign(std::bit_ceil(count_ * 4), IndexEntry{kNoSlot, 0});
  for (std::size_t slot = 0; slot < count_; ++slot)
    place({static_cast<std::uint32_t>(slot),
           static_cast<std::uint32_t>(hashName(fields_[slot].name))});
}

void HeaderTable::reserve(std::size_t fields) {
  fields_.reserve(fields);
  // At most half full with every field in.
  if (fields <= kIndexAbove || index_.size() >= fields * 2) return;
  std::vector<IndexEntry> old(std::bit_ceil(fields * 2), IndexEntry{kNoSlot, 0});
  old.swap(index_);
  if (old.empty()) {
    for (std::size_t slot = 0; slot < count_; ++slot)
      place({static_cast<std::uint32_t>(slot),
             static_cast<std::uint32_t>(hashName(fields_[slot].name))});
    return;
  }
  for (const IndexEntry& e : old)
    if (e.slot != kNoSlot) place(e);
}

void HeaderTable::growIndex(std::size_t slot, std::uint32_t hash) {
  if (index_.empty()) {
    if (count_ > kIndexAbove) buildIndex();
    return;
  }
  if (count_ * 2 > index_.size()) {
    // Doubling keeps each entry's hash, so no name is hashed again.
    std::vector<IndexEntry> old(index_.size() * 2, IndexEntry{kNoSlot, 0});
    old.swap(index_);
    for (const IndexEntry& e : old)
      if (e.slot != kNoSlot) place(e);
  }
  place({static_cast<std::uint32_t>(slot), hash});
}

void HeaderTable::add(std::string_view name, std::string value) {
  std::uint32_t hash = 0;
  if (const std::size_t slot = slotOf(name, hash); slot < count_) {
    fields_[slot].values.push_back(std::move(value));
    return;
  }
  HeaderField& f = newField(name, hash);
  f.values.clear();
  f.values.push_back(std::move(value));
}

HeaderField& HeaderTable::newField(std::string_view name, std::uint32_t hash) {
  if (count_ == fields_.size()) {
    if (fields_.empty()) fields_.reserve(16);
    fields_.emplace_back();
  }
  const std::size_t slot = count_++;
  HeaderField& f = fields_[slot];
  // A kept slot often had this very name in the previous request.
  if (std::string_view(f.name) != name) f.name.assign(name);
  lengths_ |= std::uint64_t{1} << (name.size() & 63);
  indexField(slot, hash);
  return f;
}

std::size_t HeaderTable::retainedBytes() const {
  std::size_t n = 0;
  for (const HeaderField& f : fields_) {
    n += f.name.capacity();
    for (const std::string& v : f.values) n += v.capacity();
  }
  return n;
}

void HeaderTable::addCopy(std::string_view name, std::string_view value) {
  std::uint32_t hash = 0;
  if (const std::size_t slot = slotOf(name, hash); slot < count_) {
    fields_[slot].values.emplace_back(value);
    return;
  }
  // A reused slot keeps the storage of its name and first value.
  HeaderField& f = newField(name, hash);
  if (f.values.empty()) {
    f.values.emplace_back(value);
  } else {
    f.values.erase(f.values.begin() + 1, f.values.end());
    f.values.front().assign(value);
  }
}

void canonicalHeaderNameInto(std::string_view name, std::string& out) {
  out.assign(name);
  for (char c : name)
    if (!ascii::isTokenChar(c)) return;
  bool upper = true;
  for (char& c : out) {
    c = upper ? ascii::toUpper(c) : ascii::toLower(c);
    upper = c == '-';
  }
}

std::string_view canonicalHeaderName(std::string_view name, std::span<char> room,
                                     std::string& spill) {
  if (name.size() > room.size()) {
    canonicalHeaderNameInto(name, spill);
    return spill;
  }
  // One pass: the capitalised copy, abandoned for the name as it is at the
  // first byte that is not a token character.
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!ascii::isTokenChar(c)) return name;
    room[i] = upper ? ascii::toUpper(c) : ascii::toLower(c);
    upper = c == '-';
  }
  return {room.data(), name.size()};
}

void HeaderTable::set(std::string_view name, std::string_view value) {
  if (HeaderField* f = find(name)) {
    // The first value keeps its storage.
    if (f->values.size() > 1) f->values.erase(f->values.begin() + 1, f->values.end());
    if (f->values.empty()) f->values.emplace_back(value);
    else f->values.front().assign(value);
    return;
  }
  addCopy(name, value);
}

void HeaderTable::removeHeld(std::string_view name) {
  std::uint32_t hash = 0;
  const std::size_t slot = slotOf(name, hash);
  if (slot == count_) return;
  if (!index_.empty()) unindexField(slot);
  auto it = begin() + static_cast<std::ptrdiff_t>(slot);
  // Keeps the order of the others; the removed field's storage moves past the end.
  std::rotate(it, it + 1, end());
  --count_;
}

void HeaderTable::unindexField(std::size_t slot) {
  const std::size_t mask = index_.size() - 1;
  std::size_t hole = hashName(fields_[slot].name) & mask;
  while (index_[hole].slot != slot) hole = (hole + 1) & mask;
  // Moves back every later entry of the run that may not be left past the hole, so
  // that probing never stops short of it.
  for (std::size_t j = (hole + 1) & mask; index_[j].slot != kNoSlot; j = (j + 1) & mask) {
    const std::size_t home = index_[j].hash & mask;
    const bool homeAfterHole = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (homeAfterHole) continue;
    index_[hole] = index_[j];
    hole = j;
  }
  index_[hole].slot = kNoSlot;
  // The fields after the removed one move up one place.
  for (IndexEntry& e : index_)
    if (e.slot != kNoSlot && e.slot > slot) --e.slot;
}

} // namespace http
