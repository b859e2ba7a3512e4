// The start-up check of the database server: MariaDB passes, whatever its distributor adds to
// the version, and anything else is refused with a message that says what is supported.
#include <gtest/gtest.h>

#include "app/startup.h"
#include "support/test_database.h"

namespace tunelark::testing {
namespace {

TEST(DatabaseServerTest, OnlyMariaDbPasses) {
  const struct {
    const char* version;
    bool supported;
  } cases[] = {
      {"10.11.6-MariaDB-0+deb12u1", true},
      {"10.11.6-MariaDB-log", true},
      {"11.4.2-MariaDB", true},
      {"8.0.36", false},
      {"8.0.23-0ubuntu0.20.04.1", false},
      {"8.0.36-28", false},
      {"5.7.44-log", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto refusal = app::unsupportedDatabaseServer(c.version);
    EXPECT_EQ(!refusal.has_value(), c.supported) << c.version;
    if (refusal) {
      EXPECT_NE(refusal->find("only MariaDB is supported and tested"), std::string::npos)
          << *refusal;
    }
  }
}

TEST(DatabaseServerTest, TheTestServerPasses) {
  TestDatabase database(false);
  auto version = database.db().query("SELECT VERSION()");
  ASSERT_TRUE(version.ok() && version->rows.size() == 1);
  EXPECT_EQ(app::unsupportedDatabaseServer(version->rows[0].text(0)), std::nullopt)
      << version->rows[0].text(0);
}

}  // namespace
}  // namespace tunelark::testing
