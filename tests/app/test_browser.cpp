// A page in headless Chromium drives the real binary as a UI would: it uploads
// two images, submits a swap without waiting, follows its events, shows the
// result image from the result route, and shows a failed task's reason; served
// from http://localhost:<port> and opened from file://. Skipped without
// /usr/bin/chromium (scripts/setup.sh installs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/face_images.hpp"
#include "testing/server_process.hpp"

namespace fs = std::filesystem;
using face_images::Identity;

namespace {

constexpr char kChromium[] = "/usr/bin/chromium";

std::string base64(const std::vector<uchar>& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t left = bytes.size() - at;
    const unsigned value = (bytes[at] << 16) | ((left > 1 ? bytes[at + 1] : 0) << 8) | (left > 2 ? bytes[at + 2] : 0);
    text += kDigits[(value >> 18) & 63];
    text += kDigits[(value >> 12) & 63];
    text += left > 1 ? kDigits[(value >> 6) & 63] : '=';
    text += left > 2 ? kDigits[value & 63] : '=';
  }
  return text;
}

// The page: every step's outcome goes into <pre id="out">, one line each.
std::string page(int port, const std::string& input_png, const std::string& face_png, const std::string& faceless_png) {
  return R"(<!doctype html><meta charset="utf-8"><pre id="out"></pre><script>
const service = "http://127.0.0.1:)" +
         std::to_string(port) + R"(";
const out = (line) => { document.getElementById("out").textContent += line + "\n"; };
const blob = (text) => new Blob([Uint8Array.from(atob(text), (c) => c.charCodeAt(0))], {type: "image/png"});
async function upload(text) {
  const answer = await fetch(service + "/uploads", {method: "POST", body: blob(text), headers: {"Content-Type": "image/png"}});
  return (await answer.json()).path;
}
function follow(id) {
  return new Promise((resolve) => {
    const events = new EventSource(service + "/task/" + id + "/events");
    events.onmessage = (message) => {
      const task = JSON.parse(message.data);
      if (["done", "failed", "cancelled"].includes(task.state)) { events.close(); resolve(task); }
    };
    events.onerror = () => { events.close(); resolve({state: "stream broke off"}); };
  });
}
async function run(id, input, face) {
  const answer = await fetch(service + "/task", {method: "POST", headers: {"Content-Type": "application/json"},
      body: JSON.stringify({id: id, inputImage: input, targetFace: face, wait: false})});
  out(id + " submitted " + answer.status);
  return follow(id);
}
(async () => {
  try {
    const [input, face, faceless] = await Promise.all([upload(")" +
         input_png + R"("), upload(")" + face_png + R"("), upload(")" + faceless_png + R"(")]);
    const swapped = await run("swap", input, face);
    out("swap " + swapped.state);
    await new Promise((resolve) => {
      const image = document.createElement("img");
      image.onload = () => { out("image " + image.naturalWidth + "x" + image.naturalHeight); resolve(); };
      image.onerror = () => { out("image failed"); resolve(); };
      image.src = service + "/task/swap/result";
      document.body.appendChild(image);
    });
    const failed = await run("faceless", input, faceless);
    out("faceless " + failed.state + ": " + failed.reason);
  } catch (error) {
    out("error " + error);
  }
  out("end");
})();
</script>)";
}

// Serves `body` to every GET on a loopback port until destroyed.
class PageServer {
 public:
  explicit PageServer(std::string body) : _socket(test_support::listen_on_loopback()), _body(std::move(body)) {
    _thread = std::thread([this] {
      while (_running) {
        if (!test_support::readable_within(_socket.fd(), std::chrono::milliseconds(100))) continue;
        test_support::Socket client(::accept(_socket.fd(), nullptr, nullptr));
        if (client.fd() < 0) continue;
        char request[4096];
        if (::read(client.fd(), request, sizeof request) <= 0) continue;
        test_support::send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                           std::to_string(_body.size()) + "\r\nConnection: close\r\n\r\n" + _body);
      }
    });
  }
  ~PageServer() {
    _running = false;
    _thread.join();
  }
  int port() const { return test_support::port_of(_socket); }

 private:
  test_support::Socket _socket;
  std::string _body;
  std::atomic<bool> _running = true;
  std::thread _thread;
};

// What the page wrote, as Chromium's DOM shows it once its scripts have run.
std::string page_output(const std::string& url, const fs::path& profile) {
  const std::string command =
      std::string(kChromium) +
      " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" + profile.string() +
      " --virtual-time-budget=30000 --dump-dom '" + url + "' 2>/dev/null";
  std::string dom;
  if (FILE* chromium = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, chromium)) > 0;) dom.append(buffer, n);
    ::pclose(chromium);
  }
  const std::size_t start = dom.find("<pre id=\"out\">");
  const std::size_t end = dom.find("</pre>");
  if (start == std::string::npos || end == std::string::npos) return "no output in: " + dom.substr(0, 500);
  return dom.substr(start + 14, end - start - 14);
}

TEST(Browser, APageOfThisMachineUploadsSubmitsFollowsAndShowsTheResultAndAReason) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
  face_images::TemporaryFolder folder("browser");
  face_images::link_test_models(folder.path() / "models");
  test_support::ServerProcess server({.environment = {{"FACE_MODELS_DIR", (folder.path() / "models").string()},
                                                      {"FACE_UPLOADS_DIR", (folder.path() / "uploads").string()}}});
  cv::Mat input = face_images::dark();
  face_images::draw_face(input, {80, 80}, Identity::kPlain);
  cv::Mat face = face_images::dark(160, 160);
  face_images::draw_face(face, {80, 80}, Identity::kTinted);
  const std::string html =
      page(server.port(), base64(face_images::encode(".png", input)), base64(face_images::encode(".png", face)),
           base64(face_images::encode(".png", face_images::dark(64, 64))));
  const std::string expected =
      "swap submitted 202\nswap done\nimage 320x240\nfaceless submitted 202\n"
      "faceless failed: no face found in the face image '";

  {
    const PageServer pages(html);
    SCOPED_TRACE("served from http://localhost");
    const std::string output =
        page_output("http://localhost:" + std::to_string(pages.port()) + "/", folder.path() / "profile-http");
    EXPECT_TRUE(output.starts_with(expected)) << output;
    EXPECT_TRUE(output.ends_with("end\n")) << output;
  }
  // Again for the file:// page, whose origin is "null": the same task ids name new tasks.
  const fs::path file = folder.path() / "page.html";
  std::ofstream(file) << html;
  SCOPED_TRACE("opened from file://");
  const std::string output = page_output("file://" + file.string(), folder.path() / "profile-file");
  EXPECT_TRUE(output.starts_with(expected)) << output;
  EXPECT_TRUE(output.ends_with("end\n")) << output;
}

}  // namespace
