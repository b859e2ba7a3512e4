// Reading one parameter of a raw query string, the way the webhooks read their "key". Pure
// functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tunelark::http {

// The first value of the query parameter `name` in a raw (undecoded) query, decoded as a form
// value ("+" is a blank). Pairs that do not decode are skipped. Nothing when no pair has
// that name; a name with no "=" has the empty value.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace tunelark::http
