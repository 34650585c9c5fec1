#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <string_view>
#include <thread>
#include <vector>

namespace media {

// Runs OpenCV's parallel loops on threads of its own. An OpenCV built without a
// parallel framework (MinGW's build has none) runs every parallel_for_ on the
// calling thread: warpAffine, resize and our own banded kernels then use one
// core of many. One loop runs at a time, as OpenCV asks for no more (a loop
// started inside another, or beside it, runs on its caller's thread); the
// calling thread takes stripes too.
class ThreadPoolLoops final : public cv::parallel::ParallelForAPI {
 public:
  ThreadPoolLoops() = default;
  ~ThreadPoolLoops() override;
  ThreadPoolLoops(const ThreadPoolLoops&) = delete;
  ThreadPoolLoops& operator=(const ThreadPoolLoops&) = delete;

  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override;
  int getThreadNum() const override;
  int getNumThreads() const override;
  int setNumThreads(int threads) override;
  const char* getName() const override { return "lumaris-threads"; }

 private:
  struct Loop;

  void work(int thread_number);
  void stop_workers();

  std::mutex _one_loop;  // held for a whole loop, and while the workers change
  std::mutex _mutex;
  std::condition_variable _wake;
  std::condition_variable _done;
  Loop* _loop = nullptr;
  std::uint64_t _generation = 0;
  bool _stopping = false;
  std::vector<std::thread> _workers;
};

// Whether OpenCV's build summary says it has no parallel framework.
bool built_without_parallel_framework(std::string_view build_information);

// Gives OpenCV a ThreadPoolLoops when it was built without a parallel
// framework, with as many threads as it counts cores; returns whether it did.
// Call it once, from main, before other threads start.
bool run_opencv_loops_on_all_cores();

}  // namespace media
