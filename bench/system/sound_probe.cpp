/*
 * Plays numbered sound frames into one node and looks for the numbers on another, so that a
 * received frame can be placed before or after a chosen moment. open() sets up a stream on the
 * loop thread; PipeWire then calls on_process() on its real-time thread, where the player fills
 * buffers through play() and the recorder decodes them through record(). mark() links the two
 * sides: it notes how far playing has come, and record() stores the time of the first frame from
 * there on.
 */
#include "sound_probe.h"

#include <spa/param/audio/format-utils.h>

#include <algorithm>

#include "frame_stamp.h"

namespace kavren::bench {

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
// A frame carries its number n as (n mod (2^23 - 1) + 1) / 2^23: exact in a float, never silence.
constexpr uint64_t kWrap = uint64_t{1} << 23;
// The 8388607 labels last about 175 s at 48000 frames per second, then repeat.
constexpr uint64_t kLabels = kWrap - 1;

float label(uint64_t n) { return static_cast<float>(n % kLabels + 1) / static_cast<float>(kWrap); }

// The label's number, or kLabels for a sample that is no label (silence).
uint64_t number(float sample) {
  // Reverses label(): 5 / 2^23 gives 4, while silence gives -1 and so falls out of the range.
  const auto k = static_cast<int64_t>(sample * static_cast<float>(kWrap)) - 1;
  return k >= 0 && uint64_t(k) < kLabels ? uint64_t(k) : kLabels;
}

}  // namespace

SoundProbe::SoundProbe()
    : player_(this, "KAVRENAudioDevice_UID.output", true), recorder_(this, "KAVRENAudioDevice_UID.input", false) {}

void SoundProbe::mark() {
  // The largest value switches the search in record() off while the old result is cleared. Storing
  // the new mark last arms it again; with the old mark still set, a frame arriving in between
  // could fill in a time that belongs to the previous search.
  mark_ = UINT64_MAX;
  first_after_mark_ = 0;
  mark_ = played_.load();
}

bool SoundProbe::Stream::matches(const kavren::pipewire::Properties& props) const {
  return props.text(PW_KEY_NODE_NAME) == node_name_;
}

pw_stream* SoundProbe::Stream::open(pw_core* core, const char* serial) {
  // Static because PipeWire keeps the pointer to this table for as long as the listener is
  // attached.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = on_process;
    return e;
  }();
  stream_ = pw_stream_new(core, plays_ ? "bench player" : "bench recorder",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                            plays_ ? "Playback" : "Capture", PW_KEY_TARGET_OBJECT, serial, nullptr));
  if (stream_ == nullptr) return nullptr;
  pw_stream_add_listener(stream_, &listener_, &events, this);
  uint8_t storage[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_audio_info_raw raw{};
  // 32-bit floats carry the labels exactly; 16-bit samples would lose their low bits.
  raw.format = SPA_AUDIO_FORMAT_F32;
  raw.rate = kRate;
  raw.channels = kChannels;
  raw.position[0] = SPA_AUDIO_CHANNEL_FL;
  raw.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &raw)};
  pw_stream_connect(stream_, plays_ ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY,
                    pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                    params, 1);
  return stream_;
}

void SoundProbe::Stream::on_process(void* data) {
  auto* self = static_cast<Stream*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
  if (buffer == nullptr) return;
  spa_data& plane = buffer->buffer->datas[0];
  constexpr uint32_t kFrameBytes = kChannels * sizeof(float);
  if (plane.data != nullptr && self->plays_) {
    const uint32_t room = plane.maxsize / kFrameBytes;
    // A request of 0 means no hint, so the whole buffer is filled. With 8192 bytes there is room
    // for 1024 frames of 8 bytes; a request for 256 writes 2048 bytes.
    const auto frames = uint32_t(buffer->requested != 0 ? std::min<uint64_t>(buffer->requested, room) : room);
    self->probe_->play(static_cast<float*>(plane.data), frames);
    plane.chunk->offset = 0;
    plane.chunk->stride = kFrameBytes;
    plane.chunk->size = frames * kFrameBytes;
  } else if (plane.data != nullptr && plane.chunk->offset <= plane.maxsize) {
    // The branch condition has checked the offset against maxsize, so this unsigned subtraction
    // cannot wrap around.
    const uint32_t bytes = std::min(plane.chunk->size, plane.maxsize - plane.chunk->offset);
    self->probe_->record(reinterpret_cast<const float*>(static_cast<const uint8_t*>(plane.data) + plane.chunk->offset),
                         bytes / kFrameBytes);
  }
  // Goes back even when it carried no data, since a buffer kept here would be lost to the stream.
  pw_stream_queue_buffer(self->stream_, buffer);
}

void SoundProbe::play(float* out, uint32_t frames) {
  const uint64_t first = played_.load();
  for (uint32_t i = 0; i < frames; ++i) out[kChannels * i] = out[kChannels * i + 1] = label(first + i);
  played_ = first + frames;
}

// Only frames played at or after the mark count: older ones may still sit in a ring.
void SoundProbe::record(const float* in, uint32_t frames) {
  const uint64_t mark = mark_.load();
  uint64_t labelled = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    // The left channel is enough, as play() writes the same label to both.
    const uint64_t n = number(in[kChannels * i]);
    if (n == kLabels) continue;
    ++labelled;
    // Distance from the mark modulo the label count; less than half of it, about 87 s, means
    // played since. With the mark at 8388600, label 3 is 10 ahead and counts, while label 8388590
    // comes out at 8388597 and is taken as older.
    const bool after_mark = mark != UINT64_MAX && (n + kLabels - mark % kLabels) % kLabels < kLabels / 2;
    if (after_mark && first_after_mark_.load() == 0) first_after_mark_ = host::monotonic_now_ns();
  }
  recorded_ += labelled;
}

}  // namespace kavren::bench
