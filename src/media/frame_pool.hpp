#pragma once

#include <cstddef>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <vector>

namespace media {

// An allocator for the pixel buffers of cv::Mat that keeps the memory of large
// freed buffers (frames) for the next ones, whichever thread frees or asks: the
// C library's allocator keeps freed memory per thread arena, so a frame freed in
// one arena is of no use to a thread that allocates from another. Buffers of at
// least kPooledBytes are mapped from the system and, once freed, kept while the
// free ones stay within kept_free_bytes (the oldest go first); smaller ones, and
// matrices over caller data, go to OpenCV's own allocator. Thread-safe.
class FramePool final : public cv::MatAllocator {
 public:
  static constexpr std::size_t kPooledBytes = std::size_t{4} << 20;

  explicit FramePool(std::size_t kept_free_bytes);
  ~FramePool() override;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage_flags) const override;
  bool allocate(cv::UMatData* data, cv::AccessFlag access_flags, cv::UMatUsageFlags usage_flags) const override;
  void deallocate(cv::UMatData* data) const override;

  // Gives every free buffer back to the system.
  void release_free() const;
  // The bytes of the free buffers kept now.
  std::size_t free_bytes() const;

 private:
  struct Block {
    void* address;
    std::size_t bytes;
  };

  void* take(std::size_t bytes) const;
  void give_back(void* address, std::size_t bytes) const;

  const std::size_t _kept_free_bytes;
  mutable std::mutex _mutex;
  mutable std::vector<Block> _free;  // oldest first
  mutable std::size_t _free_bytes = 0;
};

}  // namespace media
