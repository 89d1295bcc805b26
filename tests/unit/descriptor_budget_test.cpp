// DescriptorBudget: where closing starts under a descriptor limit.

#include "server/io/descriptor_budget.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Where closing starts under a limit: 5 % below it, but no less than 16 and no
// more than 256 descriptors below.
struct BudgetCase {
  std::size_t limit;
  long band;
};

class DescriptorBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(DescriptorBudgetTest, ClosingStartsWithinTheBand) {
  const BudgetCase& c = GetParam();
  http::DescriptorBudget b;
  b.start(c.limit);
  const long mark = static_cast<long>(c.limit) - c.band;
  // A descriptor numbered n means n + 1 are taken (they are handed out lowest first).
  EXPECT_EQ(b.accepted(static_cast<int>(mark - 2)), 0u) << "one below the mark";
  EXPECT_GT(b.accepted(static_cast<int>(mark - 1)), 0u) << "at the mark";
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorBudgetTest,
                         ::testing::Values(BudgetCase{200, 16}, BudgetCase{1024, 51},
                                           BudgetCase{4096, 204}, BudgetCase{20000, 256},
                                           BudgetCase{1048576, 256}),
                         [](const auto& info) {
                           return "limit_" + std::to_string(info.param.limit);
                         });

} // namespace
