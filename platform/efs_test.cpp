// The file-encryption sidecar read back from damaged or hand-edited files: every reader
// returns an error value, none throws.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/efs.h"
#include "platform/testing/temp_host_root.h"

namespace q7::platform {
namespace {

namespace fs = std::filesystem;

TEST(EfsSidecar, WrongTypesAreErrorsNotExceptions) {
  testing::TempHostRoot host("efs");
  const fs::path dir = host.Path() / "d";
  const fs::path file = dir / "f";
  fs::create_directories(dir);
  std::ofstream(file) << "x";
  struct stat d {
  }, f{};
  ASSERT_EQ(::stat(dir.c_str(), &d), 0);
  ASSERT_EQ(::stat(file.c_str(), &f), 0);
  // Members that name the real folder and file, so the readers get as far as their users.
  const std::string dir_id =
      fmt::format(R"("path":"{}","dev":{},"ino":{})", dir.string(), d.st_dev, d.st_ino);
  const std::string file_id =
      fmt::format(R"("path":"{}","dev":{},"ino":{})", file.string(), f.st_dev, f.st_ino);
  const std::string cases[] = {
      R"({"folders":{},"files":[]})",
      R"({"folders":[5]})",
      R"({"folders":[{"path":5}]})",
      R"({"folders":[{"path":"/x","dev":"1","ino":2}]})",
      R"({"folders":[{"path":"/x","dev":-1,"ino":2}]})",
      R"({"files":[{"path":"/x","ino":1.5}]})",
      R"({"files":[null]})",
      "{\"files\":[{" + file_id + R"(,"users":{}}]})",
      "{\"files\":[{" + file_id + R"(,"users":[7]}]})",
      "{\"files\":[{" + file_id + R"(,"users":[{"sid":1,"cert":""}]}]})",
      "{\"files\":[{" + file_id + R"(,"users":[{"sid":"S-1-5-18","cert":[]}]}]})",
      "{\"folders\":[{" + dir_id + R"(,"path":null}]})",
      R"([1,2])",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    fs::create_directories(host.Path() / "certstore");
    std::ofstream(host.Path() / "certstore" / "efs.json", std::ios::trunc) << text;
    EXPECT_FALSE(GetFileAttributes(dir));
    EXPECT_FALSE(GetFileAttributes(file));
    EXPECT_FALSE(QueryUsersOnEncryptedFile(file));
    EXPECT_FALSE(CheckFileAccess(file));
    EXPECT_FALSE(SetFolderEncrypted(dir, true));
    EXPECT_FALSE(RemoveUsersFromEncryptedFile(file, {}));
  }
  // A well-typed sidecar still reads, with members left out read as empty.
  std::ofstream(host.Path() / "certstore" / "efs.json", std::ios::trunc)
      << "{\"folders\":[{" << dir_id << "}],\"files\":[{" << file_id << "}]}";
  auto attrs = GetFileAttributes(dir);
  ASSERT_TRUE(attrs) << attrs.error().Message();
  EXPECT_TRUE(*attrs & kFileAttributeEncrypted);
  auto users = QueryUsersOnEncryptedFile(file);
  ASSERT_TRUE(users) << users.error().Message();
  EXPECT_TRUE(users->empty());
}

TEST(EfsSidecar, AFolderNameThatIsNotUtf8IsAnError) {
  testing::TempHostRoot host("efs");
  const fs::path odd = host.Path() / "\xff\xfe";
  fs::create_directories(odd);
  EXPECT_FALSE(SetFolderEncrypted(odd, true));
  EXPECT_TRUE(SetFolderEncrypted(host.Path(), true)) << "the sidecar is still usable";
}

// The file system gives a new file the number of one just deleted; the sidecar must still
// tell them apart, or the new file looks encrypted and its maker is refused.
TEST(EfsSidecar, AFileMadeAgainUnderTheOldInodeNumberIsNotEncrypted) {
  testing::TempHostRoot host("efs");
  const fs::path dir = host.Path() / "enc";
  const fs::path file = dir / "c.db";
  fs::create_directories(dir);
  ASSERT_TRUE(SetFolderEncrypted(dir, true));
  ASSERT_TRUE(CreateFileAsCaller(file));
  auto attrs = GetFileAttributes(file);
  ASSERT_TRUE(attrs && (*attrs & kFileAttributeEncrypted));
  struct stat old {};
  ASSERT_EQ(::stat(file.c_str(), &old), 0);

  bool reused = false;
  for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
    fs::remove(file);
    std::ofstream(file) << "someone else's";
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    reused = now.st_ino == old.st_ino && now.st_dev == old.st_dev;
  }
  if (!reused) GTEST_SKIP() << "this file system did not reuse the inode number";
  attrs = GetFileAttributes(file);
  ASSERT_TRUE(attrs) << attrs.error().Message();
  EXPECT_FALSE(*attrs & kFileAttributeEncrypted);
  EXPECT_TRUE(CheckFileAccess(file));
  auto users = QueryUsersOnEncryptedFile(file);
  EXPECT_FALSE(users) << "not an encrypted file";
}

}  // namespace
}  // namespace q7::platform
