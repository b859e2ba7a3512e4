// JSON text in and out, with the service's encoding rules: members in the order they were
// added, "<", ">", "&", U+2028 and U+2029 escaped, times in RFC 3339 UTC. Decoding reads one
// value from the start of a body and ignores what follows. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.h"
#include "http/message.h"

namespace tunelark::http {

std::string encodeJson(const boost::json::value& value);

// RFC 3339 in UTC with only as many fractional digits as needed: "2024-05-01T10:11:12Z",
// "2024-05-01T10:11:12.5Z".
std::string formatTime(std::chrono::system_clock::time_point time);

// Reads the first JSON value of `body`. Errors when the body is empty or not valid JSON.
Result<boost::json::value> parseFirstJsonValue(std::string_view body);

// The body decoder, for free-form maps and records alike: the first value must be an object
// or null (an empty object); anything else is an error.
Result<boost::json::object> decodeJson(std::string_view body);

// Reads members of one JSON object into a record. Keys match without regard to letter case
// (the last matching member wins); a member of the wrong type fails the whole record; null
// leaves the field as it was; unknown members are ignored.
class RecordReader {
 public:
  explicit RecordReader(const boost::json::object& object) : object_(object) {}

  RecordReader& text(std::string_view key, std::string& field);
  RecordReader& integer(std::string_view key, std::int64_t& field);
  RecordReader& number(std::string_view key, double& field);
  RecordReader& boolean(std::string_view key, bool& field);
  // The member's raw value (any type), or nullptr when absent.
  const boost::json::value* find(std::string_view key) const;

  bool ok() const { return ok_; }
  // The first type mismatch, for the log.
  const std::string& failure() const { return failure_; }

 private:
  void fail(std::string_view key, std::string_view expected);

  const boost::json::object& object_;
  bool ok_ = true;
  std::string failure_;
};

}  // namespace tunelark::http
