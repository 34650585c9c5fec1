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
  // A cache folder that can't be made: the lazy download fails at once, without the network.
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
  EXPECT_NE(before->get_header_value("X-Lumaris-Reason").find("cache"), std::string::npos)
      << "the reason names the failed download: " << before->get_header_value("X-Lumaris-Reason");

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
