// The fixture of the client protocols' tests on the real binary: one account with an ingest
// token in the sandbox's MariaDB, and the service started on it.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "protocols/lastfm.h"
#include "store/database.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {

// Unix seconds by the machine's clock, which the service under test reads too: it checks a
// handshake's and a listen's time against it.
inline std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ProtocolServiceTest : public ::testing::Test {
 protected:
  ProtocolServiceTest(std::string username, std::string token)
      : username_(std::move(username)), token_(std::move(token)) {}

  void SetUp() override {
    ASSERT_TRUE(db().query(fmt::format("INSERT INTO `users` (`uuid`, `username`, `password`, "
                                       "`token`) VALUES (UUID_TO_BIN(UUID(), true), '{}', '', "
                                       "'{}')",
                                       username_, token_))
                    .ok());
    auto row = db().query("SELECT BIN_TO_UUID(`uuid`, true) FROM `users`");
    ASSERT_TRUE(row.ok());
    uuid_ = row->rows[0].text(0);
    auto settings = sandbox_.settings();
    lastFm_ = protocols::lastFmCredentials(settings.at("JWT_SECRET"), uuid_, token_);
    sandbox_.writeDotenv(settings);
    service_ = std::make_unique<ServiceProcess>(sandbox_.directory(), Environment{});
    ASSERT_TRUE(service_->waitUntilServing(sandbox_.port())) << service_->standardError();
  }

  void TearDown() override {
    if (HasFailure() && service_) ADD_FAILURE() << service_->standardError();
  }

  store::Database& db() { return sandbox_.database().db(); }

  ServiceSandbox sandbox_{true};
  std::unique_ptr<ServiceProcess> service_;
  std::string username_;
  std::string token_;
  std::string uuid_;
  // The account's Last.fm API key and secret.
  protocols::LastFmCredentials lastFm_;
};

}  // namespace tunelark::testing
