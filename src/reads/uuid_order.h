// SQL text shared by the read statements that pick one of several linked rows by a fixed
// rule. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tunelark::reads {

// An SQL expression over a 16-byte key column stored with UUID_TO_BIN(x, true) whose byte
// order is the order of the UUIDs' text forms: the swapped time fields put back in place (it
// equals UUID_TO_BIN(x, false), and BIN_TO_UUID(expression, false) gives the text). Built-in
// functions only: on MariaDB, BIN_TO_UUID is a stored function and costs microseconds a
// call, too much to run on every row a statement sorts. `column` must be a column name the
// caller chose, never outside input.
inline std::string uuidTextOrder(std::string_view column) {
  std::string c(column);
  return "CONCAT(SUBSTRING(" + c + ", 5, 4), SUBSTRING(" + c + ", 3, 2), SUBSTRING(" + c +
         ", 1, 2), SUBSTRING(" + c + ", 9, 8))";
}

}  // namespace tunelark::reads
