// lumaris-fetch-models against a mirror on a loopback port.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "face/face.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.insert(fs::relative(entry.path(), folder).string());
  }
  return names;
}

// A mirror serving one body per file name and counting the requests it answers.
class Mirror {
 public:
  Mirror() {
    server_.Get(R"(/models/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string name = request.matches[1];
      ++requests_;
      std::lock_guard lock(mutex_);
      const auto body = bodies_.find(name);
      if (body == bodies_.end()) {
        response.status = 404;
        return;
      }
      response.set_content(body->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Mirror() {
    server_.stop();
    thread_.join();
  }
  void serve(const std::string& name, const std::string& body) {
    std::lock_guard lock(mutex_);
    bodies_[name] = body;
  }
  void withdraw(const std::string& name) {
    std::lock_guard lock(mutex_);
    bodies_.erase(name);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/models"; }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::atomic<int> requests_{0};
  int port_ = -1;
  std::thread thread_;
};

class FetchModels : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "fetch-models-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    models_ = folder_ / "models";
    for (const pelora::ModelFile& model : pelora::kModelFiles) {
      const std::string body = std::string("model bytes of ") + model.file_name + std::string(5000, '#');
      bodies_[model.file_name] = body;
      mirror_.serve(model.file_name, body);
    }
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs the tool with the mirror and the digests of `digests`; returns its exit status.
  int fetch(const std::map<std::string, std::string>& digests) {
    return fetch(digests, {"--mirror", mirror_.base_url(), "--no-progress"});
  }
  // The same with other arguments in place of the mirror's and --no-progress.
  int fetch(const std::map<std::string, std::string>& digests, const std::vector<std::string>& other_arguments) {
    std::vector<std::string> arguments{LUMARIS_FETCH_MODELS, "--models-dir", models_.string()};
    arguments.insert(arguments.end(), other_arguments.begin(), other_arguments.end());
    for (const auto& [name, digest] : digests) {
      arguments.push_back("--sha256");
      arguments.push_back(name + "=" + digest);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder_ / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    output_ = read_bytes(folder_ / "stderr.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::map<std::string, std::string> true_digests() const {
    std::map<std::string, std::string> digests;
    for (const auto& [name, body] : bodies_) digests[name] = sha256_hex(body);
    return digests;
  }

  std::set<std::string> all_model_files() const {
    std::set<std::string> names;
    for (const auto& [name, body] : bodies_) names.insert(name);
    return names;
  }

  fs::path folder_;
  fs::path models_;
  std::map<std::string, std::string> bodies_;
  Mirror mirror_;
  std::string output_;
};

TEST_F(FetchModels, InstallsTheFourModelsVerifiedAndAgainOnlyChecksThem) {
  ASSERT_EQ(fetch(true_digests()), 0) << output_;
  EXPECT_EQ(mirror_.requests(), 4) << output_;
  EXPECT_EQ(entries(models_), all_model_files()) << "the models folder holds exactly the four files\n" << output_;
  for (const auto& [name, body] : bodies_) EXPECT_EQ(read_bytes(models_ / name), body) << "case " << name;

  ASSERT_EQ(fetch(true_digests()), 0) << output_;
  EXPECT_EQ(mirror_.requests(), 4) << "a second run downloaded again\n" << output_;
  for (const auto& [name, body] : bodies_) {
    EXPECT_NE(output_.find(name + ": verified"), std::string::npos) << "case " << name << "\n" << output_;
  }
}

TEST_F(FetchModels, ReplacesOnlyAFileWhoseDigestDiffers) {
  ASSERT_EQ(fetch(true_digests()), 0) << output_;
  const std::string damaged = pelora::kModelFiles[2].file_name;
  write_bytes(models_ / damaged, "damaged");
  ASSERT_EQ(fetch(true_digests()), 0) << output_;
  EXPECT_EQ(mirror_.requests(), 5) << "exactly the damaged file is fetched again\n" << output_;
  EXPECT_EQ(read_bytes(models_ / damaged), bodies_[damaged]);
  EXPECT_EQ(entries(models_), all_model_files()) << output_;
}

TEST_F(FetchModels, AFileThatCantBeVerifiedIsNotInstalled) {
  const std::string wrong_digest = pelora::kModelFiles[0].file_name;
  const std::string not_served = pelora::kModelFiles[3].file_name;
  std::map<std::string, std::string> digests = true_digests();
  digests[wrong_digest] = sha256_hex("other bytes");
  mirror_.withdraw(not_served);

  EXPECT_EQ(fetch(digests), 1) << output_;
  for (const std::string& name : {wrong_digest, not_served}) {
    EXPECT_FALSE(fs::exists(models_ / name)) << "case " << name << "\n" << output_;
    EXPECT_NE(output_.find(name + ": FAILED"), std::string::npos) << "case " << name << "\n" << output_;
  }
  std::set<std::string> expected = all_model_files();
  expected.erase(wrong_digest);
  expected.erase(not_served);
  EXPECT_EQ(entries(models_), expected) << "only the verified files, no temporary or staged file\n" << output_;
}

TEST_F(FetchModels, InstalledFilesAreReadableByEveryone) {
  const mode_t previous_mask = ::umask(077);
  const int status = fetch(true_digests());
  ::umask(previous_mask);
  ASSERT_EQ(status, 0) << output_;
  const auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  for (const auto& [name, body] : bodies_) {
    EXPECT_EQ(fs::status(models_ / name).permissions(), readable) << "case " << name;
  }
}

TEST_F(FetchModels, AFileWithAnotherDigestIsReportedAsPresentAndKeptWhenNoneCanBeFetched) {
  ASSERT_EQ(fetch(true_digests()), 0) << output_;
  const std::string other_release = pelora::kModelFiles[1].file_name;
  const std::string removed = pelora::kModelFiles[3].file_name;
  write_bytes(models_ / other_release, "another release");
  fs::remove(models_ / removed);
  mirror_.withdraw(other_release);
  mirror_.withdraw(removed);

  EXPECT_EQ(fetch(true_digests()), 1) << output_;
  EXPECT_NE(output_.find(other_release + ": present, digest differs (sha256 " + sha256_hex("another release") +
                         ", expected " + sha256_hex(bodies_[other_release]) + ")"),
            std::string::npos)
      << output_;
  EXPECT_NE(output_.find("2 of 4 models are not in place in " + models_.string() + ": " + other_release +
                         " (present, digest differs), " + removed + " (missing)\n"),
            std::string::npos)
      << output_;
  EXPECT_EQ(read_bytes(models_ / other_release), "another release") << "a failed fetch keeps the file that was there";
  EXPECT_FALSE(fs::exists(models_ / removed));
}

TEST_F(FetchModels, AMirrorWithATrailingSlashServesTheSameFiles) {
  ASSERT_EQ(fetch(true_digests(), {"--mirror", mirror_.base_url() + "/"}), 0) << output_;
  EXPECT_EQ(mirror_.requests(), 4) << output_;
  for (const auto& [name, body] : bodies_) EXPECT_EQ(read_bytes(models_ / name), body) << "case " << name;
  // Its stderr is a file here: the progress is written as lines, never redrawn.
  EXPECT_EQ(output_.find('\r'), std::string::npos) << output_;
  std::size_t finished_lines = 0;
  for (auto at = output_.find("\n100% "); at != std::string::npos; at = output_.find("\n100% ", at + 1)) {
    ++finished_lines;
  }
  EXPECT_EQ(finished_lines, 4u) << "one finished line per file: " << output_;
}

TEST(FetchModelsList, NamesEachModelWithItsLocationAndDigest) {
  FILE* pipe = ::popen(LUMARIS_FETCH_MODELS " --list", "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) listing.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << listing;
  std::string expected;
  for (const pelora::ModelFile& model : pelora::kModelFiles) {
    expected += std::string(model.file_name) + " " + model.source.url + " " + model.source.sha256 + "\n";
  }
  EXPECT_EQ(listing, expected) << "the lines scripts/run.sh prints when the fetch failed";
}

TEST_F(FetchModels, DigestOverridesAreCheckedBeforeAnyDownload) {
  const std::string detector = pelora::kModelFiles[0].file_name;
  const std::string digits(64, 'a');
  const struct {
    const char* name;
    std::string override_text;
    std::string message;
  } cases[] = {
      {"too short", detector + "=abc123", "a SHA-256 digest is 64 hexadecimal digits"},
      {"not hexadecimal", detector + "=" + std::string(63, 'a') + "g", "a SHA-256 digest is 64 hexadecimal digits"},
      {"too long", detector + "=" + std::string(65, 'a'), "a SHA-256 digest is 64 hexadecimal digits"},
      {"unknown file", "scrfd.onnx=" + digits, "'scrfd.onnx', which is not a model file"},
      {"no file name", std::string("=").append(digits), "--sha256 takes FILE=DIGEST"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fetch({}, {"--mirror", mirror_.base_url(), "--no-progress", "--sha256", c.override_text}), 2)
        << "case " << c.name << ": " << output_;
    EXPECT_NE(output_.find(c.message), std::string::npos) << "case " << c.name << ": " << output_;
  }
  EXPECT_EQ(mirror_.requests(), 0) << "nothing is downloaded with a bad override";
  EXPECT_FALSE(fs::exists(models_)) << "nor is the models folder made";
}

}  // namespace
