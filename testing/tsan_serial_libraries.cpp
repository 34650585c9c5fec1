// Under ThreadSanitizer only. OpenCV's worker pool (TBB) is built outside the
// sanitizer's view, so it misses the ordering it gives and reports races inside
// and around it that aren't ones. It runs on the calling thread here, before any
// test starts (ONNX Runtime's pool does with test_support::engine_settings), so
// what is reported is between the test's own threads: the engine's lazy
// preparation of its models, a job's reading of its face image beside the input.
// Added to a test executable as one of its sources.
#if defined(__SANITIZE_THREAD__)
#include <opencv2/core/utility.hpp>

namespace {

const bool kLibrariesRunOnTheCallingThread = [] {
  cv::setNumThreads(1);
  return true;
}();

}  // namespace

// GDAL, which OpenCV's image codecs load, takes its own mutexes in an order the
// sanitizer can't follow either, while the codecs register on first use.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:CPLAcquireMutex\n"; }
#endif
