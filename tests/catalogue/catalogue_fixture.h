// Shared set-up of the catalogue tests: a fresh migrated database per test, a helper to run
// statements in a transaction that is rolled back at the end, and row counts.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/database.h"
#include "support/test_database.h"

namespace tunelark::catalogue {

class CatalogueTest : public ::testing::Test {
 protected:
  store::Database& db() { return database_.db(); }

  // A transaction owned by the fixture; rolled back when the test ends unless committed.
  store::Transaction& tx() {
    if (!tx_) {
      auto begun = db().begin();
      EXPECT_TRUE(begun.ok()) << begun.error().message;
      tx_.emplace(std::move(*begun));
    }
    return *tx_;
  }

  void commit() {
    ASSERT_TRUE(tx().commit().ok());
    tx_.reset();
  }

  void rollback() {
    tx().rollback();
    tx_.reset();
  }

  std::int64_t count(const std::string& table) {
    auto counted = store::getDbCount(db(), "SELECT COUNT(*) FROM `" + table + "`");
    EXPECT_TRUE(counted.ok()) << table;
    return counted.ok() ? *counted : -1;
  }

  // Makes the database refuse every insert into `table` of a row named `name`, the way it
  // refuses any write it cannot store. Call before the test's transaction touches `table`.
  void refuseInsertsNamed(const std::string& table, const std::string& name) {
    Status created = db().execScript("CREATE TRIGGER `refuse_" + table + "` BEFORE INSERT ON `" +
                                     table + "` FOR EACH ROW IF NEW.`name` = '" + name +
                                     "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                                     "'refused by the test'; END IF");
    ASSERT_TRUE(created.ok()) << created.error().message;
  }

  void TearDown() override { tx_.reset(); }

 private:
  testing::TestDatabase database_;
  std::optional<store::Transaction> tx_;
};

}  // namespace tunelark::catalogue
