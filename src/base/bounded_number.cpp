#include "base/bounded_number.h"

#include <charconv>

namespace tunelark {
namespace {

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

BoundedNumber readBoundedNumber(std::string_view text, std::int64_t min, std::int64_t max,
                                Fraction fraction) {
  using Reading = BoundedNumber::Reading;
  std::string_view whole = text;
  if (size_t point = text.find('.');
      fraction == Fraction::kDropped && point != std::string_view::npos) {
    if (!allDigits(text.substr(point + 1))) return {};
    whole = text.substr(0, point);
  }
  const bool negative = whole.starts_with('-');
  // Checked here rather than left to from_chars, which would stop at the first stray
  // character and take "-" for the start of a number.
  if (!allDigits(negative ? whole.substr(1) : whole)) return {};
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  if (error == std::errc::result_out_of_range) {
    return {negative ? Reading::kBelow : Reading::kAbove, 0};
  }
  if (error != std::errc() || end != whole.data() + whole.size()) return {};
  if (value < min) return {Reading::kBelow, 0};
  if (value > max) return {Reading::kAbove, 0};
  return {Reading::kWithin, value};
}

}  // namespace tunelark
