// The jobs as a client meets them through the real binary on a loopback port: a
// task that failed for want of the models succeeds once they are loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "face/face_images.hpp"
#include "support/server_process.hpp"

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
  test_support::ServerProcess server({.environment = {{"FACE_MODELS_DIR", models.string()},
                                                      {"XDG_CACHE_HOME", (folder.path() / "cache").string()}}});

  cv::Mat input = face_images::dark();
  face_images::draw_face(input, {100, 100}, Identity::kPlain);
  face_images::write_image(folder / "input.png", input);
  cv::Mat face_image = face_images::dark(160, 160);
  face_images::draw_face(face_image, {80, 80}, Identity::kTinted);
  face_images::write_image(folder / "face.png", face_image);
  const std::string task = json{{"id", "t"}, {"inputImage", folder / "input.png"}, {"targetFace", folder / "face.png"}}.dump();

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

}  // namespace
