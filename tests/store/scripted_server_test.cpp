// The MariaDB server that the scripts start for the tests (the same start as for the
// benchmarks and scripts/run) keeps its temporary files in a folder of its own. A server
// deletes the #sql* files of its temporary folder when it starts, so servers sharing one
// would delete each other's on-disk temporary tables.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/database.h"
#include "support/test_database.h"

namespace tunelark::store {
namespace {

TEST(ScriptedServerTest, KeepsTemporaryFilesInsideItsOwnFolder) {
  testing::TestDatabase test(false);
  auto folders = test.db().query("SELECT @@GLOBAL.tmpdir, @@GLOBAL.datadir");
  ASSERT_TRUE(folders.ok()) << folders.error().message;
  ASSERT_EQ(folders->rows.size(), 1u);
  auto folder = [](std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return std::filesystem::weakly_canonical(text);
  };
  // The data folder is <server folder>/data; the server's other files sit beside it.
  std::filesystem::path serverFolder = folder(folders->rows[0].text(1)).parent_path();
  std::filesystem::path tmp = folder(folders->rows[0].text(0));
  EXPECT_EQ(tmp.parent_path(), serverFolder) << "tmpdir " << tmp;
  EXPECT_NE(tmp, serverFolder);
  EXPECT_NE(tmp, std::filesystem::path("/tmp"));
}

}  // namespace
}  // namespace tunelark::store
