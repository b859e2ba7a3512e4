#include "http/message.h"

#include <unistd.h>

#include <algorithm>

namespace tunelark::http {

namespace {

// As std::tolower in the "C" locale, which the service never leaves, without a library call
// per character: header names are compared on every look-up.
constexpr unsigned char lowerAscii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(static_cast<unsigned char>(x)) ==
                  lowerAscii(static_cast<unsigned char>(y));
         });
}

OpenFile::~OpenFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

bool Headers::has(std::string_view name) const { return get(name).has_value(); }

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [fieldName, fieldValue] : fields_) {
    if (equalsIgnoreCase(fieldName, name)) return std::string_view(fieldValue);
  }
  return std::nullopt;
}

std::string_view Headers::value(std::string_view name) const { return get(name).value_or(""); }

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [fieldName, fieldValue] : fields_) {
    if (equalsIgnoreCase(fieldName, name)) values.emplace_back(fieldValue);
  }
  return values;
}

std::string_view Request::pathVariable(std::string_view name) const {
  for (const auto& [key, value] : pathVariables) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace tunelark::http
