// Playback over minutes of simulated time: a sender on its own clock, a
// network with jitter, loss and reordering, the worker on the test's manual
// clock and a device on a third clock. Each packet decodes to frames of a
// value naming it, so every period the device plays tells which packet it
// hears and how long after it was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include "kivo/audio/pcm_accumulator.hpp"
#include "kivo/audio/playback_worker.hpp"
#include "kivo/audio/testing/fake_audio_sink.hpp"
#include "kivo/audio/testing/scripted_frame_codec.hpp"
#include "kivo/core/testing/manual_clock.hpp"

namespace kivo::audio {
namespace {

using namespace std::chrono_literals;
using kivo::testing::ManualClock;
using Ms = std::chrono::duration<double, std::milli>;

const PlaybackRoute kRoute{"peer", "session", "attempt", 1};

struct Scenario {
  const char* name;
  std::chrono::seconds length = 60s;
  double sender_ppm = 0;
  double device_ppm = 0;
  std::chrono::milliseconds jitter = 0ms;  // each packet delayed by up to this
  int lose_every = 0;                      // every n-th packet never arrives
  bool swap_pairs = false;                 // packets 2k and 2k+1 arrive swapped
  std::uint32_t first_sequence = 1000;
  std::optional<std::chrono::seconds> sender_restart{};  // numbering restarts at 0
  std::optional<std::chrono::seconds> sender_pause{};    // 300 ms unsent, then sent at once
  std::optional<std::chrono::seconds> worker_stall{};    // the worker misses 500 ms
  std::optional<std::chrono::seconds> device_stall{};    // the device pulls nothing for 1 s
  // What must hold. From sending to the loudspeaker: the network's jitter,
  // the jitter buffer (three packets, up to seven before it is trimmed), the
  // ring (up to 60 ms before it is trimmed) and one device period.
  double max_latency_ms = 160;
  std::uint64_t max_concealed = 0;
  std::uint64_t restarts = 0;
};

struct Outcome {
  double max_latency_ms = 0;  // outside the second after a disturbance
  double final_latency_ms = 0;
  std::uint64_t concealed = 0;
  std::uint64_t restarts = 0;
  std::size_t max_ring_unread = 0;
};

// A deterministic stream of delays (a linear congruential generator).
class Delays {
 public:
  Clock::duration next(std::chrono::milliseconds bound) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    if (bound.count() == 0) return Clock::duration::zero();
    const auto us = static_cast<std::int64_t>((state_ >> 33) %
                                              static_cast<std::uint64_t>(bound.count() * 1000));
    return std::chrono::microseconds(us);
  }

 private:
  std::uint64_t state_ = 42;
};

Outcome simulate(const Scenario& s) {
  auto clock = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  auto commands =
      std::make_shared<PlaybackCommandChannel>(kPlaybackCommandCapacity, Overflow::kBlock, clock);
  auto ingress = std::make_shared<PlaybackIngress>();
  auto sink = std::make_shared<testing::FakeAudioSink>(
      clock, testing::FakeAudioSink::Options{.period = 10ms, .drift_ppm = s.device_ppm});
  auto decoders = std::make_shared<testing::StampDecoder::Log>();
  PlaybackWorker worker(clock, commands, ingress, sink, testing::stamp_decoders(decoders));
  commands->push(command::SetEnabled{kRoute, true});

  const Clock::time_point start = clock->now();
  const Clock::time_point end = start + s.length;
  const auto at = [&](std::chrono::seconds offset) { return start + offset; };
  const double sender_period_s = 0.020 / (1.0 + s.sender_ppm / 1e6);

  // Packets in flight, by arrival time.
  std::multimap<Clock::time_point, IngressItem> network;
  // When the packet heard as a stamp was sent.
  std::array<Clock::time_point, 30001> sent_at{};
  Delays delays;
  std::uint64_t index = 0;
  std::uint32_t sequence = s.first_sequence;
  bool restarted = false;

  auto disturbed = [&](Clock::time_point when) {
    for (const auto& event : {s.sender_restart, s.sender_pause, s.worker_stall, s.device_stall}) {
      if (event && when >= at(*event) && when < at(*event) + 2s) return true;
    }
    return when < start + 1s;
  };

  Outcome outcome;
  while (clock->now() < end) {
    const Clock::time_point now = clock->now();
    // The sender: every packet due by now.
    while (true) {
      const auto send_time =
          start + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(sender_period_s * static_cast<double>(index)));
      if (send_time > now) break;
      if (s.sender_restart && !restarted && send_time >= at(*s.sender_restart)) {
        restarted = true;
        sequence = 0;
      }
      auto arrival = send_time + delays.next(s.jitter);
      if (s.sender_pause && send_time >= at(*s.sender_pause) &&
          send_time < at(*s.sender_pause) + 300ms) {
        arrival = at(*s.sender_pause) + 300ms;
      }
      if (s.swap_pairs) arrival += (index % 2 == 0) ? 1ms : 0ms;
      const auto stamp = static_cast<std::int16_t>(index % 30000 + 1);
      sent_at[static_cast<std::size_t>(stamp)] = send_time;
      const bool lost = s.lose_every > 0 && index % static_cast<std::uint64_t>(s.lose_every) == 7;
      if (!lost) {
        network.emplace(arrival, IngressItem{kRoute, sequence, testing::stamped_packet(stamp)});
      }
      ++index;
      ++sequence;
    }
    while (!network.empty() && network.begin()->first <= now) {
      ingress->push(std::move(network.begin()->second));
      network.erase(network.begin());
    }

    if (s.worker_stall && now >= at(*s.worker_stall) && now < at(*s.worker_stall) + 10ms) {
      clock->advance(500ms);
    }
    const bool device_stalled =
        s.device_stall && now >= at(*s.device_stall) && now < at(*s.device_stall) + 1s;
    sink->set_stalled(device_stalled);

    EXPECT_TRUE(worker.step());
    outcome.max_ring_unread = std::max(outcome.max_ring_unread, worker.ring().unread());

    for (const auto& chunk : sink->pull()) {
      const auto heard = std::find_if(chunk.samples.begin(), chunk.samples.end(),
                                      [](std::int16_t v) { return v > 0; });
      if (heard == chunk.samples.end()) continue;
      const double latency = Ms(chunk.at - sent_at[static_cast<std::size_t>(*heard)]).count();
      outcome.final_latency_ms = latency;
      if (!disturbed(chunk.at)) outcome.max_latency_ms = std::max(outcome.max_latency_ms, latency);
    }
  }
  const auto stats = worker.health().stats;
  outcome.concealed = stats.frames_concealed;
  outcome.restarts = stats.restarts;
  return outcome;
}

class PlaybackSimulation : public ::testing::TestWithParam<Scenario> {};

TEST_P(PlaybackSimulation, LatencyStaysBounded) {
  const Scenario& s = GetParam();
  const Outcome outcome = simulate(s);
  RecordProperty("max_latency_ms", std::to_string(outcome.max_latency_ms));
  EXPECT_LE(outcome.max_latency_ms, s.max_latency_ms);
  EXPECT_LE(outcome.final_latency_ms, s.max_latency_ms);
  EXPECT_GT(outcome.final_latency_ms, 0);
  EXPECT_LE(outcome.concealed, s.max_concealed);
  EXPECT_EQ(outcome.restarts, s.restarts);
  // Unread before a pull: the trim bound, a period and a frame.
  EXPECT_LE(outcome.max_ring_unread,
            s.device_stall ? kRingSamples : kRingTrimAbove + 480 + kFrameSamples);
}

INSTANTIATE_TEST_SUITE_P(
    Network, PlaybackSimulation,
    ::testing::Values(Scenario{.name = "steady"},
                      Scenario{.name = "jitter_20ms", .jitter = 20ms, .max_concealed = 10},
                      Scenario{.name = "loss_every_50th", .lose_every = 50, .max_concealed = 60},
                      Scenario{.name = "reordered_pairs", .swap_pairs = true},
                      Scenario{.name = "sequence_wrap", .first_sequence = 4294967000u},
                      Scenario{.name = "sender_restart",
                               .sender_restart = 20s,
                               .max_concealed = 3,
                               .restarts = 1},
                      Scenario{.name = "sender_burst", .sender_pause = 20s, .max_concealed = 20},
                      Scenario{.name = "worker_stall", .worker_stall = 20s, .max_concealed = 30},
                      Scenario{.name = "device_stall", .device_stall = 20s, .max_concealed = 0}),
    [](const auto& test) { return test.param.name; });

// Ten minutes each: at 200 ppm a clock gains or loses 120 ms, which would
// be heard as latency without the trims.
INSTANTIATE_TEST_SUITE_P(
    Drift, PlaybackSimulation,
    ::testing::Values(
        Scenario{.name = "sender_fast", .length = 600s, .sender_ppm = 200},
        Scenario{.name = "sender_slow", .length = 600s, .sender_ppm = -200, .max_concealed = 10},
        Scenario{.name = "device_fast", .length = 600s, .device_ppm = 200},
        Scenario{.name = "device_slow", .length = 600s, .device_ppm = -200},
        Scenario{.name = "all_apart_with_jitter",
                 .length = 600s,
                 .sender_ppm = 200,
                 .device_ppm = -200,
                 .jitter = 20ms,
                 .max_latency_ms = 220,
                 .max_concealed = 30}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace kivo::audio
