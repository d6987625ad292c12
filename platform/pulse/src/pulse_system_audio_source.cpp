/*
 * Records what the default PulseAudio sink plays, or a named source, as blocks of 32-bit float
 * samples handed to a delivery callback. PulseSystemAudioSource::start opens a connection and
 * takes the connection's loop lock. Under that lock, find_source picks the source to record, and
 * PulseCapture::connect creates and starts a record stream on it; both steps share one deadline.
 * The introspection callbacks fill a Device on the loop thread while await waits, the stream's
 * state callback wakes wait, and its read callback drains the server's buffer into deliver. The
 * PulseCapture that start returns owns the connection and the stream, and its destructor detaches
 * the callbacks before releasing them.
 */
#include "kivo/pulse/pulse_system_audio_source.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "kivo/core/log.hpp"
#include "pulse_connection.hpp"

namespace kivo::pulse {
namespace {

constexpr const char* kTarget = "kivo_audio";
// This is both the rate requested for the record stream and the rate written into every delivered
// block's format, so the two always agree.
constexpr std::uint32_t kRate = 48'000;

// Describes packed float samples of 4 bytes per channel, one frame per packet; for example, 2
// channels give 8 bytes per frame and per packet.
audio::AudioStreamFormat float_format(std::uint32_t channels) {
  audio::AudioStreamFormat format;
  format.sample_rate = kRate;
  format.format_id = audio::kFormatLinearPcm;
  format.format_flags = audio::kFormatFlagIsFloat | audio::kFormatFlagIsPacked;
  format.bytes_per_packet = 4 * channels;
  format.frames_per_packet = 1;
  format.bytes_per_frame = 4 * channels;
  format.channels_per_frame = channels;
  format.bits_per_channel = 32;
  return format;
}

// What the introspection callbacks found.
struct Device {
  // Set by whichever callback sees a matching reply; it stays false when a lookup ends without
  // one, and find_source reports that as not found.
  bool found = false;
  // Name of the default sink, filled only by on_server_info.
  std::string name;
  // Name of the source to record: either the sink's monitor or the named source itself.
  std::string monitor;
  pa_channel_map channels{};
};

// Leaves found false when the server reports no default sink name.
void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* device = static_cast<Device*>(userdata);
  if (info != nullptr && info->default_sink_name != nullptr) {
    device->found = true;
    device->name = info->default_sink_name;
  }
}

// Sink and source queries call back once per match and then once more with eol set and no info;
// only the matching calls touch the Device.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* device = static_cast<Device*>(userdata);
  if (eol != 0 || info == nullptr) return;
  device->found = true;
  // A sink without a monitor stores an empty name, which find_source rejects as having no monitor.
  device->monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
  device->channels = info->channel_map;
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* device = static_cast<Device*>(userdata);
  if (eol != 0 || info == nullptr) return;
  device->found = true;
  device->monitor = info->name;
  device->channels = info->channel_map;
}

// The source to record and its channel layout.
Result<Device> find_source(PulseConnection& connection,
                           const PulseSystemAudioSource::Options& options,
                           PulseConnection::Deadline deadline) {
  pa_context* context = connection.context();
  Device device;
  // An explicitly named source takes precedence and skips the default-sink and excluded-sink
  // checks. For example, asking for "mic.monitor" on a server that lacks it leaves found false and
  // gives "no source named mic.monitor".
  if (!options.source.empty()) {
    KIVO_TRY(connection.await(pa_context_get_source_info_by_name(context, options.source.c_str(),
                                                                 on_source_info, &device),
                              deadline, "looking up the source"));
    if (!device.found) {
      return fail(
          device_unavailable(IoKind::kNotFound, fmt::format("no source named {}", options.source)));
    }
    return device;
  }

  // Server info goes into a separate Device so that device.found below reflects only the sink
  // lookup.
  Device server;
  KIVO_TRY(connection.await(pa_context_get_server_info(context, on_server_info, &server), deadline,
                            "asking for the default sink"));
  if (!server.found || server.name.empty()) {
    return fail(device_unavailable(IoKind::kNotFound, "the PulseAudio server has no default sink"));
  }
  // Refuses a default sink equal to excluded_sink, because its monitor would carry the peer's own
  // audio; the error is kOther rather than kNotFound because the sink does exist.
  if (server.name == options.excluded_sink) {
    return fail(device_unavailable(
        IoKind::kOther,
        fmt::format("the default sink is {}, the sink that plays the peer's audio", server.name)));
  }
  KIVO_TRY(connection.await(
      pa_context_get_sink_info_by_name(context, server.name.c_str(), on_sink_info, &device),
      deadline, "looking up the default sink"));
  if (!device.found || device.monitor.empty()) {
    return fail(device_unavailable(IoKind::kNotFound,
                                   fmt::format("the default sink {} has no monitor", server.name)));
  }
  return device;
}

// Owns the connection and the record stream. The callbacks reach it through the this pointer
// registered in connect, so it must stay at one address, which the unique_ptr returned by start
// keeps.
class PulseCapture final : public audio::SystemAudioCapture {
 public:
  using Options = PulseSystemAudioSource::Options;

  PulseCapture(std::unique_ptr<PulseConnection> connection,
               audio::SystemAudioSource::Deliver deliver)
      : connection_(std::move(connection)), deliver_(std::move(deliver)) {}

  ~PulseCapture() override {
    if (stream_ != nullptr) {
      // Callbacks run under the loop lock: once they are cleared inside it,
      // `deliver` is never called again.
      PulseConnection::Lock lock(*connection_);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  Result<void> connect(const Device& device, const Options& options,
                       PulseConnection::Deadline deadline);

 private:
  // Runs on the loop thread. Every state change wakes connection_->wait so that connect's settled
  // check runs again. The warning is logged only for a stream that ends after connect saw it
  // ready; earlier failures come back from connect as errors.
  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseCapture*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (self->ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      KIVO_WARN(kTarget, "pulseaudio capture stream ended",
                log::field("error", self->connection_->last_error()));
    }
    self->connection_->signal();
  }

  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseCapture*>(userdata);
    // Drains every fragment currently buffered, since one read notification can cover several
    // peeks. A failed peek or a size of zero means the buffer is empty, and pa_stream_drop must
    // not be called in that case.
    for (;;) {
      const void* data = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
      // No data with a size is a hole the server left (an overrun): there
      // is nothing to copy.
      if (data != nullptr) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        audio::RawAudio block;
        block.format = self->format_;
        // The iterator range copies the bytes, because the peeked memory is only valid until
        // pa_stream_drop.
        block.buffers.push_back(
            audio::AudioBuffer{{bytes, bytes + size}, self->format_.channels_per_frame});
        self->deliver_(std::move(block));
      }
      // Holes are dropped too, so the loop moves past them.
      pa_stream_drop(stream);
    }
  }

  std::unique_ptr<PulseConnection> connection_;
  audio::SystemAudioSource::Deliver deliver_;
  // Stays null until connect creates the stream; the destructor cleans up only when it is set.
  pa_stream* stream_ = nullptr;
  // Set in connect before the stream exists, then read by on_read on the loop thread.
  audio::AudioStreamFormat format_;
  // Becomes true only once connect has seen PA_STREAM_READY.
  bool ready_ = false;
};

Result<void> PulseCapture::connect(const Device& device, const Options& options,
                                   PulseConnection::Deadline deadline) {
  pa_sample_spec sample_format{};
  sample_format.format = PA_SAMPLE_FLOAT32LE;
  sample_format.rate = kRate;
  sample_format.channels = device.channels.channels;
  pa_channel_map map = device.channels;
  // Falls back to stereo when the source reports no channels or a map that libpulse rejects, so
  // the sample spec and the map always agree; format_ then says 2 channels and 8 bytes per frame.
  if (sample_format.channels == 0 || pa_channel_map_valid(&map) == 0) {
    sample_format.channels = 2;
    pa_channel_map_init_stereo(&map);
  }
  format_ = float_format(sample_format.channels);

  stream_ =
      pa_stream_new(connection_->context(), "Kivo system audio capture", &sample_format, &map);
  if (stream_ == nullptr) {
    return fail(device_unavailable(IoKind::kOther, fmt::format("cannot create a record stream: {}",
                                                               connection_->last_error())));
  }
  // The callbacks are registered before connecting so that no state change is missed while wait
  // runs.
  pa_stream_set_state_callback(stream_, on_state, this);
  pa_stream_set_read_callback(stream_, on_read, this);

  pa_buffer_attr attr{};
  // A value of (uint32_t)-1 leaves these fields to the server's defaults; only fragsize, the size
  // of each read, is chosen here.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  // Example: a 20 ms block of 2-channel float at 48 kHz is 960 frames of 8 bytes each, so fragsize
  // becomes 7680 bytes.
  const auto block = std::chrono::duration_cast<std::chrono::microseconds>(options.block);
  attr.fragsize = static_cast<std::uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(block.count()), &sample_format));
  // ADJUST_LATENCY has the server size the source latency from fragsize; DONT_MOVE keeps the
  // stream on this source instead of letting the server move it to another one.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, device.monitor.c_str(), &attr, flags) < 0) {
    return fail(device_unavailable(
        IoKind::kOther,
        fmt::format("cannot record from {}: {}", device.monitor, connection_->last_error())));
  }
  // The predicate accepts any settled state, so wait also stops on failure instead of running
  // until the deadline.
  pa_stream* stream = stream_;
  const auto settled = [stream] {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
  };
  KIVO_TRY(connection_->wait(settled, deadline, "starting the capture"));
  // FAILED or TERMINATED is an error here; stream_ stays set, so the destructor still releases the
  // stream.
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    return fail(device_unavailable(
        IoKind::kOther,
        fmt::format("cannot record from {}: {}", device.monitor, connection_->last_error())));
  }
  ready_ = true;
  return ok();
}

}  // namespace

Result<std::unique_ptr<audio::SystemAudioCapture>> PulseSystemAudioSource::start(Deliver deliver) {
  PulseConnection::Options connect;
  connect.server = options_.server;
  connect.client_name = "Kivo system audio";
  connect.thread_name = "kivo-pulse-cap";
  connect.timeout = options_.timeout;
  auto connection = PulseConnection::connect(std::move(connect));
  if (!connection) return fail(std::move(connection).error());

  // The reference stays valid after the unique_ptr moves into capture, because only ownership
  // moves, not the PulseConnection object.
  PulseConnection& pulse = **connection;
  auto capture = std::make_unique<PulseCapture>(std::move(*connection), std::move(deliver));
  {
    // The lookup and the stream setup run under the loop lock and share one deadline from the
    // connection. The block releases the lock before capture is returned or, on failure,
    // destroyed, since the destructor takes the lock itself.
    PulseConnection::Lock lock(pulse);
    const PulseConnection::Deadline deadline = pulse.deadline();
    auto device = find_source(pulse, options_, deadline);
    if (!device) return fail(std::move(device).error());
    KIVO_TRY(capture->connect(*device, options_, deadline));
  }
  return std::unique_ptr<audio::SystemAudioCapture>(std::move(capture));
}

}  // namespace kivo::pulse
