// lumaris-fetch-models against a models location on a loopback port, a file://
// location and a local folder; and what the programs have built in.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pelora/models.hpp"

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

// A models location serving one body per file name and counting the requests it answers.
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
    // The same files on a stick: a folder whose name needs encoding in a file:// location.
    stick_ = folder_ / "usb stick #1";
    fs::create_directories(stick_);
    for (const pelora::ModelFile& model : pelora::kModelFiles) {
      const std::string body = std::string("model bytes of ") + model.file_name + std::string(5000, '#');
      bodies_[model.file_name] = body;
      mirror_.serve(model.file_name, body);
      write_bytes(stick_ / model.file_name, body);
    }
    // The tool reads the location from the environment: none unless a test sets it.
    ::unsetenv("FACE_MODELS_URL");
  }
  void TearDown() override {
    ::unsetenv("FACE_MODELS_URL");
    fs::remove_all(folder_);
  }

  // Runs the tool with the models location and the digests of `digests`; returns its exit status.
  int fetch(const std::map<std::string, std::string>& digests) {
    return fetch(digests, {"--url", mirror_.base_url(), "--no-progress"});
  }
  // The same with other arguments in place of the location's and --no-progress.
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
  fs::path stick_;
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

TEST_F(FetchModels, ALocationWithATrailingSlashServesTheSameFiles) {
  ASSERT_EQ(fetch(true_digests(), {"--url", mirror_.base_url() + "/"}), 0) << output_;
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

TEST(FetchModelsList, NamesEachModelWithItsDigestAndSize) {
  FILE* pipe = ::popen(LUMARIS_FETCH_MODELS " --list", "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) listing.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << listing;
  std::string expected;
  for (const pelora::ModelFile& model : pelora::kModelFiles) {
    std::ostringstream line;
    line << model.file_name << " " << model.sha256 << " about " << model.megabytes << " MB\n";
    expected += line.str();
  }
  EXPECT_EQ(listing, expected) << "the lines scripts/run.sh prints when the models are not in place";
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
    EXPECT_EQ(fetch({}, {"--url", mirror_.base_url(), "--no-progress", "--sha256", c.override_text}), 2)
        << "case " << c.name << ": " << output_;
    EXPECT_NE(output_.find(c.message), std::string::npos) << "case " << c.name << ": " << output_;
  }
  EXPECT_EQ(mirror_.requests(), 0) << "nothing is downloaded with a bad override";
  EXPECT_FALSE(fs::exists(models_)) << "nor is the models folder made";
}

// Each source puts the same four verified files in place: the location given on
// the command line or by FACE_MODELS_URL (http:// or file://), or a local folder.
TEST_F(FetchModels, EverySourceInstallsTheSameVerifiedFiles) {
  const std::string stick_location = "file://" + (folder_ / "usb%20stick%20%231").string();
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> models_url;
    int requests;  // at the loopback location
  } cases[] = {
      {"--url http://", {"--url", mirror_.base_url()}, std::nullopt, 4},
      {"FACE_MODELS_URL http://", {}, mirror_.base_url(), 4},
      {"FACE_MODELS_URL file://", {}, stick_location, 0},
      {"--url file://", {"--url", stick_location + "/"}, std::nullopt, 0},
      {"--from DIR", {"--from", stick_.string()}, std::nullopt, 0},
      {"--url over FACE_MODELS_URL", {"--url", mirror_.base_url()}, "file:///nowhere", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models_);
    const int requests_before = mirror_.requests();
    c.models_url ? ::setenv("FACE_MODELS_URL", c.models_url->c_str(), 1) : ::unsetenv("FACE_MODELS_URL");
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("--no-progress");
    ASSERT_EQ(fetch(true_digests(), arguments), 0) << "case " << c.name << ": " << output_;
    EXPECT_EQ(mirror_.requests() - requests_before, c.requests) << "case " << c.name;
    EXPECT_EQ(entries(models_), all_model_files()) << "case " << c.name << ": " << output_;
    for (const auto& [name, body] : bodies_) EXPECT_EQ(read_bytes(models_ / name), body) << c.name << ", " << name;
  }
  EXPECT_EQ(entries(stick_), all_model_files()) << "the source folder is left as it was";
}

// With no location and no folder nothing is fetched from anywhere: the files in
// place are verified, and the others named with what to do.
TEST_F(FetchModels, WithoutASourceNothingIsDownloadedAndTheReasonSaysWhatToDo) {
  fs::create_directories(models_);
  const std::string present = pelora::kModelFiles[0].file_name;
  const std::string damaged = pelora::kModelFiles[1].file_name;
  write_bytes(models_ / present, bodies_[present]);
  write_bytes(models_ / damaged, "damaged");

  EXPECT_EQ(fetch(true_digests(), {"--no-progress"}), 1) << output_;
  EXPECT_EQ(mirror_.requests(), 0);
  EXPECT_NE(output_.find(present + ": verified\n"), std::string::npos) << output_;
  EXPECT_NE(output_.find(damaged + ": present, digest differs (sha256 " + sha256_hex("damaged") + ", expected " +
                         sha256_hex(bodies_[damaged]) + ")\n"),
            std::string::npos)
      << "no 'fetching it again' when nothing can be fetched: " << output_;
  for (const std::string name : {pelora::kModelFiles[2].file_name, pelora::kModelFiles[3].file_name}) {
    EXPECT_NE(output_.find(name + ": missing\n"), std::string::npos) << name << ": " << output_;
  }
  const std::string reason = "lumaris-fetch-models: nothing was downloaded: put the four files in " + models_.string() +
                             ", or set FACE_MODELS_URL to a location that serves them\n";
  EXPECT_NE(output_.find(reason), std::string::npos) << output_;
  EXPECT_EQ(output_.find("FAILED"), std::string::npos) << "the lack of a source is said once: " << output_;
  EXPECT_EQ(entries(models_), (std::set<std::string>{present, damaged})) << output_;
  EXPECT_EQ(read_bytes(models_ / damaged), "damaged");
}

TEST_F(FetchModels, AFolderToCopyFromIsCheckedLikeALocation) {
  const std::string absent = pelora::kModelFiles[2].file_name;
  const std::string other = pelora::kModelFiles[3].file_name;
  fs::remove(stick_ / absent);
  write_bytes(stick_ / other, "another release");

  EXPECT_EQ(fetch(true_digests(), {"--from", stick_.string(), "--no-progress"}), 1) << output_;
  EXPECT_NE(output_.find(absent + ": FAILED: '" + (stick_ / absent).string() + "' does not exist\n"), std::string::npos)
      << output_;
  EXPECT_NE(output_.find(other + ": FAILED: sha256 digest of the file downloaded from 'file://"), std::string::npos)
      << output_;
  EXPECT_EQ(entries(models_),
            (std::set<std::string>{pelora::kModelFiles[0].file_name, pelora::kModelFiles[1].file_name}))
      << "only the verified files, nothing staged: " << output_;

  EXPECT_EQ(fetch(true_digests(), {"--from", stick_.string(), "--url", mirror_.base_url()}), 2) << output_;
  EXPECT_NE(output_.find("--url and --from name two sources"), std::string::npos) << output_;
}

// No program carries a download location: every https:// or http:// in them is
// followed by no host (the help text names the schemes alone).
TEST(BuiltInLocations, TheProgramsNameNoDownloadLocation) {
  // Where a scheme is followed by a host, the text names a location.
  const auto names_a_location = [](const std::string& text) {
    for (const std::string scheme : {"http://", "https://"}) {
      for (auto at = text.find(scheme); at != std::string::npos; at = text.find(scheme, at + 1)) {
        const std::size_t next = at + scheme.size();
        if (next < text.size() && (std::isalnum(static_cast<unsigned char>(text[next])) || text[next] == '[')) {
          return true;
        }
      }
    }
    return false;
  };
  ASSERT_TRUE(names_a_location("see https://models.example/lumaris/scrfd_2.5g.onnx")) << "the check sees a location";
  ASSERT_FALSE(names_a_location("https://, http:// or file:// base")) << "a scheme alone is no location";
  for (const char* program : {LUMARIS_SERVER, LUMARIS_FETCH_MODELS}) {
    const std::string bytes = read_bytes(program);
    ASSERT_GT(bytes.size(), 100000u) << program;
    std::size_t printable_runs = 0;
    for (std::size_t at = 0; at < bytes.size();) {
      std::size_t end = at;
      while (end < bytes.size() && std::isprint(static_cast<unsigned char>(bytes[end]))) ++end;
      if (end - at >= 4) {
        ++printable_runs;
        const std::string run = bytes.substr(at, end - at);
        EXPECT_FALSE(names_a_location(run)) << program << " holds '" << run << "'";
      }
      at = end + 1;
    }
    EXPECT_GT(printable_runs, 1000u) << program << ": the scan saw the program's text";
  }
}

}  // namespace
