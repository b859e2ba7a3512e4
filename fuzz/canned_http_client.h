// An HttpClient that answers every request with the same canned answer, for targets that drive
// the decoders of outside services' answers through the real client code.
#pragma once

#include <string>
#include <utility>

#include "platform/http_client.h"

namespace tunelark::fuzz {

class CannedHttpClient : public platform::HttpClient {
 public:
  explicit CannedHttpClient(platform::HttpResponse answer) : answer_(std::move(answer)) {}

  Result<platform::HttpResponse> send(const platform::HttpRequest&) override {
    ++calls_;
    return answer_;
  }

  int calls() const { return calls_; }

 private:
  platform::HttpResponse answer_;
  int calls_ = 0;
};

}  // namespace tunelark::fuzz
