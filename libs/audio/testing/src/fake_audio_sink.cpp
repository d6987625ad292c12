/*
 * Drives an output device only when the test calls pull. open records a Device holding the fill
 * callback and a start time. pull works out how many device periods have ended since that start on
 * the drifted clock and calls fill once for each. The FakeOutput returned by open closes its
 * Device under the same mutex that pull holds. Only the device from the most recent open is
 * pulled.
 */
#include "kivo/audio/testing/fake_audio_sink.hpp"

#include <cmath>

namespace kivo::audio::testing {

// The Device is shared between the sink and the output's close lambda, so an output still closes
// its own device after a later open has replaced device_.
struct FakeAudioSink::Device {
  Fill fill;
  Clock::time_point since;
  std::uint64_t periods = 0;
  bool closed = false;
};

namespace {

class FakeOutput final : public AudioOutput {
 public:
  FakeOutput(std::shared_ptr<std::mutex> mutex, std::function<void()> close)
      : mutex_(std::move(mutex)), close_(std::move(close)) {}
  ~FakeOutput() override {
    std::lock_guard lock(*mutex_);
    close_();
  }

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::function<void()> close_;
};

}  // namespace

FakeAudioSink::FakeAudioSink(std::shared_ptr<const Clock> clock, Options options)
    : clock_(std::move(clock)), options_(options) {}

void FakeAudioSink::fail_next_open(KivoError error) {
  std::lock_guard lock(*mutex_);
  next_failure_ = std::move(error);
}

void FakeAudioSink::set_stalled(bool stalled) {
  std::lock_guard lock(*mutex_);
  // On release, periods are counted again from now, so the stalled time produces no catch-up
  // chunks.
  if (stalled_ && !stalled && device_) {
    device_->since = clock_->now();
    device_->periods = 0;
  }
  stalled_ = stalled;
}

Result<std::unique_ptr<AudioOutput>> FakeAudioSink::open(Fill fill) {
  std::lock_guard lock(*mutex_);
  // An injected failure is consumed by one open, and that open is not counted in opens_.
  if (next_failure_) {
    auto error = std::move(*next_failure_);
    next_failure_.reset();
    return fail(std::move(error));
  }
  ++opens_;
  auto device = std::make_shared<Device>();
  device->fill = std::move(fill);
  device->since = clock_->now();
  device_ = device;
  return std::unique_ptr<AudioOutput>(std::make_unique<FakeOutput>(mutex_, [device] {
    device->closed = true;
    device->fill = nullptr;
  }));
}

std::vector<FakeAudioSink::Chunk> FakeAudioSink::pull() {
  std::vector<Chunk> chunks;
  std::lock_guard lock(*mutex_);
  if (!device_ || device_->closed || stalled_) return chunks;
  const double period = std::chrono::duration<double>(options_.period).count();
  // Samples per period at 48000 Hz; for example a 10 ms period gives 480.
  const auto samples = static_cast<std::size_t>(std::lround(period * 48000));
  // The device's periods are shorter when it runs fast.
  const double device_period = period / (1.0 + options_.drift_ppm / 1e6);
  const Clock::time_point now = clock_->now();
  while (true) {
    // Each chunk's time is computed from since times the period count rather than by adding
    // periods up, so rounding errors do not accumulate.
    const auto at =
        device_->since + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             device_period * static_cast<double>(device_->periods + 1)));
    // A period that ends exactly at now is delivered.
    if (at > now) break;
    Chunk chunk{at, std::vector<std::int16_t>(samples)};
    device_->fill(chunk.samples);
    chunks.push_back(std::move(chunk));
    ++device_->periods;
  }
  return chunks;
}

bool FakeAudioSink::is_open() const {
  std::lock_guard lock(*mutex_);
  return device_ && !device_->closed;
}

int FakeAudioSink::opens() const {
  std::lock_guard lock(*mutex_);
  return opens_;
}

}  // namespace kivo::audio::testing
