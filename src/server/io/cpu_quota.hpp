#pragma once
// The CPU quota of the process's cgroups (cgroup v2 cpu.max, cgroup v1
// cpu.cfs_quota_us / cpu.cfs_period_us), which bounds how many workers are
// worth running: past the quota, more threads only take turns being throttled.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Reads a whole file by path; nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// CPUs from a cgroup v2 cpu.max ("150000 100000": 1.5); nothing for "max" or
// text that is not a quota and a period.
std::optional<double> parseCpuMax(std::string_view text);

// CPUs from cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us; nothing for a
// quota of -1 (no limit) or text that is not a number.
std::optional<double> parseCfsQuota(std::string_view quota, std::string_view period);

// The tightest CPU quota on the way from the process's cgroups (as
// /proc/self/cgroup names them) up to the roots of their mounts (as
// /proc/self/mountinfo shows them), read through read; nothing when no quota
// is set or none can be read.
std::optional<double> cgroupCpuQuota(const FileReader& read);

// Workers for cpus CPUs under a quota: the smaller of cpus and the quota
// rounded up, at least 1.
std::size_t workersUnderQuota(std::size_t cpus, std::optional<double> quota);

// Reads a file of the real file system (for cgroupCpuQuota).
std::optional<std::string> readSystemFile(const std::string& path);

} // namespace http
