#pragma once
// The body of one dump, kept while the dump is read: in memory up to a bound,
// past it in an anonymous temporary file, so that a body of any size costs
// bounded memory. Checks as it goes whether the body is UTF-8.

#include "dumps/text.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dumps {

class BodyStore {
public:
  // Bodies up to this size stay in memory.
  static constexpr std::size_t kMemoryBound = 4u << 20;

  BodyStore() = default;
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;
  ~BodyStore();

  // Empties it for the next dump (the file is kept for reuse).
  void clear();
  // Adds body bytes; the error text when the file cannot be made or written.
  std::optional<std::string> append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  bool utf8() const { return utf8_.valid(); }
  // Hands every byte in order to f, in pieces of bounded size; the error text
  // when the file cannot be read.
  std::optional<std::string> forEach(const std::function<void(std::string_view)>& f) const;
  // The first n bytes (or all when fewer).
  std::string prefix(std::size_t n) const;

private:
  std::optional<std::string> spill();
  std::string memory_;
  int fd_ = -1;
  std::uint64_t inFile_ = 0; // bytes of the body in the file, before memory_
  std::uint64_t size_ = 0;
  Utf8Check utf8_;
};

} // namespace dumps
