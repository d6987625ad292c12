/*
 * Simulates a system audio device for tests. start() stores a delivery callback and a start time
 * in a shared Running record. Each pull() works out from the injected clock how many frames have
 * fallen due since then, builds them as RawAudio blocks from options_.signal, and hands them to
 * the callback after releasing the lock. Destroying the returned capture handle marks that run
 * stopped, and pull() then produces nothing. fail_next_start() makes the following start() return
 * the given error once.
 */
#include "kivo/audio/testing/fake_system_audio_source.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace kivo::audio::testing {

// Returns a sine with the given frequency and peak amplitude, evaluated at frame / rate seconds;
// at 440 Hz and a rate of 48000, one cycle takes about 109 frames.
std::function<double(std::uint64_t, double)> tone(double frequency, double amplitude) {
  return [frequency, amplitude](std::uint64_t frame, double rate) {
    return amplitude *
           std::sin(2 * std::numbers::pi * frequency * static_cast<double>(frame) / rate);
  };
}

// Each start() creates a fresh one, so destroying an older capture handle marks only its own run
// stopped.
struct FakeSystemAudioSource::Running {
  Deliver deliver;
  Clock::time_point started;
  // Frames already generated in this run; pull() generates only from here up to the due count.
  std::uint64_t produced = 0;
  // Atomic because the capture handle sets it without holding the source's mutex.
  std::atomic<bool> stopped{false};
};

namespace {

// Capture handle whose only behaviour is to run its stop callback on destruction, so dropping the
// handle ends the run.
class FakeCapture final : public SystemAudioCapture {
 public:
  explicit FakeCapture(std::function<void()> stop) : stop_(std::move(stop)) {}
  ~FakeCapture() override { stop_(); }

 private:
  std::function<void()> stop_;
};

// Appends one sample in the format's encoding, as its bytes in host order: either a 4-byte float
// as given, or a 16-bit integer scaled by 32767, so 0.5 becomes lround(16383.5) = 16384.
void append(std::vector<std::uint8_t>& bytes, const AudioStreamFormat& format, double value) {
  if ((format.format_flags & kFormatFlagIsFloat) != 0) {
    const auto sample = static_cast<float>(value);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&sample);
    bytes.insert(bytes.end(), raw, raw + sizeof sample);
  } else {
    const auto sample = static_cast<std::int16_t>(std::lround(value * 32767.0));
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&sample);
    bytes.insert(bytes.end(), raw, raw + sizeof sample);
  }
}

}  // namespace

// Packed, interleaved 32-bit float layout with one frame per packet and 4 bytes per channel, so
// stereo gives 8-byte frames.
AudioStreamFormat FakeSystemAudioSource::float_format(double rate, std::uint32_t channels) {
  return AudioStreamFormat{.sample_rate = rate,
                           .format_id = kFormatLinearPcm,
                           .format_flags = kFormatFlagIsFloat | kFormatFlagIsPacked,
                           .bytes_per_packet = 4 * channels,
                           .frames_per_packet = 1,
                           .bytes_per_frame = 4 * channels,
                           .channels_per_frame = channels,
                           .bits_per_channel = 32};
}

// Same layout with signed 16-bit samples at 2 bytes per channel, so mono gives 2-byte frames.
AudioStreamFormat FakeSystemAudioSource::int16_format(double rate, std::uint32_t channels) {
  return AudioStreamFormat{.sample_rate = rate,
                           .format_id = kFormatLinearPcm,
                           .format_flags = kFormatFlagIsSignedInteger | kFormatFlagIsPacked,
                           .bytes_per_packet = 2 * channels,
                           .frames_per_packet = 1,
                           .bytes_per_frame = 2 * channels,
                           .channels_per_frame = channels,
                           .bits_per_channel = 16};
}

FakeSystemAudioSource::FakeSystemAudioSource(std::shared_ptr<const Clock> clock, Options options)
    : clock_(std::move(clock)), options_(std::move(options)) {}

// Arms a one-shot failure: the next start() returns this error, clears it, and leaves running_ as
// it was.
void FakeSystemAudioSource::fail_next_start(KivoError error) {
  std::lock_guard lock(mutex_);
  next_failure_ = std::move(error);
}

// A successful call replaces any previous run, while the handle's callback keeps its own pointer
// to the run it started.
Result<std::unique_ptr<SystemAudioCapture>> FakeSystemAudioSource::start(Deliver deliver) {
  std::lock_guard lock(mutex_);
  if (next_failure_) {
    auto error = std::move(*next_failure_);
    next_failure_.reset();
    return fail(std::move(error));
  }
  running_ = std::make_shared<Running>();
  running_->deliver = std::move(deliver);
  running_->started = clock_->now();
  return std::unique_ptr<SystemAudioCapture>(
      std::make_unique<FakeCapture>([running = running_] { running->stopped = true; }));
}

std::uint64_t FakeSystemAudioSource::pull() {
  std::vector<RawAudio> blocks;
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    // No run yet, or its handle was destroyed: nothing is generated and delivered_ is unchanged.
    if (!running_ || running_->stopped) return 0;
    running = running_;
    // Drift scales only the rate at which frames fall due: at 48000 Hz and +100 ppm, 48004.8
    // frames fall due per second, while block sizes and signal times still use the nominal rate.
    const double rate = options_.format.sample_rate * (1.0 + options_.drift_ppm / 1e6);
    const double elapsed = std::chrono::duration<double>(clock_->now() - running->started).count();
    const auto due = static_cast<std::uint64_t>(std::floor(elapsed * rate));
    // Block size in frames at the nominal rate, kept at least 1 so the loop below always advances;
    // a 10 ms block at 48000 Hz would be 480 frames.
    const auto per_block = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::chrono::duration<double>(options_.block).count() *
                                      options_.format.sample_rate));
    // Fills the gap in block-sized pieces, the last one possibly shorter; 1000 frames due at 480
    // per block gives 480, 480 and 40.
    while (running->produced < due) {
      const std::uint64_t count = std::min(per_block, due - running->produced);
      blocks.push_back(block_of(running->produced, count));
      running->produced += count;
      delivered_ += count;
    }
  }
  // Recovers frame counts from the first buffer's size: a planar buffer holds one channel, so its
  // bytes are divided by bytes per sample, otherwise by bytes per frame; 480 float stereo frames
  // are 3840 / 8.
  std::uint64_t frames = 0;
  for (auto& block : blocks) {
    frames += block.buffers.front().bytes.size() /
              ((block.format.format_flags & kFormatFlagIsNonInterleaved) != 0
                   ? block.format.bits_per_channel / 8
                   : block.format.bytes_per_frame);
    // Delivered outside the lock, so the callback may call capturing() or frames_delivered()
    // without deadlocking.
    running->deliver(std::move(block));
  }
  return frames;
}

// Builds count frames starting at frame index first, writing the same signal value to every
// channel: one single-channel buffer per channel for planar formats, one buffer holding all
// channels otherwise.
RawAudio FakeSystemAudioSource::block_of(std::uint64_t first, std::uint64_t count) const {
  const auto& format = options_.format;
  RawAudio block{format, {}};
  const bool planar = (format.format_flags & kFormatFlagIsNonInterleaved) != 0;
  const std::uint32_t channels = format.channels_per_frame;
  if (planar) {
    block.buffers.resize(channels, AudioBuffer{{}, 1});
  } else {
    block.buffers.resize(1, AudioBuffer{{}, channels});
  }
  for (std::uint64_t frame = first; frame < first + count; ++frame) {
    const double value = options_.signal(frame, format.sample_rate);
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
      append(block.buffers[planar ? channel : 0].bytes, format, value);
    }
  }
  return block;
}

// True from a successful start() until the handle of the latest run is destroyed.
bool FakeSystemAudioSource::capturing() const {
  std::lock_guard lock(mutex_);
  return running_ && !running_->stopped;
}

// Running total across all runs, since start() never resets it.
std::uint64_t FakeSystemAudioSource::frames_delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

}  // namespace kivo::audio::testing
