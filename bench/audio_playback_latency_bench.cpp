// End-to-end latency of the peer's audio, from the moment the sender made a
// packet to the moment the loudspeaker plays its first sample, with every
// packet delayed by up to the argument's milliseconds on the way
// (uniformly, deterministic), over one simulated minute per iteration: the
// playback worker on a manual clock, a fake loudspeaker pulling 10 ms
// periods, packets that decode to frames naming them. Reported: mean,
// spread (standard deviation), median, 95th and 99th percentile and maximum
// latency in ms, and concealed frames per minute. The time per iteration is
// the cost of simulating the minute.
//
// Once play-out has started the worker plays on a fixed 20 ms schedule, so
// jitter the three packets of prefill absorb changes only how full the
// jitter buffer is, not the latency; jitter beyond them shows as concealed
// frames and a later schedule.
//
//   bench_audio_playback_latency [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <numeric>
#include <vector>

#include "kivo/audio/playback_worker.hpp"
#include "kivo/audio/testing/fake_audio_sink.hpp"
#include "kivo/audio/testing/scripted_frame_codec.hpp"
#include "kivo/core/testing/manual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using kivo::Clock;
using kivo::audio::IngressItem;
using kivo::testing::ManualClock;
using Ms = std::chrono::duration<double, std::milli>;

const kivo::audio::PlaybackRoute kRoute{"peer", "session", "attempt", 1};

struct Latencies {
  std::vector<double> ms;
  std::uint64_t concealed = 0;
};

Latencies simulate_minute(std::chrono::milliseconds jitter) {
  namespace audio = kivo::audio;
  auto clock = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  auto commands = std::make_shared<audio::PlaybackCommandChannel>(audio::kPlaybackCommandCapacity,
                                                                  kivo::Overflow::kBlock, clock);
  auto ingress = std::make_shared<audio::PlaybackIngress>();
  auto sink = std::make_shared<audio::testing::FakeAudioSink>(
      clock, audio::testing::FakeAudioSink::Options{.period = 10ms});
  auto decoders = std::make_shared<audio::testing::StampDecoder::Log>();
  audio::PlaybackWorker worker(clock, commands, ingress, sink,
                               audio::testing::stamp_decoders(decoders));
  commands->push(audio::command::SetEnabled{kRoute, true});

  const Clock::time_point start = clock->now();
  const Clock::time_point end = start + 60s;
  std::multimap<Clock::time_point, IngressItem> network;
  std::array<Clock::time_point, 3001> sent_at{};
  std::uint64_t random = 42;
  std::uint64_t index = 0;
  std::int16_t last_heard = 0;
  Latencies result;
  while (clock->now() < end) {
    const Clock::time_point now = clock->now();
    for (Clock::time_point send = start + static_cast<std::int64_t>(index) * 20ms; send <= now;
         send = start + static_cast<std::int64_t>(index) * 20ms) {
      random = random * 6364136223846793005ull + 1442695040888963407ull;
      const auto delay = std::chrono::microseconds(
          jitter.count() == 0
              ? 0
              : static_cast<std::int64_t>((random >> 33) %
                                          static_cast<std::uint64_t>(jitter.count() * 1000)));
      const auto stamp = static_cast<std::int16_t>(index % 3000 + 1);
      sent_at[static_cast<std::size_t>(stamp)] = send;
      network.emplace(send + delay, IngressItem{kRoute, static_cast<std::uint32_t>(1000 + index),
                                                audio::testing::stamped_packet(stamp)});
      ++index;
    }
    while (!network.empty() && network.begin()->first <= now) {
      ingress->push(std::move(network.begin()->second));
      network.erase(network.begin());
    }
    worker.step();
    for (const auto& chunk : sink->pull()) {
      // Each packet once, at its first sample; the first second is the
      // start-up, not the steady state.
      for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
        const std::int16_t stamp = chunk.samples[i];
        if (stamp <= 0 || stamp == last_heard) continue;
        last_heard = stamp;
        const auto played =
            chunk.at + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(i) / 48000.0));
        if (played - start < 1s) continue;
        result.ms.push_back(Ms(played - sent_at[static_cast<std::size_t>(stamp)]).count());
      }
    }
  }
  result.concealed = worker.health().stats.frames_concealed;
  return result;
}

void BM_PlaybackLatency(benchmark::State& state) {
  const std::chrono::milliseconds jitter(state.range(0));
  Latencies last;
  for (auto _ : state) {
    last = simulate_minute(jitter);
    benchmark::DoNotOptimize(last.ms.data());
  }
  std::vector<double> ms = last.ms;
  if (ms.empty()) {
    state.SkipWithError("nothing was heard");
    return;
  }
  std::sort(ms.begin(), ms.end());
  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  double square = 0;
  for (const double v : ms) square += (v - mean) * (v - mean);
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  state.counters["mean_ms"] = mean;
  state.counters["stddev_ms"] = std::sqrt(square / static_cast<double>(ms.size()));
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.back();
  state.counters["concealed_per_min"] = static_cast<double>(last.concealed);
}
BENCHMARK(BM_PlaybackLatency)
    ->Arg(0)
    ->Arg(20)
    ->Arg(40)
    ->Arg(80)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
