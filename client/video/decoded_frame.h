#pragma once
// A decoded picture on its way to the window: either dmabuf planes of a
// hardware surface (zero copy) or RGBA pixels in memory. Whoever holds one
// owns what it refers to; dropping it releases everything.

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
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

// std::allocator, except that growing a vector leaves its new bytes
// unwritten: the conversion writes every byte of a picture, and zeroing a
// 4K picture first would cost as much as converting it.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using PictureBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

struct Rgba {
  PictureBytes data;               // stride * height bytes, 8-bit RGBA, full range
  std::uint32_t stride = 0;        // bytes per row, at least width * 4
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using DecodedFrame = std::variant<Dmabuf, Rgba>;

}  // namespace lumivar::client::video
