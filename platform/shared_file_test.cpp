#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/shared_file.h"
#include "platform/testing/temp_host_root.h"

namespace q7::platform {
namespace {

namespace fs = std::filesystem;

TEST(SharedFile, ConcurrentProcessesLoseNoIncrement) {
  testing::TempHostRoot host("shared");
  fs::path dir = fs::temp_directory_path() / ("q7_shared_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "counter";
  auto bump = [&] {
    return UpdateSharedFile(file, [](const std::optional<std::string>& cur) -> Result<std::string> {
      return std::to_string((cur ? std::stoi(*cur) : 0) + 1);
    });
  };
  constexpr int kEach = 200;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kEach; ++i) {
      if (!bump()) ::_exit(1);
    }
    ::_exit(0);
  }
  for (int i = 0; i < kEach; ++i) ASSERT_TRUE(bump());
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto content = ReadSharedFile(file);
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(**content, std::to_string(2 * kEach));

  // A failing change leaves the file as it was.
  Status failed =
      UpdateSharedFile(file, [](const auto&) -> Result<std::string> { return Error("refused"); });
  EXPECT_FALSE(failed);
  EXPECT_EQ(**ReadSharedFile(file), std::to_string(2 * kEach));
  fs::remove_all(dir);
}

TEST(SharedFile, MissingFileReadsAsNothing) {
  testing::TempHostRoot host("shared");
  auto content = ReadSharedFile("/nonexistent-dir-q7/none");
  // The lock file cannot be created in a missing folder: that is an error, not "missing".
  EXPECT_FALSE(content);
  fs::path dir = fs::temp_directory_path() / ("q7_shared_m_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto none = ReadSharedFile(dir / "absent");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fs::remove_all(dir);
}

TEST(SharedFile, AWriteRemovesTemporariesThatDeadWritersLeft) {
  testing::TempHostRoot host("shared");
  fs::path dir = fs::temp_directory_path() / ("q7_shared_t_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A writer that died mid-write: its pid no longer names a process.
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string self = std::to_string(::getpid());
  const std::string gone = std::to_string(dead);
  const std::vector<std::string> abandoned = {"k2.tmp." + gone + ".0",
                                              "private.key.tmp." + gone + ".7"};
  const std::vector<std::string> kept = {
      "k2.tmp." + self + ".99",  // this process: may be a write in progress
      "k2.tmp.1.0",              // a live process
      "notes.tmp.x.1",
      "k2.tmp." + gone,
      "tmp." + gone + ".1",
      "k2.tmp." + gone + ".1.bak"};
  for (const auto& name : abandoned) std::ofstream(dir / name) << "half";
  for (const auto& name : kept) std::ofstream(dir / name) << "other";

  ASSERT_TRUE(WriteFileAtomic(dir / "k2", "new"));
  for (const auto& name : abandoned) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_EQ(**ReadSharedFile(dir / "k2"), "new");
  fs::remove_all(dir);
}

// Lock and temporary files are never opened through a link someone planted: a lock file that is
// a link fails the access, and the file the link points to stays untouched.
TEST(SharedFile, LinksAreNotFollowed) {
  testing::TempHostRoot host("shared");
  fs::path dir = fs::temp_directory_path() / ("q7_shared_links_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path target = dir / "elsewhere";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir / "settings.lock");
  EXPECT_FALSE(ReadSharedFile(dir / "settings"));
  EXPECT_FALSE(UpdateSharedFile(
      dir / "settings", [](const auto&) -> Result<std::string> { return std::string("x"); }));
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep");
  EXPECT_FALSE(fs::exists(dir / "settings"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace q7::platform
