/*
 * Picks the dump sources a filter lets through, decides whether files must be read side by side,
 * and runs such reads on joined threads.
 */
#include "dumps/sources.hpp"

#include <atomic>
#include <thread>

#include <sys/stat.h>

namespace dumps {

bool sourceMatches(std::string_view pattern, std::string_view source) {
  if (pattern.ends_with('*')) return source.starts_with(pattern.substr(0, pattern.size() - 1));
  return source == pattern;
}

bool readAtOnce(const std::vector<std::string>& files, bool follow) {
  if (files.size() < 2) return false;
  if (follow) return true;
  for (const std::string& f : files) {
    struct stat st {};
    // Standard input is judged by descriptor 0, so "-" redirected from a regular file needs no
    // thread; a path that cannot be examined forces none either.
    const int rc = f == "-" ? ::fstat(0, &st) : ::stat(f.c_str(), &st);
    if (rc == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return true;
  }
  return false;
}

bool onThreads(std::size_t n, const std::function<bool(std::size_t)>& read) {
  std::atomic<bool> ok = true;
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      // Threads only store false, so one failure sticks whatever order they end in.
      if (!read(i)) ok = false;
    });
  for (std::thread& t : threads) t.join();
  return ok;
}

} // namespace dumps
