// The memory budget's limits: a cgroup file's limit as a byte count, and the
// default budget against the machine's memory.

#include "server/io/memory_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include <unistd.h>

namespace {

// The limit a cgroup file states: a byte count, or none for "max" and anything
// unreadable.
struct CgroupCase {
  const char* text;
  std::optional<std::uint64_t> limit;
};

TEST(CgroupLimit, ParsedFromTheFilesText) {
  const CgroupCase cases[] = {
      {"max\n", std::nullopt},
      {"536870912\n", 536870912},
      {"9223372036854771712\n", 9223372036854771712ull},
      {"1073741824", 1073741824},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"0\n", std::nullopt},
      {"12x\n", std::nullopt},
      {"-1\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http::parseCgroupLimit(c.text), c.limit) << c.text;
}

TEST(DefaultBudget, QuarterOfMemoryAtMostOneGibibyte) {
  const std::size_t budget = http::defaultMemoryBudget();
  EXPECT_GT(budget, 0u);
  EXPECT_LE(budget, std::size_t{1} << 30);
  const auto physical = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                        static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_LE(budget, physical / 4);
}

} // namespace
