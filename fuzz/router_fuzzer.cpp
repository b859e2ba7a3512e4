// Feeds arbitrary methods, paths, queries and CORS headers to the router. The input is split
// at NUL bytes into those four parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/responses.h"
#include "http/router.h"

namespace {

tunelark::http::Router& router() {
  using namespace tunelark::http;
  static IPRateLimiter limiter(10, 10);
  static Router instance(
      {
          {"GET", "/user/{uuid}/scrobbles",
           [](const Request& r) { return throwOkMessage(r.pathVariable("uuid")); }},
          {"GET", "/tracks/{uuid}/top", [](const Request&) { return throwOkMessage("top"); }},
          {"POST", "/register",
           limitMiddleware([](const Request&) { return throwOkMessage("r"); }, limiter, {})},
          {"", "/link/spotify", [](const Request&) { return throwOkMessage("l"); }},
      },
      {
          {"/api", nullptr},
          {"/img", [](const Request&) { return throwOkMessage("img"); }},
          {"/", [](const Request&) { return throwOkMessage("spa"); }},
      });
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(4);
  size_t part = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && part < 3) {
      ++part;
    } else {
      parts[part].push_back(static_cast<char>(data[i]));
    }
  }
  tunelark::http::Request request;
  request.method = parts[0];
  request.path = parts[1];
  request.rawQuery = parts[2];
  request.headers.add("Origin", "x");
  request.headers.add("Access-Control-Request-Method", parts[0]);
  request.headers.add("Access-Control-Request-Headers", parts[3]);
  request.remoteAddress = "192.0.2.1:1";
  (void)router().handle(request);
  return 0;
}
