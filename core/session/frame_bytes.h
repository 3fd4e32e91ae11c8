#pragma once
// The bytes of an encoded frame, and the pool the data session assembles
// frames in. A frame's buffer goes back to its pool when the frame goes, on
// whichever thread drops it, so a steady stream keeps reusing a few buffers
// (and the pages behind them) instead of asking the allocator for fresh ones
// every frame.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace lumivar::core::session {

class FramePool;

// A contiguous run of bytes with value semantics. Frames made by the data
// session live in a pooled buffer that may be larger than the frame; a copy
// of a frame, or one made from other bytes, owns a buffer of its own.
class FrameBytes {
 public:
  using value_type = std::uint8_t;
  using iterator = const std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  FrameBytes() = default;
  FrameBytes(std::span<const std::uint8_t> bytes);
  FrameBytes(const std::vector<std::uint8_t>& bytes) : FrameBytes(std::span<const std::uint8_t>(bytes)) {}
  FrameBytes(std::initializer_list<std::uint8_t> bytes)
      : FrameBytes(std::span<const std::uint8_t>(bytes.begin(), bytes.size())) {}
  FrameBytes(const FrameBytes& other) : FrameBytes(std::span<const std::uint8_t>(other.data(), other.size())) {}
  FrameBytes& operator=(const FrameBytes& other);
  FrameBytes(FrameBytes&& other) noexcept;
  FrameBytes& operator=(FrameBytes&& other) noexcept;
  ~FrameBytes();

  const std::uint8_t* data() const { return storage_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return storage_.get(); }
  const std::uint8_t* end() const { return storage_.get() + size_; }
  std::uint8_t operator[](std::size_t i) const { return storage_[i]; }

  // The buffer behind the bytes. Who assembles a frame writes into the whole
  // of it and then says how much is the frame; bytes past size() hold
  // whatever an earlier user left there.
  std::size_t capacity() const { return capacity_; }
  std::uint8_t* writable_data() { return storage_.get(); }
  void set_size(std::size_t n);
  bool pooled() const { return home_ != nullptr; }

  friend bool operator==(const FrameBytes& a, const FrameBytes& b);
  friend bool operator==(const FrameBytes& a, const std::vector<std::uint8_t>& b);

 private:
  friend class FramePool;
  FrameBytes(std::unique_ptr<std::uint8_t[]> storage, std::size_t capacity, std::shared_ptr<FramePool> home)
      : storage_(std::move(storage)), capacity_(capacity), home_(std::move(home)) {}
  void release() noexcept;

  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::shared_ptr<FramePool> home_;  // null when the buffer is the frame's own
};

// Buffers for frames, shared by the reassembler that fills them and every
// frame that is out. It keeps at most `keep` idle buffers; one given back
// beyond that is freed, so what it holds stays bounded whatever the frames'
// holders do. Thread-safe.
class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  struct Counts {
    std::size_t buffers = 0;  // alive: idle or held by a frame
    std::size_t idle = 0;
    std::size_t bytes = 0;    // capacity of the buffers alive
    std::size_t made = 0;     // buffers ever allocated, growths included
  };

  static std::shared_ptr<FramePool> create(std::size_t keep);

  // An empty frame whose buffer holds at least `bytes`: an idle buffer that
  // is large enough, else one made or grown for it.
  FrameBytes take(std::size_t bytes);
  Counts counts() const;
  std::size_t keep() const { return keep_; }

 private:
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> storage;
    std::size_t capacity = 0;
  };

  explicit FramePool(std::size_t keep) : keep_(keep) {}
  friend class FrameBytes;
  void give_back(std::unique_ptr<std::uint8_t[]> storage, std::size_t capacity) noexcept;

  const std::size_t keep_;
  mutable std::mutex mutex_;
  std::vector<Buffer> idle_;
  Counts counts_;
};

}  // namespace lumivar::core::session
