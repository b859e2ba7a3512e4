#include "http/query_value.h"

#include "http/query_string.h"

namespace tunelark::http {

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name) {
  return QueryString::parse(rawQuery).first(name);
}

}  // namespace tunelark::http
