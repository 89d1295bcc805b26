#pragma once
// What the fuzz targets share: a checked invariant that stops the run, and copies of
// bytes in heap blocks of exactly their size, so that AddressSanitizer reports any read
// past their end.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                           \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond);            \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

class ExactCopy {
public:
  explicit ExactCopy(std::string_view s)
      : n_(s.size()), p_(new char[s.size() == 0 ? 1 : s.size()]) {
    if (n_ != 0) std::memcpy(p_.get(), s.data(), n_);
  }
  // An empty copy points at a block of one byte that is never part of the view.
  std::string_view view() const { return {p_.get(), n_}; }

private:
  std::size_t n_;
  std::unique_ptr<char[]> p_;
};
