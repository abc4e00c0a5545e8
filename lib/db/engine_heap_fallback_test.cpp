// A process whose engine was started before the first store opened: the heap cannot be
// installed any more, so the keyed stores fall back to the cipher's own memory security, and
// the log says so once. A program of its own: installing is tried once per process.
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <fstream>
#include <string>

#include "lib/db/engine_heap.h"
#include "lib/db/sql.h"
#include "lib/logger/logger.h"
#include "platform/testing/temp_host_root.h"

namespace q7::db {
namespace {

TEST(EngineHeapFallback, EngineStartedFirstKeepsTheCiphersMemorySecurity) {
  platform::testing::TempHostRoot root("engine_heap_fallback");
  logger::ResetLogPathAndLogLevel(root.Path() / "service.log", root.Path() / "component.debug");
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);  // someone else started the engine

  for (const char* name : {"one.db", "two.db"}) {
    auto db = Database::Open((root.Path() / name).string() + "?_key=fallback-test-passphrase");
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t(a); INSERT INTO t VALUES (1);"));
    std::string on;
    ASSERT_TRUE((*db)->Query("PRAGMA cipher_memory_security", {}, [&](Stmt& s) -> Status {
      on = s.ColumnText(0);
      return {};
    }));
    EXPECT_EQ(on, "1");
  }
  EXPECT_EQ(InstalledEngineHeap(), nullptr);

  std::ifstream log(root.Path() / "service.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  std::size_t warnings = 0;
  for (auto at = text.find("locked heap"); at != std::string::npos;
       at = text.find("locked heap", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << text;
}

}  // namespace
}  // namespace q7::db
