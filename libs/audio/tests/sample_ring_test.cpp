/*
 * Tests SampleRing, which takes fixed-size frames of 16-bit samples from a writer and hands them
 * to a reader through fill. fill pads the rest of a pull with zeros, and it reports a pending
 * reset or any backlog dropped from the oldest end. Once the ring is full, write returns false.
 * The last test checks the order of samples with one writer thread and one reader thread.
 */
#include "kivo/audio/sample_ring.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kivo/audio/pcm_accumulator.hpp"

namespace kivo::audio {
namespace {

// Each frame holds kFrameSamples copies of one value, so either end of a pull shows which frame
// was read.
std::vector<std::int16_t> frame_of(std::int16_t value) {
  return std::vector<std::int16_t>(kFrameSamples, value);
}

TEST(SampleRing, PlaysWhatWasWrittenThenSilence) {
  SampleRing ring;
  ASSERT_TRUE(ring.write(frame_of(5)));
  std::vector<std::int16_t> out(1000, 77);
  // Only the 960 written samples count; the 77s after them are overwritten with silence.
  const auto filled = ring.fill(out);
  EXPECT_EQ(filled.samples, 960u);
  EXPECT_EQ(out[959], 5);
  EXPECT_EQ(out[960], 0);
  EXPECT_EQ(out[999], 0);
  EXPECT_EQ(ring.unread(), 0u);
}

TEST(SampleRing, WrapsAroundItsEnd) {
  SampleRing ring;
  std::vector<std::int16_t> out(kFrameSamples);
  // 60 frames: the 51st and later are stored across the end of the buffer.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(ring.write(frame_of(static_cast<std::int16_t>(i))));
    ASSERT_EQ(ring.fill(out).samples, kFrameSamples);
    // Checking both ends catches a pull whose halves came from different frames at the wrap.
    EXPECT_EQ(out.front(), i);
    EXPECT_EQ(out.back(), i);
  }
}

TEST(SampleRing, AStalledReaderMakesTheWriterDropWholeFrames) {
  SampleRing ring;
  int written = 0;
  while (ring.write(frame_of(1))) ++written;
  EXPECT_EQ(written, 50);  // 48000 / 960
  EXPECT_EQ(ring.unread(), kRingSamples);
}

TEST(SampleRing, AResetDiscardsEverythingUnread) {
  SampleRing ring;
  ASSERT_TRUE(ring.write(frame_of(3)));
  ring.request_reset();
  std::vector<std::int16_t> out(kFrameSamples, 9);
  const auto filled = ring.fill(out);
  EXPECT_TRUE(filled.reset);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(ring.unread(), 0u);
  ASSERT_TRUE(ring.write(frame_of(4)));
  EXPECT_EQ(ring.fill(out).samples, kFrameSamples);
  EXPECT_EQ(out[0], 4);
}

TEST(SampleRing, ABacklogIsTrimmedToTheTargetKeepingTheNewest) {
  SampleRing ring;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(ring.write(frame_of(static_cast<std::int16_t>(i))));
  std::vector<std::int16_t> out(kFrameSamples);
  const auto filled = ring.fill(out);
  EXPECT_EQ(filled.samples, kFrameSamples);
  // Frame 38 is read and frame 39 waits, so kRingTrimTo is one frame; 38400 - 960 - 960 = 36480
  // samples are dropped.
  EXPECT_EQ(filled.trimmed, 40 * kFrameSamples - kFrameSamples - kRingTrimTo);
  EXPECT_EQ(ring.unread(), kRingTrimTo);
  EXPECT_EQ(out[0], 38);  // then 39 waits

  // A backlog within the bound is left alone, whatever the pull size.
  SampleRing small;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(small.write(frame_of(1)));
  std::vector<std::int16_t> big(2 * kFrameSamples);
  EXPECT_EQ(small.fill(big).trimmed, 0u);
}

TEST(SampleRing, OneWriterAndOneReaderSeeEverySampleInOrder) {
  SampleRing ring;
  constexpr int kFrames = 3000;
  std::thread writer([&] {
    std::vector<std::int16_t> frame(kFrameSamples);
    int next = 0;
    for (int i = 0; i < kFrames;) {
      for (auto& sample : frame) sample = static_cast<std::int16_t>(next++ % 30000);
      while (!ring.write(frame)) std::this_thread::yield();
      ++i;
    }
  });
  // Small pulls keep the backlog well under the trim bound only when the
  // reader keeps up, so the reader drains everything it sees.
  std::vector<std::int16_t> out(kFrameSamples);
  int expected = 0;
  bool in_order = true;
  while (expected < kFrames * static_cast<int>(kFrameSamples)) {
    const auto filled = ring.fill(out);
    // Skipped samples advance the expected value past what the reader never received.
    expected += static_cast<int>(filled.trimmed);
    for (std::size_t i = 0; i < filled.samples; ++i) {
      // Values wrap at 30000 to stay within int16.
      in_order = in_order && out[i] == expected % 30000;
      ++expected;
    }
    if (filled.samples == 0) std::this_thread::yield();
  }
  writer.join();
  EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace kivo::audio
