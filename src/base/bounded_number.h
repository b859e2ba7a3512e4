// Reading the whole numbers that come from outside the process (form fields, query values)
// so that no arithmetic on them can overflow: the caller names the range a number must lie
// in, and the text is either a number within it or says which way it missed. Any text is
// safe to read, a digit string of any length included. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tunelark {

// Whether digits after a decimal point ("35.0", "35.9") are dropped or make the text no
// number. Some players send lengths with decimals; times are whole seconds.
enum class Fraction { kRefused, kDropped };

struct BoundedNumber {
  enum class Reading { kWithin, kBelow, kAbove, kNotANumber };
  Reading reading = Reading::kNotANumber;
  std::int64_t value = 0;  // within the bounds when kWithin, else 0

  explicit operator bool() const { return reading == Reading::kWithin; }
  std::int64_t operator*() const { return value; }
};

// `text` as a decimal whole number: an optional '-' and digits, and with Fraction::kDropped
// optionally a '.' and more digits, which are dropped (the number is cut toward zero).
// Returns kWithin with the value when it lies in [min, max], kBelow or kAbove when it lies
// outside (a number too long for 64 bits lies outside whatever the bounds), and
// kNotANumber for anything else: an empty text, blanks, a '+', an exponent.
// REQUIRES: min <= max.
BoundedNumber readBoundedNumber(std::string_view text, std::int64_t min, std::int64_t max,
                                Fraction fraction = Fraction::kRefused);

}  // namespace tunelark
