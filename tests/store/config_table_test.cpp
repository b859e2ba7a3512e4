#include "store/config_table.h"

#include <gtest/gtest.h>

#include "support/test_database.h"

namespace tunelark::store {
namespace {

class ConfigTableTest : public ::testing::Test {
 protected:
  Database& db() { return test_.db(); }
  testing::TestDatabase test_;
};

TEST_F(ConfigTableTest, SeededRowsAreTheThreeSettings) {
  auto configs = getAllConfigs(db());
  ASSERT_TRUE(configs.ok());
  EXPECT_EQ(*configs, (std::map<std::string, std::string>{{"REGISTRATION_ENABLED", "1"},
                                                          {"SPOTIFY_API_ID", ""},
                                                          {"SPOTIFY_API_SECRET", ""}}));
}

TEST_F(ConfigTableTest, ReadsAndUpdatesOneKey) {
  ASSERT_TRUE(updateConfigValue(db(), "SPOTIFY_API_ID", "client-id").ok());
  auto value = getConfigValue(db(), "SPOTIFY_API_ID");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "client-id");
  // Keys match exactly: another spelling is another key.
  auto other = getConfigValue(db(), "spotify_api_id");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "Config key doesn't exist");
}

TEST_F(ConfigTableTest, MissingKeyIsNotFoundAndItsUpdateChangesNothing) {
  auto missing = getConfigValue(db(), "NO_SUCH_KEY");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Config key doesn't exist");

  ASSERT_TRUE(updateConfigValue(db(), "NO_SUCH_KEY", "x").ok());
  auto configs = getAllConfigs(db());
  ASSERT_TRUE(configs.ok());
  EXPECT_EQ(configs->size(), 3u);
  EXPECT_FALSE(configs->contains("NO_SUCH_KEY"));
}

TEST_F(ConfigTableTest, DatabaseFailuresGiveTheFixedTexts) {
  ASSERT_TRUE(db().execScript("DROP TABLE `config`").ok());

  ::testing::internal::CaptureStderr();
  auto all = getAllConfigs(db());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message, "Failed to fetch configs");
  EXPECT_NE(log.find("Failed to fetch config: Table '" + test_.name() + ".config' doesn't exist\n"),
            std::string::npos)
      << log;

  // A failed read of one key is an empty value, not an error.
  auto one = getConfigValue(db(), "REGISTRATION_ENABLED");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, "");

  ::testing::internal::CaptureStdout();
  Status update = updateConfigValue(db(), "REGISTRATION_ENABLED", "0");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().message, "Failed to update config value.");
  EXPECT_EQ(out, "Failed to update config: Table '" + test_.name() + ".config' doesn't exist");
}

}  // namespace
}  // namespace tunelark::store
