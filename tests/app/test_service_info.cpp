// GET /info against the real binary on a loopback port: what the service is,
// what its models are and run on, the settings that bound what it takes, and
// who may read it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "test_models.hpp"
#include "testing/face_images.hpp"
#include "testing/server_process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::raw_exchange;
using test_support::RawResponse;

namespace {

std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int n = 0; n < size; ++n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[n] >> 4];
    hex += kDigits[digest[n] & 0xF];
  }
  return hex;
}

class ServiceInfo : public ::testing::Test {
 protected:
  json info() {
    const auto answer = server_.client().Get("/info");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? json::parse(answer->body, nullptr, false) : json();
  }

  face_images::TemporaryFolder folder_{"service-info"};
  fs::path models_ = [this] {
    face_images::link_test_models(folder_.path() / "models", test_models::kEnhancerFile);
    return folder_.path() / "models";
  }();
  test_support::ServerProcess server_{{.environment = {{"FACE_MODELS_DIR", models_.string()},
                                                       {"FACE_UPLOADS_DIR", folder_ / "uploads"},
                                                       {"FACE_MAX_UPLOAD_MB", "5"},
                                                       {"FACE_MAX_IMAGE_PIXELS", "1000000"},
                                                       {"FACE_SIMILARITY_THRESHOLD", "0.7"}}}};
};

// The enhancer is missing at first: the answer tells the three files it finds
// and that none is loaded; once it is there and the models are loaded, each
// tells the provider it runs on.
TEST_F(ServiceInfo, TellsTheVersionTheModelsTheirDigestsAndProviders) {
  const auto version = test_support::ServerProcess::run_to_exit({.arguments = {"--version"}}, std::chrono::seconds(20));
  json before = info();
  EXPECT_EQ("lumaris-server " + before.value("version", "") + "\n", version.output);
  EXPECT_EQ(before["modelsLoaded"], false);
  EXPECT_EQ(before["modelsFolder"], models_.string());
  ASSERT_EQ(before["models"].size(), 4u);
  for (const json& model : before["models"]) {
    const std::string file = model["file"];
    SCOPED_TRACE(file);
    EXPECT_EQ(model["loaded"], false);
    EXPECT_EQ(model["providers"], json::array());
    if (file == test_models::kEnhancerFile) {
      EXPECT_EQ(model["path"], nullptr) << "missing from the folder";
      EXPECT_EQ(model["sha256"], nullptr);
      continue;
    }
    const std::string bytes = face_images::read_bytes(fs::path(LUMARIS_TEST_MODELS_DIR) / file);
    EXPECT_EQ(model["sha256"], sha256_hex(bytes));
    EXPECT_EQ(model["size"], bytes.size());
    EXPECT_EQ(model["releaseDigest"], false) << "the generated models are not the release's";
  }

  fs::create_symlink(fs::path(LUMARIS_TEST_MODELS_DIR) / test_models::kEnhancerFile,
                     models_ / test_models::kEnhancerFile);
  const auto prepared = server_.client().Post("/prepare");
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->body, R"({"success": true})") << prepared->get_header_value("X-Lumaris-Reason");
  const json after = info();
  EXPECT_EQ(after["modelsLoaded"], true);
  for (const json& model : after["models"]) {
    SCOPED_TRACE(model.value("file", ""));
    EXPECT_EQ(model["loaded"], true);
    EXPECT_EQ(model["path"], (models_ / model.value("file", "")).string());
    EXPECT_EQ(model["providers"], json::array({"CPUExecutionProvider"}));
    EXPECT_EQ(model["providersNotUsed"], json::array());
    EXPECT_TRUE(model["sha256"].is_string());
  }
  EXPECT_EQ(after["providersRequested"], json::array({"CPUExecutionProvider"}));
}

TEST_F(ServiceInfo, TellsTheLimitsThresholdsFormatsAndRoutesItTakes) {
  const json answer = info();
  EXPECT_EQ(answer["limits"]["maxUploadBytes"], 5 << 20);
  EXPECT_EQ(answer["limits"]["maxImagePixels"], 1000000);
  EXPECT_EQ(answer["limits"]["maxInputBytes"], 1000000 * 8 + (64 << 20)) << "the default beside the pixel limit";
  EXPECT_EQ(answer["limits"]["uploadsAtOnce"], 16);
  EXPECT_EQ(answer["limits"]["requestTimeoutSeconds"], 10.0);
  EXPECT_DOUBLE_EQ(answer["thresholds"]["similarity"].get<double>(), 0.7);
  EXPECT_EQ(answer["thresholds"]["detectorSize"], "640x640");
  for (const char* extension : {".jpg", ".png", ".webp", ".tiff", ".bmp"}) {
    EXPECT_NE(answer["takes"]["imageExtensions"].dump().find(std::string("\"") + extension + "\""), std::string::npos)
        << extension;
  }
  EXPECT_EQ(answer["takes"]["videoExtensions"], json::array({".mp4", ".mov", ".m4v", ".mkv", ".webm", ".avi"}));
  const json routes = answer["routes"];
  for (const auto& [method, path] : {std::pair{"GET", "/info"},
                                     {"GET", "/status"},
                                     {"POST", "/uploads"},
                                     {"GET", "/task/<task_id>/result"},
                                     {"DELETE", "/task/<task_id>"}}) {
    EXPECT_NE(std::find(routes.begin(), routes.end(), json{{"method", method}, {"path", path}}), routes.end())
        << method << " " << path;
  }
}

// It names the user's files (the models, the uploads folder): local pages only, as the task routes.
TEST_F(ServiceInfo, OnlyLocalPagesReadIt) {
  const std::string request = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const RawResponse local = raw_exchange(server_.port(), request + "Origin: http://localhost:5173\r\n\r\n");
  EXPECT_EQ(local.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(local.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  const RawResponse other = raw_exchange(server_.port(), request + "Origin: https://example.org\r\n\r\n");
  EXPECT_EQ(other.status_line, "HTTP/1.1 403 Forbidden");
  const RawResponse preflight =
      raw_exchange(server_.port(),
                   "OPTIONS /info HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://example.org\r\n"
                   "Access-Control-Request-Method: GET\r\n\r\n");
  EXPECT_EQ(preflight.status_line, "HTTP/1.1 403 Forbidden");
}

}  // namespace
