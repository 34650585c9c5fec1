// POST /uploads against the real binary on a loopback port: what is stored,
// under which name, within which limits, and that nothing is left of an upload
// that broke off.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/face_images.hpp"
#include "testing/server_process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::RawResponse;

namespace {

// The digest is computed in one call that sets `size` to the bytes written, 32 for SHA-256, so the
// result has 64 lowercase digits. Each byte gives its high half first: 0xAF becomes "af". Tests
// compare this text with file names, so its case and length matter.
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

// `size` bytes that start with `magic` and differ by `seed`.
std::string body_of(const std::string& magic, std::size_t size, int seed = 0) {
  // `size` must be at least `magic.size()`: the magic overwrites the first bytes and keeps the
  // length only then.
  std::string bytes(size, '\0');
  // The cast keeps the low eight bits: with seed 1 and n = 4, (524 + 7919) >> 3 is 1055, stored as
  // 0x1F. Equal arguments give equal bytes and so the same digest, which is why tests that need
  // separate files pass different seeds or sizes.
  for (std::size_t n = 0; n < size; ++n) bytes[n] = static_cast<char>((n * 131 + seed * 7919) >> 3);
  return bytes.replace(0, magic.size(), magic);
}

// A given length is declared as it stands and not compared with any body, which lets tests promise
// more than they send. Without one the head announces chunks, and the caller has to frame the body
// itself. The closing blank line is included, so the body is appended directly.
std::string upload_head(const std::string& content_type, std::optional<std::size_t> length) {
  std::string head = "POST /uploads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type + "\r\n";
  head += length ? "Content-Length: " + std::to_string(*length) + "\r\n" : "Transfer-Encoding: chunked\r\n";
  return head + "\r\n";
}

const std::string kJpeg = "\xFF\xD8\xFF\xE0";
const std::string kPng = "\x89PNG\r\n\x1A\n";

// Gives each test its own uploads and models folders and a server that runs only once `start` is
// called. The delay lets a test set limits, fill the models folder or mount a file system first.
// `upload` dereferences `server_`, so `start` has to come before it.
class Uploads : public ::testing::Test {
 protected:
  // The two folder variables are added to the caller's, so a test names only the limits it
  // changes.
  void start(std::vector<std::pair<std::string, std::string>> environment = {}) {
    environment.emplace_back("FACE_UPLOADS_DIR", uploads_.string());
    environment.emplace_back("FACE_MODELS_DIR", models_.string());
    server_.emplace(test_support::ServerOptions{.environment = environment});
  }

  // Declares the body's true size; tests that need a wrong length, chunks or pauses build the
  // exchange from `upload_head` themselves.
  RawResponse upload(const std::string& content_type, const std::string& body) {
    return test_support::raw_exchange(server_->port(), upload_head(content_type, body.size()) + body);
  }

  // The files in the uploads folder, hidden ones included.
  std::set<std::string> stored() const {
    // A folder that does not exist counts as empty, so the checks that nothing is left hold
    // whether or not the service has created it.
    return fs::exists(uploads_) ? face_images::entries(uploads_) : std::set<std::string>{};
  }

  // The order of these members matters: both paths are derived from `folder_`, and `server_` comes
  // last so that it is destroyed first, while the folder it writes to is still there.
  face_images::TemporaryFolder folder_{"uploads"};
  fs::path uploads_ = folder_.path() / "uploads";
  fs::path models_ = folder_.path() / "models";
  std::optional<test_support::ServerProcess> server_;
};

TEST_F(Uploads, AFileIsStoredOnceUnderItsDigestAndTheExtensionOfItsType) {
  start();
  // The cases cover both ways to an extension. A specific type decides by itself, whatever its
  // letter case or parameters: "anything" sent as Video/MP4 becomes .mp4. For
  // application/octet-stream the leading bytes decide. Magics with zero bytes need an explicit
  // length, or the string would end at the first zero. Their literals are split before "ftyp"
  // because f is a hex digit and would be read as part of the escape.
  const struct {
    const char* type;
    std::string body;
    const char* extension;
  } cases[] = {
      {"image/jpeg", body_of(kJpeg, 5000, 1), ".jpg"},
      {"image/png; charset=binary", body_of(kPng, 300000, 2), ".png"},
      {"application/octet-stream", body_of(kJpeg, 700, 3), ".jpg"},
      {"application/octet-stream",
       body_of(std::string("\0\0\0\x20"
                           "ftypisom",
                           12),
               900, 4),
       ".mp4"},
      {"application/octet-stream",
       body_of(std::string("\0\0\0\x14"
                           "ftypqt  ",
                           12),
               900, 5),
       ".mov"},
      {"application/octet-stream", body_of(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), 900, 6), ".webp"},
      {"video/webm", body_of("\x1A\x45\xDF\xA3", 900, 7), ".webm"},
      {"Video/MP4", body_of("anything", 900, 8), ".mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const RawResponse response = upload(c.type, c.body);
    // Stops the test here on a refusal, since the lines below parse the body as JSON.
    ASSERT_EQ(response.status_line, "HTTP/1.1 201 Created") << response.header("X-Lumaris-Reason").value_or("");
    const fs::path expected = uploads_ / (sha256_hex(c.body) + c.extension);
    // Compares the whole object, so an additional field in the answer fails as well as a wrong
    // path.
    EXPECT_EQ(json::parse(response.body), json({{"path", expected.string()}}));
    EXPECT_EQ(face_images::read_bytes(expected), c.body);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
  }
  const std::set<std::string> before = stored();
  // Every case has different bytes and thus its own name, so the count must equal the number of
  // cases; one leftover file of any name would raise it.
  EXPECT_EQ(before.size(), std::size(cases)) << "no temporary is left";
  // A repeat is answered 201 like the first upload, so a client need not tell the two apart.
  EXPECT_EQ(upload("image/jpeg", cases[0].body).status_line, "HTTP/1.1 201 Created");
  EXPECT_EQ(stored(), before) << "the same bytes again are stored once";
}

TEST_F(Uploads, WhatIsNotAnImageOrVideoIsRefusedAndLeavesNothing) {
  start();
  // The first case carries JPEG bytes under text/plain: a type that is neither image, video nor
  // octet-stream is refused without regard to the content. The last is the reverse, an accepted
  // type whose bytes match no known format.
  const struct {
    const char* type;
    std::string body;
    const char* reason;  // a text it holds
  } cases[] = {
      {"text/plain", body_of(kJpeg, 100), "not \"text/plain\""},
      {"application/json", "{}", "not \"application/json\""},
      {"application/octet-stream", body_of("plain words", 100), "not an image or video that this service reads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const RawResponse response = upload(c.type, c.body);
    EXPECT_EQ(response.status_line, "HTTP/1.1 415 Unsupported Media Type");
    EXPECT_NE(response.header("X-Lumaris-Reason").value_or("").find(c.reason), std::string::npos)
        << response.header("X-Lumaris-Reason").value_or("no reason");
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(Uploads, LimitsAreKeptBeforeAnythingIsStoredAndTheBudgetDropsTheOldest) {
  start({{"FACE_MAX_UPLOAD_MB", "1"}, {"FACE_UPLOADS_BUDGET_MB", "2"}});
  // One byte over the limit, 1,048,577, so an off-by-one in the comparison would show.
  const std::string too_long = body_of(kJpeg, (1 << 20) + 1);
  const RawResponse declared = upload("image/jpeg", too_long);
  EXPECT_EQ(declared.status_line, "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(declared.header("X-Lumaris-Reason"), "body over 1,048,576 bytes");

  // The same body without a declared length: the service can find the excess only by counting what
  // arrives, after it has already taken in a full megabyte.
  std::string chunked = upload_head("image/jpeg", std::nullopt);
  // Makes 16 pieces of 65,536 bytes, each announced as "10000" in hex, and a last one of a single
  // byte, announced as "1"; `substr` shortens that one by itself.
  for (std::size_t at = 0; at < too_long.size(); at += 65536) {
    const std::string piece = too_long.substr(at, 65536);
    std::ostringstream size;
    size << std::hex << piece.size();
    chunked += size.str() + "\r\n" + piece + "\r\n";
  }
  const RawResponse streamed = test_support::raw_exchange(server_->port(), chunked + "0\r\n\r\n");
  EXPECT_EQ(streamed.status_line, "HTTP/1.1 413 Payload Too Large") << "a chunked body over the limit";
  EXPECT_TRUE(stored().empty()) << "nothing of a refused upload is kept";

  std::vector<std::string> paths;
  // Each body is 921,600 bytes, under the limit for one upload. Two make 1,843,200 and fit the
  // budget of 2 MB; the third brings 2,764,800, and dropping one file is enough to get back under
  // it. The seed `n` keeps the three from sharing a digest and being stored as one.
  for (int n = 0; n < 3; ++n) {
    const RawResponse response = upload("image/jpeg", body_of(kJpeg, 900 * 1024, n));
    ASSERT_EQ(response.status_line, "HTTP/1.1 201 Created");
    paths.push_back(json::parse(response.body)["path"]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // apart in modification time
  }
  EXPECT_FALSE(fs::exists(paths[0])) << "the oldest upload goes when the folder passes its budget";
  EXPECT_TRUE(fs::exists(paths[1]));
  EXPECT_TRUE(fs::exists(paths[2]));
}

TEST_F(Uploads, UploadsOlderThanADayGoAndOtherFilesStay) {
  start();
  fs::create_directories(uploads_);
  // Sixty-four hex digits have the form of a digest, though the files hold only "x": the name
  // alone marks them as the service's. `not_ours` has an image extension and the same age, but no
  // such name.
  const std::string old_upload = (uploads_ / (std::string(64, 'a') + ".jpg")).string();
  const std::string old_output = (uploads_ / (std::string(64, 'b') + "_output.png")).string();
  const std::string not_ours = (uploads_ / "notes.jpg").string();
  const std::string fresh = (uploads_ / (std::string(64, 'c') + ".png")).string();
  // Written after `start`, so clearing the folder at startup alone would not pass this test.
  for (const std::string& path : {old_upload, old_output, not_ours, fresh}) face_images::write_bytes(path, "x");
  const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  // Has to follow the writing, which sets the modification time to now. `fresh` is left out and
  // keeps that time, so it differs from the removed files by age and not by form.
  for (const std::string& path : {old_upload, old_output, not_ours}) fs::last_write_time(path, two_days_ago);

  // This upload is what gives the service occasion to clear old files; the checks follow its
  // answer directly, without waiting.
  ASSERT_EQ(upload("image/jpeg", body_of(kJpeg, 100)).status_line, "HTTP/1.1 201 Created");
  EXPECT_FALSE(fs::exists(old_upload));
  EXPECT_FALSE(fs::exists(old_output)) << "outputs of uploads are uploads' files too";
  EXPECT_TRUE(fs::exists(not_ours)) << "a file the service did not name is never touched";
  EXPECT_TRUE(fs::exists(fresh));
}

TEST_F(Uploads, ASteadyUploadOutlastsTheTimeoutAndAStalledOrBrokenOneLeavesNothing) {
  start({{"FACE_SERVER_REQUEST_TIMEOUT", "1"}});
  // Twelve pieces of 8,192 bytes, 98,304 in all. Sent with pauses they take three times the
  // timeout of one second, so a limit on the whole request would cut this upload off.
  const std::string body = body_of(kJpeg, 12 * 8192);
  {
    auto socket = test_support::connect_to_loopback(server_->port());
    ASSERT_TRUE(socket);
    test_support::send_all(*socket, upload_head("image/jpeg", body.size()));
    for (std::size_t at = 0; at < body.size(); at += 8192) {
      test_support::send_all(*socket, body.substr(at, 8192));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));  // three seconds in all, a piece well within one
    }
    const RawResponse response = test_support::parse_response(test_support::read_to_end(socket->fd()));
    EXPECT_EQ(response.status_line, "HTTP/1.1 201 Created") << "a steady upload is never cut off";
  }
  const std::set<std::string> after_steady = stored();
  ASSERT_EQ(after_steady.size(), 1u);

  {
    auto stalled = test_support::connect_to_loopback(server_->port());
    ASSERT_TRUE(stalled);
    // Declares 100,000 bytes and sends half, then keeps the connection open, so only the timeout
    // can end it.
    test_support::send_all(*stalled, upload_head("image/jpeg", 100000) + body_of(kJpeg, 50000, 1));
    const std::string answer = test_support::read_to_end(stalled->fd());
    EXPECT_EQ(answer, "") << "a stalled upload is closed without an answer";
  }
  {
    auto broken = test_support::connect_to_loopback(server_->port());
    ASSERT_TRUE(broken);
    // The socket is closed at the end of this block with half of the body outstanding, so here the
    // service meets a closed connection instead of silence.
    test_support::send_all(*broken, upload_head("image/jpeg", 100000) + body_of(kJpeg, 50000, 2));
  }
  // Shorter than the timeout of one second: the file has to go because the connection closed, not
  // because time ran out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(stored(), after_steady) << "an upload that broke off leaves no file";
}

// Sixteen uploads stream at once, each holding a descriptor and its piece of
// the body, not the body: the seventeenth is refused, and once they are gone so
// are their descriptors and files.
TEST_F(Uploads, AtMostSixteenArriveAtOnceWithinBoundedDescriptorsAndMemory) {
  start({{"FACE_SERVER_REQUEST_TIMEOUT", "120"}});  // none is cut off while the others are sent
  // Both baselines are taken after the start and before the first connection, so what the service
  // holds anyway is not counted as the uploads'.
  const int descriptors_before = server_->open_descriptors();
  const std::size_t resident_before = server_->resident_bytes();
  constexpr std::size_t kSentEach = 4 << 20;
  std::vector<test_support::Socket> uploads;
  for (int n = 0; n < 16; ++n) {
    auto socket = test_support::connect_to_loopback(server_->port());
    ASSERT_TRUE(socket);
    // Half of the declared 8 MiB is sent, so that no upload can finish and free its place while
    // the others are counted.
    test_support::send_all(*socket, upload_head("image/jpeg", 2 * kSentEach) + body_of(kJpeg, kSentEach, n));
    uploads.push_back(std::move(*socket));
  }
  // Each is counted once the service has opened its file beside its socket.
  const auto opened = std::chrono::steady_clock::now() + test_support::kAnswerLimit;
  // Sending returns without word from the service that the file is open, hence the polling up to a
  // deadline. The loop ends at 32 more descriptors or more, and the exact number is checked below.
  while (server_->open_descriptors() < descriptors_before + 2 * 16 && std::chrono::steady_clock::now() < opened) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int held = server_->open_descriptors() - descriptors_before;
  const std::size_t grown = server_->resident_bytes() - std::min(resident_before, server_->resident_bytes());
  std::cout << "16 uploads of 4 MiB so far: " << held << " descriptors, resident memory grown by " << (grown >> 20)
            << " MiB\n";
  EXPECT_EQ(held, 2 * 16) << "a socket and a file each";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow and quarantine take memory too
  // Half of the 64 MiB sent: buffering whole bodies would pass this bound by far, while small
  // pieces for each upload stay under it.
  EXPECT_LT(grown, std::size_t{32} << 20) << "the 64 MiB sent are held in memory";
#endif
  const RawResponse refused = upload("image/jpeg", body_of(kJpeg, 100, 99));
  EXPECT_EQ(refused.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused.header("X-Lumaris-Reason"), "16 uploads arrive already");

  // Closes all sixteen connections in the middle of their bodies.
  uploads.clear();
  const auto deadline = std::chrono::steady_clock::now() + test_support::kAnswerLimit;
  while (server_->open_descriptors() > descriptors_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // At most, not exactly: the service may by now hold fewer descriptors than when the baseline was
  // taken.
  EXPECT_LE(server_->open_descriptors(), descriptors_before) << "broken uploads keep descriptors open";
  EXPECT_EQ(upload("image/jpeg", body_of(kJpeg, 100, 100)).status_line, "HTTP/1.1 201 Created") << "room again";
  // The one file is that of the upload just accepted; the refused one and the sixteen broken ones
  // add none.
  EXPECT_EQ(stored().size(), 1u) << "nothing of the broken uploads is left";
}

// A chunked upload's trailer is held to the limit of every other body's.
TEST_F(Uploads, AnOverlongTrailerIsRefusedAndLeavesNothing) {
  start();
  const std::string body = body_of(kPng, 5000);
  std::ostringstream size;
  size << std::hex << body.size();
  // The single chunk, announced as "1388" for 5,000 bytes, is complete and valid, and the fault
  // comes only after the final zero chunk. By then the whole body has been received, and it still
  // must not be kept.
  const RawResponse response =
      test_support::raw_exchange(server_->port(), upload_head("image/png", std::nullopt) + size.str() + "\r\n" + body +
                                                      "\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n");
  EXPECT_EQ(response.status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(response.header("X-Lumaris-Reason"),
            "a trailer field (X-T) is 70,000 bytes, over the 65,533 a field may hold");
  EXPECT_TRUE(stored().empty());
}

// A folder on a tmpfs of 1 MiB, mounted in a mount namespace of this test's
// own, which the service inherits and which goes with them: writes there fail
// with ENOSPC, as on a full disk.
TEST_F(Uploads, AFullDiskGivesTheReasonAndLeavesNoFile) {
  // Making every mount private comes before the tmpfs is mounted, or that mount could spread to
  // the namespace this one was copied from. If either step is not permitted, the test is skipped,
  // not failed.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of its own here (it needs root): " << std::strerror(errno);
  }
  // The mount point has to exist first, and the mount has to precede `start`, so that the service
  // sees the small file system from its first write.
  fs::create_directories(uploads_);
  if (::mount("tmpfs", uploads_.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  }
  // Detached at the end, also while the service still holds it, so that the test's folder can go.
  const std::unique_ptr<const char, void (*)(const char*)> mounted(
      uploads_.c_str(), [](const char* path) { ::umount2(path, MNT_DETACH); });
  start();
  // Three MiB cannot fit into a file system of one, so the write fails partway through the body.
  const RawResponse full = upload("image/jpeg", body_of(kJpeg, 3 << 20));
  EXPECT_EQ(full.status_line, "HTTP/1.1 507 Insufficient Storage");
  EXPECT_NE(full.header("X-Lumaris-Reason").value_or("").find(std::strerror(ENOSPC)), std::string::npos)
      << full.header("X-Lumaris-Reason").value_or("no reason");
  EXPECT_TRUE(stored().empty()) << "nothing of the upload is left";
  // These 102,400 bytes fit only if the partial file that filled the disk has been removed.
  EXPECT_EQ(upload("image/jpeg", body_of(kJpeg, 100 << 10)).status_line, "HTTP/1.1 201 Created")
      << "the space of the failed upload is given back";
}

TEST_F(Uploads, UploadedImagesAreSwappedAndTheOutputIsServedFromTheFolder) {
  // Comes before `start`, so the models are in place when the service comes up.
  face_images::link_test_models(models_);
  start();
  cv::Mat input = face_images::dark();
  face_images::draw_face(input, {80, 80}, face_images::Identity::kPlain);
  cv::Mat face = face_images::dark(160, 160);
  face_images::draw_face(face, {80, 80}, face_images::Identity::kTinted);
  // Carries the PNG bytes over by iterators, with their length, so zero bytes inside the image do
  // not end the string.
  const auto encoded = [](const cv::Mat& image) {
    const std::vector<uchar> png = face_images::encode(".png", image);
    return std::string(png.begin(), png.end());
  };
  const RawResponse input_upload = upload("image/png", encoded(input));
  // Sent without an image type, so this picture also has to be recognised by its bytes before it
  // can be used in a task.
  const RawResponse face_upload = upload("application/octet-stream", encoded(face));
  ASSERT_EQ(input_upload.status_line, "HTTP/1.1 201 Created");
  ASSERT_EQ(face_upload.status_line, "HTTP/1.1 201 Created");
  const std::string input_path = json::parse(input_upload.body)["path"];
  // The paths go into the task just as the upload answers gave them, which is how a client links
  // the two requests.
  const json task = {
      {"id", "uploaded"}, {"inputImage", input_path}, {"targetFace", json::parse(face_upload.body)["path"]}};
  const auto answer = server_->client().Post("/task", task.dump(), "application/json");
  ASSERT_TRUE(answer);
  const std::string output = json::parse(answer->body)["result"];
  EXPECT_EQ(fs::path(output).parent_path(), uploads_) << "outputs of uploads are written beside them";
  const auto result = server_->client().Get("/task/uploaded/result");
  ASSERT_TRUE(result);
  // Byte for byte the same as the file on disk: the result is served as written, not encoded anew.
  EXPECT_EQ(result->body, face_images::read_bytes(output));
}

}  // namespace
