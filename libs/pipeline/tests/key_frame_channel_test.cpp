#include "kivo/pipeline/key_frame_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace kivo::pipeline {
namespace {

using namespace std::chrono_literals;
using Push = KeyFrameChannel<int>::Push;

// Frames are ints; a key frame is any multiple of 100.
struct KeyFrameChannelTest : ::testing::Test {
  int key_frame_requests = 0;
  KeyFrameChannel<int> channel{3, [this] { ++key_frame_requests; }};

  Push push(int frame) { return channel.push(frame, frame % 100 == 0); }

  std::vector<int> take_all() {
    std::vector<int> taken;
    while (auto frame = channel.pop_for(0ms)) taken.push_back(*frame);
    return taken;
  }
};

TEST_F(KeyFrameChannelTest, FramesFlowInOrderWhileTheConsumerKeepsUp) {
  EXPECT_EQ(push(100), Push::kQueued);
  EXPECT_EQ(push(101), Push::kQueued);
  EXPECT_EQ(take_all(), (std::vector{100, 101}));
  EXPECT_EQ(push(102), Push::kQueued);
  EXPECT_EQ(take_all(), (std::vector{102}));
  EXPECT_EQ(channel.dropped(), 0u);
  EXPECT_EQ(key_frame_requests, 0);
}

TEST_F(KeyFrameChannelTest, AConsumerThatFellBehindGetsAKeyFrameOfThePresentNotTheBacklog) {
  for (int frame : {100, 101, 102}) ASSERT_EQ(push(frame), Push::kQueued);

  // Full: everything queued is stale now.
  EXPECT_EQ(push(103), Push::kDropped);
  // While the consumer is away even a key frame would only go stale, and
  // nobody has asked for one yet.
  EXPECT_EQ(push(200), Push::kDropped);
  EXPECT_EQ(push(201), Push::kDropped);
  EXPECT_EQ(key_frame_requests, 0);

  // The consumer comes back: one request, and nothing old to take.
  EXPECT_EQ(channel.pop_for(0ms), std::nullopt);
  EXPECT_EQ(key_frame_requests, 1);
  EXPECT_EQ(channel.pop_for(0ms), std::nullopt);
  EXPECT_EQ(key_frame_requests, 1);

  // Frames that refer to dropped ones stay out until the key frame.
  EXPECT_EQ(push(202), Push::kDropped);
  EXPECT_EQ(push(300), Push::kQueued);
  EXPECT_EQ(push(301), Push::kQueued);
  EXPECT_EQ(take_all(), (std::vector{300, 301}));
  EXPECT_EQ(channel.dropped(), 7u);  // 100..103, 200..202
}

TEST_F(KeyFrameChannelTest, ClosingRefusesPushesButLeavesTheQueueToTake) {
  ASSERT_EQ(push(100), Push::kQueued);
  ASSERT_EQ(push(101), Push::kQueued);
  channel.close();
  EXPECT_EQ(push(200), Push::kClosed);
  EXPECT_TRUE(channel.closed());
  EXPECT_FALSE(channel.finished());
  EXPECT_EQ(take_all(), (std::vector{100, 101}));
  EXPECT_TRUE(channel.finished());
  EXPECT_EQ(channel.pop_for(1s), std::nullopt);  // closed: no wait
}

}  // namespace
}  // namespace kivo::pipeline
