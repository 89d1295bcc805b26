/*
 * Checks the steps from the text of cgroup files to a number of workers. The parsers turn a quota
 * and its period into a count of CPUs, cgroupCpuQuota finds the right files through a reader
 * function and applies them, and workersUnderQuota combines the result with the CPUs present. An
 * empty optional means no limit throughout, whether the files say so or cannot be used. The
 * lookups run against a map of paths to contents, so no result depends on the machine the tests
 * run on.
 */
#include "server/io/cpu_quota.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>

namespace {

// The text holds quota and period in microseconds, so "150000 100000" stands for 1.5 CPUs.
struct CpuMaxCase {
  const char* name;
  const char* text;
  std::optional<double> cpus;
};

void PrintTo(const CpuMaxCase& c, std::ostream* os) { *os << c.name; }

class CpuMaxTest : public ::testing::TestWithParam<CpuMaxCase> {};

// The optionals are compared exactly and not within a tolerance, so the parser has to arrive at
// the very double that a literal such as 0.1 gives.
TEST_P(CpuMaxTest, Parses) { EXPECT_EQ(http::parseCpuMax(GetParam().text), GetParam().cpus); }

// Unlimited and malformed texts give the same empty result. A number with letters behind it is
// refused as a whole, not read up to the first letter, and a period of zero never reaches a
// division.
INSTANTIATE_TEST_SUITE_P(Texts, CpuMaxTest,
                         ::testing::Values(CpuMaxCase{"two", "200000 100000\n", 2.0},
                                           CpuMaxCase{"fraction", "150000 100000\n", 1.5},
                                           CpuMaxCase{"small", "10000 100000", 0.1},
                                           CpuMaxCase{"unlimited", "max 100000\n", std::nullopt},
                                           CpuMaxCase{"empty", "", std::nullopt},
                                           CpuMaxCase{"one word", "200000\n", std::nullopt},
                                           CpuMaxCase{"three words", "1 2 3", std::nullopt},
                                           CpuMaxCase{"garbage", "lots 100000", std::nullopt},
                                           CpuMaxCase{"trailing garbage", "200000x 100000",
                                                      std::nullopt},
                                           CpuMaxCase{"zero period", "200000 0", std::nullopt},
                                           CpuMaxCase{"negative", "-5 100000", std::nullopt}),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // so "one word" becomes "one_word".
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

// Version 1 cgroups keep quota and period in two files, and a quota of -1 there means no limit, as
// "max" does in version 2.
TEST(CfsQuota, ParsesQuotaAndPeriod) {
  EXPECT_EQ(http::parseCfsQuota("200000\n", "100000\n"), 2.0);
  EXPECT_EQ(http::parseCfsQuota("50000", "100000"), 0.5);
  EXPECT_EQ(http::parseCfsQuota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(http::parseCfsQuota("", "100000"), std::nullopt);
  EXPECT_EQ(http::parseCfsQuota("200000", "nope"), std::nullopt);
}

// Rounding up keeps a partly granted CPU in use: 1.5 gives 2 workers and 0.1 gives 1. A quota
// above the CPUs present changes nothing, and even a CPU count of 0 yields one worker.
TEST(WorkersUnderQuota, SmallerOfCpusAndQuotaRoundedUp) {
  EXPECT_EQ(http::workersUnderQuota(64, 2.0), 2u);
  EXPECT_EQ(http::workersUnderQuota(64, 1.5), 2u);
  EXPECT_EQ(http::workersUnderQuota(64, 0.1), 1u);
  EXPECT_EQ(http::workersUnderQuota(4, 16.0), 4u);
  EXPECT_EQ(http::workersUnderQuota(8, std::nullopt), 8u);
  EXPECT_EQ(http::workersUnderQuota(0, std::nullopt), 1u);
}

// A file system of a few files, for cgroupCpuQuota.
struct FakeFiles {
  std::map<std::string, std::string> files;
  // The returned function holds a pointer to this object, so it must not outlive it. A path that
  // is not in the map reads as a file that cannot be opened.
  http::FileReader reader() const {
    return [this](const std::string& path) -> std::optional<std::string> {
      auto it = files.find(path);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
  }
};

// The fourth field is the part of the hierarchy the mount shows, here all of it, and the fifth is
// where it is mounted. The file system type follows the lone dash.
constexpr const char* kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";

// The path from /proc/self/cgroup is appended to the mount point to find cpu.max. The parent's
// "max" must not lift the limit of 2 CPUs.
TEST(CgroupCpuQuota, V2OwnCgroup) {
  FakeFiles fs{{{"/proc/self/cgroup", "0::/system.slice/hithere.service\n"},
                {"/proc/self/mountinfo", kV2Mount},
                {"/sys/fs/cgroup/system.slice/hithere.service/cpu.max", "200000 100000\n"},
                {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"}}};
  EXPECT_EQ(http::cgroupCpuQuota(fs.reader()), 2.0);
}

// A limit on any ancestor binds the process too. The levels allow no limit, 1 and 4 CPUs, so the
// answer is 1, found neither at the innermost nor at the outermost level.
TEST(CgroupCpuQuota, V2TightestAncestorCounts) {
  FakeFiles fs{{{"/proc/self/cgroup", "0::/kubepods/pod1/ctr\n"},
                {"/proc/self/mountinfo", kV2Mount},
                {"/sys/fs/cgroup/kubepods/pod1/ctr/cpu.max", "max 100000\n"},
                {"/sys/fs/cgroup/kubepods/pod1/cpu.max", "100000 100000\n"},
                {"/sys/fs/cgroup/kubepods/cpu.max", "400000 100000\n"}}};
  EXPECT_EQ(http::cgroupCpuQuota(fs.reader()), 1.0);
}

// Inside its own namespace the process sees its cgroup as "/", so the file directly at the mount
// point is the one to read.
TEST(CgroupCpuQuota, V2InACgroupNamespace) {
  FakeFiles fs{{{"/proc/self/cgroup", "0::/\n"},
                {"/proc/self/mountinfo", kV2Mount},
                {"/sys/fs/cgroup/cpu.max", "150000 100000\n"}}};
  EXPECT_EQ(http::cgroupCpuQuota(fs.reader()), 1.5);
}

// The mount root equals the cgroup path, so nothing is left to append to the mount point. The
// memory controller comes first in the cgroup list, so the line has to be chosen by its
// controller, not by its position.
TEST(CgroupCpuQuota, V1CpuControllerWithMountRoot) {
  // A container without a cgroup namespace: the mount shows its own cgroup.
  FakeFiles fs{
      {{"/proc/self/cgroup", "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n"},
       {"/proc/self/mountinfo",
        "40 32 0:35 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n"
        "41 32 0:36 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
       {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n"},
       {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}};
  EXPECT_EQ(http::cgroupCpuQuota(fs.reader()), 2.0);
}

// A quota of -1 must end as no quota, not as a negative count of CPUs.
TEST(CgroupCpuQuota, V1WithoutLimit) {
  FakeFiles fs{
      {{"/proc/self/cgroup", "1:cpu:/\n0::/\n"},
       {"/proc/self/mountinfo", "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
       {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
       {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}}};
  EXPECT_EQ(http::cgroupCpuQuota(fs.reader()), std::nullopt);
}

// In the garbage case a valid cpu.max lies at the usual place, yet it must not be used when
// neither the cgroup nor the mount could be read.
TEST(CgroupCpuQuota, MissingOrGarbageFilesMeanNoQuota) {
  FakeFiles none{};
  EXPECT_EQ(http::cgroupCpuQuota(none.reader()), std::nullopt);
  FakeFiles noMax{{{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", kV2Mount}}};
  EXPECT_EQ(http::cgroupCpuQuota(noMax.reader()), std::nullopt);
  FakeFiles garbage{{{"/proc/self/cgroup", "garbage"},
                     {"/proc/self/mountinfo", "not a mount line\n"},
                     {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}}};
  EXPECT_EQ(http::cgroupCpuQuota(garbage.reader()), std::nullopt);
  FakeFiles badMax{{{"/proc/self/cgroup", "0::/a\n"},
                    {"/proc/self/mountinfo", kV2Mount},
                    {"/sys/fs/cgroup/a/cpu.max", "\xff\xfe"}}};
  EXPECT_EQ(http::cgroupCpuQuota(badMax.reader()), std::nullopt);
}

// The process is in /other, but the mount shows only /docker/abc. The quota lying there belongs to
// a different cgroup and must not be applied.
TEST(CgroupCpuQuota, CgroupOutsideTheMountIsNotRead) {
  FakeFiles fs{{{"/proc/self/cgroup", "1:cpu:/other\n"},
                {"/proc/self/mountinfo",
                 "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
                {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
                {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}}};
  EXPECT_EQ(http::cgroupCpuQuota(fs.reader()), std::nullopt);
}

// The kernel writes a space in a mount point as the octal escape \040. It has to be decoded before
// the path is used, or /mnt/cg root/a/cpu.max would not be found.
TEST(CgroupCpuQuota, EscapedMountPoint) {
  FakeFiles fs{{{"/proc/self/cgroup", "0::/a\n"},
                {"/proc/self/mountinfo", "30 23 0:26 / /mnt/cg\\040root rw - cgroup2 cgroup2 rw\n"},
                {"/mnt/cg root/a/cpu.max", "300000 100000\n"}}};
  EXPECT_EQ(http::cgroupCpuQuota(fs.reader()), 3.0);
}

} // namespace
