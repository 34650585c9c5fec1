// OpenCV's loops on the project's own threads: every stripe once, the same
// pixels as OpenCV's own framework, failures reaching the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "media/parallel_loops.hpp"

namespace {

cv::Mat noise_frame() {
  cv::Mat frame(2160, 3840, CV_8UC3);
  cv::theRNG().state = 12345;
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
  return frame;
}

std::vector<cv::Mat> banded_work(const cv::Mat& frame) {
  std::vector<cv::Mat> outputs(3);
  const cv::Matx23d turn = cv::getRotationMatrix2D({1900.5F, 1000.25F}, 17.0, 0.73);
  cv::warpAffine(frame, outputs[0], turn, {1024, 1024}, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::resize(frame, outputs[1], {1281, 719}, 0, 0, cv::INTER_AREA);
  cv::GaussianBlur(frame, outputs[2], {9, 9}, 2.5);
  return outputs;
}

class ParallelLoops : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    expected = banded_work(noise_frame());
    cv::parallel::setParallelForBackend(std::make_shared<media::ThreadPoolLoops>());
    cv::setNumThreads(4);
  }
  static inline std::vector<cv::Mat> expected;
};

TEST_F(ParallelLoops, RunEveryStripeOnceOnSeveralThreads) {
  ASSERT_EQ(cv::getNumThreads(), 4);
  std::vector<std::atomic<int>> runs(64);
  std::mutex mutex;
  std::set<int> threads;
  cv::parallel_for_(cv::Range(0, 64), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) ++runs[i];
    {
      std::lock_guard lock(mutex);
      threads.insert(cv::getThreadNum());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
  EXPECT_GT(threads.size(), 1U);
  for (const int number : threads) EXPECT_TRUE(number >= 0 && number < 4) << number;
}

TEST_F(ParallelLoops, GiveOpenCVsOwnPixelsAlsoWhenLoopsStartOnManyThreadsAtOnce) {
  const cv::Mat frame = noise_frame();
  std::vector<std::thread> callers;
  std::atomic<int> differing{0};
  for (int caller = 0; caller < 4; ++caller) {
    callers.emplace_back([&] {
      const std::vector<cv::Mat> outputs = banded_work(frame);
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (cv::norm(outputs[i], expected[i], cv::NORM_INF) != 0) ++differing;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(differing.load(), 0);
}

TEST_F(ParallelLoops, HandAStripesFailureToTheCallerAndGoOn) {
  EXPECT_THROW(cv::parallel_for_(cv::Range(0, 32),
                                 [](const cv::Range& range) {
                                   if (range.start <= 20 && 20 < range.end) throw std::runtime_error("stripe 20");
                                 }),
               std::runtime_error);
  std::atomic<int> stripes{0};
  cv::parallel_for_(cv::Range(0, 32), [&](const cv::Range& range) { stripes += range.size(); });
  EXPECT_EQ(stripes.load(), 32);
}

TEST(ParallelFramework, IsMissingOnlyWhereTheBuildSummarySaysNone) {
  struct Case {
    const char* summary;
    bool missing;
  };
  const Case cases[] = {
      {"  Parallel framework:            none\n  Trace:  YES\n", true},
      {"  Parallel framework:            none\r\n", true},
      {"  Parallel framework:            pthreads\n", false},
      {"  Parallel framework:            TBB (ver 2021.8 interface 12080)\n", false},
      {"  Parallel framework:\n  Trace: none\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(media::built_without_parallel_framework(c.summary), c.missing) << c.summary;
  // This machine's OpenCV has one: the service leaves it in place.
  EXPECT_FALSE(media::built_without_parallel_framework(cv::getBuildInformation()));
}

TEST_F(ParallelLoops, FollowTheThreadCountOpenCVIsGiven) {
  cv::setNumThreads(1);
  std::set<int> threads;
  cv::parallel_for_(cv::Range(0, 16), [&](const cv::Range&) { threads.insert(cv::getThreadNum()); });
  EXPECT_EQ(threads, std::set<int>{0});
  cv::setNumThreads(4);
  EXPECT_EQ(cv::getNumThreads(), 4);
}

}  // namespace
