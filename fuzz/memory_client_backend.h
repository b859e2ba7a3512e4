// A ClientBackend that holds one account in memory and keeps what the handlers store, for
// targets that drive the Last.fm and Audioscrobbler handlers without a database. Either write
// can be made to fail, as a lost database or cache would.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "protocols/client_backend.h"

namespace tunelark::fuzz {

class MemoryClientBackend : public protocols::ClientBackend {
 public:
  explicit MemoryClientBackend(accounts::User account) : account_(std::move(account)) {}

  // Makes storeListens fail from now on, or succeed again.
  void failStoring(bool fail) { failStoring_ = fail; }

  // Forgets what was stored.
  void clear() {
    stored_.clear();
    playing_.clear();
  }

  const std::vector<ingest::ListenRecord>& stored() const { return stored_; }
  const std::vector<boost::json::object>& playing() const { return playing_; }

  Result<std::optional<accounts::User>> userByUsername(std::string_view username) override {
    // As the column's collation compares: without regard to letter case.
    auto same = [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    };
    if (!std::equal(username.begin(), username.end(), account_.Username.begin(),
                    account_.Username.end(), same)) {
      return std::optional<accounts::User>();
    }
    return std::optional<accounts::User>(account_);
  }

  Result<std::optional<accounts::User>> userByUuid(std::string_view uuid) override {
    if (uuid != account_.UUID) return std::optional<accounts::User>();
    return std::optional<accounts::User>(account_);
  }

  Result<std::optional<std::string>> activeToken(std::string_view uuid) override {
    if (uuid != account_.UUID) return std::optional<std::string>();
    return std::optional<std::string>(account_.Token);
  }

  ingest::BatchOutcome storeListens(const std::vector<ingest::ListenRecord>& records) override {
    ingest::BatchOutcome batch;
    if (failStoring_) {
      batch.status = Error{"Lost connection to server during query"};
      return batch;
    }
    stored_.insert(stored_.end(), records.begin(), records.end());
    batch.stored = records.size();
    batch.outcomes.resize(records.size());
    return batch;
  }

  void setPlayingNow(std::string_view, const boost::json::object& trackMetadata,
                     std::optional<std::chrono::seconds>, std::string_view, WallTime) override {
    playing_.push_back(trackMetadata);
  }

 private:
  accounts::User account_;
  bool failStoring_ = false;
  std::vector<ingest::ListenRecord> stored_;
  std::vector<boost::json::object> playing_;
};

}  // namespace tunelark::fuzz
