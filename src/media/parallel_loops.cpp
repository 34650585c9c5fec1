#include "media/parallel_loops.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <string_view>

namespace media {

struct ThreadPoolLoops::Loop {
  int tasks;
  FN_parallel_for_body_cb_t body;
  void* data;
  std::atomic<int> next{0};
  int workers_inside = 0;  // under _mutex

  // Takes stripes until none is left. OpenCV's body catches what a stripe
  // throws and rethrows it on the caller's thread once the loop has ended.
  void run() {
    for (int stripe = next.fetch_add(1); stripe < tasks; stripe = next.fetch_add(1)) body(stripe, stripe + 1, data);
  }
};

namespace {

// 0 on every thread but the workers, which count from 1.
thread_local int this_thread_number = 0;

}  // namespace

bool built_without_parallel_framework(std::string_view build_information) {
  // OpenCV names its framework only in this summary, on a line of its own.
  constexpr std::string_view kLabel = "Parallel framework:";
  const std::size_t label = build_information.find(kLabel);
  if (label == std::string_view::npos) return false;
  std::string_view rest = build_information.substr(label + kLabel.size());
  rest = rest.substr(0, rest.find('\n'));
  const std::size_t start = rest.find_first_not_of(" \t");
  const std::size_t end = rest.find_last_not_of(" \t\r");
  return start != std::string_view::npos && rest.substr(start, end - start + 1) == "none";
}

ThreadPoolLoops::~ThreadPoolLoops() { stop_workers(); }

void ThreadPoolLoops::parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) {
  std::lock_guard one_loop(_one_loop);
  Loop loop{tasks, body, data};
  {
    std::lock_guard lock(_mutex);
    _loop = &loop;
    ++_generation;
  }
  _wake.notify_all();
  loop.run();
  // Every stripe is taken; once the workers that took some are out, none can
  // reach the loop any more: it is unpublished under the same lock.
  std::unique_lock lock(_mutex);
  _done.wait(lock, [&] { return loop.workers_inside == 0; });
  _loop = nullptr;
}

void ThreadPoolLoops::work(int thread_number) {
  this_thread_number = thread_number;
  std::uint64_t seen = 0;
  std::unique_lock lock(_mutex);
  while (true) {
    _wake.wait(lock, [&] { return _stopping || (_loop != nullptr && _generation != seen); });
    if (_stopping) return;
    seen = _generation;
    Loop& loop = *_loop;
    ++loop.workers_inside;
    lock.unlock();
    loop.run();
    lock.lock();
    if (--loop.workers_inside == 0) _done.notify_all();
  }
}

int ThreadPoolLoops::getThreadNum() const { return this_thread_number; }

int ThreadPoolLoops::getNumThreads() const { return static_cast<int>(_workers.size()) + 1; }

int ThreadPoolLoops::setNumThreads(int threads) {
  std::lock_guard one_loop(_one_loop);
  const int previous = getNumThreads();
  stop_workers();
  const int workers = std::max(threads, 1) - 1;
  {
    std::lock_guard lock(_mutex);
    _stopping = false;
  }
  _workers.reserve(workers);
  for (int number = 1; number <= workers; ++number) _workers.emplace_back(&ThreadPoolLoops::work, this, number);
  return previous;
}

void ThreadPoolLoops::stop_workers() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  for (std::thread& worker : _workers) worker.join();
  _workers.clear();
}

bool run_opencv_loops_on_all_cores() {
  if (!built_without_parallel_framework(cv::getBuildInformation())) return false;
  // OpenCV then asks for as many threads as it counts cores (or OPENCV_FOR_THREADS_NUM).
  cv::parallel::setParallelForBackend(std::make_shared<ThreadPoolLoops>());
  return true;
}

}  // namespace media
