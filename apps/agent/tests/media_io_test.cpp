/*
 * Tests the agent's media socket I/O. install_media_socket splits the agent end of a socket pair
 * into a shared MediaWriter and a reader descriptor. write_media_frame sends one encoded,
 * length-prefixed frame under a stop flag: true once the frame is whole, false when stopped, or an
 * error. Bytes a stop cuts off stay owed on the writer, and the next write sends them before its
 * own frame. A failed write that leaves a frame half sent makes the writer refuse all later
 * writes. run_media_playback_reader reads frames on the calling thread and hands playback frames
 * to a consumer until the stream ends or a frame fails to decode.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "kivo/core/log.hpp"
#include "socket_test_support.hpp"
#include "sockets/media_reader.hpp"
#include "sockets/media_writer.hpp"
#include "sockets/socket_io.hpp"

namespace kivo::agent {
namespace {

using protocol::MediaFrame;
using testing::filled;

// Keyframe only for sequence 0. The payload is filled with the sequence's low byte, so bytes of
// two frames that got mixed would not compare equal.
MediaFrame video(std::uint64_t sequence, std::size_t size) {
  return MediaFrame{MediaFrame::Video{.agent_generation = 2,
                                      .capture_epoch = 4,
                                      .stream_epoch = 4,
                                      .sequence = sequence,
                                      .keyframe = sequence == 0,
                                      .data = filled(size, static_cast<std::uint8_t>(sequence))}};
}

// A 3000-byte audio frame whose packet_sequence is the sequence cut to 32 bits.
MediaFrame audio(std::uint64_t sequence) {
  return MediaFrame{MediaFrame::Audio{.agent_generation = 2,
                                      .capture_epoch = 4,
                                      .stream_epoch = 4,
                                      .sequence = sequence,
                                      .packet_sequence = static_cast<std::uint32_t>(sequence),
                                      .data = filled(3000, 1)}};
}

// Reads one packet capped at kMaxMediaBodyLength and decodes it. It returns nullopt on end of
// stream, on a read error or on a bad frame, which is what ends the reader loops.
std::optional<MediaFrame> read_media(int fd) {
  auto bytes = read_framed_packet(fd, protocol::kMaxMediaBodyLength, "peer");
  if (!bytes) return std::nullopt;
  auto frame = protocol::decode_media_frame(*bytes);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

class MediaWriterTest : public ::testing::Test {
 protected:
  // The agent end moves into the writer; the peer end stays with the test, which reads from it.
  void SetUp() override {
    auto installed = install_media_socket(std::move(pair.agent));
    ASSERT_TRUE(installed) << installed.error().display();
    writer = installed->writer;
    // Descriptors 0 to 2 are the standard streams, so a real new descriptor is at least 3.
    EXPECT_GE(installed->reader_fd.get(), 3);
  }

  testing::SocketPair pair;
  std::shared_ptr<MediaWriter> writer;
  VideoWriteCounters counters;
  // One stop flag for every write in a test; tests set it to cut a write short.
  std::atomic<bool> stop{false};
};

TEST_F(MediaWriterTest, VideoAndAudioThreadsNeverInterleaveFrames) {
  constexpr std::uint64_t kFrames = 40;
  // Both threads share one writer, so any byte interleaving between a video and an audio frame
  // would break decoding.
  constexpr std::size_t kVideoSize = 100'000;  // many short writes per frame
  std::vector<MediaFrame> received;
  std::thread reader([&] {
    while (auto frame = read_media(pair.peer.get())) received.push_back(std::move(*frame));
  });
  const auto write_all_of = [&](auto make) {
    for (std::uint64_t i = 0; i < kFrames; ++i) {
      auto written = write_media_frame(*writer, make(i), counters, stop);
      ASSERT_TRUE(written && *written) << i;
    }
  };
  std::thread video_thread(
      [&] { write_all_of([](std::uint64_t i) { return video(i, kVideoSize); }); });
  std::thread audio_thread([&] { write_all_of([](std::uint64_t i) { return audio(i); }); });
  video_thread.join();
  audio_thread.join();
  // Shutting the writer down and dropping the agent end gives the peer end of stream, so
  // read_media returns nullopt and the reader thread ends.
  writer->shutdown_socket();
  pair.agent.reset();
  reader.join();

  // Every frame decoded whole, each stream in its own order.
  std::vector<std::uint64_t> video_sequences;
  std::vector<std::uint64_t> audio_sequences;
  for (const auto& frame : received) {
    if (const auto* v = std::get_if<MediaFrame::Video>(&frame.value)) {
      // Each video frame is compared whole against a rebuilt copy, so a frame that decoded but
      // carried bytes of another would fail here.
      EXPECT_EQ(frame, video(v->sequence, kVideoSize));
      video_sequences.push_back(v->sequence);
    } else if (const auto* a = std::get_if<MediaFrame::Audio>(&frame.value)) {
      audio_sequences.push_back(a->sequence);
    }
  }
  ASSERT_EQ(video_sequences.size(), kFrames);
  ASSERT_EQ(audio_sequences.size(), kFrames);
  EXPECT_TRUE(std::is_sorted(video_sequences.begin(), video_sequences.end()));
  EXPECT_TRUE(std::is_sorted(audio_sequences.begin(), audio_sequences.end()));

  // Only video counts, length prefix included.
  EXPECT_EQ(counters.ok_frames.load(), kFrames);
  // All forty video frames have the same size, so the byte total is 40 times the encoded length of
  // one 100,000-byte frame.
  EXPECT_EQ(counters.ok_bytes.load(),
            kFrames * protocol::encode_media_frame(video(1, kVideoSize))->size());
}

TEST_F(MediaWriterTest, StopBeforeTheFirstByteWritesNothing) {
  // With stop already set, the call succeeds with false, and the peer has no bytes to read.
  stop = true;
  const auto written = write_media_frame(*writer, video(1, 10), counters, stop);
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  EXPECT_EQ(testing::readable_bytes(pair.peer.get()), 0);
  EXPECT_EQ(counters.ok_frames.load(), 0u);
}

TEST_F(MediaWriterTest, AStopMidFrameReturnsAtOnceAndTheNextWriteFinishesTheFrameFirst) {
  // The peer does not read: a stop must not wait for it.
  const MediaFrame big = video(1, 4 * 1024 * 1024);
  Result<bool> written = true;
  std::thread media_thread([&] { written = write_media_frame(*writer, big, counters, stop); });
  // Waiting for the first bytes makes the stop land in the middle of the frame.
  ASSERT_TRUE(testing::eventually([&] { return testing::readable_bytes(pair.peer.get()) > 0; }));
  stop = true;
  media_thread.join();
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_FALSE(*written);
  // The part of the frame not yet sent stays owed on the writer.
  EXPECT_GT(writer->owed_bytes(), 0u);
  EXPECT_EQ(counters.ok_frames.load(), 0u);

  // The next capture run writes on the same socket once the peer reads: the
  // cut frame comes whole, then the new one.
  std::atomic<bool> next_run_stop{false};
  // This write blocks until the peer reads, so it runs on its own thread while the test reads
  // below.
  std::thread next_run(
      [&] { written = write_media_frame(*writer, audio(2), counters, next_run_stop); });
  EXPECT_EQ(read_media(pair.peer.get()), std::optional(big));
  EXPECT_EQ(read_media(pair.peer.get()), std::optional(audio(2)));
  next_run.join();
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written);
  EXPECT_EQ(writer->owed_bytes(), 0u);
  // The audio frame is not counted; the video frame is counted only when its last owed byte goes
  // out.
  EXPECT_EQ(counters.ok_frames.load(), 1u);  // the cut video frame, once whole
}

TEST_F(MediaWriterTest, AStopWhileThePeerReadsKeepsTheStreamWhole) {
  // Whether the stopped write finishes the frame itself or leaves the rest
  // to the next write depends on how fast the peer reads; the peer reads the
  // same stream either way.
  const MediaFrame big = video(1, 4 * 1024 * 1024);
  // The result is ignored because it may be true or false, depending on how fast the peer reads.
  std::thread media_thread([&] { (void)write_media_frame(*writer, big, counters, stop); });
  ASSERT_TRUE(testing::eventually([&] { return testing::readable_bytes(pair.peer.get()) > 0; }));
  std::vector<MediaFrame> received;
  std::thread reader([&] {
    while (auto frame = read_media(pair.peer.get())) received.push_back(std::move(*frame));
  });
  stop = true;
  media_thread.join();
  std::atomic<bool> next_run_stop{false};
  // A fresh stop flag, as a new capture run would bring.
  ASSERT_TRUE(write_media_frame(*writer, audio(2), counters, next_run_stop));
  writer->shutdown_socket();
  reader.join();

  EXPECT_EQ(received, (std::vector{big, audio(2)}));
}

TEST_F(MediaWriterTest, FailuresAreErrorsOfTheWrite) {
  // A payload of the full body limit plus the frame's other fields goes over the limit, so the
  // write fails before sending anything.
  const auto too_large =
      write_media_frame(*writer, video(1, protocol::kMaxMediaBodyLength), counters, stop);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind(), KivoError::Kind::kInvalidMessage);

  // After shutdown the write fails as an I/O error.
  writer->shutdown_socket();
  const auto after_shutdown = write_media_frame(*writer, audio(1), counters, stop);
  ASSERT_FALSE(after_shutdown);
  EXPECT_EQ(after_shutdown.error().kind(), KivoError::Kind::kIo);
}

TEST_F(MediaWriterTest, FrameLeftHalfWrittenRefusesEveryLaterWrite) {
  Result<bool> written = false;
  std::thread media_thread(
      [&] { written = write_media_frame(*writer, video(1, 4 * 1024 * 1024), counters, stop); });
  ASSERT_TRUE(testing::eventually([&] { return testing::readable_bytes(pair.peer.get()) > 0; }));
  // Closing the peer mid-frame makes the blocked write fail with EPIPE.
  pair.peer.reset();
  media_thread.join();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_error(), EPIPE);

  // A later frame would start in the middle of the unfinished one.
  const auto later = write_media_frame(*writer, audio(2), counters, stop);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().display(), "io error: media socket holds an unfinished frame");
  // The half-sent frame never counts.
  EXPECT_EQ(counters.ok_frames.load(), 0u);
}

// ---- Playback reader --------------------------------------------------------

class RecordingPlayback : public PlaybackFrameConsumer {
 public:
  // Playback frames in the order the reader handed them on.
  std::vector<MediaFrame::Playback> frames;
  void receive_playback_frame(MediaFrame::Playback frame) override {
    frames.push_back(std::move(frame));
  }
};

// A playback frame with a 40-byte payload; route_id and sequence let tests tell frames apart.
MediaFrame playback(std::uint64_t route_id, std::uint32_t sequence) {
  return MediaFrame{
      MediaFrame::Playback{.route_id = route_id, .sequence = sequence, .data = filled(40, 3)}};
}

// Writes a frame's full encoding raw onto the socket, as a peer would.
void send_media(int fd, const MediaFrame& frame) {
  testing::write_all(fd, *protocol::encode_media_frame(frame));
}

// The stream is playback 10, a video frame, a short frame, playback 11, an undecodable frame, then
// playback 12. Only 10 and 11 reach the consumer, and the bad frame ends the reader with one
// warning.
TEST(MediaPlaybackReaderTest, HandsOnPlaybackFramesIgnoresOthersAndEndsOnAMalformedFrame) {
  testing::SocketPair pair;
  send_media(pair.peer.get(), playback(1, 10));
  send_media(pair.peer.get(), video(0, 16));
  send_media(pair.peer.get(), MediaFrame{MediaFrame::Short{.value64 = 1, .value32 = 2}});
  send_media(pair.peer.get(), playback(1, 11));
  testing::write_all(pair.peer.get(), {1, 0, 0, 0, 0x55});  // unknown kind
  send_media(pair.peer.get(), playback(1, 12));             // never read

  kivo::log::ScopedCapture capture;
  RecordingPlayback consumer;
  std::atomic<bool> stop{false};
  // Runs on this thread and returns once the bad frame ends the loop.
  run_media_playback_reader(std::move(pair.agent), stop, &consumer);

  ASSERT_EQ(consumer.frames.size(), 2u);
  EXPECT_EQ(consumer.frames[0].sequence, 10u);
  EXPECT_EQ(consumer.frames[1].sequence, 11u);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, kivo::log::Level::kWarn);
  EXPECT_EQ(events[0].message, "failed to decode playback media frame");
}

// With a null consumer, each playback frame is dropped and logged at trace level under kivo_audio
// with its route_id.
TEST(MediaPlaybackReaderTest, WithoutAPlaybackEngineFramesAreDroppedWithATraceLine) {
  testing::SocketPair pair;
  send_media(pair.peer.get(), playback(6, 1));
  pair.peer.reset();

  kivo::log::ScopedCapture capture;
  std::atomic<bool> stop{false};
  run_media_playback_reader(std::move(pair.agent), stop, nullptr);

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);  // the end of the stream itself is silent
  EXPECT_EQ(events[0].level, kivo::log::Level::kTrace);
  EXPECT_EQ(events[0].target, "kivo_audio");
  EXPECT_EQ(events[0].field("route_id"), "6");
}

}  // namespace
}  // namespace kivo::agent
