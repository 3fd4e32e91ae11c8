#include "core/session/frame_bytes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/support/log.h"

namespace lumivar::core::session {
namespace {

constexpr std::string_view kLog = "lumivar_core::session";

// Buffers grow in steps of this much, so frames whose sizes wander a little
// keep fitting the buffers they had.
constexpr std::size_t kGrowthStep = 16 * 1024;

std::size_t rounded(std::size_t bytes) {
  if (bytes == 0) return kGrowthStep;
  return (bytes + kGrowthStep - 1) / kGrowthStep * kGrowthStep;
}

}  // namespace

FrameBytes::FrameBytes(std::span<const std::uint8_t> bytes)
    : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size())), capacity_(bytes.size()),
      size_(bytes.size()) {
  if (!bytes.empty()) std::memcpy(storage_.get(), bytes.data(), bytes.size());
}

FrameBytes& FrameBytes::operator=(const FrameBytes& other) {
  if (this != &other) *this = FrameBytes(other);
  return *this;
}

FrameBytes::FrameBytes(FrameBytes&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)),
      home_(std::move(other.home_)) {}

FrameBytes& FrameBytes::operator=(FrameBytes&& other) noexcept {
  if (this != &other) {
    release();
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    home_ = std::move(other.home_);
  }
  return *this;
}

FrameBytes::~FrameBytes() { release(); }

void FrameBytes::release() noexcept {
  if (home_ && storage_) home_->give_back(std::move(storage_), capacity_);
  storage_.reset();
  home_.reset();
  capacity_ = 0;
  size_ = 0;
}

void FrameBytes::set_size(std::size_t n) {
  if (n > capacity_) log::fatal(kLog, "frame size beyond its buffer");
  size_ = n;
}

bool operator==(const FrameBytes& a, const FrameBytes& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool operator==(const FrameBytes& a, const std::vector<std::uint8_t>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::shared_ptr<FramePool> FramePool::create(std::size_t keep) {
  std::shared_ptr<FramePool> pool(new FramePool(keep));
  // Giving a buffer back never allocates.
  pool->idle_.reserve(keep);
  return pool;
}

FrameBytes FramePool::take(std::size_t bytes) {
  Buffer chosen;
  std::unique_ptr<std::uint8_t[]> too_small;  // freed outside the lock
  {
    std::lock_guard lock(mutex_);
    // The smallest idle buffer that fits, the one given back last among
    // equals (its lines are the likeliest to be in cache still); failing
    // that, the largest one is replaced by a bigger buffer, so the idle
    // buffers grow toward the largest frames the stream has.
    auto fit = idle_.end();
    auto largest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->capacity >= bytes && (fit == idle_.end() || it->capacity <= fit->capacity)) fit = it;
      if (largest == idle_.end() || it->capacity > largest->capacity) largest = it;
    }
    if (fit != idle_.end()) {
      chosen = std::move(*fit);
      idle_.erase(fit);
      --counts_.idle;
    } else {
      if (largest != idle_.end()) {
        too_small = std::move(largest->storage);
        counts_.bytes -= largest->capacity;
        --counts_.buffers;
        --counts_.idle;
        idle_.erase(largest);
      }
      chosen.capacity = rounded(bytes);
      ++counts_.buffers;
      ++counts_.made;
      counts_.bytes += chosen.capacity;
    }
  }
  too_small.reset();
  if (!chosen.storage) chosen.storage = std::make_unique_for_overwrite<std::uint8_t[]>(chosen.capacity);
  return FrameBytes(std::move(chosen.storage), chosen.capacity, shared_from_this());
}

void FramePool::give_back(std::unique_ptr<std::uint8_t[]> storage, std::size_t capacity) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < keep_) {
      idle_.push_back(Buffer{std::move(storage), capacity});
      ++counts_.idle;
      return;
    }
    --counts_.buffers;
    counts_.bytes -= capacity;
  }
  storage.reset();
}

FramePool::Counts FramePool::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace lumivar::core::session
