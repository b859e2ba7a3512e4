#include "base/admission_bound.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace tunelark {
namespace {

TEST(AdmissionBoundTest, ATotalAndAShareForEachKey) {
  AdmissionBound bound(5, 2);
  std::map<int, AdmissionBound::Ticket> held;
  struct Step {
    int id;  // admit into held[id]; negative: release held[-id]
    std::string first, second;
    bool admitted;
  } steps[] = {
      {1, "a", "", true},   {2, "a", "", true},  {3, "a", "", false},   // a's share is full
      {3, "a", "x", false},                                             // whatever else it names
      {3, "b", "x", true},  {4, "c", "x", true}, {5, "d", "x", false},  // x's share is full
      {5, "", "", true},                                                // empty keys take no share
      {6, "e", "", false},                                              // the total is reached
      {-1, "", "", true},   {6, "a", "", true},  // a place of a's is free again
      {-3, "", "", true},   {7, "d", "x", true}, {-7, "", "", true},
      {8, "y", "y", true},  // a key named twice counts once
      {-8, "", "", true},   {9, "y", "z", true},
  };
  for (const auto& step : steps) {
    if (step.id < 0) {
      held.erase(-step.id);
      continue;
    }
    auto ticket = bound.tryAdmit({step.first, step.second});
    EXPECT_EQ(ticket.has_value(), step.admitted) << step.id << " " << step.first << step.second;
    if (ticket) held.emplace(step.id, std::move(*ticket));
  }
  EXPECT_EQ(bound.inside(), 5u);
  EXPECT_EQ(bound.insideFor("a"), 2u);
  EXPECT_EQ(bound.insideFor("x"), 1u);
  held.clear();
  EXPECT_EQ(bound.inside(), 0u);
  EXPECT_EQ(bound.insideFor("a"), 0u);
}

TEST(AdmissionBoundTest, AMovedTicketIsGivenBackOnce) {
  AdmissionBound bound(2, 2);
  {
    std::optional<AdmissionBound::Ticket> first = bound.tryAdmit({"a"});
    ASSERT_TRUE(first);
    AdmissionBound::Ticket moved = std::move(*first);
    first.reset();
    EXPECT_EQ(bound.inside(), 1u);
    std::optional<AdmissionBound::Ticket> second = bound.tryAdmit({"a"});
    ASSERT_TRUE(second);
    moved = std::move(*second);  // gives back the first place, takes over the second
    EXPECT_EQ(bound.inside(), 1u);
  }
  EXPECT_EQ(bound.inside(), 0u);
  EXPECT_EQ(bound.insideFor("a"), 0u);
}

}  // namespace
}  // namespace tunelark
