#include "media/frame_pool.hpp"

#include <algorithm>
#include <new>

#include "base/platform.hpp"

namespace media {

namespace {

std::size_t page_rounded(std::size_t bytes) {
  static const auto page = base::page_size();
  return (bytes + page - 1) / page * page;
}

// A free buffer serves a request of up to a quarter less than its size: frames of
// one resolution take each other's buffers, and a small frame does not hold a
// buffer a large one could use.
bool fits(std::size_t block_bytes, std::size_t bytes) {
  return block_bytes >= bytes && block_bytes - bytes <= bytes / 4;
}

}  // namespace

FramePool::FramePool(std::size_t kept_free_bytes) : _kept_free_bytes(kept_free_bytes) {}

FramePool::~FramePool() { release_free(); }

cv::UMatData* FramePool::allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                                  cv::UMatUsageFlags usage_flags) const {
  if (data != nullptr) return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage_flags);
  // The rows' steps of a continuous matrix, as OpenCV's own allocator sets them.
  std::size_t total = CV_ELEM_SIZE(type);
  for (int i = dims - 1; i >= 0; --i) {
    if (step != nullptr) step[i] = total;
    total *= static_cast<std::size_t>(sizes[i]);
  }
  if (total < kPooledBytes) {
    return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage_flags);
  }
  // The record first: a buffer is never taken that could be left without one.
  auto* made = new cv::UMatData(this);
  try {
    made->data = made->origdata = static_cast<uchar*>(take(page_rounded(total)));
  } catch (...) {
    delete made;
    throw;
  }
  made->size = total;
  return made;
}

bool FramePool::allocate(cv::UMatData* data, cv::AccessFlag, cv::UMatUsageFlags) const { return data != nullptr; }

void FramePool::deallocate(cv::UMatData* data) const {
  if (data == nullptr) return;
  give_back(data->origdata, page_rounded(data->size));
  data->origdata = nullptr;
  delete data;
}

void* FramePool::take(std::size_t bytes) const {
  {
    const std::lock_guard lock(_mutex);
    // The smallest free buffer that fits, so that larger ones stay for larger frames.
    auto best = _free.end();
    for (auto block = _free.begin(); block != _free.end(); ++block) {
      if (fits(block->bytes, bytes) && (best == _free.end() || block->bytes < best->bytes)) best = block;
    }
    if (best != _free.end()) {
      void* address = best->address;
      _free_bytes -= best->bytes;
      _free.erase(best);
      return address;
    }
  }
  void* address = base::map_pages(bytes);
  if (address == nullptr) throw std::bad_alloc();
  return address;
}

void FramePool::give_back(void* address, std::size_t bytes) const {
  std::vector<Block> released;
  {
    const std::lock_guard lock(_mutex);
    _free.push_back({address, bytes});
    _free_bytes += bytes;
    while (_free_bytes > _kept_free_bytes) {
      released.push_back(_free.front());
      _free_bytes -= _free.front().bytes;
      _free.erase(_free.begin());
    }
  }
  for (const Block& block : released) base::unmap_pages(block.address, block.bytes);
}

void FramePool::release_free() const {
  std::vector<Block> released;
  {
    const std::lock_guard lock(_mutex);
    released.swap(_free);
    _free_bytes = 0;
  }
  for (const Block& block : released) base::unmap_pages(block.address, block.bytes);
}

std::size_t FramePool::free_bytes() const {
  const std::lock_guard lock(_mutex);
  return _free_bytes;
}

}  // namespace media
