#pragma once
// A decoded picture on its way to the window: either dmabuf planes of a
// hardware surface (zero copy) or RGBA pixels in memory. Whoever holds one
// owns what it refers to; dropping it releases everything.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace lumivar::client::video {

// DRM fourccs of the surfaces the hardware path hands over.
inline constexpr std::uint32_t kFourccNv12 = 0x3231564E;  // 'N' 'V' '1' '2'
inline constexpr std::uint32_t kFourccP010 = 0x30313050;  // 'P' '0' '1' '0'

// The decoder's mapped DRM PRIME frame, which keeps the dmabuf file
// descriptors of a Dmabuf picture open. Move-only; dropping it frees the
// frame.
class MappedFrame {
 public:
  struct Frame;  // defined inside client/video

  MappedFrame() noexcept;
  explicit MappedFrame(std::unique_ptr<Frame> frame) noexcept;
  MappedFrame(MappedFrame&& other) noexcept;
  MappedFrame& operator=(MappedFrame&& other) noexcept;
  ~MappedFrame();

  explicit operator bool() const noexcept { return frame_ != nullptr; }

  // Hands the frame to a C release callback (a texture's destroy notify):
  // the owner is empty afterwards, and release(token) frees the frame. The
  // token is released exactly once, by whoever received it.
  [[nodiscard]] void* detach() && noexcept;
  // Signature of a C destroy notify; a null token is ignored.
  static void release(void* token) noexcept;

 private:
  std::unique_ptr<Frame> frame_;
};

struct DmabufPlane {
  std::int32_t fd = -1;       // owned by the picture's mapped frame, not duplicated
  std::uint32_t offset = 0;   // byte offset of the plane in that buffer
  std::uint32_t stride = 0;   // bytes per row
  friend bool operator==(const DmabufPlane&, const DmabufPlane&) = default;
};

struct Dmabuf {
  // Declared first so that it goes last: the planes' descriptors belong to it.
  MappedFrame mapped;
  std::vector<DmabufPlane> planes;  // layer order, then plane order
  std::uint64_t modifier = 0;       // DRM format modifier of the first object
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fourcc = 0;         // kFourccNv12 or kFourccP010
};

// A picture's bytes: contiguous, owned, move-only, and left unwritten until
// the conversion fills them (zeroing a 4K picture first costs about as much
// as converting it).
class PictureBytes {
 public:
  PictureBytes() = default;
  explicit PictureBytes(std::size_t size)
      : bytes_(size == 0 ? nullptr : std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
  PictureBytes(PictureBytes&& other) noexcept
      : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
  PictureBytes& operator=(PictureBytes&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::uint8_t* data() noexcept { return bytes_.get(); }
  const std::uint8_t* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t* begin() noexcept { return data(); }
  std::uint8_t* end() noexcept { return data() + size_; }
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + size_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

struct Rgba {
  PictureBytes data;               // stride * height bytes, 8-bit RGBA, full range
  std::uint32_t stride = 0;        // bytes per row, at least width * 4
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using DecodedFrame = std::variant<Dmabuf, Rgba>;

}  // namespace lumivar::client::video
