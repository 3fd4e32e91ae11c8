#pragma once
// The microphone uplink: the "lumivar-mic" thread captures stereo sound
// through one PipeWire capture stream ("lumivar-mic-capture"), cuts it into
// 20 ms frames, encodes each with Opus and hands the packets to the session
// (ClientSession::send_mic) with a sequence number from 0 and the wall
// clock. Releasing the handle stops the thread's loop and joins it.

#include <memory>
#include <thread>

#include "client/app_error.h"
#include "client/audio/quit_channel.h"

namespace lumivar::core::client {
class ClientSession;
}

namespace lumivar::client::audio {

class MicHandle {
 public:
  // Starts the capture thread with its own reference to the session.
  // Fails with "spawn mic thread" when the thread cannot start.
  static AppResult<MicHandle> start(std::shared_ptr<core::client::ClientSession> session);

  MicHandle(MicHandle&&) noexcept = default;
  MicHandle& operator=(MicHandle&&) = delete;
  ~MicHandle();

 private:
  MicHandle(QuitSender quit_tx, std::thread thread);
  QuitSender quit_tx_;
  std::thread thread_;
};

// The capture thread's body: runs until a quit message comes, or logs WARN
// "mic uplink thread ended" when set-up fails.
void run_mic_uplink(std::shared_ptr<core::client::ClientSession> session, QuitReceiver quit_rx);

}  // namespace lumivar::client::audio
