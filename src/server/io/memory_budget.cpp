/*
 * Works out how much memory the process may use and builds the one budget object that its threads
 * charge against. The first call of memoryBudget() runs the chain: physical memory, lowered to the
 * cgroup's limit if one can be read, then a quarter of that, capped. A source that cannot be read
 * is passed over, so sizing yields a figure even without /proc or cgroup files.
 */
#include "server/io/memory_budget.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace http {

namespace {

constexpr std::size_t kMaxBudget = std::size_t{1} << 30;

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Whether a cgroup v1 entry's controllers ("cpu,cpuacct") include memory.
bool listsMemory(std::string_view controllers) {
  // Compares whole names: "cpu,memory" fails on "cpu", drops four characters, then matches
  // "memory".
  while (true) {
    const auto comma = controllers.find(',');
    if (controllers.substr(0, comma) == "memory") return true;
    if (comma == std::string_view::npos) return false;
    controllers.remove_prefix(comma + 1);
  }
}

// The memory limit of the process's own cgroup: memory.max of its cgroup v2
// entry ("0::/path"), else memory.limit_in_bytes of its v1 memory controller.
std::optional<std::uint64_t> cgroupLimit() {
  const std::optional<std::string> own = readFile("/proc/self/cgroup");
  if (!own) return std::nullopt;
  std::optional<std::string> v1;
  std::istringstream lines(*own);
  for (std::string line; std::getline(lines, line);) {
    // "hierarchy-id:controllers:path"
    const auto first = line.find(':');
    // Without a first colon, first + 1 would wrap to 0 and search the line from its start.
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      if (auto text = readFile("/sys/fs/cgroup" + path + "/memory.max"))
        if (auto limit = parseCgroupLimit(*text)) return limit;
    } else if (listsMemory(controllers)) {
      // Only remembered here, so that a v2 limit on a later line still wins.
      v1 = "/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes";
    }
  }
  if (v1)
    if (auto text = readFile(*v1)) return parseCgroupLimit(*text);
  return std::nullopt;
}

std::uint64_t physicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // Size unknown: a quarter of this is exactly the cap.
  if (pages <= 0 || pageSize <= 0) return 4 * kMaxBudget;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

} // namespace

std::optional<std::uint64_t> parseCgroupLimit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "max", an empty text, trailing characters, an overflowing number and 0 all count as no limit.
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) return std::nullopt;
  return v;
}

std::size_t defaultMemoryBudget() {
  std::uint64_t may = physicalMemory();
  // A cgroup v1 without a limit reports a huge number: the machine's memory bounds it.
  if (auto limit = cgroupLimit()) may = std::min(may, *limit);
  // A limit of 2 GiB gives 512 MiB; 16 GiB would give 4 GiB and is cut to 1 GiB.
  return static_cast<std::size_t>(std::min<std::uint64_t>(may / 4, kMaxBudget));
}

MemoryBudget& memoryBudget() {
  // Initialised once, even when threads race here; a cgroup limit changed later is not noticed.
  static MemoryBudget budget(defaultMemoryBudget());
  return budget;
}

} // namespace http
