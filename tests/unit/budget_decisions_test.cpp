// The decisions taken on the memory budget, each at its own mark: a read
// buffer grows up to nine tenths of it (and a refusal is a shortage), bodies in
// memory up to half, a memory file up to the whole; past half new bodies go to
// files, past nine tenths the relief closes connections until four fifths are
// reached.

#include "server/io/memory_budget.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kLimit = 1000;

enum class Ask { Input, Body, MemoryFile };

struct ChargeCase {
  const char* name;
  Ask ask;
  std::size_t used; // before
  std::size_t n;
  bool taken;
  bool shortage; // a shortage is noted
};

TEST(BudgetDecision, ChargesUpToItsMark) {
  const ChargeCase cases[] = {
      {"input_to_nine_tenths", Ask::Input, 800, 100, true, false},
      {"input_past_nine_tenths", Ask::Input, 800, 101, false, true},
      {"input_from_nothing_past", Ask::Input, 0, 901, false, true},
      {"body_to_half", Ask::Body, 400, 100, true, false},
      {"body_past_half", Ask::Body, 400, 101, false, false},
      {"body_past_half_before", Ask::Body, 600, 1, false, false},
      {"memory_file_to_the_whole", Ask::MemoryFile, 900, 100, true, false},
      {"memory_file_past_the_whole", Ask::MemoryFile, 900, 101, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::MemoryBudget budget(kLimit);
    budget.charge(c.used);
    bool taken = false;
    switch (c.ask) {
    case Ask::Input: taken = budget.tryChargeInput(c.n); break;
    case Ask::Body: taken = budget.tryChargeBody(c.n); break;
    case Ask::MemoryFile: taken = budget.tryChargeMemoryFile(c.n); break;
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(budget.used(), c.taken ? c.used + c.n : c.used) << "a refusal takes nothing";
    EXPECT_EQ(budget.shortages(), c.shortage ? 1u : 0u);
  }
}

struct StateCase {
  const char* name;
  std::size_t used;
  bool toFiles;
  bool nearLimit;
  bool relieved;
};

TEST(BudgetDecision, StateAtEachMark) {
  const StateCase cases[] = {
      {"empty", 0, false, false, true},
      {"half", 500, false, false, true},
      {"past_half", 501, true, false, true},
      {"four_fifths", 800, true, false, true},
      {"past_four_fifths", 801, true, false, false},
      {"nine_tenths", 900, true, false, false},
      {"past_nine_tenths", 901, true, true, false},
      {"over", 1200, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::MemoryBudget budget(kLimit);
    budget.charge(c.used);
    EXPECT_EQ(budget.bodiesToFiles(), c.toFiles);
    EXPECT_EQ(budget.nearLimit(), c.nearLimit);
    EXPECT_EQ(budget.relieved(), c.relieved);
  }
}

} // namespace
