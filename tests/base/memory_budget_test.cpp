#include "base/memory_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace tunelark {
namespace {

using Shortfall = MemoryBudget::Shortfall;

TEST(MemoryBudgetTest, ReservationsGrowWithinTheirKeysShareAndTheTotal) {
  MemoryBudget budget(100, 40);
  std::map<int, MemoryBudget::Reservation> held;
  struct Step {
    int id;  // grow held[id] (opened under `key` when new) to `bytes`; negative: drop held[-id]
    std::string key;
    std::uint64_t bytes;
    Shortfall expected;
  } steps[] = {
      {1, "a", 30, Shortfall::kNone},
      {1, "a", 40, Shortfall::kNone},   // exactly the share
      {2, "a", 1, Shortfall::kKey},     // one byte past it
      {1, "a", 10, Shortfall::kNone},   // a reservation never shrinks by growTo
      {3, "b", 40, Shortfall::kNone},   // 80 in all
      {4, "c", 20, Shortfall::kNone},   // exactly the total
      {5, "d", 1, Shortfall::kTotal},   // one byte past it
      {4, "c", 21, Shortfall::kTotal},  // and left as it was
      {5, "d", std::numeric_limits<std::uint64_t>::max(), Shortfall::kKey},
      {-3, "", 0, Shortfall::kNone},
      {5, "d", 40, Shortfall::kNone},  // b's bytes are free again
      {-1, "", 0, Shortfall::kNone},
      {2, "a", 40, Shortfall::kNone},  // and a's share
  };
  for (const auto& step : steps) {
    if (step.id < 0) {
      held.erase(-step.id);
      continue;
    }
    auto found = held.find(step.id);
    if (found == held.end()) found = held.emplace(step.id, budget.open(step.key)).first;
    EXPECT_EQ(found->second.growTo(step.bytes), step.expected) << step.id << " " << step.bytes;
  }
  EXPECT_EQ(held.at(4).bytes(), 20u);
  EXPECT_EQ(budget.reserved(), 100u);
  EXPECT_EQ(budget.reservedFor("a"), 40u);
  EXPECT_EQ(budget.reservedFor("b"), 0u);
  held.clear();
  EXPECT_EQ(budget.reserved(), 0u);
  EXPECT_EQ(budget.reservedFor("d"), 0u);
}

TEST(MemoryBudgetTest, AMovedReservationIsGivenBackOnce) {
  MemoryBudget budget(10, 10);
  {
    std::optional<MemoryBudget::Reservation> first = budget.open("a");
    ASSERT_EQ(first->growTo(4), Shortfall::kNone);
    MemoryBudget::Reservation moved = std::move(*first);
    first.reset();
    EXPECT_EQ(budget.reserved(), 4u);
    MemoryBudget::Reservation second = budget.open("a");
    ASSERT_EQ(second.growTo(6), Shortfall::kNone);
    moved = std::move(second);  // gives back the first four bytes, takes over the six
    EXPECT_EQ(budget.reserved(), 6u);
    EXPECT_EQ(moved.bytes(), 6u);
  }
  EXPECT_EQ(budget.reserved(), 0u);
}

}  // namespace
}  // namespace tunelark
