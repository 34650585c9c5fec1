// Videos re-encoded with their frames changed: timing, streams, rotation and
// colour kept; damaged, hostile and stopped inputs leave a reason and no file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/transcode.hpp"
#include "media/video.hpp"
#include "media/video_reader.hpp"
#include "testing/face_images.hpp"
#include "testing/video_clips.hpp"

namespace fs = std::filesystem;

namespace {

using face_images::TemporaryFolder;
using video_clips::Clip;

struct FrameTimes {
  std::vector<std::int64_t> pts;
  int num = 1;
  int den = 1;
};

FrameTimes frame_times(const std::string& path) {
  media::VideoReader reader(path);
  FrameTimes times;
  std::tie(times.num, times.den) = reader.time_base();
  while (auto frame = reader.next()) times.pts.push_back(frame->pts);
  return times;
}

std::vector<cv::Mat> frames_of(const std::string& path) {
  media::VideoReader reader(path);
  std::vector<cv::Mat> frames;
  while (auto frame = reader.next()) frames.push_back(frame->bgr);
  return frames;
}

// A processor that paints a white square into the upright top-left corner of
// every other frame.
std::optional<cv::Mat> mark_even_frames(media::VideoFrame& frame) {
  if (frame.index() % 2 != 0) return std::nullopt;
  cv::Mat changed = frame.upright().clone();
  changed(cv::Rect(0, 0, 32, 32)).setTo(cv::Scalar::all(255));
  return changed;
}

media::TranscodeResult transcode(const std::string& input, const std::string& output,
                                 const media::FrameProcessor& process = mark_even_frames,
                                 media::TranscodeOptions options = {}) {
  options.encoding.preset = "ultrafast";
  return media::transcode_video(input, output, options, process, [](std::int64_t) {});
}

double mean_level(const cv::Mat& frame, const cv::Rect& area) {
  const cv::Scalar mean = cv::mean(frame(area));
  return (mean[0] + mean[1] + mean[2]) / 3;
}

std::set<std::string> entries(const fs::path& folder) { return face_images::entries(folder); }

class VideoTranscode : public ::testing::Test {
 protected:
  TemporaryFolder folder_{"lumaris-video"};
};

// Each kind of file the service writes: frame times, every copied packet's bytes
// and times, rotation, colour, chapters and title come out as they went in.
TEST_F(VideoTranscode, KeepsFrameTimesStreamsAndDescriptions) {
  const std::vector<std::int64_t> variable = {0, 40, 80, 200, 240, 250, 400, 410, 600, 640, 700, 900};
  const struct {
    const char* name;
    Clip clip;
    const char* output_codec;
  } cases[] = {
      {"clip.mp4", {.container = "mp4", .subtitles = true, .chapters = 2, .title = "Beach"}, "h264"},
      {"clip.mov", {.container = "mov", .bt709 = true}, "h264"},
      {"phone.mp4", {.container = "mp4", .sound = false, .display_rotation = 90}, "h264"},
      {"clip.mkv",
       {.container = "matroska",
        .frame_times = variable,
        .time_base_den = 1000,
        .subtitles = true,
        .chapters = 3,
        .title = "Variable"},
       "h264"},
      {"clip.webm", {.container = "webm", .frame_times = variable, .time_base_den = 1000}, "vp9"},
      {"clip.avi", {.container = "avi"}, "h264"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = folder_ / c.name;
    const std::string output = folder_ / (std::string("out-") + c.name);
    video_clips::write_clip(input, c.clip);

    const media::TranscodeResult result = transcode(input, output);
    const int frames = c.clip.frame_times.empty() ? c.clip.frames : static_cast<int>(c.clip.frame_times.size());
    EXPECT_EQ(result.frames, frames);
    EXPECT_EQ(result.changed_frames, (frames + 1) / 2);
    EXPECT_EQ(result.damage, "");

    const FrameTimes before = frame_times(input);
    const FrameTimes after = frame_times(output);
    ASSERT_EQ(before.pts.size(), static_cast<std::size_t>(frames)) << "every frame of the input decodes";
    ASSERT_EQ(after.pts.size(), before.pts.size());
    for (std::size_t i = 0; i < before.pts.size(); ++i) {
      EXPECT_TRUE(video_clips::same_time(before.pts[i], before.num, before.den, after.pts[i], after.num, after.den))
          << "frame " << i << ": " << before.pts[i] << "*" << before.num << "/" << before.den << " became "
          << after.pts[i] << "*" << after.num << "/" << after.den;
    }

    const video_clips::Contents in = video_clips::read_clip(input);
    const video_clips::Contents out = video_clips::read_clip(output);
    EXPECT_EQ(out.container, in.container);
    ASSERT_EQ(out.streams.size(), in.streams.size());
    for (std::size_t s = 0; s < in.streams.size(); ++s) {
      SCOPED_TRACE("stream " + std::to_string(s) + " (" + in.streams[s].codec + ")");
      const auto& from = in.streams[s];
      const auto& to = out.streams[s];
      EXPECT_EQ(to.type, from.type);
      if (from.type == "video") {
        EXPECT_EQ(to.codec, c.output_codec);
        continue;
      }
      EXPECT_EQ(to.codec, from.codec);
      ASSERT_EQ(to.packets.size(), from.packets.size());
      for (std::size_t p = 0; p < from.packets.size(); ++p) {
        EXPECT_EQ(to.packets[p].data, from.packets[p].data) << "packet " << p;
        EXPECT_TRUE(video_clips::same_time(from.packets[p].pts, from.time_base_num, from.time_base_den,
                                           to.packets[p].pts, to.time_base_num, to.time_base_den))
            << "packet " << p << " pts " << from.packets[p].pts << " became " << to.packets[p].pts;
      }
    }
    EXPECT_EQ(out.display_rotation, in.display_rotation);
    EXPECT_EQ(out.display_rotation, c.clip.display_rotation);
    EXPECT_EQ(out.colour_primaries, in.colour_primaries);
    EXPECT_EQ(out.colour_transfer, in.colour_transfer);
    EXPECT_EQ(out.colour_matrix, in.colour_matrix);
    EXPECT_EQ(out.colour_range, in.colour_range);
    EXPECT_EQ(out.pixel_format, in.pixel_format);
    ASSERT_EQ(out.chapters.size(), in.chapters.size());
    for (std::size_t k = 0; k < in.chapters.size(); ++k) {
      EXPECT_NEAR(out.chapters[k].first, in.chapters[k].first, 1e-3) << "chapter " << k;
      EXPECT_NEAR(out.chapters[k].second, in.chapters[k].second, 1e-3) << "chapter " << k;
    }
    EXPECT_EQ(out.title, in.title);
  }
}

// The processor sees the frames upright and its changes land where the stored
// frames hold them; frames it leaves alone keep their content.
TEST_F(VideoTranscode, FramesAreChangedUprightAndStoredAsTheInputStoresThem) {
  const struct {
    int rotation;
    cv::Point stored_corner;  // where the upright top-left corner is stored, in a 160x120 frame
  } cases[] = {{0, {0, 0}}, {90, {0, 88}}, {180, {128, 88}}, {270, {128, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("rotation " + std::to_string(c.rotation));
    const std::string input = folder_ / "turned.mp4";
    const std::string output = folder_ / "turned-out.mp4";
    Clip clip{.container = "mp4", .frames = 4, .sound = false, .display_rotation = c.rotation};
    clip.draw = [](int) { return cv::Mat(120, 160, CV_8UC3, cv::Scalar(40, 80, 120)); };
    video_clips::write_clip(input, clip);

    std::mutex mutex;
    std::set<std::pair<int, int>> sizes;
    transcode(input, output, [&](media::VideoFrame& frame) {
      {
        std::lock_guard lock(mutex);
        sizes.insert({frame.upright().cols, frame.upright().rows});
      }
      return mark_even_frames(frame);
    });
    const bool sideways = c.rotation % 180 != 0;
    EXPECT_EQ(sizes, (std::set<std::pair<int, int>>{{sideways ? 120 : 160, sideways ? 160 : 120}}));

    const std::vector<cv::Mat> before = frames_of(input);
    const std::vector<cv::Mat> after = frames_of(output);
    ASSERT_EQ(after.size(), 4U);
    const cv::Rect corner(c.stored_corner, cv::Size(32, 32));
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (i % 2 == 0) {
        EXPECT_GT(mean_level(after[i], corner), 240) << "frame " << i << ": the mark is at the stored corner";
      } else {
        EXPECT_LT(cv::norm(after[i], before[i], cv::NORM_INF), 12) << "frame " << i << " was left alone";
      }
      cv::Mat elsewhere = after[i].clone();
      elsewhere(corner).setTo(cv::Scalar(40, 80, 120));
      EXPECT_LT(cv::norm(elsewhere, before[i], cv::NORM_INF), 12) << "frame " << i << ": nothing else changed";
    }
  }
}

// Work that must see the frames in order gets them in order while several
// frames are worked on at once.
TEST_F(VideoTranscode, InOrderStepsRunInFrameOrderAcrossWorkers) {
  const std::string input = folder_ / "order.mkv";
  video_clips::write_clip(input, {.container = "matroska", .frames = 40, .sound = false});
  std::vector<std::int64_t> order;
  std::atomic<int> busy{0};
  std::atomic<int> most_busy{0};
  media::TranscodeOptions options;
  options.workers = 4;
  transcode(
      input, folder_ / "order-out.mkv",
      [&](media::VideoFrame& frame) -> std::optional<cv::Mat> {
        const int now = ++busy;
        most_busy = std::max(most_busy.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + (frame.index() * 7) % 5));
        --busy;
        // Every third frame gives its turn up.
        if (frame.index() % 3 != 1) frame.in_order([&] { order.push_back(frame.index()); });
        return std::nullopt;
      },
      options);
  std::vector<std::int64_t> expected;
  for (std::int64_t i = 0; i < 40; ++i)
    if (i % 3 != 1) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_GT(most_busy.load(), 1) << "frames were worked on one at a time";
}

// Content, not the name, says what is a video; images go the image way.
TEST_F(VideoTranscode, ProbeRecognisesVideosByContent) {
  video_clips::write_clip(folder_ / "clip.mp4", {.container = "mp4"});
  video_clips::write_clip(folder_ / "clip.png", {.container = "matroska", .sound = false});
  video_clips::write_clip(folder_ / "phone.mov", {.container = "mov", .display_rotation = 270});
  face_images::write_image(folder_ / "photo.png", face_images::dark());
  face_images::write_image(folder_ / "photo.jpg", face_images::dark());
  const std::vector<uchar> png = face_images::encode(".png", face_images::dark(64, 48));
  face_images::write_bytes(folder_.path() / "photo.mp4", std::string(png.begin(), png.end()));
  face_images::write_bytes(folder_.path() / "notes.txt", "just some words, nothing more\n");
  const struct {
    const char* name;
    bool video;
    int width;
    int quarter_turns;
    bool counted;  // MP4 and MOV count their frames; Matroska's count is estimated from its duration
  } cases[] = {{"clip.mp4", true, 160, 0, true},  {"clip.png", true, 160, 0, false}, {"phone.mov", true, 160, 3, true},
               {"photo.png", false, 0, 0, false}, {"photo.jpg", false, 0, 0, false}, {"photo.mp4", false, 0, 0, false},
               {"notes.txt", false, 0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<media::VideoProbe> probe = media::probe_video(folder_ / c.name);
    ASSERT_EQ(probe.has_value(), c.video);
    if (!probe) continue;
    EXPECT_EQ(probe->width, c.width);
    EXPECT_EQ(probe->quarter_turns, c.quarter_turns);
    ASSERT_TRUE(probe->frame_count.has_value());
    if (c.counted) {
      EXPECT_EQ(*probe->frame_count, 12);
    } else {
      EXPECT_NEAR(static_cast<double>(*probe->frame_count), 12, 1);
    }
  }
  EXPECT_THROW(media::probe_video(folder_ / "missing.mp4"), std::runtime_error);
  EXPECT_THROW(media::probe_video(folder_.path().string()), std::runtime_error) << "a folder";
}

// A damaged file gives what decodes; what can't be read at all, is over the
// limits or fails in the processor gives a reason and leaves no file.
TEST_F(VideoTranscode, DamagedAndRefusedInputs) {
  video_clips::write_clip(folder_ / "whole.mkv", {.container = "matroska", .frames = 24});
  video_clips::write_clip(folder_ / "whole.mp4", {.container = "mp4", .frames = 24});
  for (const char* name : {"whole.mkv", "whole.mp4"}) {
    const std::string bytes = face_images::read_bytes(folder_.path() / name);
    face_images::write_bytes(folder_.path() / (std::string("cut-") + name), bytes.substr(0, bytes.size() * 6 / 10));
  }
  const media::TranscodeResult cut = transcode(folder_ / "cut-whole.mkv", folder_ / "cut-out.mkv");
  EXPECT_GT(cut.frames, 4);
  EXPECT_LT(cut.frames, 24);
  EXPECT_NE(cut.damage, "") << "the damage is told";
  EXPECT_EQ(static_cast<std::int64_t>(frames_of(folder_ / "cut-out.mkv").size()), cut.frames);

  media::TranscodeOptions small;
  small.limits.max_frame_pixels = 160 * 120 - 1;
  media::TranscodeOptions one_stream;
  one_stream.limits.max_streams = 1;
  face_images::write_image(folder_ / "photo.png", face_images::dark());
  const struct {
    const char* name;
    std::string input;
    media::TranscodeOptions options;
    media::FrameProcessor process;
    const char* reason;
  } cases[] = {
      {"cut MP4 without its index", folder_ / "cut-whole.mp4", {}, mark_even_frames, "can't be read as QuickTime"},
      {"an image", folder_ / "photo.png", {}, mark_even_frames, "is an image, not a video"},
      {"frames over the pixel limit", folder_ / "whole.mkv", small, mark_even_frames, "more than the limit of 19199"},
      {"more streams than allowed", folder_ / "whole.mkv", one_stream, mark_even_frames, "can't"},
      {"a processor that fails",
       folder_ / "whole.mkv",
       {},
       [](media::VideoFrame& frame) -> std::optional<cv::Mat> {
         if (frame.index() == 5) throw std::runtime_error("the model failed");
         return std::nullopt;
       },
       "the model failed"},
      {"a frame of another size",
       folder_ / "whole.mkv",
       {},
       [](media::VideoFrame&) -> std::optional<cv::Mat> { return cv::Mat(10, 10, CV_8UC3); },
       "must keep the frame's size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> before = entries(folder_.path());
    try {
      transcode(c.input, folder_ / "refused.mkv", c.process, c.options);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.reason), std::string::npos) << failure.what();
    }
    EXPECT_EQ(entries(folder_.path()), before) << "nothing written";
  }
}

// A stop request from the progress handler ends the work at once and leaves
// nothing; a process killed while it writes leaves nothing either.
TEST_F(VideoTranscode, StoppedOrKilledWorkLeavesNoFile) {
  const std::string input = folder_ / "long.mp4";
  video_clips::write_clip(input, {.container = "mp4", .frames = 200});
  const std::set<std::string> before = entries(folder_.path());

  struct Stop {};
  std::atomic<std::int64_t> processed{0};
  std::int64_t last_report = 0;
  const auto slow = [&](media::VideoFrame& frame) {
    ++processed;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return mark_even_frames(frame);
  };
  // Two workers at 10 ms a frame: the whole clip takes a second.
  media::TranscodeOptions options;
  options.encoding.preset = "ultrafast";
  options.workers = 2;
  EXPECT_THROW(media::transcode_video(input, folder_ / "stopped.mp4", options, slow,
                                      [&](std::int64_t written) {
                                        last_report = written;
                                        if (written >= 10) throw Stop{};
                                      }),
               Stop);
  EXPECT_GE(last_report, 10);
  EXPECT_LT(processed.load(), 100) << "the work ended soon after the stop";
  EXPECT_EQ(entries(folder_.path()), before);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    media::transcode_video(input, folder_ / "killed.mp4", options, slow, [](std::int64_t) {});
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the child was killed while it wrote";
  EXPECT_EQ(entries(folder_.path()), before);
}

// Mutated files: every one either fails with a reason or is written; none
// crashes, hangs or leaves a stray file (the sanitizer builds check the memory).
TEST_F(VideoTranscode, MutatedFilesFailOrDecode) {
  std::mt19937 random(24);
  for (const char* container : {"mp4", "matroska", "webm", "avi"}) {
    const std::string whole = folder_ / (std::string("whole.") + container);
    video_clips::write_clip(whole, {.container = container, .width = 64, .height = 48, .frames = 6});
    const std::string bytes = face_images::read_bytes(whole);
    for (int mutant = 0; mutant < 12; ++mutant) {
      std::string mutated = bytes;
      const int flips = 1 + mutant % 4;
      for (int flip = 0; flip < flips; ++flip) {
        const std::size_t at = random() % mutated.size();
        mutated[at] = static_cast<char>(mutant % 2 == 0 ? random() % 256 : 0xff);
      }
      const std::string input = folder_ / "mutant";
      face_images::write_bytes(input, mutated);
      try {
        transcode(input, folder_ / "mutant-out.mkv");
      } catch (const std::exception&) {
      }
      fs::remove(folder_ / "mutant-out.mkv");
      fs::remove(input);
    }
    fs::remove(whole);
  }
  EXPECT_TRUE(entries(folder_.path()).empty()) << "no stray file";
}

}  // namespace
