/*
 * Runs the microphone uplink on its own thread. MicHandle::start makes a quit channel and spawns
 * the thread, where capture builds the encoder and the PipeWire objects and then blocks in the
 * main loop. From that loop on_mic_process dequeues a buffer, read_mic_buffer picks out its bytes,
 * and take_mic_samples queues them, encodes full frames and passes the packets to the sink.
 * MicState carries leftover samples, the encoder and the sequence number from one callback to the
 * next.
 */
#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

#include "client/audio/jitter_buffer.h"
#include "client/audio/mic_capture.h"
#include "client/audio/mic_uplink.h"
#include "client/audio/pipewire_objects.h"
#include "client/audio/pipewire_runtime.h"
#include "core/client/client_session.h"
#include "core/support/thread_name.h"
#include "core/support/log.h"

namespace lumivar::client::audio {
namespace {

using pw::kLog;

constexpr std::string_view kMicPanic = "panic in pipewire mic callback";
constexpr std::size_t kSampleBytes = sizeof(float);

// A dequeued buffer has to be queued back or the stream runs out of buffers. The guarded read
// cannot throw, so the return step is reached even when the buffer is malformed.
void on_mic_process(void* data) {
  auto* state = static_cast<MicState*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(state->stream);
  if (buffer == nullptr) return;
  read_mic_buffer_guarded(*state, buffer->buffer);
  pw_stream_queue_buffer(state->stream, buffer);
}

// Building the texts and logging can throw, so the whole body runs inside the guard.
void on_mic_state_changed(void*, pw_stream_state old, pw_stream_state now, const char* error) {
  pw::guard_callback(kMicPanic, [&] {
    const std::string old_text = pw::stream_state_text(old, nullptr);
    const std::string new_text = pw::stream_state_text(now, error);
    log::debug(kLog, "pipewire mic capture stream state", log::field("old", old_text), log::field("new", new_text));
  });
}

// Events not set here stay null, which PipeWire skips. The listener keeps a pointer to this table,
// so it needs static lifetime.
constexpr pw_stream_events kMicEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_mic_state_changed;
  events.process = on_mic_process;
  return events;
}();

AppError failure(std::string_view message) { return AppError(std::string(message)); }

// Set-up, the loop, and the teardown in reverse order of set-up (the
// declaration order below). The session reference lives in the state's
// sink, so it goes with the listener's state, as does the encoder.
AppResult<void> capture(std::shared_ptr<core::client::ClientSession> session, QuitReceiver quit_rx) {
  init_pipewire_once();

  auto encoder = VoiceEncoder::create();
  if (!encoder) return std::unexpected(encoder.error());

  // Each object below depends on earlier ones, so the declaration order is also what makes the
  // early returns release them correctly.
  pw::MainLoop loop(pw_main_loop_new(nullptr));
  if (!loop) return std::unexpected(failure("pw mic MainLoop"));
  pw::Context context(pw_context_new(pw_main_loop_get_loop(loop.get()), nullptr, 0));
  if (!context) return std::unexpected(failure("pw mic Context"));
  pw::Core core(pw_context_connect(context.get(), nullptr, 0));
  if (!core) return std::unexpected(failure("pw mic connect (is PipeWire running in this session?)"));
  pw::QuitSource quit(loop.get(), std::move(quit_rx));
  if (!quit.attached()) return std::unexpected(failure("pw mic quit source"));

  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_NODE_NAME,
                                           "lumivar-mic-capture", PW_KEY_NODE_DESCRIPTION, "Lumivar Microphone", nullptr);
  // pw_stream_new takes ownership of props, even on failure, so props is not freed here.
  pw::Stream stream(pw_stream_new(core.get(), "lumivar-mic-capture", props));
  if (!stream) return std::unexpected(failure("pw mic Stream"));

  MicSink sink = [session = std::move(session)](std::uint32_t seq, std::uint64_t timestamp_ns, std::vector<std::uint8_t> opus) {
    // After the session has ended the packet is dropped; the thread runs on
    // until it is told to quit.
    (void)session->send_mic(seq, timestamp_ns, std::move(opus));
  };
  // On the heap and declared before the listener: the callbacks get its raw address, and the
  // listener's hook is removed before the state is freed.
  auto state = std::make_unique<MicState>(std::move(*encoder), std::move(sink));
  state->stream = stream.get();
  pw::Listener listener;
  listener.add(stream.get(), &kMicEvents, state.get());

  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32_LE;
  // No speaker positions are given for the channels.
  info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  info.rate = static_cast<std::uint32_t>(kSampleRate);
  info.channels = static_cast<std::uint32_t>(kMicChannels);
  pw::FormatParam format;
  if (auto built = pw::build_audio_format(format, info, "serialize mic format pod", "mic pod from bytes"); !built)
    return std::unexpected(built.error());
  // The parameter points into format.storage, so format must still be alive when the stream is
  // connected.
  const spa_pod* params[] = {format.pod};
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  if (pw_stream_connect(stream.get(), PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0)
    return std::unexpected(failure("pw mic stream connect"));

  // Blocks until the quit source stops the loop. Without the RT_PROCESS flag the process callback
  // runs on this same thread, so MicState needs no lock.
  pw_main_loop_run(loop.get());
  log::debug(kLog, "pipewire mic capture loop exited");
  return {};
}

}  // namespace

// A negative count would become a huge value when converted to unsigned, hence the clamp to 0.
std::uint64_t wall_clock_ns() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
}

void take_mic_samples(MicState& state, std::span<const std::uint8_t> bytes) {
  // Bytes after the last whole sample are dropped, not carried over: 10 bytes give 2 samples and
  // lose 2 bytes.
  const std::size_t whole = bytes.size() / kSampleBytes;
  for (std::size_t i = 0; i < whole; ++i) {
    float sample = 0;
    // The byte pointer may not be aligned for a float, so the value is copied rather than read
    // through a cast.
    std::memcpy(&sample, bytes.data() + i * kSampleBytes, kSampleBytes);
    state.samples.push_back(sample);
  }

  std::array<float, kMicFrameSamples> frame{};
  // Less than one frame stays queued for the next call. With 1,920 samples to a frame (20 ms of
  // stereo at 48 kHz), 2,500 queued samples give one packet and leave 580.
  while (state.samples.size() >= kMicFrameSamples) {
    std::copy_n(state.samples.begin(), kMicFrameSamples, frame.begin());
    // Removed before encoding, so a frame that fails to encode cannot be retried forever by the
    // continue below.
    state.samples.erase(state.samples.begin(), state.samples.begin() + static_cast<std::ptrdiff_t>(kMicFrameSamples));
    auto produced = state.encoder.encode(frame, state.packet);
    if (!produced) {
      // The frame is lost; the next one keeps this sequence number.
      log::debug(kLog, "opus mic encode", log::field("error", produced.error()));
      continue;
    }
    const std::uint64_t timestamp_ns = wall_clock_ns();
    // state.packet is reused for the next frame, so the sink gets its own copy, cut to the encoded
    // length.
    std::vector<std::uint8_t> opus(state.packet.begin(), state.packet.begin() + static_cast<std::ptrdiff_t>(*produced));
    state.sink(state.seq, timestamp_ns, std::move(opus));
    ++state.seq;  // wraps after 4,294,967,295
  }
}

void read_mic_buffer(MicState& state, spa_buffer* buffer) {
  if (buffer == nullptr || buffer->n_datas == 0 || buffer->datas == nullptr) return;
  const spa_data& plane = buffer->datas[0];
  if (plane.chunk == nullptr) throw pw::BrokenInvariant("mic data plane without chunk");
  std::span<const std::uint8_t> bytes;
  // Without mapped memory the span stays empty and no samples are added.
  if (plane.data != nullptr) {
    // Read from the start of the memory: the chunk's offset is not applied.
    const std::size_t usable = std::min(plane.maxsize, plane.chunk->size) / kSampleBytes * kSampleBytes;
    bytes = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(plane.data), usable);
  }
  take_mic_samples(state, bytes);
}

void read_mic_buffer_guarded(MicState& state, spa_buffer* buffer) noexcept {
  pw::guard_callback(kMicPanic, [&] { read_mic_buffer(state, buffer); });
}

// An exception leaving a thread's function ends the process, so standard exceptions are turned
// into the same warning as a set-up failure.
void run_mic_uplink(std::shared_ptr<core::client::ClientSession> session, QuitReceiver quit_rx) {
  try {
    if (auto captured = capture(std::move(session), std::move(quit_rx)); !captured)
      log::warn(kLog, "mic uplink thread ended", log::field("error", captured.error()));
  } catch (const std::exception& e) {
    const std::string what = e.what();
    log::warn(kLog, "mic uplink thread ended", log::field("error", what));
  }
}

MicHandle::MicHandle(QuitSender quit_tx, std::thread thread) : quit_tx_(std::move(quit_tx)), thread_(std::move(thread)) {}

AppResult<MicHandle> MicHandle::start(std::shared_ptr<core::client::ClientSession> session) {
  auto quit = make_quit_channel();
  if (!quit) return std::unexpected(AppError("spawn mic thread", std::move(quit.error())));
  try {
    // The lambda is mutable so that it can move its captures on; the thread then holds the session
    // reference and the receiving end.
    std::thread thread([session = std::move(session), quit_rx = std::move(quit->second)]() mutable {
      core::name_this_thread("lumivar-mic");
      run_mic_uplink(std::move(session), std::move(quit_rx));
    });
    return MicHandle(std::move(quit->first), std::move(thread));
  } catch (const std::system_error& e) {
    return std::unexpected(AppError("spawn mic thread", AppError::os(e.code().value())));
  }
}

MicHandle::~MicHandle() {
  // A moved-from handle has no joinable thread, so only the handle that still owns the thread
  // stops it.
  if (!thread_.joinable()) return;
  (void)quit_tx_.send();
  // The quit message must go first, since the join waits for the loop to end.
  thread_.join();
}

}  // namespace lumivar::client::audio
