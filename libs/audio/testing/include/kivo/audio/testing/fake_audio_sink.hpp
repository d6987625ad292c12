// An AudioSink for tests: a device that pulls only when the test pulls, one
// period at a time for every period its own clock has reached since the
// previous pull. Its clock is the test's clock off by `drift_ppm` (positive:
// the device plays faster). A device can be stalled (it pulls nothing, and
// resumes from the moment it is released) or made to fail its next open.
//
// pull() and the destruction of an output are serialised, so no fill runs
// after an output's destructor has returned, as the port promises.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kivo/audio/audio_sink.hpp"
#include "kivo/core/clock.hpp"

namespace kivo::audio::testing {

class FakeAudioSink final : public AudioSink {
 public:
  struct Options {
    Clock::duration period = std::chrono::milliseconds(10);
    double drift_ppm = 0;
  };
  struct Chunk {
    Clock::time_point at;
    std::vector<std::int16_t> samples;
  };

  explicit FakeAudioSink(std::shared_ptr<const Clock> clock) : FakeAudioSink(clock, Options{}) {}
  FakeAudioSink(std::shared_ptr<const Clock> clock, Options options);

  void fail_next_open(KivoError error);
  void set_stalled(bool stalled);

  // The periods due since the previous pull, in order; none without an open
  // output or while stalled.
  std::vector<Chunk> pull();

  bool is_open() const;
  int opens() const;

  Result<std::unique_ptr<AudioOutput>> open(Fill fill) override;

 private:
  struct Device;

  const std::shared_ptr<const Clock> clock_;
  const Options options_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::optional<KivoError> next_failure_;
  std::shared_ptr<Device> device_;
  bool stalled_ = false;
  int opens_ = 0;
};

}  // namespace kivo::audio::testing
