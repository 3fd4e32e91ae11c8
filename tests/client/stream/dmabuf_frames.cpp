/*
 * Builds an NV12 picture in a memfd and wraps it as a Dmabuf. The bytes are written through a
 * temporary mapping, then a heap Buffer takes over the descriptor and is tied to the AVFrame's
 * buffer reference. Closing the descriptor and counting the release therefore happen together,
 * when the last reference to that buffer goes.
 */
#include "tests/client/stream/dmabuf_frames.h"

#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "client/video/mapped_frame.h"

namespace lumivar::client::stream::testing {

namespace {

struct Buffer {
  int fd = -1;
  std::shared_ptr<std::atomic<int>> released;
};

void free_buffer(void* opaque, std::uint8_t*) {
  auto* buffer = static_cast<Buffer*>(opaque);
  ::close(buffer->fd);
  ++*buffer->released;
  delete buffer;
}

}  // namespace

video::Dmabuf memfd_nv12(std::uint32_t width, std::uint32_t height, Nv12Fill fill, std::uint64_t modifier,
                         std::shared_ptr<std::atomic<int>> released) {
  const std::size_t luma = std::size_t{width} * height;
  // Interleaved chroma takes half the luma's size: 64 x 36 gives 2304 + 1152 = 3456 bytes. Even
  // sides keep it a whole number of U,V pairs, which the fill loop relies on.
  const std::size_t size = luma + luma / 2;
  const int fd = ::memfd_create("nv12", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) std::abort();
  auto* bytes = static_cast<std::uint8_t*>(map);
  std::memset(bytes, fill.y, luma);
  for (std::size_t i = luma; i < size; i += 2) {
    bytes[i] = fill.u;
    bytes[i + 1] = fill.v;
  }
  ::munmap(map, size);

  AVFrame* frame = av_frame_alloc();
  auto* buffer = new Buffer{fd, std::move(released)};
  frame->buf[0] = av_buffer_create(reinterpret_cast<std::uint8_t*>(buffer), sizeof(Buffer), &free_buffer, buffer, 0);
  if (frame->buf[0] == nullptr) std::abort();

  video::Dmabuf picture;
  picture.mapped = video::make_mapped_frame(video::FramePtr(frame));
  // Both planes name the same descriptor; chroma starts right after the luma.
  picture.planes = {{fd, 0, width}, {fd, static_cast<std::uint32_t>(luma), width}};
  picture.modifier = modifier;
  picture.width = width;
  picture.height = height;
  picture.fourcc = video::kFourccNv12;
  return picture;
}

}  // namespace lumivar::client::stream::testing
