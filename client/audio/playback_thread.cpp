/*
 * Plays decoded sound on a thread of its own. start() makes a bounded chunk queue and a quit
 * channel, moves the receiving ends into the thread and keeps the sending ends in the handle. The
 * thread builds the PipeWire objects and then stays in the main loop, where a process event drains
 * the queue into the jitter buffer and fills one stream buffer from it. Stopping runs the other
 * way: the destructor sends quit, the loop ends, play() releases its objects and the join returns.
 */
#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>

#include <algorithm>
#include <memory>
#include <span>
#include <system_error>

#include "client/audio/pipewire_objects.h"
#include "client/audio/pipewire_runtime.h"
#include "client/audio/playback.h"
#include "client/audio/playback_callback.h"
#include "client/audio/sound_layout.h"
#include "core/support/thread_name.h"
#include "core/support/log.h"

namespace lumivar::client::audio {
namespace {

using pw::kLog;

constexpr std::string_view kPlaybackPanic = "panic in pipewire playback callback";
constexpr std::size_t kSampleBytes = sizeof(float);

spa_audio_channel spa_position(Speaker speaker) {
  switch (speaker) {
    case Speaker::FL: return SPA_AUDIO_CHANNEL_FL;
    case Speaker::FR: return SPA_AUDIO_CHANNEL_FR;
    case Speaker::FC: return SPA_AUDIO_CHANNEL_FC;
    case Speaker::LFE: return SPA_AUDIO_CHANNEL_LFE;
    case Speaker::RL: return SPA_AUDIO_CHANNEL_RL;
    case Speaker::RR: return SPA_AUDIO_CHANNEL_RR;
    case Speaker::SL: return SPA_AUDIO_CHANNEL_SL;
    case Speaker::SR: return SPA_AUDIO_CHANNEL_SR;
  }
  // Reached only for a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a new speaker has no mapping.
  return SPA_AUDIO_CHANNEL_UNKNOWN;
}

// Runs once per cycle. A dequeued buffer goes back to the stream even when the fill failed,
// because the guarded fill cannot throw; a buffer kept here would be missing from the stream's
// pool.
void on_playback_process(void* data) {
  auto* state = static_cast<PlaybackState*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(state->stream);
  if (buffer == nullptr) return;
  fill_playback_buffer_guarded(*state, buffer->buffer, buffer->requested);
  pw_stream_queue_buffer(state->stream, buffer);
}

void on_playback_state_changed(void*, pw_stream_state old, pw_stream_state now, const char* error) {
  pw::guard_callback(kPlaybackPanic, [&] {
    // The error text belongs to the state being entered, so the old state is rendered without one.
    const std::string old_text = pw::stream_state_text(old, nullptr);
    const std::string new_text = pw::stream_state_text(now, error);
    log::debug(kLog, "pipewire playback stream state", log::field("old", old_text), log::field("new", new_text));
  });
}

// PipeWire keeps a pointer to this table instead of copying it, so it needs static storage. Events
// left null are not delivered.
constexpr pw_stream_events kPlaybackEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_playback_state_changed;
  events.process = on_playback_process;
  return events;
}();

AppError failure(std::string_view message) { return AppError(std::string(message)); }

// Set-up, the loop, and the teardown in reverse order of set-up (the
// declaration order below).
AppResult<void> play(core::Receiver<PcmChunk> pcm_rx, QuitReceiver quit_rx, std::size_t channels) {
  init_pipewire_once();

  pw::MainLoop loop(pw_main_loop_new(nullptr));
  if (!loop) return std::unexpected(failure("pw MainLoop"));
  pw::Context context(pw_context_new(pw_main_loop_get_loop(loop.get()), nullptr, 0));
  if (!context) return std::unexpected(failure("pw Context"));
  pw::Core core(pw_context_connect(context.get(), nullptr, 0));
  if (!core) return std::unexpected(failure("pw connect (is PipeWire running in this session?)"));
  pw::QuitSource quit(loop.get(), std::move(quit_rx));
  // Without its quit source the loop could never be stopped.
  if (!quit.attached()) return std::unexpected(failure("pw quit source"));

  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                           PW_KEY_MEDIA_ROLE, "Game", PW_KEY_NODE_NAME, "lumivar-client",
                                           PW_KEY_NODE_DESCRIPTION, "Lumivar Stream", PW_KEY_NODE_LATENCY,
                                           "240/48000", nullptr);
  // The stream takes the properties, also when it fails.
  pw::Stream stream(pw_stream_new(core.get(), "lumivar-client", props));
  if (!stream) return std::unexpected(failure("pw Stream"));

  // Declared before the listener and therefore destroyed after it, since the callbacks get this
  // object as a raw pointer. The stream must be set before any process event, which uses it
  // unchecked.
  auto state = std::make_unique<PlaybackState>(std::move(pcm_rx), channels);
  state->stream = stream.get();
  pw::Listener listener;
  // Added before the connect below, so that the first state changes are logged too.
  listener.add(stream.get(), &kPlaybackEvents, state.get());

  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32_LE;
  info.rate = static_cast<std::uint32_t>(kSampleRate);
  info.channels = static_cast<std::uint32_t>(channels);
  const auto positions = speaker_positions(channels);
  // The position order must match the interleaving of the decoded samples; the second bound keeps
  // the index inside PipeWire's fixed array.
  for (std::size_t i = 0; i < positions.size() && i < SPA_AUDIO_MAX_CHANNELS; ++i) info.position[i] = spa_position(positions[i]);
  pw::FormatParam format;
  if (auto built = pw::build_audio_format(format, info, "serialize format pod", "pod from bytes"); !built)
    return std::unexpected(built.error());
  const spa_pod* params[] = {format.pod};
  // AUTOCONNECT has the stream linked without a target named here, and MAP_BUFFERS makes the
  // planes' data pointers usable. RT_PROCESS is absent, so the process callback runs on this
  // loop's thread and PlaybackState needs no lock; with that flag it would run on PipeWire's data
  // thread.
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  if (pw_stream_connect(stream.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0)
    return std::unexpected(failure("pw stream connect"));

  // Blocks for the whole life of the playback; the objects above stay alive until it returns.
  pw_main_loop_run(loop.get());
  log::debug(kLog, "pipewire playback loop exited");
  return {};
}

}  // namespace

// The queue is drained before the buffer is looked at, so even a buffer without planes makes room
// for new chunks; otherwise send() would start dropping them.
void fill_playback_buffer(PlaybackState& state, spa_buffer* buffer, std::uint64_t requested_frames) {
  while (auto chunk = state.pcm_rx.try_recv()) state.jitter.append(*chunk);
  if (buffer == nullptr || buffer->n_datas == 0 || buffer->datas == nullptr) return;

  spa_data& plane = buffer->datas[0];
  if (plane.chunk == nullptr) throw pw::BrokenInvariant("playback data plane without chunk");
  const std::size_t channels = state.jitter.channels();
  const auto stride = static_cast<std::uint32_t>(kSampleBytes * channels);
  // PipeWire's buffers hold far more than one cycle (256 ms on 1.4, for a
  // 5 ms node latency): filling them whole would play a quarter of a second
  // per callback, and leave a silent tail whenever less than that is
  // queued. One cycle's worth is what it asks for.
  std::size_t frames = plane.data != nullptr ? plane.maxsize / stride : 0;
  // With 2 channels the stride is 8 bytes, so a plane of 98,304 bytes holds 12,288 frames. A
  // request for 240 then gives 240 frames, 480 floats and a chunk size of 1,920 bytes; a request
  // of 0 or above 12,288 leaves the full capacity.
  if (requested_frames > 0 && requested_frames < frames) frames = static_cast<std::size_t>(requested_frames);
  const std::span<float> out =
      plane.data != nullptr ? std::span<float>(static_cast<float*>(plane.data), frames * channels) : std::span<float>();
  state.jitter.render(out);

  // The chunk tells PipeWire which bytes are valid, so its size must match the span just rendered.
  // An unmapped plane has 0 frames and reports size 0.
  plane.chunk->offset = 0;
  plane.chunk->stride = static_cast<std::int32_t>(stride);
  plane.chunk->size = static_cast<std::uint32_t>(frames * stride);
}

void fill_playback_buffer_guarded(PlaybackState& state, spa_buffer* buffer, std::uint64_t requested_frames) noexcept {
  pw::guard_callback(kPlaybackPanic, [&] { fill_playback_buffer(state, buffer, requested_frames); });
}

void run_audio_playback(core::Receiver<PcmChunk> pcm_rx, QuitReceiver quit_rx, std::size_t channels) {
  // An exception leaving a thread's function would terminate the process, so failures end in the
  // log.
  try {
    if (auto played = play(std::move(pcm_rx), std::move(quit_rx), channels); !played)
      log::warn(kLog, "audio playback thread ended", log::field("error", played.error()));
  } catch (const std::exception& e) {
    const std::string what = e.what();
    log::warn(kLog, "audio playback thread ended", log::field("error", what));
  }
}

PlaybackHandle::PlaybackHandle(QuitSender quit_tx, core::Sender<PcmChunk> pcm_tx, std::thread thread)
    : quit_tx_(std::move(quit_tx)), pcm_tx_(std::move(pcm_tx)), thread_(std::move(thread)) {}

AppResult<PlaybackHandle> PlaybackHandle::start(std::size_t channels) {
  auto [pcm_tx, pcm_rx] = core::make_bounded_queue<PcmChunk>(kPcmQueueChunks);
  auto quit = make_quit_channel();
  if (!quit) return std::unexpected(AppError("spawn audio thread", std::move(quit.error())));
  try {
    // The lambda is mutable because the receivers are moved on out of its captures; after that
    // they live and die with the playback thread.
    std::thread thread([rx = std::move(pcm_rx), quit_rx = std::move(quit->second), channels]() mutable {
      core::name_this_thread("lumivar-audio");
      run_audio_playback(std::move(rx), std::move(quit_rx), channels);
    });
    return PlaybackHandle(std::move(quit->first), std::move(pcm_tx), std::move(thread));
  } catch (const std::system_error& e) {
    return std::unexpected(AppError("spawn audio thread", AppError::os(e.code().value())));
  }
}

// A moved-from handle has no joinable thread and does nothing. Otherwise quit must be sent before
// the join, which would wait forever on a running loop. If the send fails, the receiver is already
// gone and the thread is finishing by itself.
PlaybackHandle::~PlaybackHandle() {
  if (!thread_.joinable()) return;
  (void)quit_tx_.send();
  thread_.join();
}

bool PlaybackHandle::send(PcmChunk chunk) { return pcm_tx_.try_send(std::move(chunk)) == core::SendResult::Sent; }

}  // namespace lumivar::client::audio
