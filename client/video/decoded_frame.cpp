/*
 * Defines MappedFrame's members where Frame is a complete type, which unique_ptr needs to delete
 * it; detach gives the frame away as an untyped token, and release casts that token back and frees
 * it.
 */
#include "client/video/decoded_frame.h"

#include "client/video/mapped_frame.h"

namespace lumivar::client::video {

MappedFrame::MappedFrame() noexcept = default;
MappedFrame::MappedFrame(std::unique_ptr<Frame> frame) noexcept : frame_(std::move(frame)) {}
MappedFrame::MappedFrame(MappedFrame&& other) noexcept = default;
MappedFrame& MappedFrame::operator=(MappedFrame&& other) noexcept = default;
MappedFrame::~MappedFrame() = default;

void* MappedFrame::detach() && noexcept { return frame_.release(); }

void MappedFrame::release(void* token) noexcept { delete static_cast<Frame*>(token); }

}  // namespace lumivar::client::video
