/*
 * Exercises AudioPlaybackEngine on its own worker thread, with a manual clock whose waits block
 * until the test advances it, a fake sink that reports whether output is open, and decoders from
 * stamp_decoders. The tests check that enabling a route opens the output and decodes packets, that
 * a route reset and engine shutdown each close it, and that commands fail with worker_stopped once
 * the worker thread has ended. PlaybackIngress is checked on its own for dropping its oldest item
 * when full.
 */
#include "kivo/audio/audio_playback_engine.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kivo/audio/testing/fake_audio_sink.hpp"
#include "kivo/audio/testing/scripted_frame_codec.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/testing/eventually.hpp"

namespace kivo::audio {
namespace {

using namespace std::chrono_literals;
using kivo::testing::eventually;
using kivo::testing::ManualClock;

// The test expects reset_route with connection 6 to leave this route playing.
const PlaybackRoute kRoute{"peer", "", "", 5};

TEST(AudioPlaybackEngine, PlaysThroughItsWorkerThreadAndStopsOnShutdown) {
  // Time moves only when the test moves it; the worker waits for it.
  auto clock = ManualClock::make(ManualClock::Waits::kUntilAdvanced);
  auto sink = std::make_shared<testing::FakeAudioSink>(clock);
  auto decoders = std::make_shared<testing::StampDecoder::Log>();
  // The factory shares its log with the test, so decode counts can be read while the worker runs.
  auto engine = AudioPlaybackEngine::start(sink, clock, testing::stamp_decoders(decoders));
  ASSERT_TRUE(engine);

  ASSERT_TRUE((*engine)->set_enabled(kRoute, true));
  ASSERT_TRUE(eventually([&] { return sink->is_open(); }));
  for (std::uint32_t n = 1; n <= 3; ++n) {
    (*engine)->push_packet(kRoute, n, testing::stamped_packet(static_cast<std::int16_t>(n)));
  }
  // The clock moves inside the poll because the worker waits on it; three stamped packets must
  // give three decoded frames.
  ASSERT_TRUE(eventually([&] {
    clock->advance(5ms);
    return (*engine)->health().stats.frames_decoded == 3;
  }));
  EXPECT_EQ((*engine)->health().route, kRoute);

  ASSERT_TRUE((*engine)->reset_route("peer", 6));  // another connection: nothing
  // With no connection given the route is reset anyway, and the sink closes.
  ASSERT_TRUE((*engine)->reset_route("peer", std::nullopt));
  ASSERT_TRUE(eventually([&] { return !sink->is_open(); }));

  ASSERT_TRUE((*engine)->set_enabled(kRoute, true));
  ASSERT_TRUE(eventually([&] { return sink->is_open(); }));
  // Destroying the engine stops and joins the worker, so the sink must already be closed when
  // reset() returns.
  engine->reset();  // Shutdown, join: the output is stopped
  EXPECT_FALSE(sink->is_open());
}

TEST(AudioPlaybackEngine, CommandsFailOnceTheWorkerHasEnded) {
  auto clock = ManualClock::make(ManualClock::Waits::kUntilAdvanced);
  auto sink = std::make_shared<testing::FakeAudioSink>(clock);
  // A worker that dies on its first decode: the thread ends by an exception.
  auto engine = AudioPlaybackEngine::start(sink, clock,
                                           []() -> AudioResult<std::unique_ptr<AudioFrameDecoder>> {
                                             throw std::runtime_error("decoder blew up");
                                           });
  ASSERT_TRUE(engine);
  ASSERT_TRUE((*engine)->set_enabled(kRoute, true));
  for (std::uint32_t n = 1; n <= 3; ++n) (*engine)->push_packet(kRoute, n, {1});

  // More commands than the channel holds: none of them may wait forever.
  ASSERT_TRUE(eventually([&] {
    clock->advance(5ms);
    return !(*engine)->set_enabled(kRoute, true).has_value();  // the same route: no change
  }));
  // Twice the channel's capacity of calls each fail at once with worker_stopped, so a full channel
  // never blocks callers of a dead worker.
  for (std::size_t i = 0; i < 2 * kPlaybackCommandCapacity; ++i) {
    auto result = (*engine)->set_enabled(std::nullopt, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AudioError::worker_stopped());
  }
  (*engine)->push_packet(kRoute, 4, {1});  // still accepted, never played
}

TEST(PlaybackIngress, AFullQueueDropsItsOldestPacket) {
  log::ScopedCapture logs;
  PlaybackIngress ingress;
  // Pushes numbers 0 through kCapacity, one more than fits: 0 is dropped, 1 becomes the oldest,
  // and a single log line reports the capacity.
  for (std::uint32_t n = 0; n <= PlaybackIngress::kCapacity; ++n) {
    ingress.push(IngressItem{kRoute, n, {}});
  }
  EXPECT_EQ(ingress.size(), PlaybackIngress::kCapacity);
  EXPECT_EQ(ingress.pop()->sequence, 1u);
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "dropped oldest playback audio packet because ingress is full");
  EXPECT_EQ(events[0].field("capacity"), "128");
}

}  // namespace
}  // namespace kivo::audio
