// A SystemAudioSource for tests: a device that produces a signal in a given
// format, and delivers only when the test pulls, for the time that has
// passed on the test's clock since the previous pull, at the device's own
// rate (the nominal rate off by `drift_ppm`). Nothing runs on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kivo/audio/system_audio_source.hpp"
#include "kivo/core/clock.hpp"

namespace kivo::audio::testing {

// A tone of `frequency` Hz at `amplitude` (full scale 1.0); 0 Hz is silence.
std::function<double(std::uint64_t frame, double rate)> tone(double frequency, double amplitude);

class FakeSystemAudioSource final : public SystemAudioSource {
 public:
  struct Options {
    // 32-bit float, interleaved stereo at 48 kHz, as the monitor delivers;
    // 16-bit integers and the non-interleaved flag are produced too.
    AudioStreamFormat format = float_format(48000, 2);
    // How much time one delivered block covers at most.
    Clock::duration block = std::chrono::milliseconds(10);
    double drift_ppm = 0;
    // The value of every channel at a frame (full scale 1.0).
    std::function<double(std::uint64_t frame, double rate)> signal = tone(440, 0.5);
  };

  static AudioStreamFormat float_format(double rate, std::uint32_t channels);
  static AudioStreamFormat int16_format(double rate, std::uint32_t channels);

  FakeSystemAudioSource(std::shared_ptr<const Clock> clock, Options options);

  // The next start() fails with `error`.
  void fail_next_start(KivoError error);

  // Delivers what the device produced since the previous pull (or since the
  // start). Returns the number of frames delivered; 0 when not started.
  std::uint64_t pull();

  bool capturing() const;
  std::uint64_t frames_delivered() const;

  Result<std::unique_ptr<SystemAudioCapture>> start(Deliver deliver) override;

 private:
  struct Running;
  RawAudio block_of(std::uint64_t first, std::uint64_t count) const;

  const std::shared_ptr<const Clock> clock_;
  const Options options_;
  mutable std::mutex mutex_;
  std::optional<KivoError> next_failure_;
  std::shared_ptr<Running> running_;
  std::uint64_t delivered_ = 0;
};

}  // namespace kivo::audio::testing
