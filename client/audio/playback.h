#pragma once
// Sound playback: the session thread hands decoded chunks to the
// "lumivar-audio" thread, which plays them through one PipeWire output
// stream ("lumivar-client") behind the jitter buffer.
//
// The handle's sends never wait: a chunk that finds 64 chunks waiting (or
// the playback thread gone) is dropped. Releasing the handle stops the
// thread's loop and joins it.

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "client/app_error.h"
#include "client/audio/quit_channel.h"
#include "core/support/queue.h"

namespace lumivar::client::audio {

// Interleaved 32-bit float samples at 48 kHz, `channels` per frame.
using PcmChunk = std::vector<float>;
inline constexpr std::size_t kPcmQueueChunks = 64;

class PlaybackHandle {
 public:
  // Creates the PCM queue and the quit channel and starts the playback
  // thread for `channels` (2, 6 or 8). Fails with "spawn audio thread" when
  // the thread cannot start.
  static AppResult<PlaybackHandle> start(std::size_t channels);

  PlaybackHandle(PlaybackHandle&&) noexcept = default;
  PlaybackHandle& operator=(PlaybackHandle&&) = delete;
  ~PlaybackHandle();

  // Queues one chunk without waiting; false when it was dropped.
  bool send(PcmChunk chunk);

 private:
  PlaybackHandle(QuitSender quit_tx, core::Sender<PcmChunk> pcm_tx, std::thread thread);
  // Released in reverse: the thread (joined first), the PCM queue, the quit channel.
  QuitSender quit_tx_;
  core::Sender<PcmChunk> pcm_tx_;
  std::thread thread_;
};

// The playback thread's body: runs the stream until a quit message comes,
// or logs WARN "audio playback thread ended" when set-up fails.
void run_audio_playback(core::Receiver<PcmChunk> pcm_rx, QuitReceiver quit_rx, std::size_t channels);

}  // namespace lumivar::client::audio
