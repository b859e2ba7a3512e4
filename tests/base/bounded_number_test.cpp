#include "base/bounded_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tunelark {
namespace {

using Reading = BoundedNumber::Reading;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(BoundedNumberTest, EveryTextIsANumberWithinOrSaysWhichWayItMissed) {
  struct Case {
    std::string text;
    std::int64_t min, max;
    Fraction fraction;
    Reading reading;
    std::int64_t value;
  } cases[] = {
      {"0", 0, 10, Fraction::kRefused, Reading::kWithin, 0},
      {"10", 0, 10, Fraction::kRefused, Reading::kWithin, 10},
      {"11", 0, 10, Fraction::kRefused, Reading::kAbove, 0},
      {"-1", 0, 10, Fraction::kRefused, Reading::kBelow, 0},
      {"-0", 0, 10, Fraction::kRefused, Reading::kWithin, 0},
      {"007", 0, 10, Fraction::kRefused, Reading::kWithin, 7},
      {"2147483648", 0, 86400, Fraction::kRefused, Reading::kAbove, 0},
      {"9223372036854775807", kMin, kMax, Fraction::kRefused, Reading::kWithin, kMax},
      {"-9223372036854775808", kMin, kMax, Fraction::kRefused, Reading::kWithin, kMin},
      {"9223372036854775808", kMin, kMax, Fraction::kRefused, Reading::kAbove, 0},
      {"-9223372036854775809", kMin, kMax, Fraction::kRefused, Reading::kBelow, 0},
      {std::string(10000, '9'), kMin, kMax, Fraction::kRefused, Reading::kAbove, 0},
      {"-" + std::string(10000, '9'), kMin, kMax, Fraction::kRefused, Reading::kBelow, 0},
      {"35.0", 0, 100, Fraction::kDropped, Reading::kWithin, 35},
      {"35.999", 0, 100, Fraction::kDropped, Reading::kWithin, 35},
      {"-0.5", 0, 100, Fraction::kDropped, Reading::kWithin, 0},
      {"9223372036854775808.0", kMin, kMax, Fraction::kDropped, Reading::kAbove, 0},
      {"35.0", 0, 100, Fraction::kRefused, Reading::kNotANumber, 0},
      {"35.", 0, 100, Fraction::kDropped, Reading::kNotANumber, 0},
      {".5", 0, 100, Fraction::kDropped, Reading::kNotANumber, 0},
      {"3.5.0", 0, 100, Fraction::kDropped, Reading::kNotANumber, 0},
      {"", kMin, kMax, Fraction::kRefused, Reading::kNotANumber, 0},
      {"-", kMin, kMax, Fraction::kRefused, Reading::kNotANumber, 0},
      {"+5", kMin, kMax, Fraction::kRefused, Reading::kNotANumber, 0},
      {" 5", kMin, kMax, Fraction::kRefused, Reading::kNotANumber, 0},
      {"5 ", kMin, kMax, Fraction::kRefused, Reading::kNotANumber, 0},
      {"1e3", kMin, kMax, Fraction::kRefused, Reading::kNotANumber, 0},
      {"0x10", kMin, kMax, Fraction::kRefused, Reading::kNotANumber, 0},
      {"--5", kMin, kMax, Fraction::kRefused, Reading::kNotANumber, 0},
      {std::string("5\0", 2), kMin, kMax, Fraction::kRefused, Reading::kNotANumber, 0},
  };
  for (const auto& c : cases) {
    auto read = readBoundedNumber(c.text, c.min, c.max, c.fraction);
    std::string shown = c.text.substr(0, 40);
    EXPECT_EQ(read.reading, c.reading) << shown;
    EXPECT_EQ(read.value, c.value) << shown;
    EXPECT_EQ(static_cast<bool>(read), c.reading == Reading::kWithin) << shown;
  }
}

}  // namespace
}  // namespace tunelark
