// POST /prepare, POST /task and DELETE /task/<task_id>, answered by the real
// binary on a loopback port, swapping faces with the generated test models.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/task_routes.hpp"
#include "testing/declared_images.hpp"
#include "testing/face_images.hpp"
#include "testing/progressive_jpegs.hpp"
#include "testing/server_process.hpp"

namespace fs = std::filesystem;
using face_images::Identity;
using nlohmann::json;

namespace {

// Sends swap requests to the real service and compares the answers, their headers and the files on
// disk with what each case expects. The fixture links the models and has /prepare succeed before a
// test body runs; tests then write their images and go through swap() for an ordinary job or
// post() for any other request. Tests that depend on the exact bytes sent or received use
// raw_exchange(), and those that need other settings start a process of their own. The
// cancellation tests use wait_until_opened() to act at the moment the service begins to read an
// input.
constexpr char kBadRequest[] = R"({"error": "Something went wrong!"})";
// The answer to a well-formed request whose job failed or was cancelled. It comes with status 200
// and the cause in X-Lumaris-Reason, while kBadRequest goes with status 400 for a request that is
// refused before a job exists.
constexpr char kNullResult[] = R"({"result": null})";

// The faces of the standard input image: two of one person (the strongest
// first) and one of another, far enough apart that their footprints are disjoint.
const cv::Point kPlainFaces[] = {{60, 60}, {250, 60}};
// The other person's face. It must come out of a swap with face_image() unchanged, which shows
// that faces are chosen by identity and not merely by being found.
const cv::Point kHollowFace{150, 170};

cv::Mat input_image() {
  cv::Mat image = face_images::dark();
  for (const cv::Point& centre : kPlainFaces) face_images::draw_face(image, centre, Identity::kPlain);
  face_images::draw_face(image, kHollowFace, Identity::kHollow);
  return image;
}

// The tinted face matches Identity::kPlain as a person but looks different, so a swap leaves a
// change in the pixels that the tests can measure.
cv::Mat face_image() {
  cv::Mat image = face_images::dark(160, 160);
  face_images::draw_face(image, {80, 80}, Identity::kTinted);
  return image;
}

// dump() adds the quotes and escapes what JSON requires but leaves UTF-8 as it is. A path with an
// umlaut is therefore expected unescaped in the answer.
std::string result_body(const std::string& path) { return R"({"result": )" + json(path).dump() + "}"; }

// Gives each test a fresh service and folder. Images live in their own subfolder, away from the
// models, so that listing images_ shows exactly the files that a test or a job has put there.
class TaskRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    face_images::link_test_models(models_);
    fs::create_directories(images_);
    face_images::write_image(images_ / "face.png", face_image());
    // This has to follow the linking of the models, because /prepare answers false while a model
    // file does not exist. A failure here stops the test before its body runs.
    ASSERT_EQ(post("/prepare", "", "")->body, R"({"success": true})");
  }

  std::string image(const std::string& name) const { return (images_ / name).string(); }

  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& content_type = "application/json") {
    // A new client for each call lets several threads post at the same time without sharing a
    // connection.
    httplib::Client client = server_.client();
    return client.Post(path.c_str(), body, content_type.c_str());
  }

  // POST /task for the pair; the answer's body.
  std::string swap(const std::string& input, const std::string& face_path, const json& id = "task") {
    const auto response = post("/task", json{{"id", id}, {"inputImage", input}, {"targetFace", face_path}}.dump());
    // The error text can't equal a result body, so a lost answer fails the caller's comparison and
    // shows its cause there.
    if (!response) return "no answer: " + httplib::to_string(response.error());
    // These are EXPECT checks because ASSERT returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(response->status, 200) << "for " << input;
    EXPECT_EQ(response->get_header_value("Content-Type"), "application/json");
    EXPECT_TRUE(response->has_header("X-Lumaris-Swapped")) << "for " << input;
    last_swapped_ = response->get_header_value("X-Lumaris-Swapped");
    return response->body;
  }

  // Keeps its earlier value when swap() gets no answer. It has no lock, so two threads must not be
  // in swap() at once; the tests with two clients let one of them use post().
  std::string last_swapped_;  // X-Lumaris-Swapped of the last swap()

  // Declared in order of dependence: the folder, the paths inside it, then the service that gets
  // the models path. The service object is destroyed first, while the folder still exists.
  face_images::TemporaryFolder folder_{"task-routes"};
  fs::path models_ = folder_.path() / "models";
  fs::path images_ = folder_.path() / "images";
  test_support::ServerProcess server_{{.environment = {{"FACE_MODELS_DIR", models_.string()}}}};
};

TEST_F(TaskRoutes, SwapsTheMatchingFacesAndWritesTheOutputBesideTheInput) {
  struct Case {
    std::string input;
    std::string output;
    double outside_tolerance;  // JPEG re-encoding moves samples a little everywhere
  };
  fs::create_directories(images_ / "Bilder ö");
  // PNG is lossless, so not one sample outside the swapped faces may differ. The JPEG case allows
  // a difference of up to 4. The third case has characters outside ASCII and a blank in both the
  // folder and the file name.
  const Case cases[] = {
      {image("photo.png"), image("photo_output.png"), 0},
      {image("photo.jpg"), image("photo_output.jpg"), 4},
      {image("Bilder ö/Gesicht 😀.png"), image("Bilder ö/Gesicht 😀_output.png"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    face_images::write_image(c.input, input_image());
    // The input is read back from disk, so the JPEG case compares two decoded files and the loss
    // of the first encoding is not counted as a change.
    const cv::Mat before = face_images::read_image(c.input);

    EXPECT_EQ(swap(c.input, image("face.png")), result_body(c.output)) << "the path, unescaped UTF-8";
    const cv::Mat after = face_images::read_image(c.output);
    ASSERT_FALSE(after.empty()) << "case " << c.output << " holds no image";
    ASSERT_EQ(after.size(), before.size()) << "case " << c.input;
    ASSERT_EQ(after.type(), CV_8UC3) << "case " << c.input;
    // The first two bytes tell the formats apart: FF D8 begins a JPEG and 89 50 a PNG. An output
    // with the right extension but the other format would fail here.
    EXPECT_EQ(face_images::read_bytes(c.output).substr(0, 2), face_images::read_bytes(c.input).substr(0, 2))
        << "case " << c.input << ": the output has the input's format";

    // A mask that starts at 255 everywhere and is set to 0 inside each matching face's footprint.
    // What stays at 255 must not have changed.
    cv::Mat outside(before.size(), CV_8U, cv::Scalar(255));
    for (const cv::Point& centre : kPlainFaces) {
      const cv::Rect footprint = face_images::footprint(centre);
      outside(footprint).setTo(0);
      // NORM_INF is the largest difference of any single sample. One sample that moved by more
      // than 40 is enough, well above the 4 that JPEG encoding may cause.
      EXPECT_GT(cv::norm(after(footprint), before(footprint), cv::NORM_INF), 40)
          << "case " << c.input << ": the matching face at " << centre << " was not swapped";
    }
    cv::Mat difference;
    cv::absdiff(after, before, difference);
    // The inverted mask is 255 inside the footprints, so the expected changes are cleared there
    // and the norm below sees just the rest of the image.
    difference.setTo(cv::Scalar::all(0), ~outside);
    EXPECT_LE(cv::norm(difference, cv::NORM_INF), c.outside_tolerance)
        << "case " << c.input << ": pixels outside the matching faces changed (the other person's face included)";
  }
  // The subfolder counts as one entry and its contents are not listed, which is why the third
  // case's files do not appear here.
  EXPECT_EQ(face_images::entries(images_), (std::set<std::string>{"face.png", "photo.png", "photo_output.png",
                                                                  "photo.jpg", "photo_output.jpg", "Bilder ö"}))
      << "no temporary file is left";
}

TEST_F(TaskRoutes, AnInputWithoutAFaceGivesAReencodedCopy) {
  cv::Mat faceless = face_images::dark();
  // The bar gives the image some content, so an output that is merely blank can't pass for a copy
  // of it.
  cv::rectangle(faceless, cv::Rect(20, 20, 200, 6), cv::Scalar(40, 80, 120), cv::FILLED);
  face_images::write_image(image("plain.png"), faceless);
  EXPECT_EQ(swap(image("plain.png"), image("face.png")), result_body(image("plain_output.png")));
  const cv::Mat output = face_images::read_image(image("plain_output.png"));
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(cv::norm(output, faceless, cv::NORM_INF), 0) << "the copy differs from the input";
}

TEST_F(TaskRoutes, OnceJobsPauseForTheSettingTheMemoryOfFreedFramesIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  // The skip returns at once. With another allocator in place, the measurement below would say
  // nothing about the C library giving memory back.
  GTEST_SKIP() << "AddressSanitizer's allocator replaces the C library's";
#endif
  // The pause is shortened to 0.2 seconds so that the release falls well within the time this test
  // waits.
  const test_support::ServerProcess server(
      {.environment = {{"FACE_MODELS_DIR", models_.string()}, {"FACE_MEMORY_RELEASE_SECONDS", "0.2"}}});
  httplib::Client client = server.client();
  ASSERT_EQ(client.Post("/prepare", "", "application/json")->body, R"({"success": true})");
  // A large photo: its swapped copy, freed once the output is written, is 15 MB.
  cv::Mat large;
  // Eight times the width and height makes 64 times the pixels, enough for the freed frame to
  // stand out in the process's memory figures.
  cv::resize(input_image(), large, {}, 8, 8, cv::INTER_LINEAR);
  face_images::write_image(image("large.jpg"), large);
  const auto answer = client.Post(
      "/task", json{{"id", "large"}, {"inputImage", image("large.jpg")}, {"targetFace", image("face.png")}}.dump(),
      "application/json");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->body, result_body(image("large_output.jpg")));
  // RssAnon is the resident memory that no file backs, which includes the heap. Pages of the
  // mapped model files do not disturb the figure.
  const std::size_t after_the_job = server.status_bytes("RssAnon");
  const std::size_t freed_copy = large.total() * large.elemSize();
  std::size_t after_a_pause = after_the_job;
  // Polls for at most 100 x 100 ms = 10 seconds and stops as soon as half the frame's size has
  // been given back. Half leaves room for memory that the service has reason to keep.
  for (int waited = 0; waited < 100 && after_the_job - after_a_pause < freed_copy / 2; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Keeping the minimum means after_a_pause can't exceed after_the_job, so the unsigned
    // subtractions in the loop condition and the check can't wrap around.
    after_a_pause = std::min(after_a_pause, server.status_bytes("RssAnon"));
  }
  EXPECT_GE(after_the_job - after_a_pause, freed_copy / 2)
      << "anonymous memory " << after_the_job << " bytes after the job, " << after_a_pause << " after a pause";
}

TEST_F(TaskRoutes, AlphaGreyAndSixteenBitInputsAreSwappedInTheirOwnLayout) {
  struct Case {
    const char* name;
    const char* output;
    int type;
  };
  const Case cases[] = {{"alpha.png", "alpha_output.png", CV_8UC4},
                        {"grey.png", "grey_output.png", CV_8UC1},
                        {"deep.png", "deep_output.png", CV_16UC3}};
  for (const Case& c : cases) {
    cv::Mat input = input_image();
    // The standard input is converted to the case's layout. A type can take more than one of these
    // steps, though each case in the table needs exactly one.
    if (CV_MAT_CN(c.type) == 4) cv::cvtColor(input, input, cv::COLOR_BGR2BGRA);
    if (CV_MAT_CN(c.type) == 1) cv::cvtColor(input, input, cv::COLOR_BGR2GRAY);
    // The factor 257 maps the 8-bit range onto the whole 16-bit range: 255 x 257 = 65,535.
    if (CV_MAT_DEPTH(c.type) == CV_16U) input.convertTo(input, CV_16U, 257);
    face_images::write_image(image(c.name), input);
    const std::string output = image(c.output);
    EXPECT_EQ(swap(image(c.name), image("face.png")), result_body(output)) << "case " << c.name;
    const cv::Mat after = face_images::read_image(output);
    // The type covers both depth and channel count. It is asserted because the norms below need
    // two images of the same type.
    ASSERT_EQ(after.type(), c.type) << "case " << c.name << ": the output has another layout";
    // Scales the threshold like the samples: a difference of 40 in 8 bits corresponds to 40 x 257
    // = 10,280 in 16 bits.
    const double step = CV_MAT_DEPTH(c.type) == CV_16U ? 257 : 1;
    for (const cv::Point& centre : kPlainFaces) {
      const cv::Rect footprint = face_images::footprint(centre);
      EXPECT_GT(cv::norm(after(footprint), input(footprint), cv::NORM_INF), 40 * step)
          << "case " << c.name << ": the matching face at " << centre << " was not swapped";
    }
  }
}

// A remembered answer holds only while its output is the file written for it
// and the two images are the files it was made from.
TEST_F(TaskRoutes, TheSamePairAgainGetsTheSameAnswerWhileItsFilesAreTheOnesItWasMadeFrom) {
  // The output's name comes from the input alone, so swaps with face A and face B write to the
  // same path. That is what makes a remembered answer go stale here.
  const std::string input = image("again.png"), output = image("again_output.png");
  const std::string face_a = image("face.png"), face_b = image("face_b.png");
  face_images::write_image(input, input_image());
  cv::Mat other_face = face_images::dark(160, 160);
  // The hollow face matches the third face of the input instead of the two plain ones, so the same
  // input gives a different output with this image.
  face_images::draw_face(other_face, {80, 80}, Identity::kHollow);
  face_images::write_image(face_b, other_face);
  // Identifies the written file and not just its contents. Replacing it by a new file changes the
  // inode, and writing into it changes the modification time in nanoseconds, so a rewrite with
  // identical bytes is noticed as well.
  const auto output_version = [&] {
    struct stat status {};
    EXPECT_EQ(::stat(output.c_str(), &status), 0) << output;
    return std::pair(status.st_ino, status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec);
  };

  ASSERT_EQ(swap(input, face_a, "a"), result_body(output));
  EXPECT_EQ(last_swapped_, "2") << "the two faces of the input's person";
  const std::string a_bytes = face_images::read_bytes(output);
  const auto a_version = output_version();
  const std::set<std::string> files = face_images::entries(images_);
  // The id differs from the first call while the files are the same, so what is recognised is the
  // pair and not the task's name.
  EXPECT_EQ(swap(input, face_a, "a again"), result_body(output));
  EXPECT_EQ(last_swapped_, "2") << "a remembered answer says what its job changed";
  EXPECT_EQ(face_images::entries(images_), files) << "a repeated pair wrote a file";
  EXPECT_EQ(output_version(), a_version) << "a repeated pair wrote its output again";

  ASSERT_EQ(swap(input, face_b, "b"), result_body(output));
  // Compared inside ASSERT_TRUE so that a failure does not print the contents of two image files.
  // Without this difference the next check could not tell A's output from B's.
  ASSERT_TRUE(face_images::read_bytes(output) != a_bytes) << "face B swaps in another identity";
  // The pair has been answered before, but B's job has since overwritten the output. The swap has
  // to run again, and its bytes must equal those of the first run.
  EXPECT_EQ(swap(input, face_a, "a after b"), result_body(output));
  EXPECT_TRUE(face_images::read_bytes(output) == a_bytes) << "the answer named an output that holds B's swap";

  fs::remove(output);
  EXPECT_EQ(swap(input, face_a, "a after removal"), result_body(output));
  EXPECT_TRUE(fs::is_regular_file(output)) << "the answer named an output that no longer exists";

  // Same paths, other content: an answer remembered by name alone would still report the two
  // swapped faces here.
  face_images::write_image(input, face_images::dark());
  EXPECT_EQ(swap(input, face_a, "a on a new input"), result_body(output));
  EXPECT_EQ(last_swapped_, "0") << "the new input has no face";
  // With a single argument the norm is the largest sample itself, so 0 means an entirely black
  // image, as the new input is.
  EXPECT_EQ(cv::norm(face_images::read_image(output), cv::NORM_INF), 0) << "the output is not the new input's copy";

  // A null answer is not kept: once its input exists, the pair runs and succeeds.
  const std::string missing = image("missing.png");
  ASSERT_EQ(swap(missing, face_a, "first-null"), kNullResult);
  EXPECT_EQ(last_swapped_, "0");
  face_images::write_image(missing, input_image());
  EXPECT_EQ(swap(missing, face_a, "second-null"), result_body(image("missing_output.png")))
      << "a failed pair was remembered";
}

TEST_F(TaskRoutes, FailedJobsAnswerNullAndWriteNothing) {
  const std::string face_path = image("face.png");
  face_images::write_image(image("faces.png"), input_image());
  face_images::write_image(image("no_face.png"), face_images::dark(160, 160));
  // Decodable PNG bytes under names whose extension has no encoder.
  const std::string png_bytes = face_images::read_bytes(image("faces.png"));
  face_images::write_bytes(image("faces.unknownformat"), png_bytes);
  face_images::write_bytes(image("faces_without_extension"), png_bytes);
  // Alpha, grey and 16-bit images are swapped; float samples are not.
  cv::Mat float_samples;
  // The factor brings the samples into the range 0 to 1 that is usual for float images. The file
  // itself is valid, and the job must fail because of the sample type.
  input_image().convertTo(float_samples, CV_32FC3, 1.0 / 255);
  face_images::write_image(image("float.tiff"), float_samples);
  face_images::write_bytes(image("text.png"), "no image at all");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
  // service has to find out that it is no regular file without getting stuck on it.
  ASSERT_EQ(::mkfifo(image("fifo.png").c_str(), 0600), 0);
  // Sparse: 6 GiB that take no disk, and that a read would take into memory.
  face_images::write_bytes(image("sparse.png"), "");
  // 6 shifted left by 30 is 6,442,450,944, the size that the expected reason quotes.
  fs::resize_file(image("sparse.png"), std::uintmax_t{6} << 30);

  // The reason header of each: plain words naming the file (the client decodes
  // the percent-encoding of bytes outside printable ASCII; see below).
  struct Case {
    const char* name;
    json input;
    json face;
    std::string reason;
  };
  // The strings with a NUL byte are built with an explicit length, since a plain literal would end
  // at the NUL and the case would test an ordinary path. "/dev/zero" is a file that yields bytes
  // without end, so it has to be refused by its kind and not by its size.
  const Case cases[] = {
      {"face image without a face", image("faces.png"), image("no_face.png"),
       "no face found in the face image '" + image("no_face.png") + "'"},
      {"missing input", image("nowhere.png"), face_path, "'" + image("nowhere.png") + "' does not exist"},
      {"missing face image", image("faces.png"), image("nowhere.png"), "'" + image("nowhere.png") + "' does not exist"},
      {"extension without an encoder", image("faces.unknownformat"), face_path,
       "no image encoder for '.unknownformat'"},
      {"no extension", image("faces_without_extension"), face_path,
       "the output path has no extension to choose a format by"},
      {"float samples", image("float.tiff"), face_path,
       "the image '" + image("float.tiff") + "' has 32-bit float samples, which can't be swapped"},
      {"bytes that are no image", image("text.png"), face_path,
       "'" + image("text.png") + "' is not an image that can be decoded"},
      {"a FIFO as input", image("fifo.png"), face_path, "'" + image("fifo.png") + "' is not a regular file"},
      {"a device as face image", image("faces.png"), "/dev/zero", "'/dev/zero' is not a regular file"},
      {"an input of 6 GiB, over the default size limit", image("sparse.png"), face_path,
       "'" + image("sparse.png") +
           "' is 6,442,450,944 bytes, over the limit of 1,140,850,688 bytes (FACE_MAX_INPUT_MB)"},
      {"a folder as input", images_.string(), face_path, "'" + images_.string() + "' is not a regular file"},
      {"a path that is no text", 5, face_path, "\"inputImage\" and \"targetFace\" must be texts (file paths)"},
      // Cut at the NUL, the output path would name the input itself.
      {"a NUL byte in the input path", image("faces.png") + std::string("\0.bmp", 5), face_path,
       "the path '" + image("faces.png") + "' is followed by a NUL byte and more text"},
      {"a NUL byte in the face path", image("faces.png"), face_path + std::string("\0", 1),
       "the path '" + face_path + "' is followed by a NUL byte and more text"},
      {"a missing input with a name outside ASCII", image("größe.png"), face_path,
       "'" + image("größe.png") + "' does not exist"},
  };
  // Taken after all the inputs are in place, so any name that appears later was written by a job
  // that should have failed.
  const std::set<std::string> files = face_images::entries(images_);
  const std::string input_bytes = face_images::read_bytes(image("faces.png"));
  for (const Case& c : cases) {
    const auto response = post("/task", json{{"id", c.name}, {"inputImage", c.input}, {"targetFace", c.face}}.dump());
    ASSERT_TRUE(response) << "case " << c.name << ": no answer";
    EXPECT_EQ(response->status, 200) << "case " << c.name;
    EXPECT_EQ(response->body, kNullResult) << "case " << c.name;
    EXPECT_EQ(response->get_header_value("X-Lumaris-Reason"), c.reason) << "case " << c.name;
    // Browsers hide response headers that are not listed here from scripts of another origin, so
    // the reason and the count have to be named even on a failure.
    EXPECT_EQ(response->get_header_value("Access-Control-Expose-Headers"), "X-Lumaris-Reason, X-Lumaris-Swapped")
        << "case " << c.name;
    EXPECT_EQ(response->get_header_value("X-Lumaris-Swapped"), "0") << "case " << c.name;
  }
  EXPECT_EQ(face_images::entries(images_), files) << "a failed job left a file";
  EXPECT_EQ(face_images::read_bytes(image("faces.png")), input_bytes) << "an input was overwritten";

  // The client used above decodes header values, so the encoding itself shows only in a raw
  // exchange. The letter ö is the bytes C3 B6 and ß is C3 9F, which gives gr%C3%B6%C3%9Fe.
  const std::string body = json{{"id", "raw"}, {"inputImage", image("größe.png")}, {"targetFace", face_path}}.dump();
  const auto raw = test_support::raw_exchange(
      server_.port(), "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(raw.header("X-Lumaris-Reason"), "'" + image("gr%C3%B6%C3%9Fe.png") + "' does not exist")
      << "on the wire, bytes outside printable ASCII are percent-encoded";
}

// The reason quotes the path; whole, it did not fit in a header and the answer was a 500 page.
TEST_F(TaskRoutes, APathOf70000CharactersAnswersNullWithABoundedReason) {
  // 70,000 characters exceed what the system accepts as a path, yet the body stays below the limit
  // of 102,400 bytes. The request is therefore accepted and fails when the file is to be opened.
  const std::string long_path = image(std::string(70000, 'x') + ".png");
  const auto response =
      post("/task", json{{"id", "long"}, {"inputImage", long_path}, {"targetFace", image("face.png")}}.dump());
  ASSERT_TRUE(response) << "no answer";
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, kNullResult);
  const std::string reason = response->get_header_value("X-Lumaris-Reason");
  EXPECT_TRUE(reason.starts_with("can't open '" + images_.string() + "/xxx")) << reason.substr(0, 200);
  // The reason must end with a length in bytes, which tells the reader that the path was
  // shortened. The message prints at most the last 200 characters, and the min() keeps the offset
  // valid for a shorter reason.
  EXPECT_TRUE(reason.ends_with(" bytes)")) << reason.substr(reason.size() - std::min<std::size_t>(reason.size(), 200));
  EXPECT_LE(reason.size(), 1100u);
  EXPECT_EQ(response->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST_F(TaskRoutes, EveryBadRequestAnswers400) {
  // A request that would be accepted; the cases below spoil one thing at a time. Its input does
  // not exist, so a case that slipped through would answer null with status 200 and be noticed.
  const json good = {{"id", "x"}, {"inputImage", image("nowhere.png")}, {"targetFace", image("face.png")}};
  struct Case {
    std::string name;
    std::optional<std::string> content_type;  // absent: no header
    std::string body;
    std::string reason;  // how the reason header starts
  };
  const std::string not_json = "the body is not sent as JSON (Content-Type: application/json)";
  // The over-long case has 102,400 blanks of padding, so the members around them push the body
  // past the limit. For the two ids of a wrong kind the other members are filled, so the id is
  // what gets refused.
  std::vector<Case> cases = {
      {"text/plain", "text/plain", good.dump(), not_json},
      {"no content type", std::nullopt, good.dump(), not_json},
      {"form", "application/x-www-form-urlencoded", good.dump(), not_json},
      {"json with a suffix", "application/jsonx", good.dump(), not_json},
      {"empty body", "application/json", "", "the request has no body"},
      {"invalid JSON", "application/json", "{\"id\": ", "the body is not valid JSON ("},
      {"an array", "application/json", json::array({good}).dump(), "the body is not a JSON object"},
      {"a string", "application/json", "\"text\"", "the body is not a JSON object"},
      {"a number", "application/json", "5", "the body is not a JSON object"},
      {"too long", "application/json",
       json{{"id", "x"}, {"inputImage", "a"}, {"targetFace", "b"}, {"padding", std::string(102400, ' ')}}.dump(),
       "body over 102,400 bytes"},
      {"id an array", "application/json",
       json{{"id", {1, 2}}, {"inputImage", image("nowhere.png")}, {"targetFace", "b"}}.dump(),
       "a task identifier must be a string, number, boolean or null, not array"},
      {"id an object", "application/json",
       json{{"id", {{"a", 1}}}, {"inputImage", image("nowhere.png")}, {"targetFace", "b"}}.dump(),
       "a task identifier must be a string, number, boolean or null, not object"},
  };
  // Each of the three members is tried absent and with seven empty values, which adds 3 x 8 = 24
  // cases.
  for (const char* member : {"id", "inputImage", "targetFace"}) {
    json without = good;
    without.erase(member);
    cases.push_back({std::string("without ") + member, "application/json", without.dump(),
                     std::string("the body has no \"") + member + "\""});
    // The values that count as empty. For the id this means that 0 and false are refused although
    // numbers and booleans are allowed kinds; true, -1 and the text "0" pass in the next test.
    for (const json& empty :
         {json(nullptr), json(false), json(0), json(0.0), json(""), json::array(), json::object()}) {
      json with_empty = good;
      with_empty[member] = empty;
      cases.push_back({std::string(member) + " = " + empty.dump(), "application/json", with_empty.dump(),
                       std::string("\"") + member + "\" is empty"});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is written by hand so that the header lines are exactly those of the case,
    // including the one with no Content-Type at all. Content-Length is sent even for the empty
    // body.
    std::string request =
        "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n";
    if (c.content_type) request += "Content-Type: " + *c.content_type + "\r\n";
    const auto response = test_support::raw_exchange(server_.port(), request + "\r\n" + c.body);
    EXPECT_EQ(response.status_line, "HTTP/1.1 400 Bad Request") << "case " << c.name;
    EXPECT_EQ(response.body, kBadRequest) << "case " << c.name;
    EXPECT_EQ(response.header("Content-Type"), "application/json") << "case " << c.name;
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "*") << "case " << c.name;
    EXPECT_EQ(response.header("X-Lumaris-Swapped"), "0") << "case " << c.name;
    // Only the beginning is compared, because the parser's own message follows the opening
    // parenthesis for invalid JSON. An absent header reads as "", which starts with none of the
    // reasons.
    EXPECT_TRUE(response.header("X-Lumaris-Reason").value_or("").starts_with(c.reason))
        << "case " << c.name << ": " << response.header("X-Lumaris-Reason").value_or("no reason header");
  }
}

TEST_F(TaskRoutes, RequestsAtTheEdgeOfTheRulesRunTheJob) {
  const std::string missing = image("nowhere.png");
  // The input does not exist, so a request that passes the checks ends quickly with a null result.
  // Status 200 is then the sign that it was accepted.
  auto body_for = [&](const json& id) { return json{{"id", id}, {"inputImage", missing}, {"targetFace", "b"}}; };
  json with_extra = body_for("x");
  with_extra["extra"] = {1, 2};
  json longest = body_for("x");
  longest["padding"] = "";
  // With an empty padding the body has some length n, and 102,400 - n blanks of one byte each
  // bring it to exactly 102,400. For n = 100 that would be 102,300 blanks. This is the longest
  // body accepted; a longer one gets status 400.
  longest["padding"] = std::string(102400 - longest.dump().size(), ' ');
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
  };
  // The media type is compared without regard to case and may be followed by a parameter.
  // "application/json-rpc" passes while "application/jsonx" in the previous test does not, so what
  // follows "json" must not continue the word.
  const Case cases[] = {
      {"media type in capitals with a parameter", "Application/JSON; charset=utf-8", body_for("x").dump()},
      {"blank before the parameter", "application/json ; charset=utf-8", body_for("x").dump()},
      {"json-rpc", "application/json-rpc", body_for("x").dump()},
      {"exactly the longest body", "application/json", longest.dump()},
      {"id true", "application/json", body_for(true).dump()},
      {"id a negative number", "application/json", body_for(-1).dump()},
      {"id a fraction", "application/json", body_for(0.5).dump()},
      {"id the text 0", "application/json", body_for("0").dump()},
      {"other members", "application/json", with_extra.dump()},
  };
  for (const Case& c : cases) {
    const auto response = post("/task", c.body, c.content_type);
    ASSERT_TRUE(response) << "case " << c.name << ": no answer";
    EXPECT_EQ(response->status, 200) << "case " << c.name;
    EXPECT_EQ(response->body, kNullResult) << "case " << c.name;
  }
}

TEST_F(TaskRoutes, ANumericIdRunsAndCantBeCancelledByItsText) {
  face_images::write_image(image("numbered.png"), input_image());
  EXPECT_EQ(swap(image("numbered.png"), image("face.png"), 5), result_body(image("numbered_output.png")));
  EXPECT_TRUE(fs::exists(image("numbered_output.png")));
  // swap() returns once the job is answered, so there is nothing left to cancel. The deletion
  // reports success all the same.
  const auto response = server_.client().Delete("/task/5");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, R"({"success": true})");
}

TEST_F(TaskRoutes, DeleteAnswersSuccessForAnyIdentifier) {
  // The third path decodes to the bytes FF FE, which are not valid UTF-8. The raw exchange sends
  // the escapes exactly as written here.
  for (const char* path : {"/task/anything", "/task/%E2%9C%A8", "/task/%FF%FEabc", "/task/a%20b", "/task/5"}) {
    const auto response = test_support::raw_exchange(
        server_.port(), std::string("DELETE ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK") << "case " << path;
    EXPECT_EQ(response.body, R"({"success": true})") << "case " << path;
    EXPECT_EQ(response.header("Content-Type"), "application/json") << "case " << path;
  }
}

// Blocks until the service opens `file`, or 20 s have passed; true when it did.
template <typename Trigger>
bool wait_until_opened(const std::string& file, const Trigger& trigger) {
  // The watch is set up before the trigger runs, otherwise the service could open the file
  // unnoticed in between. The file must already exist, because a watch can't be added to a path
  // that doesn't.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  const bool watching = ::inotify_add_watch(watch, file.c_str(), IN_OPEN) >= 0;
  // Runs even if the watch could not be set, so threads that the trigger starts do exist when the
  // caller joins them.
  trigger();
  pollfd entry{watch, POLLIN, 0};
  // Any process that opens the file ends the wait, so the test itself must not read it during this
  // call.
  const bool opened = watching && ::poll(&entry, 1, 20000) > 0;
  ::close(watch);
  return opened;
}

// While a swap runs, the routes that need no job are answered at once, and a
// DELETE of the running task stops it: its POST answers null and writes nothing.
TEST_F(TaskRoutes, OtherRoutesAnswerWhileASwapRunsAndADeleteStopsIt) {
  const std::string input = image("busy.png");
  face_images::write_image(input, face_images::crowd());
  // The input is already in this set, so the comparison at the end allows no new name, neither an
  // output nor a temporary file.
  const std::set<std::string> files_before = face_images::entries(images_);

  std::string swap_body = "not answered";
  // Atomic because the main thread reads it while the swap's thread may be setting it. swap_body
  // needs no such care, since it is read after the join.
  std::atomic<bool> swap_answered = false;
  std::thread swapper;
  const bool opened = wait_until_opened(input, [&] {
    swapper = std::thread([&] {
      swap_body = swap(input, image("face.png"), "busy");
      swap_answered = true;
    });
  });
  // Results are collected in variables and checked after the join. An ASSERT that returned earlier
  // would destroy a thread still joinable, which ends the whole test program.
  std::string status_body = "not sent", delete_body = "not sent";
  bool answered_before_status = true, answered_before_delete = true;
  if (opened) {
    const auto status = server_.client().Get("/status");
    // Read after the answer has arrived: if the swap is still unanswered now, GET /status was
    // answered during it and did not wait for its end.
    answered_before_status = swap_answered;
    status_body = status ? status->body : "no answer";
    const auto cancel = server_.client().Delete("/task/busy");
    answered_before_delete = swap_answered;
    delete_body = cancel ? cancel->body : "no answer";
  }
  swapper.join();
  ASSERT_TRUE(opened) << "the service never read the input";
  EXPECT_EQ(status_body, R"({"status": "running"})");
  EXPECT_FALSE(answered_before_status) << "the swap ended before GET /status was answered: it can't show the overlap";
  EXPECT_EQ(delete_body, R"({"success": true})");
  EXPECT_FALSE(answered_before_delete) << "the swap ended before the cancellation was answered";
  EXPECT_EQ(swap_body, kNullResult) << "the cancelled swap answered a result";
  EXPECT_EQ(face_images::entries(images_), files_before) << "the cancelled swap left a file";
}

TEST_F(TaskRoutes, ATaskCancelledWhileItWaitsForItsTurnNeverRuns) {
  const std::string busy = image("busy.png");
  face_images::write_image(busy, face_images::crowd());
  const std::string queued = image("queued.png");
  face_images::write_image(queued, input_image());

  std::string busy_body = "not answered", queued_reason = "not answered";
  // The optional keeps two failures apart: empty means the request was never sent, and a Result
  // that tests false means it got no answer.
  std::optional<httplib::Result> queued_answer;
  std::atomic<bool> busy_answered = false;
  std::thread busy_client, queued_client;
  const bool opened = wait_until_opened(busy, [&] {
    busy_client = std::thread([&] {
      busy_body = swap(busy, image("face.png"), "busy");
      busy_answered = true;
    });
  });
  bool answered_before_delete = true;
  if (opened) {
    // Uses post() and not swap(), because the busy client may be writing last_swapped_ at the same
    // time and because the reason header is needed below.
    queued_client = std::thread([&] {
      queued_answer =
          post("/task", json{{"id", "queued"}, {"inputImage", queued}, {"targetFace", image("face.png")}}.dump());
    });
    // The queued request is read within milliseconds and waits behind the busy swap.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    server_.client().Delete("/task/queued");
    // If the busy swap had already been answered, the queued task might have started, and the test
    // would no longer cover a waiting one.
    answered_before_delete = busy_answered;
  }
  busy_client.join();
  // This thread exists only if the busy input was opened; joining one that was never started would
  // throw.
  if (queued_client.joinable()) queued_client.join();
  ASSERT_TRUE(opened) << "the service never read the busy input";
  EXPECT_FALSE(answered_before_delete) << "the busy swap ended before the cancellation: nothing was waiting";
  EXPECT_EQ(busy_body, result_body(image("busy_output.png"))) << "a cancellation of another task stopped this one";
  ASSERT_TRUE(queued_answer && *queued_answer) << "the queued task got no answer";
  EXPECT_EQ((*queued_answer)->body, kNullResult);
  EXPECT_EQ((*queued_answer)->get_header_value("X-Lumaris-Reason"), "the task was cancelled");
  EXPECT_FALSE(fs::exists(image("queued_output.png"))) << "the cancelled task ran when its turn came";

  // The same id is used once more after its cancellation. The job has to run, so a cancellation
  // must not stay attached to the identifier.
  EXPECT_EQ(swap(queued, image("face.png"), "queued"), result_body(image("queued_output.png")))
      << "a cancellation stops only the tasks sent before it";
}

// Stands outside the fixture because TaskRoutes requires /prepare to succeed, and here one model
// file is left out on purpose.
TEST(Prepare, AnswersFalseWhenAModelFileIsMissing) {
  face_images::TemporaryFolder folder("prepare");
  face_images::link_test_models(folder.path(), test_models::kEnhancerFile);
  test_support::ServerProcess server({.environment = {{"FACE_MODELS_DIR", folder.path().string()}}});
  const auto response = server.client().Post("/prepare", "", "application/json");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"success": false})");
  EXPECT_EQ(response->get_header_value("Access-Control-Allow-Origin"), "*");
  // The reason names the file, the folder and the setting that would fetch the models. The status
  // is still 200, so a client has to look at the body to learn of the failure.
  EXPECT_EQ(response->get_header_value("X-Lumaris-Reason"),
            "model file '" + (folder.path() / test_models::kEnhancerFile).string() +
                "' does not exist: put the four files in " + folder.path().string() +
                ", or set FACE_MODELS_URL to a location that serves them");
}

TEST(TaskIdentifier, DropsBytesThatAreNotUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Some literals are split in two because a hexadecimal escape takes in all the hex digits that
  // follow: "\xFFa" would be read as one number, and a, b, c and d are such digits. The cases fix
  // that ASCII after a cut sequence survives, that E0 80 AF is dropped as an overlong form of "/",
  // and that in E2 C3 B6 just the E2 goes, since C3 starts a whole character of its own.
  const Case cases[] = {
      {"ASCII", "task-1", "task-1"},
      {"two, three and four bytes", "\xC3\xB6\xE2\x9C\xA8\xF0\x9F\x98\x80", "\xC3\xB6\xE2\x9C\xA8\xF0\x9F\x98\x80"},
      {"stray continuation", "a\x80z", "az"},
      {"invalid leads",
       "\xC0\xC1\xF5\xFF"
       "a",
       "a"},
      {"cut sequence before ASCII",
       "\xE2\x9C"
       "a",
       "a"},
      {"cut sequence at the end", "a\xF0\x9F\x98", "a"},
      {"overlong",
       "\xE0\x80\xAF"
       "b",
       "b"},
      {"surrogate",
       "\xED\xA0\x80"
       "c",
       "c"},
      {"past U+10FFFF",
       "\xF4\x90\x80\x80"
       "d",
       "d"},
      {"last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a cut sequence then a whole one", "\xE2\xC3\xB6", "\xC3\xB6"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(app::_drop_invalid_utf8(c.text), c.expected) << "case " << c.name;
}

// The formats OpenCV decodes without a codec of ours once kept only its own
// limit of 2^30 pixels: a JPEG 2000 file of 385 bytes decoded to 158 MiB.
TEST(TaskPixelLimit, EveryFormatDeclaringMorePixelsThanTheLimitIsRefusedBeforeItIsDecodedAndDicomNotDecoded) {
  // Needs its own service for the lower limit. 2000 x 2000 is 4,000,000 pixels, four times the
  // 1,000,000 allowed, while the face image with 160 x 160 = 25,600 stays well below it.
  face_images::TemporaryFolder folder("task-pixel-limit");
  face_images::link_test_models(folder.path() / "models");
  face_images::write_image(folder.path() / "face.png", face_image());
  test_support::ServerProcess server({.environment = {{"FACE_MODELS_DIR", (folder.path() / "models").string()},
                                                      {"FACE_MAX_IMAGE_PIXELS", "1000000"}}});
  httplib::Client client = server.client();
  // One file for each of six formats whose header declares the same size, so that one expected
  // reason serves them all and a format that skipped the limit would stand out.
  const struct {
    const char* name;
    declared_images::Bytes bytes;
  } cases[] = {
      {"bomb.pam", declared_images::pam_declaring(2000, 2000)},
      {"bomb.pfm", declared_images::pfm_declaring(2000, 2000)},
      {"bomb.hdr", declared_images::hdr_declaring(2000, 2000)},
      {"bomb.jp2", declared_images::jp2_declaring(2000, 2000)},
      {"bomb.j2k", declared_images::j2k_declaring(2000, 2000)},
      {"bomb.exr", declared_images::exr_declaring(2000, 2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    face_images::write_bytes(folder.path() / c.name, std::string(c.bytes.begin(), c.bytes.end()));
    const auto response = client.Post(
        "/task", json{{"id", c.name}, {"inputImage", folder / c.name}, {"targetFace", folder / "face.png"}}.dump(),
        "application/json");
    // The cases share one service, so if one of them ended the process, the next request would
    // fail here with the transport error.
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->body, kNullResult);
    EXPECT_EQ(response->get_header_value("X-Lumaris-Reason"),
              "the image is 2000x2000 pixels, over the limit of 1,000,000 (FACE_MAX_IMAGE_PIXELS)");
  }

  // DICOM goes to GDCM, whose failed assertion on a damaged header (here the
  // first element's value representation) once ended the service.
  declared_images::Bytes dicom = declared_images::dicom_declaring(48, 32, 48 * 32);
  // A DICOM file starts with a 128-byte preamble, the 4 bytes "DICM" and the 4-byte tag of the
  // first element. Offset 136 is therefore the first letter of that element's value
  // representation, and "X" makes it one that does not exist.
  dicom[136] = 'X';
  face_images::write_bytes(folder.path() / "damaged.dcm", std::string(dicom.begin(), dicom.end()));
  const auto response = client.Post(
      "/task",
      json{{"id", "dicom"}, {"inputImage", folder / "damaged.dcm"}, {"targetFace", folder / "face.png"}}.dump(),
      "application/json");
  ASSERT_TRUE(response) << httplib::to_string(response.error());
  EXPECT_EQ(response->get_header_value("X-Lumaris-Reason"),
            "'" + (folder / "damaged.dcm") + "' is not an image that can be decoded");
  // The answer above could have been sent just before the process ended, so a further request
  // shows that the service still runs.
  const auto status = client.Get("/status");
  ASSERT_TRUE(status) << "the service ended";
  EXPECT_EQ(status->status, 200);
}

}  // namespace

namespace {

// Writes the byte type of the JPEG helpers directly. The stream is a temporary and closes at the
// end of the statement, so the file is complete when the function returns.
void write_bytes(const std::string& path, const progressive_jpegs::Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// A file of 3,000 scans is a few KiB that would hold the job thread for a pass
// over the image per scan.
TEST_F(TaskRoutes, AJpegOfTooManyScansFailsWithTheReasonBeforeItIsDecoded) {
  const std::string input = image("scans.jpg");
  // The banded image has 66 scans and one of them is repeated 2,934 times: 66 + 2,934 = 3,000, the
  // number in the expected reason and far above the limit of 100.
  write_bytes(input, progressive_jpegs::with_repeated_scan(progressive_jpegs::banded({2000, 2000}, 66), 2934));
  const auto response =
      post("/task", json{{"id", "scans"}, {"inputImage", input}, {"targetFace", image("face.png")}}.dump());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, kNullResult);
  EXPECT_EQ(response->get_header_value("X-Lumaris-Reason"), "the JPEG holds 3,000 scans, over the limit of 100");
  EXPECT_FALSE(fs::exists(image("scans_output.jpg")));
}

// A cancellation takes effect inside the decode of a large progressive input:
// the cancelled task spends a fraction of the CPU time that decoding the same
// image whole takes, and the next client's job runs after it.
TEST_F(TaskRoutes, ADeleteStopsTheDecodeOfAnInputAndTheNextJobRuns) {
  // One image of 16 million pixels under two names, so the complete decode and the cancelled one
  // start from identical bytes and their CPU times can be compared.
  const progressive_jpegs::Bytes slow = progressive_jpegs::banded({4000, 4000}, progressive_jpegs::kMostBandedScans);
  write_bytes(image("whole.jpg"), slow);
  write_bytes(image("cancelled.jpg"), slow);
  face_images::write_image(image("next.png"), input_image());

  // The CPU time of the service process is measured rather than the elapsed time, so a busy test
  // machine does not distort the comparison. POST /faces has to decode the whole image and serves
  // as the yardstick.
  double cpu_before = server_.cpu_seconds();
  const auto faces = post("/faces", json{{"image", image("whole.jpg")}}.dump());
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->status, 200);
  const double whole_decode = server_.cpu_seconds() - cpu_before;

  std::string cancelled_body = "not answered", cancelled_reason;
  double cancelled_cpu = 0;
  std::thread cancelled_client;
  // Taken again so that the first decode is not charged to the cancelled task. The thread below
  // reads this variable, so it has to be set before the thread starts.
  cpu_before = server_.cpu_seconds();
  const bool opened = wait_until_opened(image("cancelled.jpg"), [&] {
    cancelled_client = std::thread([&] {
      const auto response =
          post("/task",
               json{{"id", "big"}, {"inputImage", image("cancelled.jpg")}, {"targetFace", image("face.png")}}.dump());
      // Read as soon as the answer arrives, since the next job may already be running and adds its
      // own CPU time to the same process.
      cancelled_cpu = server_.cpu_seconds() - cpu_before;
      if (response) cancelled_body = response->body;
      if (response) cancelled_reason = response->get_header_value("X-Lumaris-Reason");
    });
  });
  // The file has been opened at this point, so the deletion reaches a task that has begun to read
  // its input and is not waiting in the queue.
  if (opened) server_.client().Delete("/task/big");
  // Sent without waiting for the cancelled client. It can be answered only when the job thread is
  // free again, which shows that the cancellation released it.
  const std::string next_body = swap(image("next.png"), image("face.png"), "next");
  cancelled_client.join();
  ASSERT_TRUE(opened) << "the service never read the input";
  EXPECT_EQ(cancelled_body, kNullResult);
  EXPECT_EQ(cancelled_reason, "the task was cancelled");
  // Half of the full decode leaves a wide margin for the work done before the deletion arrived. A
  // decode that ignored the cancellation would use about as much as the whole image.
  EXPECT_LT(cancelled_cpu, whole_decode / 2) << "the cancelled decode went on: " << cancelled_cpu
                                             << " s of CPU against " << whole_decode << " s for the whole image";
  EXPECT_EQ(next_body, result_body(image("next_output.png")));
  EXPECT_FALSE(fs::exists(image("cancelled_output.jpg")));
}
