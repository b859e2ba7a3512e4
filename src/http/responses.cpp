#include "http/responses.h"

#include <boost/json/object.hpp>

#include "http/json.h"

namespace tunelark::http {
namespace {

std::string envelope(std::string_view key, std::string_view text) {
  boost::json::object object;
  if (!text.empty()) object[key] = text;
  return encodeJson(object);
}

Response bodyOnly(int status, std::string body) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

}  // namespace

Response plainTextError(int status, std::string_view text) {
  Response response;
  response.status = status;
  response.headers.add("Content-Type", "text/plain; charset=utf-8");
  response.headers.add("X-Content-Type-Options", "nosniff");
  response.body.assign(text);
  response.body.push_back('\n');
  return response;
}

Response notFound() { return plainTextError(404, "404 page not found"); }

Response throwUnauthorized(std::string_view message) {
  return plainTextError(401, envelope("error", message));
}

Response throwBadReq(std::string_view message) {
  return plainTextError(400, envelope("error", message));
}

Response throwOkError(std::string_view message) {
  return bodyOnly(200, envelope("error", message));
}

Response throwOkMessage(std::string_view message) {
  return bodyOnly(200, envelope("message", message));
}

Response throwUnavailable(std::string_view message) {
  Response response = bodyOnly(503, envelope("error", message));
  response.headers.add("Retry-After", "10");
  return response;
}

Response throwInvalidJson() { return bodyOnly(400, envelope("error", "Invalid JSON")); }

Response jsonAnswer(const boost::json::value& body, int status) {
  return bodyOnly(status, encodeJson(body));
}

}  // namespace tunelark::http
