#include "http/json.h"

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <ctime>

#include <fmt/format.h>

namespace tunelark::http {

std::string encodeJson(const boost::json::value& value) {
  std::string text = boost::json::serialize(value);
  // These characters can only occur inside strings in serialized JSON, so replacing them in
  // the whole text is safe.
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      escaped += "\\u003c";
    } else if (c == '>') {
      escaped += "\\u003e";
    } else if (c == '&') {
      escaped += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      escaped += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string formatTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto nanos = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  auto seconds = nanos / 1'000'000'000;
  auto fraction = nanos % 1'000'000'000;
  if (fraction < 0) {
    fraction += 1'000'000'000;
    seconds -= 1;
  }
  std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string text = buffer;
  if (fraction != 0) {
    std::string digits = fmt::format("{:09d}", fraction);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  text += "Z";
  return text;
}

Result<boost::json::value> parseFirstJsonValue(std::string_view body) {
  boost::json::parse_options options;
  options.max_depth = 1000;
  boost::json::parser parser({}, options);
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (ec) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error{"EOF"};
    return Error{ec.message()};
  }
  return parser.release();
}

Result<boost::json::object> decodeJson(std::string_view body) {
  auto value = parseFirstJsonValue(body);
  if (!value) return value.error();
  if (value->is_null()) return boost::json::object{};
  if (!value->is_object()) return Error{"json: cannot unmarshal non-object into a map"};
  return std::move(value->as_object());
}

const boost::json::value* RecordReader::find(std::string_view key) const {
  const boost::json::value* found = nullptr;
  for (const auto& member : object_) {
    if (equalsIgnoreCase(member.key(), key)) found = &member.value();
  }
  return found;
}

void RecordReader::fail(std::string_view key, std::string_view expected) {
  if (ok_) failure_ = fmt::format("json: member {} is not {}", key, expected);
  ok_ = false;
}

RecordReader& RecordReader::text(std::string_view key, std::string& field) {
  const auto* value = find(key);
  if (value == nullptr || value->is_null()) return *this;
  if (!value->is_string()) {
    fail(key, "a string");
  } else {
    field = value->as_string();
  }
  return *this;
}

RecordReader& RecordReader::integer(std::string_view key, std::int64_t& field) {
  const auto* value = find(key);
  if (value == nullptr || value->is_null()) return *this;
  if (value->is_int64()) {
    field = value->as_int64();
  } else if (value->is_uint64() && value->as_uint64() <= INT64_MAX) {
    field = static_cast<std::int64_t>(value->as_uint64());
  } else {
    fail(key, "an integer");
  }
  return *this;
}

RecordReader& RecordReader::number(std::string_view key, double& field) {
  const auto* value = find(key);
  if (value == nullptr || value->is_null()) return *this;
  if (!value->is_number()) {
    fail(key, "a number");
  } else {
    field = value->to_number<double>();
  }
  return *this;
}

RecordReader& RecordReader::boolean(std::string_view key, bool& field) {
  const auto* value = find(key);
  if (value == nullptr || value->is_null()) return *this;
  if (!value->is_bool()) {
    fail(key, "a boolean");
  } else {
    field = value->as_bool();
  }
  return *this;
}

}  // namespace tunelark::http
