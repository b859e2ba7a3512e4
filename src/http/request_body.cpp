#include "http/request_body.h"

#include <boost/json/object.hpp>

#include "http/json.h"

namespace tunelark::http {

Status decodeRequestRequest(std::string_view body, RequestRequest& out) {
  auto value = parseFirstJsonValue(body);
  if (!value) return value.error();
  if (value->is_null()) return {};
  if (!value->is_object()) return Error{"json: cannot unmarshal non-object into a record"};
  RecordReader reader(value->as_object());
  reader.text("url", out.URL)
      .text("token", out.Token)
      .text("email", out.Email)
      .text("username", out.Username)
      .text("password", out.Password);
  if (!reader.ok()) return Error{reader.failure()};
  return {};
}

RequestResponse tokenAnswer(std::string token) {
  RequestResponse response;
  response.Token = std::move(token);
  return response;
}

std::string encodeRequestResponse(const RequestResponse& response) {
  boost::json::object object;
  if (!response.Token.empty()) object["token"] = response.Token;
  if (!response.Message.empty()) object["message"] = response.Message;
  if (!response.Error.empty()) object["error"] = response.Error;
  return encodeJson(object);
}

}  // namespace tunelark::http
