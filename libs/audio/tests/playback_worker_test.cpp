/*
 * Drives PlaybackWorker one step at a time on a manual clock whose waits expire at once. A fake
 * sink stands in for the device, and stamp decoders turn each packet into frames of a chosen
 * value. The fixture pushes commands and packets, steps the worker and collects what the sink
 * played, so tests can count which values were heard. The tests cover the three-packet start,
 * route choice and reset, one frame per tick, output and decoder failures, worker and device
 * stalls, and shutdown.
 */
#include "kivo/audio/playback_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "kivo/audio/pcm_accumulator.hpp"
#include "kivo/audio/testing/fake_audio_sink.hpp"
#include "kivo/audio/testing/scripted_frame_codec.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/testing/manual_clock.hpp"

namespace kivo::audio {
namespace {

using namespace std::chrono_literals;
using kivo::testing::ManualClock;
using testing::stamped_packet;

// The last field is the generation that ResetRoute compares against.
const PlaybackRoute kRouteA{"peer-a", "session", "attempt", 7};
const PlaybackRoute kRouteB{"peer-b", "", "", 3};

// The worker on a manual clock whose waits expire at once: a pass with
// nothing to do moves time on by its wait, so stepping drives the schedule.
class PlaybackWorkerTest : public ::testing::Test {
 protected:
  // Steps until the channel is empty, so the command has taken effect on return. A step returning
  // false fails the test and leaves this helper.
  void command(PlaybackCommand command) {
    commands_->push(std::move(command));
    while (commands_->size() > 0) ASSERT_TRUE(worker_->step());
  }
  void enable(const PlaybackRoute& route) { command(command::SetEnabled{route, true}); }

  void send(std::uint32_t sequence, std::vector<std::uint8_t> packet,
            const PlaybackRoute& route = kRouteA) {
    ingress_->push(IngressItem{route, sequence, std::move(packet)});
  }
  // A packet heard as the value `sequence`.
  void send(std::uint32_t sequence) {
    // Stamps are int16, so this form suits sequences up to 32767.
    send(sequence, stamped_packet(static_cast<std::int16_t>(sequence)));
  }

  // Steps the worker through `count` ticks, the device pulling as its
  // periods fall due.
  void run_ticks(std::uint64_t count) {
    // The target is taken from the current count, so a call always means count more ticks. Passes
    // that only wait still pull, because each wait moves the clock on.
    const std::uint64_t target = stats().ticks + count;
    while (stats().ticks < target) {
      ASSERT_TRUE(worker_->step());
      pull();
    }
  }
  void pull() {
    for (const auto& chunk : sink_->pull()) {
      heard_.insert(heard_.end(), chunk.samples.begin(), chunk.samples.end());
    }
  }

  // What the device has played since the previous call.
  std::vector<std::int16_t> heard() {
    pull();
    // Returns everything collected and empties it, so the next call sees only newer output.
    return std::exchange(heard_, {});
  }
  static std::size_t count_of(const std::vector<std::int16_t>& samples, std::int16_t value) {
    return static_cast<std::size_t>(std::count(samples.begin(), samples.end(), value));
  }

  PlaybackStats stats() const { return worker_->health().stats; }

  // Members initialise in declaration order, so the clock must come first and the worker last; the
  // channel, sink and worker all take the clock, and the worker takes the others too.
  std::shared_ptr<ManualClock> clock_ = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  std::vector<std::int16_t> heard_;
  std::shared_ptr<PlaybackCommandChannel> commands_ =
      std::make_shared<PlaybackCommandChannel>(kPlaybackCommandCapacity, Overflow::kBlock, clock_);
  std::shared_ptr<PlaybackIngress> ingress_ = std::make_shared<PlaybackIngress>();
  std::shared_ptr<testing::FakeAudioSink> sink_ = std::make_shared<testing::FakeAudioSink>(clock_);
  std::shared_ptr<testing::StampDecoder::Log> decoder_log_ =
      std::make_shared<testing::StampDecoder::Log>();
  std::unique_ptr<PlaybackWorker> worker_ = std::make_unique<PlaybackWorker>(
      clock_, commands_, ingress_, sink_, testing::stamp_decoders(decoder_log_));
};

TEST_F(PlaybackWorkerTest, PlaysOnceThreePacketsWaitFromTheSmallest) {
  enable(kRouteA);
  EXPECT_TRUE(sink_->is_open());
  send(11);
  send(12);
  run_ticks(3);
  EXPECT_EQ(stats().frames_decoded, 0u);
  // Two packets are one short of the start, so each tick plays a full frame of zeros and nothing
  // is decoded.
  EXPECT_EQ(count_of(heard(), 0), 3 * kFrameSamples);  // silence, never a stop

  // The late packet 10 is smaller than 11 and 12, so playback starts from it.
  send(10);
  run_ticks(3);
  const auto samples = heard();
  EXPECT_EQ(count_of(samples, 10), kFrameSamples);
  EXPECT_EQ(count_of(samples, 11), kFrameSamples);
  EXPECT_EQ(stats().frames_decoded, 3u);
  // The first frame played is 10's.
  const auto first = std::find_if(samples.begin(), samples.end(), [](auto s) { return s != 0; });
  ASSERT_NE(first, samples.end());
  EXPECT_EQ(*first, 10);
}

TEST_F(PlaybackWorkerTest, PlaysOneRouteAndFlushesOnAChange) {
  enable(kRouteA);
  // Dropped because kRouteB is not playing; only kRouteA's two packets are buffered.
  send(1, stamped_packet(1), kRouteB);  // not the route playing
  send(1);
  send(2);
  run_ticks(1);
  EXPECT_EQ(stats().buffered_packets, 2u);

  enable(kRouteA);  // the same route again: nothing changes
  run_ticks(1);
  EXPECT_EQ(stats().buffered_packets, 2u);

  enable(kRouteB);  // another route: buffer and ring flushed, output kept
  EXPECT_EQ(stats().buffered_packets, 0u);
  EXPECT_EQ(sink_->opens(), 1);
  EXPECT_TRUE(sink_->is_open());
  EXPECT_EQ(worker_->health().route, kRouteB);

  // Enabled with no route counts as off: the output closes and no route is reported.
  command(command::SetEnabled{std::nullopt, true});  // enabled without a route: off
  EXPECT_FALSE(sink_->is_open());
  EXPECT_EQ(worker_->health().route, std::nullopt);
}

TEST_F(PlaybackWorkerTest, ResetRouteMatchesPeerAndGeneration) {
  struct Case {
    const char* name;
    command::ResetRoute reset;
    bool resets;
  };
  // A reset matches on peer, and also on generation when one is given; kRouteA has peer-a and
  // generation 7.
  for (const auto& c : {Case{"peer without generation", {"peer-a", std::nullopt}, true},
                        Case{"peer and generation", {"peer-a", 7}, true},
                        Case{"another generation", {"peer-a", 8}, false},
                        Case{"another peer", {"peer-b", std::nullopt}, false}}) {
    SCOPED_TRACE(c.name);
    enable(kRouteA);
    command(c.reset);
    EXPECT_EQ(sink_->is_open(), !c.resets);
    EXPECT_EQ(worker_->health().route.has_value(), !c.resets);
  }
}

TEST_F(PlaybackWorkerTest, EveryTickPlaysOneFrameWhateverThePacket) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;  // for number 2; none: never sent
    bool sent;
    std::size_t stamp_samples;  // samples of the value 2 heard
    std::uint64_t concealed;
    std::uint64_t bad;
  };
  for (const auto& c :
       {Case{"missing", {}, false, 0, 1, 0}, Case{"empty means lost", {}, true, 0, 1, 0},
        Case{"undecodable", testing::bad_packet(), true, 0, 1, 1},
        Case{"short frame padded", stamped_packet(2, 480), true, 480, 0, 0},
        Case{"long frame cut", stamped_packet(2, 1920), true, 960, 0, 0}}) {
    SCOPED_TRACE(c.name);
    // Stats and the decoder log are cumulative, so each case starts from ResetAll and compares
    // differences.
    command(command::ResetAll{});
    const PlaybackStats before = stats();
    const int decodes_before = decoder_log_->decodes;
    enable(kRouteA);
    heard();
    send(1);
    if (c.sent) send(2, c.packet);
    send(3);
    send(4);
    run_ticks(4);
    const auto samples = heard();
    EXPECT_EQ(count_of(samples, 2), c.stamp_samples);
    EXPECT_EQ(count_of(samples, 3), kFrameSamples);
    EXPECT_EQ(stats().frames_concealed - before.frames_concealed, c.concealed);
    EXPECT_EQ(stats().bad_packets - before.bad_packets, c.bad);
    // An empty packet never reaches the decoder as a packet.
    const int decoded_packets = decoder_log_->decodes - decodes_before;
    // A missing or empty packet 2 never reaches the decoder, leaving three decodes; an undecodable
    // one is still handed over and counted as bad.
    EXPECT_EQ(decoded_packets, c.packet.empty() ? 3 : 4);
    // Four ticks, four frames.
    EXPECT_EQ(stats().frames_decoded + stats().frames_concealed -
                  (before.frames_decoded + before.frames_concealed),
              4u);
  }
}

TEST_F(PlaybackWorkerTest, AnOutputThatFailsToStartIsReportedAndRetried) {
  log::ScopedCapture logs;
  // Only the next open fails, so the second enable below succeeds.
  sink_->fail_next_open(KivoError::io(IoKind::kNotFound, "no playback device"));
  enable(kRouteA);
  const auto health = worker_->health();
  EXPECT_EQ(health.route, std::nullopt);
  EXPECT_FALSE(health.output_running);
  ASSERT_TRUE(health.last_failure);
  EXPECT_EQ(health.last_failure->error, "io error: no playback device");
  ASSERT_FALSE(logs.events().empty());
  EXPECT_EQ(logs.events()[0].message, "failed to start audio playback queue");

  enable(kRouteA);
  EXPECT_TRUE(sink_->is_open());
  EXPECT_EQ(worker_->health().route, kRouteA);
}

TEST_F(PlaybackWorkerTest, ADecoderThatCannotBeCreatedResetsPlayback) {
  log::ScopedCapture logs;
  // With one creation set to fail, the three packets that start playback hit the failure, and
  // playback stops.
  decoder_log_->creations_to_fail = 1;
  enable(kRouteA);
  for (std::uint32_t n = 1; n <= 3; ++n) send(n);
  run_ticks(1);
  EXPECT_FALSE(sink_->is_open());
  ASSERT_TRUE(worker_->health().last_failure);
  EXPECT_EQ(worker_->health().last_failure->error, "opus error: -7");
  EXPECT_EQ(logs.events().at(0).message, "failed to create opus decoder");
}

TEST_F(PlaybackWorkerTest, AStalledWorkerResynchronisesInsteadOfBursting) {
  enable(kRouteA);
  std::uint32_t next = 1;
  for (int i = 0; i < 20; ++i) {
    send(next++);
    run_ticks(1);
    heard();
  }
  // Half a second without the worker; the sender went on meanwhile.
  clock_->advance(500ms);
  for (int i = 0; i < 25; ++i) send(next++);
  heard();
  const std::uint64_t ticks = stats().ticks;
  ASSERT_TRUE(worker_->step());
  EXPECT_EQ(stats().ticks, ticks + 1);
  // The overdue schedule leads to one tick and a resync, not 25 catch-up ticks.
  EXPECT_EQ(stats().schedule_resyncs, 1u);
  // The next pass does not play again at once: one frame per 20 ms.
  ASSERT_TRUE(worker_->step());
  EXPECT_EQ(stats().ticks, ticks + 1);

  run_ticks(10);
  heard();
  // The backlog was trimmed: what waits is what jitter needs, not 500 ms.
  EXPECT_LE(stats().buffered_packets, JitterBuffer::kTrimAbove);
  EXPECT_GT(stats().trimmed_packets, 0u);
  EXPECT_LE(stats().ring_unread, 2 * kFrameSamples);
}

TEST_F(PlaybackWorkerTest, AStalledDeviceFillsTheRingThenIsTrimmedWhenItResumes) {
  enable(kRouteA);
  run_ticks(1);  // the device has taken the flush of the enable
  sink_->set_stalled(true);
  for (std::uint32_t n = 1; n <= 60; ++n) {
    send(n);
    run_ticks(1);
  }
  EXPECT_EQ(stats().ring_unread, kRingSamples);  // 50 frames fit
  EXPECT_GT(stats().frames_dropped, 0u);

  sink_->set_stalled(false);
  run_ticks(1);
  heard();
  run_ticks(1);
  EXPECT_GT(stats().ring_trimmed_samples, 0u);
  // After resuming, the ring is cut down to the trim target, plus at most one newly written frame.
  EXPECT_LE(stats().ring_unread, kRingTrimTo + kFrameSamples);
}

TEST_F(PlaybackWorkerTest, ShutdownOrAClosedChannelEndsTheWorker) {
  enable(kRouteA);
  commands_->push(command::Shutdown{});
  // Steps until the worker reports that it has ended.
  while (worker_->step()) {
  }
  EXPECT_FALSE(sink_->is_open());
  EXPECT_FALSE(worker_->step());

  auto commands = std::make_shared<PlaybackCommandChannel>(4, Overflow::kBlock, clock_);
  PlaybackWorker other(clock_, commands, ingress_, sink_, testing::stamp_decoders(decoder_log_));
  commands->push(command::SetEnabled{kRouteA, true});
  commands->close();
  // Closing does not discard what is queued: the enable still runs, and only the following step
  // ends the worker and closes the output.
  EXPECT_TRUE(other.step());  // the queued command is still taken
  EXPECT_TRUE(sink_->is_open());
  EXPECT_FALSE(other.step());
  EXPECT_FALSE(sink_->is_open());
}

}  // namespace
}  // namespace kivo::audio
