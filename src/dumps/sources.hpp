#pragma once
// Several sources of dumps at once: which sources are read together, the
// threads that read them, and the names that label their dumps.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dumps {

// Whether a dump's source passes a source filter: the source is the pattern,
// or begins with what comes before a '*' at the pattern's end.
bool sourceMatches(std::string_view pattern, std::string_view source);

// Whether the FILEs ("-" for standard input) are read at once rather than one
// after the other: there are several, and one of them goes on past what it holds
// now (all are followed, or one is standard input, a pipe, a socket or another
// file that is not regular).
bool readAtOnce(const std::vector<std::string>& files, bool follow);

// Runs read(i) for every i below n, each on a thread of its own, and waits for
// them all; whether every one returned true.
bool onThreads(std::size_t n, const std::function<bool(std::size_t)>& read);

} // namespace dumps
