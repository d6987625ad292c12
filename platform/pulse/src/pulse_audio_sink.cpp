#include "kivo/pulse/pulse_audio_sink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "kivo/core/log.hpp"
#include "pulse_connection.hpp"

namespace kivo::pulse {
namespace {

constexpr const char* kTarget = "kivo_audio";
constexpr std::uint32_t kRate = 48'000;
constexpr pa_usec_t kRequest = 20'000;
constexpr pa_usec_t kQueued = 80'000;

struct Lookup {
  bool found = false;
};

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  if (eol == 0 && info != nullptr) static_cast<Lookup*>(userdata)->found = true;
}

struct Answer {
  int success = -1;
};

void on_answer(pa_context*, int success, void* userdata) {
  static_cast<Answer*>(userdata)->success = success;
}

struct Loaded {
  std::uint32_t index = PA_INVALID_INDEX;
};

void on_module_loaded(pa_context*, std::uint32_t index, void* userdata) {
  static_cast<Loaded*>(userdata)->index = index;
}

// Module arguments are quoted text: a description keeps letters, digits,
// spaces and plain punctuation only.
std::string module_arguments(const std::string& name, const std::string& description) {
  std::string safe;
  for (const char c : description) {
    if (c == '"' || c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20) continue;
    safe.push_back(c);
  }
  return fmt::format(
      "sink_name={} format=s16le rate={} channels=1 "
      "sink_properties='device.description=\"{}\"'",
      name, kRate, safe);
}

class PulseOutput final : public audio::AudioOutput {
 public:
  PulseOutput(std::unique_ptr<PulseConnection> connection, audio::AudioSink::Fill fill)
      : connection_(std::move(connection)), fill_(std::move(fill)) {}

  ~PulseOutput() override {
    PulseConnection::Lock lock(*connection_);
    if (stream_ != nullptr) {
      // Callbacks run under the loop lock: once they are cleared inside it,
      // `fill` is never called again.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (module_ != PA_INVALID_INDEX) {
      auto unloaded = connection_->await(
          pa_context_unload_module(
              connection_->context(), module_, [](pa_context*, int, void*) {}, nullptr),
          connection_->deadline(), "unloading the peer-audio sink");
      if (!unloaded) {
        KIVO_WARN(kTarget, "failed to unload the peer-audio sink",
                  log::field("error", unloaded.error()));
      }
    }
  }

  // Inside the loop lock.
  Result<void> ensure_sink(const PulseAudioSink::Options& options,
                           PulseConnection::Deadline deadline);
  Result<void> connect(const std::string& sink, PulseConnection::Deadline deadline);

 private:
  static void on_state(pa_stream*, void* userdata) {
    static_cast<PulseOutput*>(userdata)->connection_->signal();
  }

  static void on_write(pa_stream* stream, std::size_t wanted, void* userdata) {
    auto* self = static_cast<PulseOutput*>(userdata);
    while (wanted >= sizeof(std::int16_t)) {
      void* data = nullptr;
      std::size_t size = wanted;
      if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) return;
      size = std::min(size, wanted) / sizeof(std::int16_t) * sizeof(std::int16_t);
      if (size == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      self->fill_(
          std::span<std::int16_t>(static_cast<std::int16_t*>(data), size / sizeof(std::int16_t)));
      if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      wanted -= size;
    }
  }

  std::unique_ptr<PulseConnection> connection_;
  audio::AudioSink::Fill fill_;
  pa_stream* stream_ = nullptr;
  std::uint32_t module_ = PA_INVALID_INDEX;
};

Result<void> PulseOutput::ensure_sink(const PulseAudioSink::Options& options,
                                      PulseConnection::Deadline deadline) {
  pa_context* context = connection_->context();
  Lookup lookup;
  KIVO_TRY(connection_->await(
      pa_context_get_sink_info_by_name(context, options.sink_name.c_str(), on_sink_info, &lookup),
      deadline, "looking up the peer-audio sink"));
  if (lookup.found) return ok();

  Loaded loaded;
  const std::string arguments = module_arguments(options.sink_name, options.sink_description);
  KIVO_TRY(connection_->await(pa_context_load_module(context, "module-null-sink", arguments.c_str(),
                                                     on_module_loaded, &loaded),
                              deadline, "loading the peer-audio sink"));
  if (loaded.index == PA_INVALID_INDEX) {
    return fail(device_unavailable(
        IoKind::kOther, fmt::format("cannot load a null sink named {}: {}", options.sink_name,
                                    connection_->last_error())));
  }
  module_ = loaded.index;
  return ok();
}

Result<void> PulseOutput::connect(const std::string& sink, PulseConnection::Deadline deadline) {
  pa_sample_spec sample_format{};
  sample_format.format = PA_SAMPLE_S16LE;
  sample_format.rate = kRate;
  sample_format.channels = 1;
  stream_ = pa_stream_new(connection_->context(), "Kivo peer audio", &sample_format, nullptr);
  if (stream_ == nullptr) {
    return fail(device_unavailable(
        IoKind::kOther,
        fmt::format("cannot create a playback stream: {}", connection_->last_error())));
  }
  pa_stream_set_state_callback(stream_, on_state, this);
  pa_stream_set_write_callback(stream_, on_write, this);

  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kQueued, &sample_format));
  // The output always has samples (silence when the ring is empty), so
  // there is nothing to prebuffer: play at once.
  attr.prebuf = 0;
  attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kRequest, &sample_format));
  attr.fragsize = static_cast<std::uint32_t>(-1);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0) {
    return fail(device_unavailable(
        IoKind::kOther, fmt::format("cannot play into {}: {}", sink, connection_->last_error())));
  }
  pa_stream* stream = stream_;
  const auto settled = [stream] {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
  };
  KIVO_TRY(connection_->wait(settled, deadline, "starting the playback"));
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    return fail(device_unavailable(
        IoKind::kOther, fmt::format("cannot play into {}: {}", sink, connection_->last_error())));
  }
  // A null sink with nothing playing renders two seconds ahead at a time,
  // and a stream that joins it waits out that block: the first two seconds
  // of the peer's audio would pile up and be cut away. Suspending and
  // resuming the sink, now that our stream is its input, restarts its clock
  // at the stream's latency.
  for (const int suspend : {1, 0}) {
    Answer answer;
    KIVO_TRY(
        connection_->await(pa_context_suspend_sink_by_name(connection_->context(), sink.c_str(),
                                                           suspend, on_answer, &answer),
                           deadline, "restarting the peer-audio sink"));
    if (answer.success == 0) {
      return fail(device_unavailable(
          IoKind::kOther, fmt::format("cannot restart {}: {}", sink, connection_->last_error())));
    }
  }
  return ok();
}

}  // namespace

Result<std::unique_ptr<audio::AudioOutput>> PulseAudioSink::open(Fill fill) {
  PulseConnection::Options connect;
  connect.server = options_.server;
  connect.client_name = "Kivo peer audio";
  connect.thread_name = "kivo-pulse-play";
  connect.timeout = options_.timeout;
  auto connection = PulseConnection::connect(std::move(connect));
  if (!connection) return fail(std::move(connection).error());

  PulseConnection& pulse = **connection;
  auto output = std::make_unique<PulseOutput>(std::move(*connection), std::move(fill));
  {
    PulseConnection::Lock lock(pulse);
    const PulseConnection::Deadline deadline = pulse.deadline();
    KIVO_TRY(output->ensure_sink(options_, deadline));
    KIVO_TRY(output->connect(options_.sink_name, deadline));
  }
  return std::unique_ptr<audio::AudioOutput>(std::move(output));
}

}  // namespace kivo::pulse
