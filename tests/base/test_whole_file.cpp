#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/whole_file.hpp"
#include "testing/face_images.hpp"

namespace {

namespace fs = std::filesystem;

class WholeFileWriterTest : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) names.push_back(entry.path().filename().string());
    return names;
  }
  std::string content(const fs::path& path) const {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), {}};
  }

  face_images::TemporaryFolder folder_{"lumaris-whole-file"};
};

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Both kinds of temporary: pieces make the whole file, and a writer dropped before
// commit (a failed download) leaves the old file and nothing else.
TEST_F(WholeFileWriterTest, PiecesMakeTheFileAndAnUncommittedWriteLeavesTheOldOne) {
  using Temporary = base::WholeFileWriter::Temporary;
  const struct {
    const char* name;
    Temporary temporary;
  } cases[] = {{"unnamed temporary", Temporary::unnamed_where_possible}, {"named temporary", Temporary::named}};
  for (const auto& c : cases) {
    const fs::path target = folder_.path() / "model.onnx";
    std::ofstream(target) << "old";
    {
      base::WholeFileWriter writer(target.string(), c.temporary);
      writer.write(bytes_of("half of a "));
      EXPECT_EQ(content(target), "old") << "case " << c.name << ": the target stays until commit";
    }
    EXPECT_EQ(content(target), "old") << "case " << c.name << ": an uncommitted write changes nothing";
    EXPECT_EQ(entries(), std::vector<std::string>{"model.onnx"}) << "case " << c.name << ": no temporary stays";

    base::WholeFileWriter writer(target.string(), c.temporary);
    for (const char* piece : {"first ", "", "second ", "third"}) writer.write(bytes_of(piece));
    // A writer that goes back to fill in a size, and one that places bytes past the end.
    writer.write_at(0, bytes_of("F"));
    writer.write_at(18, bytes_of("!"));
    writer.commit();
    EXPECT_EQ(content(target), "First second third!") << "case " << c.name;
    EXPECT_EQ(entries(), std::vector<std::string>{"model.onnx"}) << "case " << c.name << ": no temporary stays";
    EXPECT_THROW(writer.write(bytes_of("more")), std::logic_error) << "case " << c.name << ": written once";
    fs::remove(target);
  }
}

// A file named once it is written (by its content's digest) goes only into the
// folder it was written in; anywhere else is refused and leaves nothing.
TEST_F(WholeFileWriterTest, AFileNamedAtTheEndStaysInItsFolder) {
  face_images::TemporaryFolder elsewhere{"lumaris-whole-file-elsewhere"};
  {
    base::WholeFileWriter writer((folder_.path() / "upload").string());
    writer.write(bytes_of("content"));
    EXPECT_THROW(writer.commit_as((elsewhere.path() / "digest.jpg").string()), std::invalid_argument);
  }
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  base::WholeFileWriter writer((folder_.path() / "upload").string());
  writer.write(bytes_of("content"));
  writer.commit_as((folder_.path() / "digest.jpg").string());
  EXPECT_EQ(entries(), std::vector<std::string>{"digest.jpg"});
  EXPECT_EQ(content(folder_.path() / "digest.jpg"), "content");
}

TEST_F(WholeFileWriterTest, TheFileGetsTheRequestedPermissions) {
  const mode_t old_mask = ::umask(022);
  for (const auto& [permissions, expected] :
       {std::pair{mode_t{0600}, fs::perms::owner_read | fs::perms::owner_write},
        std::pair{mode_t{0666},
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read}}) {
    const fs::path target = folder_.path() / "file";
    base::WholeFileWriter writer(target.string(), base::WholeFileWriter::Temporary::unnamed_where_possible,
                                 permissions);
    writer.write(bytes_of("x"));
    writer.commit();
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, expected) << "case mode " << std::oct << permissions;
  }
  ::umask(old_mask);
}

TEST_F(WholeFileWriterTest, AMissingFolderIsNamed) {
  try {
    base::WholeFileWriter writer((folder_.path() / "absent" / "file").string());
    ADD_FAILURE() << "a writer into a missing folder was made";
  } catch (const std::exception& error) {
    EXPECT_NE(
        std::string(error.what()).find("the folder '" + (folder_.path() / "absent").string() + "' does not exist"),
        std::string::npos)
        << error.what();
  }
}

// A stamp tells one version of a file from another: what the job memos rely on.
TEST_F(WholeFileWriterTest, AFileStampChangesWithEveryNewVersionOfTheFile) {
  const std::string path = folder_ / "stamped.bin";
  base::write_file_atomically(path, bytes_of("first"));
  const base::StampedContent read = base::read_stamped_file(path);
  ASSERT_EQ(base::file_stamp(path), read.stamp) << "the stamp of the version that was read";
  EXPECT_EQ(read.stamp.size, 5);

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      // A tick of the file system's clock later: within one tick the time can't tell.
      {"written again in place, same size",
       [&] {
         std::this_thread::sleep_for(std::chrono::milliseconds(30));
         face_images::write_bytes(path, "fir5t");
       }},
      {"replaced by another file", [&] { base::write_file_atomically(path, bytes_of("first")); }},
      {"truncated", [&] { fs::resize_file(path, 2); }},
  };
  for (const Case& c : cases) {
    const auto before = base::file_stamp(path);
    ASSERT_TRUE(before) << "case " << c.name;
    c.change();
    EXPECT_NE(base::file_stamp(path), before) << "case " << c.name;
  }
  EXPECT_EQ(base::file_stamp(path), base::file_stamp(path)) << "an unchanged file keeps its stamp";
  fs::remove(path);
  EXPECT_FALSE(base::file_stamp(path)) << "a removed file has none";
  EXPECT_FALSE(base::file_stamp(path + std::string("\0x", 2))) << "a path with a NUL names no file";
}

}  // namespace
