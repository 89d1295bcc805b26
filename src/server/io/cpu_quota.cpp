#include "server/io/cpu_quota.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A whole decimal number, nothing else.
std::optional<std::int64_t> parseInteger(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> ratio(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// mountinfo writes space, tab, LF and backslash in paths as octal escapes.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i >= 4) {
      int v = 0;
      bool ok = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// A cgroup hierarchy the process belongs to, where its files are.
struct Hierarchy {
  bool v2 = false;
  std::string mountPoint;
  std::string root; // the cgroup the mount shows at mountPoint
};

// The cgroup v2 mounts and the v1 mounts that carry the cpu controller.
std::vector<Hierarchy> cpuHierarchies(std::string_view mountinfo) {
  std::vector<Hierarchy> out;
  for (std::string_view line : split(mountinfo, '\n')) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    auto left = split(line.substr(0, dash), ' ');
    auto right = split(line.substr(dash + 3), ' ');
    if (left.size() < 5 || right.size() < 3) continue;
    Hierarchy h;
    h.root = unescapeOctal(left[3]);
    h.mountPoint = unescapeOctal(left[4]);
    if (right[0] == "cgroup2") {
      h.v2 = true;
    } else if (right[0] == "cgroup") {
      auto opts = split(right[2], ',');
      if (std::find(opts.begin(), opts.end(), "cpu") == opts.end()) continue;
    } else {
      continue;
    }
    out.push_back(std::move(h));
  }
  return out;
}

// The process's cgroup in the v2 hierarchy ("0::/path") or the v1 one with the
// cpu controller ("4:cpu,cpuacct:/path").
std::optional<std::string> cgroupPath(std::string_view procCgroup, bool v2) {
  for (std::string_view line : split(procCgroup, '\n')) {
    auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    auto names = split(controllers, ',');
    if (v2 ? (line.substr(0, first) == "0" && controllers.empty())
           : std::find(names.begin(), names.end(), "cpu") != names.end())
      return std::string(path);
  }
  return std::nullopt;
}

std::optional<double> tighter(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

} // namespace

std::optional<double> parseCpuMax(std::string_view text) {
  auto words = split(trim(text), ' ');
  if (words.size() != 2 || words[0] == "max") return std::nullopt;
  return ratio(parseInteger(words[0]), parseInteger(words[1]));
}

std::optional<double> parseCfsQuota(std::string_view quota, std::string_view period) {
  return ratio(parseInteger(trim(quota)), parseInteger(trim(period)));
}

std::optional<double> cgroupCpuQuota(const FileReader& read) {
  auto procCgroup = read("/proc/self/cgroup");
  auto mountinfo = read("/proc/self/mountinfo");
  if (!procCgroup || !mountinfo) return std::nullopt;
  std::optional<double> quota;
  for (const Hierarchy& h : cpuHierarchies(*mountinfo)) {
    auto path = cgroupPath(*procCgroup, h.v2);
    if (!path) continue;
    // The cgroup relative to what the mount shows (in a cgroup namespace both
    // are "/"); a cgroup outside the mount's part cannot be reached.
    std::string_view rel = *path;
    if (h.root != "/") {
      if (!rel.starts_with(h.root) || (rel.size() > h.root.size() && rel[h.root.size()] != '/'))
        continue;
      rel.remove_prefix(h.root.size());
    }
    // From the process's own cgroup up to the mount's: a parent's limit holds
    // for all below it.
    std::string dir = h.mountPoint + std::string(rel);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    while (true) {
      if (h.v2) {
        if (auto t = read(dir + "/cpu.max")) quota = tighter(quota, parseCpuMax(*t));
      } else {
        auto q = read(dir + "/cpu.cfs_quota_us");
        auto p = read(dir + "/cpu.cfs_period_us");
        if (q && p) quota = tighter(quota, parseCfsQuota(*q, *p));
      }
      if (dir.size() <= h.mountPoint.size()) break;
      dir.resize(dir.rfind('/'));
      if (dir.size() < h.mountPoint.size()) break;
    }
  }
  return quota;
}

std::size_t workersUnderQuota(std::size_t cpus, std::optional<double> quota) {
  std::size_t n = std::max<std::size_t>(cpus, 1);
  if (quota && *quota > 0) {
    double whole = std::ceil(*quota);
    if (whole < static_cast<double>(n))
      n = std::max<std::size_t>(static_cast<std::size_t>(whole), 1);
  }
  return n;
}

std::optional<std::string> readSystemFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return out;
}

} // namespace http
