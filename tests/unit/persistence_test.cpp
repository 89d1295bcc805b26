// The persistence verdict: lowered by any step that finds a reason to close, and
// never raised again by a later one.

#include "server/core/persistence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Fate = http::Persistence::Fate;

// A sequence of verdicts applied to a fresh Persistence and the fate expected at the end.
struct LowerCase {
  std::string name;
  // May be empty, which checks the fate a new object starts with.
  std::vector<Fate> lowered; // in this order
  Fate fate;
};

void PrintTo(const LowerCase& c, std::ostream* os) { *os << c.name; }

class Lowering : public ::testing::TestWithParam<LowerCase> {};

// Applies the steps in order and checks all three ways of asking. For a plain Close both keep()
// and linger() must be false, so neither can stand for the negation of the other.
TEST_P(Lowering, EndsAtTheLowestFate) {
  const LowerCase& c = GetParam();
  http::Persistence p;
  for (Fate f : c.lowered) p.lower(f);
  EXPECT_EQ(p.fate(), c.fate);
  EXPECT_EQ(p.keep(), c.fate == Fate::Keep);
  EXPECT_EQ(p.linger(), c.fate == Fate::CloseAfterLinger);
}

// The order from highest to lowest is Keep, Close, CloseAfterLinger. The result is the lowest fate
// in the list wherever it stands: Close and CloseAfterLinger end the same in either order. The
// names become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, Lowering,
    ::testing::Values(LowerCase{"Untouched", {}, Fate::Keep},
                      LowerCase{"KeepKeeps", {Fate::Keep}, Fate::Keep},
                      LowerCase{"Close", {Fate::Close}, Fate::Close},
                      LowerCase{"KeepDoesNotReopen", {Fate::Close, Fate::Keep}, Fate::Close},
                      LowerCase{"LingerWinsOverClose",
                                {Fate::Close, Fate::CloseAfterLinger},
                                Fate::CloseAfterLinger},
                      LowerCase{"CloseDoesNotUndoLinger",
                                {Fate::CloseAfterLinger, Fate::Close},
                                Fate::CloseAfterLinger},
                      LowerCase{"NothingUndoesLinger",
                                {Fate::CloseAfterLinger, Fate::Keep, Fate::Close},
                                Fate::CloseAfterLinger}),
    [](const auto& info) { return info.param.name; });

// Lowering by another verdict takes its fate the same way.
TEST(Persistence, LowerByAnother) {
  http::Persistence closing;
  closing.lower(Fate::Close);
  http::Persistence p;
  p.lower(closing);
  EXPECT_EQ(p.fate(), Fate::Close);
  // A fresh verdict is still at Keep, so merging it in must leave the earlier Close as it was.
  p.lower(http::Persistence{});
  EXPECT_EQ(p.fate(), Fate::Close);
}

} // namespace
