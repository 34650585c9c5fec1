// Choosing faces, answered by the real binary on a loopback port with the
// generated test models: POST /faces lists an image's faces, and POST /task's
// "faceIndex", "replace" and "pairs" say which face goes in and which faces change.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/face_images.hpp"
#include "testing/server_process.hpp"

namespace fs = std::filesystem;
using face_images::Identity;
using nlohmann::json;

namespace {

// The group photo: two faces of one person and one of another, their footprints
// disjoint. Which of them is strongest is the detector's say: the tests ask.
const std::map<char, cv::Point> kGroup = {{'A', {60, 60}}, {'B', {250, 60}}, {'C', {150, 170}}};
const std::map<char, Identity> kGroupIdentity = {
    {'A', Identity::kPlain}, {'B', Identity::kPlain}, {'C', Identity::kHollow}};

cv::Mat group_image() {
  cv::Mat image = face_images::dark();
  for (const auto& [name, centre] : kGroup) face_images::draw_face(image, centre, kGroupIdentity.at(name));
  return image;
}

// Face images of one size, so that a face alone and the same face beside
// another are found with the same landmarks and give the same identity.
const cv::Point kLeft{80, 80}, kRight{240, 80};
cv::Mat face_image(const std::vector<std::pair<cv::Point, Identity>>& faces) {
  cv::Mat image = face_images::dark(320, 160);
  for (const auto& [centre, identity] : faces) face_images::draw_face(image, centre, identity);
  return image;
}

std::string result_body(const std::string& path) { return R"({"result": )" + json(path).dump() + "}"; }

class FaceChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    face_images::link_test_models(models_);
    fs::create_directories(images_);
    face_images::write_image(image("two.png"), face_image({{kLeft, Identity::kTinted}, {kRight, Identity::kHollow}}));
    face_images::write_image(image("plain_hollow.png"),
                             face_image({{kLeft, Identity::kPlain}, {kRight, Identity::kHollow}}));
    face_images::write_image(image("tinted.png"), face_image({{kLeft, Identity::kTinted}}));
    face_images::write_image(image("hollow.png"), face_image({{kRight, Identity::kHollow}}));
    face_images::write_image(image("plain.png"), face_image({{kLeft, Identity::kPlain}}));
    face_images::write_image(image("none.png"), face_images::dark());
    face_images::write_bytes(images_ / "broken.png", "not an image at all");
    face_images::write_image(image("group.png"), group_image());
    ASSERT_EQ(post("/prepare", json::object())->body, R"({"success": true})");
  }

  std::string image(const std::string& name) const { return (images_ / name).string(); }

  httplib::Result post(const std::string& path, const json& body, const httplib::Headers& headers = {}) {
    httplib::Client client = server_.client();
    return client.Post(path.c_str(), headers, body.dump(), "application/json");
  }

  // POST /faces' list for an image that has one.
  json faces_of(const std::string& path) {
    const auto answer = post("/faces", {{"image", path}});
    if (!answer) return "no answer: " + httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200) << answer->body;
    return json::parse(answer->body).at("faces");
  }

  // The index that POST /faces gives the group face whose box centre is nearest `centre`.
  std::map<char, int> group_indices() {
    const json faces = faces_of(image("group.png"));
    std::map<char, int> indices;
    for (const auto& [name, centre] : kGroup) {
      for (const json& face : faces) {
        const json& box = face.at("box");
        const double cx = (box[0].get<double>() + box[2].get<double>()) / 2;
        const double cy = (box[1].get<double>() + box[3].get<double>()) / 2;
        if (std::abs(cx - centre.x) < 4 && std::abs(cy - centre.y) < 4) indices[name] = face.at("index").get<int>();
      }
    }
    return indices;
  }

  face_images::TemporaryFolder folder_{"face-choice"};
  fs::path models_ = folder_.path() / "models";
  fs::path images_ = folder_.path() / "images";
  test_support::ServerProcess server_{{.environment = {{"FACE_MODELS_DIR", models_.string()}}}};
};

TEST_F(FaceChoice, FacesListsEveryFaceStrongestFirstWithItsThumbnail) {
  const json faces = faces_of(image("group.png"));
  ASSERT_EQ(faces.size(), 3u) << faces.dump();
  for (std::size_t k = 0; k < faces.size(); ++k) {
    const json& face = faces[k];
    EXPECT_EQ(face.at("index"), k);
    if (k > 0) {
      EXPECT_GT(faces[k - 1].at("score").get<double>(), face.at("score").get<double>()) << "strongest first";
    }
    const json& box = face.at("box");
    ASSERT_EQ(box.size(), 4u);
    const double side = box[2].get<double>() - box[0].get<double>();
    ASSERT_EQ(face.at("landmarks").size(), 5u);
    for (const json& point : face.at("landmarks")) {
      ASSERT_EQ(point.size(), 2u);
      EXPECT_GE(point[0].get<double>(), box[0].get<double>() - 1);
      EXPECT_LE(point[0].get<double>(), box[2].get<double>() + 1) << "a landmark lies in its face's box";
    }
    // The thumbnail shows the face: square like the mark, 96 pixels, mostly bright.
    const std::string bytes = face.at("thumbnail").get<std::string>();
    std::string decoded;
    int bits = 0;
    unsigned value = 0;
    for (const char c : bytes) {
      const auto digit = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
      if (digit == std::string_view::npos) break;
      value = value << 6 | static_cast<unsigned>(digit);
      if ((bits += 6) >= 8) decoded += static_cast<char>(value >> (bits -= 8) & 0xFF);
    }
    const cv::Mat thumbnail = cv::imdecode(std::vector<uchar>(decoded.begin(), decoded.end()), cv::IMREAD_COLOR);
    ASSERT_FALSE(thumbnail.empty()) << "the thumbnail is a JPEG in base64";
    EXPECT_EQ(std::max(thumbnail.cols, thumbnail.rows), 96);
    EXPECT_NEAR(thumbnail.cols, thumbnail.rows, 96 * 2 / side + 1) << "the box's shape";
    EXPECT_GT(cv::mean(thumbnail)[0], 120) << "the bright mark";
  }

  struct Case {
    const char* name;
    json body;
    int status;
    std::string answer;       // the whole body, when it is fixed
    std::string reason_part;  // in the reason header
  };
  const Case cases[] = {
      {"an image without a face", {{"image", image("none.png")}}, 200, R"({"faces": []})", ""},
      {"a missing file", {{"image", image("missing.png")}}, 200, R"({"faces": null})", "missing.png"},
      {"bytes that are not an image", {{"image", image("broken.png")}}, 200, R"({"faces": null})", "decoded"},
      {"no image member", {{"path", image("none.png")}}, 400, R"({"error": "Something went wrong!"})", "\"image\""},
      {"an image member that is no text", {{"image", 5}}, 400, R"({"error": "Something went wrong!"})", "text"},
      {"a body that is no object", json::array({image("none.png")}), 400, R"({"error": "Something went wrong!"})",
       "object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = post("/faces", c.body);
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
    EXPECT_NE(answer->get_header_value("X-Lumaris-Reason").find(c.reason_part), std::string::npos)
        << answer->get_header_value("X-Lumaris-Reason");
  }
}

TEST_F(FaceChoice, FacesAndTasksShareTheirMemos) {
  // Once listed, the group image is not read again while its file is the version
  // read: blanked in place with its stamp kept, it swaps as it was read.
  ASSERT_EQ(faces_of(image("group.png")).size(), 3u);
  face_images::blank_keeping_stamp(image("group.png"));
  const auto answer =
      post("/task",
           {{"id", "t"}, {"inputImage", image("group.png")}, {"targetFace", image("tinted.png")}, {"replace", "all"}});
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->body, result_body(image("group_output.png")));
  const cv::Mat output = face_images::read_image(image("group_output.png"));
  for (const auto& [name, centre] : kGroup) {
    EXPECT_GT(cv::norm(output(face_images::footprint(centre)), cv::NORM_INF), 40) << "face " << name << " swapped";
  }
}

TEST_F(FaceChoice, TheChoiceSaysWhichFaceGoesInAndWhichFacesChange) {
  const std::map<char, int> at = group_indices();
  ASSERT_EQ(at.size(), 3u) << "each group face is listed";
  const char strongest = at.at('A') == 0 ? 'A' : at.at('B') == 0 ? 'B' : 'C';
  ASSERT_NE(strongest, 'C') << "the hollow face scores lower than the full ones";
  const cv::Mat group = group_image();

  struct Case {
    const char* name;
    json members;                        // besides "id" and "inputImage"
    std::set<char> changed;              // the group faces that change; empty for a failure
    std::string failure;                 // a part of the reason of a {"result": null}
    std::optional<std::string> same_as;  // a case whose output is the same, byte for byte
  };
  const Case cases[] = {
      {"today's job", {{"targetFace", image("tinted.png")}}, {'A', 'B'}, "", std::nullopt},
      {"matching", {{"targetFace", image("tinted.png")}, {"replace", "matching"}}, {'A', 'B'}, "", "today's job"},
      {"all", {{"targetFace", image("tinted.png")}, {"replace", "all"}}, {'A', 'B', 'C'}, "", std::nullopt},
      {"strongest", {{"targetFace", image("tinted.png")}, {"replace", "strongest"}}, {strongest}, "", std::nullopt},
      {"the other person by index",
       {{"targetFace", image("tinted.png")}, {"replace", {at.at('C')}}},
       {'C'},
       "",
       std::nullopt},
      {"two indices in any order, one twice",
       {{"targetFace", image("tinted.png")}, {"replace", {at.at('C'), at.at('A'), at.at('C')}}},
       {'A', 'C'},
       "",
       std::nullopt},
      // The hollow mark holds more light than the tinted one: it is the stronger face of two.png.
      {"hollow alone", {{"targetFace", image("hollow.png")}, {"replace", "all"}}, {'A', 'B', 'C'}, "", std::nullopt},
      {"face 0 of a two-face image",
       {{"targetFace", image("two.png")}, {"faceIndex", 0}, {"replace", "all"}},
       {'A', 'B', 'C'},
       "",
       "hollow alone"},
      {"face 1 of a two-face image",
       {{"targetFace", image("two.png")}, {"faceIndex", 1}, {"replace", "all"}},
       {'A', 'B', 'C'},
       "",
       "all"},
      {"a reference image's person",
       {{"targetFace", image("tinted.png")}, {"replace", {{"reference", image("plain.png")}}}},
       {'A', 'B'},
       "",
       "today's job"},
      {"a reference image's second face",
       {{"targetFace", image("tinted.png")}, {"replace", {{"reference", image("plain_hollow.png")}, {"face", 1}}}},
       {'C'},
       "",
       "the other person by index"},
      {"pairs",
       {{"pairs",
         {{{"faceImage", image("hollow.png")}, {"replace", {at.at('A')}}},
          {{"faceImage", image("tinted.png")}, {"replace", {at.at('C')}}}}}},
       {'A', 'C'},
       "",
       std::nullopt},
      {"a face index past the face image's faces",
       {{"targetFace", image("two.png")}, {"faceIndex", 2}},
       {},
       "has no face 2 (it shows 2)",
       std::nullopt},
      {"an index past the input's faces",
       {{"targetFace", image("tinted.png")}, {"replace", {1, 7}}},
       {},
       "has no face 7 (it shows 3)",
       std::nullopt},
      {"a reference image without a face",
       {{"targetFace", image("tinted.png")}, {"replace", {{"reference", image("none.png")}}}},
       {},
       "no face found in the reference image",
       std::nullopt},
      {"a reference face past its faces",
       {{"targetFace", image("tinted.png")}, {"replace", {{"reference", image("two.png")}, {"face", 2}}}},
       {},
       "has no face 2",
       std::nullopt},
      {"an empty list of pairs", {{"pairs", json::array()}}, {}, "the list of pairs is empty", std::nullopt},
      {"a face image without a face",
       {{"targetFace", image("none.png")}, {"replace", "strongest"}},
       {},
       "no face found in the face image",
       std::nullopt},
  };
  std::map<std::string, std::string> outputs, output_paths;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    // Each case on a copy of its own: the same paths with the same choice would be answered from the memo.
    const std::string input = image("group_" + std::to_string(k) + ".png");
    const std::string output = image("group_" + std::to_string(k) + "_output.png");
    face_images::write_image(input, group);
    json body = c.members;
    body["id"] = c.name;
    body["inputImage"] = input;
    const auto answer = post("/task", body);
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    ASSERT_EQ(answer->status, 200) << answer->body;
    const std::string reason = answer->get_header_value("X-Lumaris-Reason");
    if (!c.failure.empty()) {
      EXPECT_EQ(answer->body, R"({"result": null})");
      EXPECT_NE(reason.find(c.failure), std::string::npos) << reason;
      EXPECT_FALSE(fs::exists(output)) << "a failed choice writes nothing";
      continue;
    }
    ASSERT_EQ(answer->body, result_body(output)) << reason;
    const cv::Mat swapped = face_images::read_image(output);
    ASSERT_EQ(swapped.size(), group.size());
    for (const auto& [name, centre] : kGroup) {
      const cv::Rect footprint = face_images::footprint(centre);
      EXPECT_EQ(cv::norm(swapped(footprint), group(footprint), cv::NORM_INF) > 40, c.changed.contains(name))
          << "face " << name;
    }
    outputs[c.name] = face_images::read_bytes(output);
    output_paths[c.name] = output;
    if (c.same_as) {
      EXPECT_TRUE(outputs.at(*c.same_as) == outputs[c.name]) << "the output differs from that of " << *c.same_as;
    }
  }
  // Each swap of the pairs puts in its own face: the pair's faces look as when swapped alone.
  const cv::Mat paired = face_images::read_image(output_paths.at("pairs"));
  const auto alone = [&](const std::string& face, int index) {
    const std::string input = image("alone_" + face);
    face_images::write_image(input, group);
    post("/task", {{"id", "alone"}, {"inputImage", input}, {"targetFace", image(face)}, {"replace", {index}}});
    return face_images::read_image(image("alone_" + fs::path(face).stem().string() + "_output.png"));
  };
  const cv::Rect a = face_images::footprint(kGroup.at('A')), c = face_images::footprint(kGroup.at('C'));
  EXPECT_EQ(cv::norm(paired(a), alone("hollow.png", at.at('A'))(a), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(paired(c), alone("tinted.png", at.at('C'))(c), cv::NORM_INF), 0);
}

TEST_F(FaceChoice, AMalformedChoiceIsABadRequest) {
  const json pair = {{"faceImage", image("tinted.png")}};
  struct Case {
    const char* name;
    json members;
    std::string reason_part;
  };
  const Case cases[] = {
      {"a negative face index", {{"targetFace", image("tinted.png")}, {"faceIndex", -1}}, "\"faceIndex\""},
      {"a face index as text", {{"targetFace", image("tinted.png")}, {"faceIndex", "1"}}, "\"faceIndex\""},
      {"a fractional face index", {{"targetFace", image("tinted.png")}, {"faceIndex", 1.5}}, "\"faceIndex\""},
      {"an unknown word", {{"targetFace", image("tinted.png")}, {"replace", "everyone"}}, "\"replace\""},
      {"a list with a text", {{"targetFace", image("tinted.png")}, {"replace", {0, "1"}}}, "\"replace[1]\""},
      {"a reference without its path",
       {{"targetFace", image("tinted.png")}, {"replace", {{"face", 1}}}},
       "\"reference\""},
      {"a misspelt reference member",
       {{"targetFace", image("tinted.png")}, {"replace", {{"reference", image("two.png")}, {"faces", 1}}}},
       "\"faces\""},
      {"pairs that are no list", {{"pairs", pair}}, "\"pairs\""},
      {"pairs beside a face image", {{"pairs", {pair}}, {"targetFace", image("tinted.png")}}, "together"},
      {"a pair without its face image", {{"pairs", {{{"faceIndex", 1}}}}}, "\"pairs[0]\""},
      {"a pair with a bad index",
       {{"pairs", {pair, {{"faceImage", image("two.png")}, {"faceIndex", -2}}}}},
       "\"pairs[1].faceIndex\""},
      {"seventeen pairs", {{"pairs", json(std::vector<json>(17, pair))}}, "at most 16"},
      {"neither a face image nor pairs", json::object(), "\"targetFace\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json body = c.members;
    body["id"] = "bad";
    body["inputImage"] = image("group.png");
    const auto answer = post("/task", body);
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, R"({"error": "Something went wrong!"})");
    EXPECT_NE(answer->get_header_value("X-Lumaris-Reason").find(c.reason_part), std::string::npos)
        << answer->get_header_value("X-Lumaris-Reason");
  }
  EXPECT_FALSE(fs::exists(image("group_output.png"))) << "no bad request ran a job";
}

TEST(FacesOrigins, LocalPagesAndAllowedOriginsMayListFaces) {
  face_images::TemporaryFolder folder("faces-origins");
  face_images::write_image(folder / "none.png", face_images::dark());
  const fs::path models = folder.path() / "models";
  face_images::link_test_models(models);
  const test_support::ServerProcess open_to_all({.environment = {{"FACE_MODELS_DIR", models.string()}}});
  const test_support::ServerProcess narrowed(
      {.environment = {{"FACE_MODELS_DIR", models.string()}, {"FACE_SERVER_ALLOWED_ORIGINS", "https://ui.example"}}});
  struct Case {
    const char* name;
    const test_support::ServerProcess& server;
    const char* method;
    const char* path;
    std::optional<std::string> origin;
    int status;
    std::optional<std::string> allow_origin;
  };
  const Case cases[] = {
      {"no origin", open_to_all, "POST", "/faces", std::nullopt, 200, std::nullopt},
      {"localhost on a port", open_to_all, "POST", "/faces", "http://localhost:5173", 200, "http://localhost:5173"},
      {"a 127 address over https", open_to_all, "POST", "/faces", "https://127.3.2.1", 200, "https://127.3.2.1"},
      {"IPv6 loopback", open_to_all, "POST", "/faces", "http://[::1]:8080", 200, "http://[::1]:8080"},
      {"a file page", open_to_all, "POST", "/faces", "null", 200, "null"},
      {"a web site", open_to_all, "POST", "/faces", "https://example.org", 403, std::nullopt},
      {"a name that starts like localhost", open_to_all, "POST", "/faces", "http://localhost.example.org", 403,
       std::nullopt},
      {"a local origin with a path", open_to_all, "POST", "/faces", "http://localhost/x", 403, std::nullopt},
      {"a web site's pre-flight", open_to_all, "OPTIONS", "/faces", "https://example.org", 403, std::nullopt},
      {"a local pre-flight", open_to_all, "OPTIONS", "/faces", "http://localhost:5173", 200, "http://localhost:5173"},
      {"a web site's task, as before", open_to_all, "OPTIONS", "/task", "https://example.org", 200, "*"},
      {"an allowed origin", narrowed, "POST", "/faces", "https://ui.example", 200, "https://ui.example"},
      {"a local page beside the allowed origins", narrowed, "POST", "/faces", "http://127.0.0.1:3000", 200,
       "http://127.0.0.1:3000"},
      {"another web site beside them", narrowed, "POST", "/faces", "https://example.org", 403, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client = c.server.client();
    httplib::Headers headers;
    if (c.origin) headers.emplace("Origin", *c.origin);
    const std::string body = json{{"image", folder / "none.png"}}.dump();
    const auto answer = std::string(c.method) == "POST" ? client.Post(c.path, headers, body, "application/json")
                                                        : client.Options(c.path, headers);
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, c.status) << answer->body;
    EXPECT_EQ(answer->has_header("Access-Control-Allow-Origin"), c.allow_origin.has_value());
    EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), c.allow_origin.value_or(""));
    if (c.status == 403) {
      EXPECT_NE(answer->get_header_value("X-Lumaris-Reason").find(*c.origin), std::string::npos);
    } else if (std::string(c.path) == "/faces") {
      EXPECT_EQ(answer->get_header_value("Vary"), "Origin");
      if (std::string(c.method) == "POST") {
        EXPECT_EQ(answer->body, R"({"faces": []})");
      } else {
        EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Private-Network"), "true");
      }
    }
  }
}

}  // namespace
