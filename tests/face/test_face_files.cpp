// The jobs' file handling: output and model paths, reading and writing images.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/memo.hpp"
#include "base/whole_file.hpp"
#include "face/face.hpp"
#include "face/image_files.hpp"
#include "media/image_codec.hpp"
#include "testing/face_images.hpp"
#include "testing/test_jobs.hpp"

namespace fs = std::filesystem;

namespace {

// A fresh folder per test, removed afterwards.
class FaceFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return folder_ / name; }

  // Names without their folder, dot files included, so a temporary left by a write shows up beside
  // the images. A set makes comparisons independent of the order in which the directory is listed.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) names.insert(entry.path().filename().string());
    return names;
  }

  // Writes in place: an existing file is emptied and filled again under the same inode, unlike a
  // file renamed over the path.
  static void write_bytes(const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  static std::string read_bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write_png(const std::string& file, const cv::Mat& image) {
    std::vector<uchar> bytes;
    ASSERT_TRUE(cv::imencode(".png", image, bytes));
    write_bytes(file, std::string(bytes.begin(), bytes.end()));
  }
  static cv::Mat solid(int value) { return cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(value)); }

  face_images::TemporaryFolder folder_{"face-files"};
  // A reader of its own, as the jobs make one.
  base::MemoBudget budget_{std::size_t{1} << 30};
  face::ImageReader images_{budget_, media::kDefaultMaxImagePixels, std::uint64_t{1} << 30};
};

// The largest difference of a single sample over all pixels and channels, so 0 means identical
// images. cv::norm throws when sizes or types differ, which also fails the test.
double max_difference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// The suffix goes before the last dot of the last component, and both kinds of slash end a
// component. Dots that open a name do not start an extension: '.hidden' and '..png' get the suffix
// at the end, while '...x.jpg' still has '.jpg'. The rest of the text stays as it is, './rel/../'
// included.
TEST(OutputFilePath, InsertsOutputBeforeTheExtensionOfTheLastComponent) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"C:\\pics\\cat.jpg", "C:\\pics\\cat_output.jpg"},
      {"archive.tar.png", "archive.tar_output.png"},
      {"C:\\pics\\cat", "C:\\pics\\cat_output"},
      {"C:\\my.pics\\cat", "C:\\my.pics\\cat_output"},
      {"/srv/my.pics/cat", "/srv/my.pics/cat_output"},
      {"C:/pics.d\\cat", "C:/pics.d\\cat_output"},
      {"/home/u/photo.PNG", "/home/u/photo_output.PNG"},
      {"./rel/../pic.jpeg", "./rel/../pic_output.jpeg"},
      {"/home/u/.hidden", "/home/u/.hidden_output"},
      {"..png", "..png_output"},
      {"dir/...x.jpg", "dir/...x_output.jpg"},
      {"photo.", "photo_output."},
      {"", "_output"},
      {"/tmp/Gesichter/Löwe 😀.jpg", "/tmp/Gesichter/Löwe 😀_output.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(face::_get_output_file_path(c.name), c.expected) << "case " << c.name;
  }
}

TEST(ModelPath, IsTheModelsFolderBesideTheExecutableUnlessConfigured) {
  const fs::path executable_folder = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(face::model_path(pelora::models_folder(""), "scrfd_2.5g.onnx"),
            (executable_folder / "models" / "scrfd_2.5g.onnx").string());

  struct Case {
    const char* configured;
    fs::path expected;
  };
  // Worked out as text, since these folders need not exist: in the first case './' drops out and
  // 'models/..' cancels, leaving /opt/lumaris/weights. A relative setting counts from the current
  // directory.
  const Case cases[] = {
      {"/opt/lumaris/./models/../weights", "/opt/lumaris/weights/gfpgan_1.4.onnx"},
      {"relative/dir", fs::current_path() / "relative/dir/gfpgan_1.4.onnx"},
      {"", executable_folder / "models" / "gfpgan_1.4.onnx"},
  };
  for (const Case& c : cases) {
    const std::string path = face::model_path(pelora::models_folder(c.configured), "gfpgan_1.4.onnx");
    EXPECT_EQ(path, c.expected.lexically_normal().string()) << "models folder " << c.configured;
    EXPECT_TRUE(fs::path(path).is_absolute()) << "models folder " << c.configured;
    test_support::TestJobs jobs({}, c.configured);
    EXPECT_EQ(face::model_path(jobs.jobs.models_folder(), "gfpgan_1.4.onnx"), path)
        << "the jobs' folder, models folder " << c.configured;
  }
}

// The reader must not convert to a common layout: the alpha channel, the single grey channel and
// the 16-bit samples have to come back as stored.
TEST_F(FaceFiles, ReadImageKeepsWhatTheFileStores) {
  cv::Mat colour(6, 9, CV_8UC3, cv::Scalar(10, 120, 240));
  cv::Mat alpha(6, 9, CV_8UC4, cv::Scalar(10, 120, 240, 128));
  cv::Mat grey(6, 9, CV_8UC1, cv::Scalar(77));
  cv::Mat deep(6, 9, CV_16UC3, cv::Scalar(1000, 30000, 65000));
  struct Case {
    const char* name;
    cv::Mat image;
  };
  const Case cases[] = {
      {"colour.png", colour}, {"alpha.png", alpha}, {"grey.png", grey}, {"deep.png", deep}, {"Gesicht ö 😀.png", colour},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_png(path(c.name), c.image);
    const auto image = images_.read(path(c.name));
    ASSERT_TRUE(image.has_value()) << "case " << c.name;
    EXPECT_EQ(image->pixels.type(), c.image.type()) << "case " << c.name;
    EXPECT_EQ(image->pixels.size(), c.image.size()) << "case " << c.name;
    EXPECT_EQ(max_difference(image->pixels, c.image), 0) << "case " << c.name;
  }
}

TEST_F(FaceFiles, ReadImageRefusesWhatIsNotARegularFile) {
  // With no writer, a plain open of a FIFO for reading blocks, and /dev/zero has no end: a reader
  // that did not check the kind of file would hang here rather than fail.
  ASSERT_EQ(::mkfifo(path("fifo.png").c_str(), 0600), 0);
  fs::create_directory(path("folder.png"));
  write_png(path("real.png"), solid(3));
  // The explicit length 5 keeps the NUL in the last name. Passed to a C call, that name would end
  // at real.png, which exists and decodes, so the read has to be refused for the text behind the
  // NUL.
  for (const std::string& name : {path("fifo.png"), std::string("/dev/zero"), path("folder.png"), path("missing.png"),
                                  path("real.png") + std::string("\0.jpg", 5)}) {
    EXPECT_ANY_THROW(images_.read(name)) << "case " << name;
  }
}

// There are two kinds of failure: bytes that don't decode give an empty result, while a file that
// can't be read throws. Neither may block a good image written later at the same path.
TEST_F(FaceFiles, ReadImageRemembersOnlyDecodedImages) {
  write_bytes(path("text.png"), "not an image");
  write_bytes(path("empty.png"), "");
  for (const char* name : {"text.png", "empty.png"}) {
    EXPECT_FALSE(images_.read(path(name)).has_value()) << "case " << name;
    write_png(path(name), solid(9));
    const auto image = images_.read(path(name));
    ASSERT_TRUE(image.has_value()) << "case " << name << ": bytes that did not decode were remembered";
    EXPECT_EQ(image->pixels.at<cv::Vec3b>(0, 0), cv::Vec3b(9, 9, 9)) << "case " << name;
  }

  EXPECT_ANY_THROW(images_.read(path("late.png")));
  write_png(path("late.png"), solid(9));
  const auto late = images_.read(path("late.png"));
  ASSERT_TRUE(late.has_value()) << "a failed read was remembered";
  EXPECT_EQ(late->pixels.at<cv::Vec3b>(0, 0), cv::Vec3b(9, 9, 9));
  // Equal data pointers mean that both results refer to one pixel buffer. Drawing on a result of
  // read would therefore change what later reads of this path get.
  EXPECT_EQ(images_.read(path("late.png"))->pixels.data, late->pixels.data)
      << "a decoded image is remembered and shared";
  write_png(path("late.png"), cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(4)));  // another size: within a tick of the clock
  const auto rewritten = images_.read(path("late.png"));
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(rewritten->pixels.at<cv::Vec3b>(0, 0), cv::Vec3b(4, 4, 4)) << "a file written again was not read again";
}

// The memo goes by the file's stamp and not its content, and the steps show both sides: other
// bytes under the same stamp are a hit, while a new inode or a missing file is not.
TEST_F(FaceFiles, ReadImageRemembersAnImageOnlyWhileItsFileIsTheVersionRead) {
  const std::string kept = path("kept.png"), moved = path("moved.png");
  write_png(kept, solid(7));
  write_png(path("other.png"), solid(8));
  ASSERT_TRUE(images_.read(kept));
  // Content gone, stamp kept: the remembered image answers, the file is not read.
  face_images::blank_keeping_stamp(kept);
  const auto remembered = images_.read(kept);
  ASSERT_TRUE(remembered.has_value()) << "the file was read again though its stamp is the same";
  EXPECT_EQ(remembered->pixels.at<cv::Vec3b>(0, 0), cv::Vec3b(7, 7, 7));
  // Another file renamed over the path: another inode.
  fs::rename(path("other.png"), kept);
  const auto replaced = images_.read(kept);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->pixels.at<cv::Vec3b>(0, 0), cv::Vec3b(8, 8, 8)) << "a file renamed over the path was not read";
  fs::remove(kept);
  EXPECT_ANY_THROW(images_.read(kept)) << "a removed file still answered";
}

TEST_F(FaceFiles, ReadImageKeepsTwelveMostRecentlyUsedPaths) {
  // first.png and then eleven others fill the memo; first.png is used again, so a
  // thirteenth path pushes out the least recently used one, other_0.png.
  write_png(path("first.png"), solid(1));
  ASSERT_TRUE(images_.read(path("first.png")));
  for (int i = 0; i < 11; ++i) {
    write_png(path("other_" + std::to_string(i) + ".png"), solid(1));
    ASSERT_TRUE(images_.read(path("other_" + std::to_string(i) + ".png")));
  }
  ASSERT_TRUE(images_.read(path("first.png")));
  write_png(path("thirteenth.png"), solid(1));
  ASSERT_TRUE(images_.read(path("thirteenth.png")));

  struct Case {
    const char* name;
    bool remembered;  // else read again, and the blanked bytes decode to nothing
  };
  // Hits first: reading other_0.png again stores nothing and pushes out nothing.
  const Case cases[] = {{"first.png", true}, {"other_1.png", true}, {"thirteenth.png", true}, {"other_0.png", false}};
  // The four files are blanked before the first is read, so an image that still comes back was
  // held in memory.
  for (const Case& c : cases) face_images::blank_keeping_stamp(path(c.name));
  for (const Case& c : cases) {
    const auto image = images_.read(path(c.name));
    ASSERT_EQ(image.has_value(), c.remembered) << "case " << c.name;
    if (image) {
      EXPECT_EQ(image->pixels.at<cv::Vec3b>(0, 0)[0], 1) << "case " << c.name;
    }
  }
}

// The extension chooses the format, whatever its case. The result is checked by its leading bytes
// and by decoding it again; JPEG is lossy and may differ by up to 8 in a sample, while PNG and BMP
// must match exactly.
TEST_F(FaceFiles, WriteImageEncodesByExtension) {
  const cv::Mat image(16, 24, CV_8UC3, cv::Scalar(30, 90, 200));
  struct Case {
    const char* name;
    const char* magic;
    double tolerance;
  };
  const Case cases[] = {
      {"out.png", "\x89PNG", 0}, {"out.jpg", "\xff\xd8\xff", 8},    {"out.JPEG", "\xff\xd8\xff", 8},
      {"out.bmp", "BM", 0},      {"Ausgabe ö 😀.png", "\x89PNG", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    face::_write_image(path(c.name), image);
    const std::string bytes = read_bytes(path(c.name));
    EXPECT_EQ(bytes.rfind(c.magic, 0), 0u) << "case " << c.name << " is not in its extension's format";
    const cv::Mat decoded = cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(decoded.empty()) << "case " << c.name;
    EXPECT_LE(max_difference(decoded, image), c.tolerance) << "case " << c.name;
  }
  std::set<std::string> expected;
  for (const Case& c : cases) expected.insert(c.name);
  EXPECT_EQ(entries(), expected) << "only the images are left in the folder";
}

TEST_F(FaceFiles, WriteImageWithoutAnEncoderWritesNothing) {
  for (const char* name : {"out", "out.unknownformat", "out."}) {
    EXPECT_ANY_THROW(face::_write_image(path(name), solid(5))) << "case " << name;
  }
  EXPECT_TRUE(entries().empty()) << "a failed encoding left a file";
}

TEST_F(FaceFiles, WriteImageReplacesTheWholeFile) {
  const cv::Mat large(200, 200, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::randu(large, 0, 255);
  face::_write_image(path("out.png"), large);
  face::_write_image(path("out.png"), solid(4));
  const cv::Mat decoded = cv::imread(path("out.png"), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(decoded.empty());
  EXPECT_EQ(decoded.size(), cv::Size(8, 8));
  EXPECT_EQ(entries(), std::set<std::string>{"out.png"});
}

// Lowers the file-size limit of the process so that a large write fails half way.
class FileSizeLimit {
 public:
  // By default SIGXFSZ ends the process; with the signal ignored, the write fails with an error
  // that the code under test can handle. Just the soft limit is lowered, because an unprivileged
  // process can't raise a hard limit again. The limit holds for the whole process, so keep the
  // object's scope small.
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // The limit goes back first: in the other order, a write in between could meet the low limit
  // with the signal's default action and end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int);
};

TEST_F(FaceFiles, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  face::_write_image(path("out.png"), solid(6));
  const std::string before = read_bytes(path("out.png"));
  fs::create_directory(path("taken.png"));

  cv::Mat noise(300, 300, CV_8UC3);
  cv::randu(noise, 0, 255);
  {
    // The noise holds 300 * 300 * 3 = 270,000 random bytes, which PNG can't shrink by much, so it
    // passes a limit 1000 bytes above the small old file. The braces end the limit before the next
    // writes, which have to fail for reasons of their own.
    FileSizeLimit limit(before.size() + 1000);
    EXPECT_ANY_THROW(face::_write_image(path("out.png"), noise)) << "a write past the file-size limit succeeded";
  }
  EXPECT_ANY_THROW(face::_write_image(path("taken.png"), noise)) << "a folder was replaced by an image";
  EXPECT_ANY_THROW(face::_write_image(path("no/such/folder/out.png"), noise));
  // Length 12 is the NUL and the 11 characters after it. The name ends in .png, so an encoder is
  // found and the path itself must be what is refused; cut at the NUL, it would replace out.png.
  EXPECT_ANY_THROW(face::_write_image(path("out.png") + std::string("\0_output.png", 12), noise))
      << "a path cut at its NUL byte names another file";

  EXPECT_EQ(read_bytes(path("out.png")), before) << "the old image was damaged";
  EXPECT_EQ(entries(), (std::set<std::string>{"out.png", "taken.png"})) << "a temporary file was left behind";
  EXPECT_TRUE(fs::is_empty(path("taken.png")));
}

std::string quoted(const std::string& text) {
  std::string result = "'";
  result += text;
  result += '\'';
  return result;
}

// The texts are compared word for word because a job hands them on: its failure_reason carries the
// same words for a missing file or a folder.
TEST_F(FaceFiles, ReadFailuresSayWhatIsWrongWithThePath) {
  fs::create_directory(path("folder.png"));
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {path("missing.png"), quoted(path("missing.png")) + " does not exist"},
      {path("folder.png"), quoted(path("folder.png")) + " is not a regular file"},
      {"/dev/zero", "'/dev/zero' is not a regular file"},
      {path("a.png") + std::string("\0.jpg", 5),
       "the path " + quoted(path("a.png")) + " is followed by a NUL byte and more text"},
  };
  for (const Case& c : cases) {
    try {
      base::read_regular_file(c.path);
      ADD_FAILURE() << "case " << c.reason << ": the read succeeded";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.reason) << "case " << c.path;
    }
  }
}

// Sets the file's last modification to `age` ago.
void age_file(const std::string& file, std::chrono::seconds age) {
  const auto when = fs::file_time_type::clock::now() - age;
  fs::last_write_time(file, when);
}

// A temporary's name is exactly '.lumaris-', 16 lower-case hex digits and '.tmp', and the file
// must also be old enough. Most near misses break a single rule: age, capitals, 15 digits, 17
// digits, text after the end, no leading dot.
TEST_F(FaceFiles, StaleTemporariesOfTheServiceAloneAreRemoved) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {".lumaris-0123456789abcdef.tmp", seconds(120), true},
      {".lumaris-fedcba9876543210.tmp", seconds(61), true},
      {".lumaris-0123456789abcde0.tmp", seconds(10), false},  // a write in progress, maybe
      {".lumaris-0123456789ABCDEF.tmp", seconds(120), false},
      {".lumaris-0123456789abcde.tmp", seconds(120), false},
      {".lumaris-0123456789abcdef0.tmp", seconds(120), false},
      {".lumaris-0123456789abcdef.tmp.png", seconds(120), false},
      {"lumaris-0123456789abcdef.tmp", seconds(120), false},
      {"photo.png", seconds(120), false},
  };
  for (const Case& c : cases) {
    write_bytes(path(c.name), "x");
    age_file(path(c.name), c.age);
  }
  // Name and age both fit here, so being a folder is what must save it.
  fs::create_directory(path(".lumaris-aaaaaaaaaaaaaaaa.tmp"));
  age_file(path(".lumaris-aaaaaaaaaaaaaaaa.tmp"), seconds(120));

  base::remove_stale_temporaries(folder_.path().string(), base::kStaleTemporaryAge);
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(path(c.name)), c.removed) << "case " << c.name;
  EXPECT_TRUE(fs::is_directory(path(".lumaris-aaaaaaaaaaaaaaaa.tmp"))) << "a folder is not a temporary of ours";
  // A folder that is not there is no error: an exception here would fail the test.
  base::remove_stale_temporaries(path("no such folder"), base::kStaleTemporaryAge);
}

// A process ended by SIGKILL runs no clean-up, so two things have to hold without it: the target
// is absent or one complete version, and a later write into the folder clears the old temporaries.
TEST_F(FaceFiles, KillsDuringWritesLeaveNothingOnceTheServiceWritesThereAgain) {
  // Two versions of a large file; a child process writes them in turn until it
  // is killed, at a different moment each time.
  const std::vector<std::uint8_t> versions[2] = {std::vector<std::uint8_t>(24 << 20, 'a'),
                                                 std::vector<std::uint8_t>(24 << 20, 'b')};
  using Writer = void (*)(const std::string&, std::span<const std::uint8_t>);
  struct Case {
    const char* name;
    Writer write;
  };
  const Case cases[] = {{"unnamed temporary", base::write_file_atomically},
                        {"named temporary", base::write_file_through_named_temporary}};
  for (const Case& c : cases) {
    const std::string target = path(std::string(c.name) + ".png");
    std::size_t leftovers = 0;
    // The wait before kill k is 20000 + (7919 * k mod 60000) microseconds: 20 ms for k = 0, 75.4
    // ms for k = 7, and 23.4 ms for k = 8, where the remainder wraps. This spreads the kills over
    // different moments of a write.
    for (int kill = 0; kill < 10; ++kill) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The child must not leave this loop, or it would go on running the test as a second
        // process. Alternating the versions makes a mixture of two writes visible in the target.
        for (int round = 0;; ++round) c.write(target, versions[round % 2]);
      }
      ::usleep(static_cast<useconds_t>(20000 + 7919 * kill % 60000));
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "case " << c.name << ", kill " << kill << ": the writer ended by itself";

      // An early kill may come before the first write has finished, so a missing target is no
      // failure.
      if (fs::exists(target)) {
        const std::string bytes = read_bytes(target);
        EXPECT_TRUE(bytes == std::string(versions[0].begin(), versions[0].end()) ||
                    bytes == std::string(versions[1].begin(), versions[1].end()))
            << "case " << c.name << ", kill " << kill << ": a partial output of " << bytes.size() << " bytes";
      }
      // What this kill left, aged as if a minute had passed before the next write.
      for (const std::string& name : entries()) {
        if (name.rfind(".lumaris-", 0) != 0) continue;
        ++leftovers;
        // Without the ageing, the next write would take these for the work of a live writer and
        // leave them.
        age_file(path(name), std::chrono::seconds(120));
      }
    }
    // The test deletes no temporary itself, so a listing of one name shows that writing also
    // clears the target's folder.
    c.write(target, versions[0]);
    EXPECT_EQ(entries(), std::set<std::string>{fs::path(target).filename().string()})
        << "case " << c.name << ": temporaries left by the kills: " << leftovers;
    EXPECT_EQ(read_bytes(target), std::string(versions[0].begin(), versions[0].end())) << "case " << c.name;
    fs::remove(target);
  }
}

}  // namespace

namespace {

// Minor faults are those served without reading from disk, such as the first touch of a fresh
// page. The count runs from the start of the process, so callers take a difference.
long minor_page_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Pages the system supplied while a new 3840x2160 frame was written whole.
long pages_of_a_new_frame() {
  // The frame takes 2160 * 3840 * 3 = 24,883,200 bytes, or 6075 pages of 4 KiB. It is freed on
  // return, which gives the next call something to reuse.
  cv::Mat frame(2160, 3840, CV_8UC3);
  // Counted after the allocation, because fresh memory gets its pages when it is first written,
  // not when it is reserved.
  const long before = minor_page_faults();
  frame.setTo(cv::Scalar::all(1));
  return minor_page_faults() - before;
}

}  // namespace

// The order matters: reuse is switched on before the first frame, and the later counts depend on
// the frame freed by the call before. The bounds 1000 and 100 stay far from the 6075 small pages
// of a new frame and from the near zero of a reused one, which leaves room for unrelated faults.
TEST(ReuseFreedFrames, TheNextFrameTakesTheMemoryOfAFreedOneUntilItIsReleased) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator replaces the C library's";
#endif
  face::reuse_freed_frames();
  EXPECT_GT(pages_of_a_new_frame(), 1000) << "the first frame's memory is new";
  EXPECT_LT(pages_of_a_new_frame(), 100) << "a frame after a freed one reuses its memory";
  face::release_freed_frames();
  EXPECT_GT(pages_of_a_new_frame(), 1000) << "the freed frame's memory was kept";
}
