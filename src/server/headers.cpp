/*
 * Checks and compares header text as plain ASCII, whatever the locale, and keeps a table of fields
 * that gathers repeated values under one name. The table compares names exactly, so callers must
 * agree on one spelling, such as the form canonicalHeaderName gives. The first count_ slots of
 * fields_ are live; those after them are spare, and newField hands them out again so that their
 * storage is reused.
 */
#include "server/headers.hpp"

#include <algorithm>
#include <array>

namespace http {

namespace {

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
// Lookups cast to unsigned char first, since a signed char holding 0xE9 would be a negative index.
constexpr auto kTokenTable = makeTokenTable();

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

} // namespace

bool isTokenChar(unsigned char c) { return kTokenTable[c]; }

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return kTokenTable[static_cast<unsigned char>(c)]; });
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out;
  canonicalHeaderNameInto(name, out);
  return out;
}

// Walks the comma-separated pieces: "keep-alive, Close" fails on its first piece, then " Close" is
// trimmed and matches "close" in any letter case. An empty value counts as a single empty piece.
bool valueHasToken(std::string_view value, std::string_view token) {
  while (true) {
    auto comma = value.find(',');
    if (equalsIgnoreCase(trimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool valuesHaveToken(const HeaderField* field, std::string_view token) {
  if (field == nullptr) return false;
  return std::any_of(field->values.begin(), field->values.end(),
                     [&](const std::string& v) { return valueHasToken(v, token); });
}

const HeaderField* HeaderTable::find(std::string_view name) const {
  for (const auto& f : *this)
    if (f.name == name) return &f;
  return nullptr;
}

HeaderField* HeaderTable::find(std::string_view name) {
  for (auto& f : *this)
    if (f.name == name) return &f;
  return nullptr;
}

const std::string* HeaderTable::first(std::string_view name) const {
  const HeaderField* f = find(name);
  if (f == nullptr || f->values.empty()) return nullptr;
  return &f->values.front();
}

void HeaderTable::add(std::string_view name, std::string value) {
  if (HeaderField* f = find(name)) {
    f->values.push_back(std::move(value));
    return;
  }
  HeaderField& f = newField(name);
  f.values.clear();
  f.values.push_back(std::move(value));
}

// Gives a slot for a name the caller has already failed to find. A reused slot still holds its old
// values, so the caller must clear or overwrite them before the field is read.
HeaderField& HeaderTable::newField(std::string_view name) {
  if (count_ == fields_.size()) {
    if (fields_.empty()) fields_.reserve(16);
    fields_.emplace_back();
  }
  HeaderField& f = fields_[count_++];
  f.name.assign(name);
  return f;
}

// Walks fields_ rather than the live range, so storage kept in spare slots is counted too.
std::size_t HeaderTable::retainedBytes() const {
  std::size_t n = 0;
  for (const HeaderField& f : fields_) {
    n += f.name.capacity();
    for (const std::string& v : f.values) n += v.capacity();
  }
  return n;
}

void HeaderTable::addCopy(std::string_view name, std::string_view value) {
  if (HeaderField* f = find(name)) {
    f->values.emplace_back(value);
    return;
  }
  // A reused slot keeps the storage of its name and first value.
  HeaderField& f = newField(name);
  if (f.values.empty()) {
    f.values.emplace_back(value);
  } else {
    f.values.erase(f.values.begin() + 1, f.values.end());
    f.values.front().assign(value);
  }
}

// A name with a byte outside the token set stays as given; otherwise "content-LENGTH" becomes
// "Content-Length", with a capital at the start and after each hyphen.
void canonicalHeaderNameInto(std::string_view name, std::string& out) {
  out.assign(name);
  for (char c : name)
    if (!kTokenTable[static_cast<unsigned char>(c)]) return;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
}

void HeaderTable::set(std::string_view name, std::string_view value) {
  if (HeaderField* f = find(name)) {
    // The first value keeps its storage.
    f->values.erase(f->values.begin() + std::min<std::ptrdiff_t>(1, f->values.size()), f->values.end());
    // The field may hold no value at all, hence the min above: erasing from index 1 of an empty
    // list would be out of range.
    if (f->values.empty()) f->values.emplace_back(value);
    else f->values.front().assign(value);
    return;
  }
  addCopy(name, value);
}

void HeaderTable::remove(std::string_view name) {
  auto live = begin();
  auto it = std::find_if(live, end(), [&](const HeaderField& f) { return f.name == name; });
  if (it == end()) return;
  // Keeps the order of the others; the removed field's storage moves past the end.
  std::rotate(it, it + 1, end());
  // The rotated slot is now the first spare one, next in line for newField.
  --count_;
}

} // namespace http
