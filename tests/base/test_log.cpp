#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.hpp"

namespace {

TEST(Log, ServiceLogGoesToTheStateFolder) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / "log-state";
  std::filesystem::remove_all(folder);
  const base::UserFolders folders{.state_home = folder.string(), .cache_home = "", .home = "/home/u"};
  EXPECT_EQ(base::log_folder(folders), folder / "lumaris");
  ASSERT_EQ(base::start_service_log({.level = "", .folders = folders}), "");
  base::log().info("a line for the file");
  base::log().debug("below the default level");
  std::ifstream file(folder / "lumaris" / base::kLogFileName);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("a line for the file"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("below the default level"), std::string::npos) << text.str();

  const base::UserFolders relative{.state_home = "relative/state", .cache_home = "", .home = "/home/u"};
  EXPECT_EQ(base::log_folder(relative), std::filesystem::path("/home/u/.local/state/lumaris"))
      << "a relative state folder is not used";
}

}  // namespace
