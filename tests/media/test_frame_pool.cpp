// The frame pool: large pixel buffers freed on any thread serve the next ones, up
// to its limit of free bytes, and all of them go back to the system on request.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <opencv2/core.hpp>
#include <thread>
#include <vector>

#include "media/frame_pool.hpp"

namespace {

constexpr std::size_t kFrameBytes = 3840 * 2160 * 3;

cv::Mat frame_from(media::FramePool& pool, int rows = 2160, int cols = 3840) {
  cv::Mat frame;
  frame.allocator = &pool;
  frame.create(rows, cols, CV_8UC3);
  return frame;
}

long minor_page_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

TEST(FramePool, AFrameFreedOnOneThreadServesTheNextOnAnother) {
  media::FramePool pool(2 * kFrameBytes);
  const uchar* first_buffer = nullptr;
  std::thread([&] {
    cv::Mat frame = frame_from(pool);
    frame.setTo(cv::Scalar::all(7));
    first_buffer = frame.data;
  }).join();
  EXPECT_GE(pool.free_bytes(), kFrameBytes);

  const long faults_before = minor_page_faults();
  cv::Mat next = frame_from(pool);
  next.setTo(cv::Scalar::all(9));
  EXPECT_EQ(next.data, first_buffer) << "the freed buffer was not reused";
  EXPECT_LT(minor_page_faults() - faults_before, 100) << "the reused buffer's pages were not kept";
  EXPECT_EQ(pool.free_bytes(), 0U);
  EXPECT_TRUE(next.isContinuous());
  EXPECT_EQ(next.step[0], 3840U * 3);
}

TEST(FramePool, KeepsFreeBuffersWithinItsLimitAndReleasesThemOnRequest) {
  media::FramePool pool(2 * kFrameBytes);
  {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(frame_from(pool));
  }
  EXPECT_LE(pool.free_bytes(), 2 * kFrameBytes) << "more free buffers kept than the limit allows";
  EXPECT_GE(pool.free_bytes(), kFrameBytes);
  pool.release_free();
  EXPECT_EQ(pool.free_bytes(), 0U);
  const long faults_before = minor_page_faults();
  frame_from(pool).setTo(cv::Scalar::all(1));
  EXPECT_GT(minor_page_faults() - faults_before, 1000) << "a released buffer's pages were still there";
}

TEST(FramePool, ABufferServesOnlyFramesOfAboutItsSize) {
  media::FramePool pool(4 * kFrameBytes);
  const uchar* large_buffer = nullptr;
  {
    const cv::Mat large = frame_from(pool);
    large_buffer = large.data;
  }
  // A 1920x1080 frame is a quarter of it: it gets a buffer of its own.
  const cv::Mat small = frame_from(pool, 1080, 1920);
  EXPECT_NE(small.data, large_buffer);
  EXPECT_EQ(frame_from(pool).data, large_buffer);
}

TEST(FramePool, SmallBuffersGoToOpenCvsAllocator) {
  media::FramePool pool(kFrameBytes);
  const cv::Mat small = frame_from(pool, 100, 100);
  ASSERT_NE(small.u, nullptr);
  EXPECT_EQ(small.u->currAllocator, cv::Mat::getStdAllocator());
  const cv::Mat large = frame_from(pool);
  EXPECT_EQ(large.u->currAllocator, &pool);
}

}  // namespace
