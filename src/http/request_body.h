// The common request body RequestRequest and answer record RequestResponse that several
// handlers share. Plain values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tunelark::http {

struct RequestRequest {
  std::string URL;
  std::string Token;
  std::string Email;
  std::string Username;
  std::string Password;
};

// Decodes the first JSON value of `body` into `out`: keys without regard to letter case, other
// keys ignored, JSON null as an empty record. On failure returns the decoder's text and leaves
// in `out` what was decoded before the failure (some callers go on with that).
Status decodeRequestRequest(std::string_view body, RequestRequest& out);

struct RequestResponse {
  std::string Token;
  std::string Message;
  std::string Error;
};

// The answer of login and refresh: only `Token` set.
RequestResponse tokenAnswer(std::string token);

// The JSON text of the record; empty fields are left out.
std::string encodeRequestResponse(const RequestResponse& response);

}  // namespace tunelark::http
