// The jobs as a client meets them through the real binary on a loopback port: a
// task that failed for want of the models succeeds once they are loaded, and a
// service killed during its jobs leaves no partial output and no stray file.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "testing/face_images.hpp"
#include "testing/server_process.hpp"

namespace fs = std::filesystem;
using face_images::Identity;
using nlohmann::json;

namespace {

TEST(FaceService, ATaskBeforePrepareFailsWithItsReasonAndSucceedsAfterIt) {
  face_images::TemporaryFolder folder("face-service");
  const fs::path models = folder.path() / "models";
  fs::create_directory(models);
  // A cache folder that can't be made: a lazy download, which nothing asks for, would fail naming it.
  face_images::write_bytes(folder.path() / "cache", "a file, not a folder");
  test_support::ServerProcess server(
      {.environment = {{"FACE_MODELS_DIR", models.string()}, {"XDG_CACHE_HOME", (folder.path() / "cache").string()}}});

  face_images::write_one_face_pair(folder.path());
  const std::string task =
      json{{"id", "t"}, {"inputImage", folder / "input.png"}, {"targetFace", folder / "face.png"}}.dump();

  httplib::Client client = server.client();
  const auto before = client.Post("/task", task, "application/json");
  ASSERT_TRUE(before) << httplib::to_string(before.error());
  EXPECT_EQ(before->body, R"({"result": null})");
  EXPECT_EQ(before->get_header_value("X-Lumaris-Reason"),
            "model file '" + (models / test_models::kDetectorFile).string() +
                "' does not exist: put the four files in " + models.string() +
                ", or set FACE_MODELS_URL to a location that serves them")
      << "without a models location nothing is downloaded";

  face_images::link_test_models(models);
  const auto prepared = client.Post("/prepare", "", "");
  ASSERT_TRUE(prepared) << httplib::to_string(prepared.error());
  EXPECT_EQ(prepared->body, R"({"success": true})");

  const auto after = client.Post("/task", task, "application/json");
  ASSERT_TRUE(after) << httplib::to_string(after.error());
  EXPECT_EQ(after->body, R"({"result": )" + json(folder / "input_output.png").dump() + "}")
      << "the failure before /prepare was remembered";
  EXPECT_TRUE(fs::is_regular_file(folder / "input_output.png"));
}

// A model missing from the folder is fetched from FACE_MODELS_URL, by POST
// /prepare and by a task before it alike, and verified: the generated models are
// not the release's files, so each fetch fails, its reason naming the location,
// and leaves nothing in the cache. The log shows the fetch's start.
TEST(FaceService, AModelNotInTheFolderIsFetchedFromTheModelsLocationAndVerified) {
  face_images::TemporaryFolder folder("face-service-location");
  const fs::path models = folder.path() / "models";
  const fs::path stick = folder.path() / "stick";
  const fs::path cache = folder.path() / "cache";
  const fs::path state = folder.path() / "state";
  fs::create_directory(models);
  face_images::link_test_models(stick);
  test_support::ServerProcess server({.environment = {{"FACE_MODELS_DIR", models.string()},
                                                      {"FACE_MODELS_URL", "file://" + stick.string()},
                                                      {"XDG_CACHE_HOME", cache.string()},
                                                      {"XDG_STATE_HOME", state.string()}}});
  face_images::write_one_face_pair(folder.path());
  const std::string task =
      json{{"id", "t"}, {"inputImage", folder / "input.png"}, {"targetFace", folder / "face.png"}}.dump();
  const std::string location = "file://" + (stick / test_models::kDetectorFile).string();

  httplib::Client client = server.client();
  const struct {
    const char* path;
    std::string body;
    std::string answer;
  } requests[] = {
      {"/prepare", "", R"({"success": false})"},
      {"/task", task, R"({"result": null})"},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.path);
    const auto response = client.Post(request.path, request.body, "application/json");
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->body, request.answer);
    const std::string reason = response->get_header_value("X-Lumaris-Reason");
    EXPECT_NE(reason.find("downloaded from '" + location + "'"), std::string::npos) << reason;
    EXPECT_NE(reason.find("does not match the known digest"), std::string::npos) << reason;
  }
  EXPECT_TRUE(fs::is_empty(cache / "pelora")) << "a file that fails its digest is not kept";
  EXPECT_FALSE(fs::exists(models / test_models::kDetectorFile)) << "the models folder is the user's";
  const std::string log = face_images::read_bytes(state / "lumaris" / "lumaris.log");
  EXPECT_NE(log.find("downloading '" + location + "' into '" + (cache / "pelora").string()), std::string::npos) << log;
}

// Against the service under Wine (LUMARIS_TEST_SERVER_UNDER_WINE) this compares
// the Windows build's output with the Linux build's.
TEST(FaceService, TwoServicesWriteTheSameBytesForTheSameSwap) {
  face_images::TemporaryFolder folder("face-service-bytes");
  const fs::path models = folder.path() / "models";
  fs::create_directory(models);
  face_images::link_test_models(models);
  std::vector<std::string> outputs;
  for (const bool linux_build : {true, false}) {
    const fs::path images = folder.path() / (linux_build ? "linux" : "other");
    fs::create_directory(images);
    face_images::write_one_face_pair(images);
    test_support::ServerProcess server(
        {.environment = {{"FACE_MODELS_DIR", models.string()}}, .linux_build = linux_build});
    httplib::Client client = server.client();
    const auto prepared = client.Post("/prepare", "", "");
    ASSERT_TRUE(prepared) << httplib::to_string(prepared.error());
    const auto answer = client.Post(
        "/task", json{{"id", "t"}, {"inputImage", images / "input.png"}, {"targetFace", images / "face.png"}}.dump(),
        "application/json");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    ASSERT_EQ(answer->body, R"({"result": )" + json(images / "input_output.png").dump() + "}");
    outputs.push_back(face_images::read_bytes(images / "input_output.png"));
  }
  EXPECT_EQ(outputs[0].size(), outputs[1].size());
  EXPECT_TRUE(outputs[0] == outputs[1]) << "the two services wrote different pixels or metadata";
}

TEST(FaceService, KillsDuringSwapsLeaveNothingOnceTheServiceWritesThereAgain) {
  face_images::TemporaryFolder folder("face-service-kills");
  const fs::path models = folder.path() / "models";
  face_images::link_test_models(models);
  const fs::path images = folder.path() / "images";
  fs::create_directory(images);
  // A noisy 1920x1080 PNG: megabytes to write.
  cv::Mat input(1080, 1920, CV_8UC3);
  cv::randu(input, 0, 40);
  face_images::draw_face(input, {400, 300}, Identity::kPlain);
  face_images::write_image(images / "input.png", input);
  cv::Mat face_image = face_images::dark(160, 160);
  face_images::draw_face(face_image, {80, 80}, Identity::kTinted);
  face_images::write_image(images / "face.png", face_image);
  const std::string task =
      json{{"id", "t"}, {"inputImage", images / "input.png"}, {"targetFace", images / "face.png"}}.dump();
  const fs::path output = images / "input_output.png";
  const test_support::ServerOptions options{.environment = {{"FACE_MODELS_DIR", models.string()}}};

  // Each service is killed a few milliseconds after the first file appears in
  // the folder: the temporary of a named write, or the name an unnamed file gets
  // just before its rename.
  std::set<std::string> leftovers;
  for (const int delay_ms : {0, 1, 2, 4, 8, 16}) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, images.c_str(), IN_CREATE), 0);
    test_support::ServerProcess server(options);
    std::thread client([&] { server.client().Post("/task", task, "application/json"); });
    pollfd entry{watch, POLLIN, 0};
    const bool created = ::poll(&entry, 1, 20000) > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(server.pid(), SIGKILL);
    client.join();
    ::close(watch);
    ASSERT_TRUE(created) << "case " << delay_ms << " ms: the task never wrote";
    if (fs::exists(output)) {
      const cv::Mat written = face_images::read_image(output);
      EXPECT_EQ(written.size(), input.size()) << "case " << delay_ms << " ms: a partial output";
      fs::remove(output);
    }
    for (const auto& file : fs::directory_iterator(images)) {
      const std::string name = file.path().filename().string();
      if (name == "input.png" || name == "face.png") continue;
      leftovers.insert(name);
      // As if a minute had passed before the next write.
      fs::last_write_time(file.path(), fs::file_time_type::clock::now() - std::chrono::minutes(2));
    }
  }

  test_support::ServerProcess server(options);
  const auto answer = server.client().Post("/task", task, "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"result": )" + json(output).dump() + "}");
  EXPECT_EQ(face_images::entries(images), (std::set<std::string>{"input.png", "face.png", "input_output.png"}))
      << "files left by the kills: " << leftovers.size();
}

}  // namespace
