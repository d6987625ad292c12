/*
 * Drives FileChunkPump between a sending and a receiving FileTransferManager that share one
 * ManualClock, over FakeLink, which records accepted frames and lets each test decide whether
 * frames are taken and whether the route authorizes. start opens a send whose first chunk already
 * went through the pump; deliver hands a frame to the receiver and its acknowledgement to the
 * sender and then the pump. Tests advance the clock and call tick to check the acknowledgement
 * deadline, the retry queue, and the failure and idle limits.
 */
#include "kivo/files/chunk_pump.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/testing/temp_dir.hpp"

namespace kivo::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::ManualClock;
using kivo::testing::TempDir;

constexpr std::uint64_t kRouteId = 42;

struct Frame {
  std::uint64_t route_id;
  std::uint64_t packet_id;
  std::string task_id;
  std::uint32_t chunk_index;
  std::vector<std::uint8_t> data;
};

// The bulk writer and route table: takes frames while `connected`.
class FakeLink : public FileChunkLink {
 public:
  Result<std::uint64_t> enqueue_file_data(std::uint64_t route_id,
                                          const FileDataView& chunk) override {
    // While disconnected every frame is refused as congested, which the pump answers by queuing a
    // retry rather than failing the send.
    if (!connected) return fail(KivoError::congested());
    frames.push_back({route_id, next_packet_id, chunk.task_id, chunk.chunk_index,
                      std::vector<std::uint8_t>(chunk.data.begin(), chunk.data.end())});
    // Packet ids start at 1 and grow by one per accepted frame, so the first chunk is packet 1;
    // the receipts in the tests name frames by these ids.
    return next_packet_id++;
  }
  Result<AuthorizedRoute> authorize(std::uint64_t) override {
    if (!route) return fail(KivoError::not_connected());
    return *route;
  }

  bool connected = true;
  std::optional<AuthorizedRoute> route = AuthorizedRoute{"peer-1", 7, true};
  std::uint64_t next_packet_id = 1;
  std::vector<Frame> frames;
};

// A sender with its pump, and a receiver the test delivers frames to.
class ChunkPumpTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ManualClock> clock = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  AuthorizedRoute route{"peer-1", 7, true};
  FileTransferManager sender{dir / "sender-root", clock};
  FileTransferManager receiver{dir / "received", clock};
  FakeLink link;
  FileChunkPump pump{sender, link, clock};
  std::string send_id;

  // Starts a send of `size` bytes; its first chunk goes through the pump.
  void start(std::size_t size) {
    fs::path source = dir.write("outbox/data.bin", std::string(size, 'k'));
    auto send = sender.start_send(route, *open_local_file_to_send(source), {"s", {}, {}});
    ASSERT_TRUE(send.has_value());
    send_id = send->snapshot.task_id;
    auto accepted = receiver.handle_transfer_request(route, send->request);
    ASSERT_TRUE(accepted.has_value());
    auto acked = sender.handle_transfer_ack(route, accepted->ack);
    ASSERT_TRUE(acked.has_value() && acked->packet.has_value());
    ASSERT_TRUE(pump.send(kRouteId, send_id, *acked->packet).has_value());
  }

  // Gives the frame to the receiver and its acknowledgement to the sender
  // and the pump, and sends the next chunk through the pump.
  ChunkAckOutcome deliver(Frame frame) {  // a copy: sending the next chunk grows the list
    auto got = receiver.handle_file_data(route, frame.task_id, frame.chunk_index, frame.data);
    EXPECT_TRUE(got.has_value());
    std::optional<FileChunkAck> ack = got->chunk_ack;
    // When the frame completes the file the receiver hands back a commit instead of a chunk
    // acknowledgement, and only finishing that commit yields the last chunk's acknowledgement.
    if (got->commit) {
      auto finished = receiver.finish_receive_commit(route, frame.task_id, got->commit->finish());
      ack = finished->last_chunk_ack;
    }
    auto outcome = sender.handle_chunk_ack(route, *ack);
    EXPECT_TRUE(outcome.has_value());
    pump.acknowledged(kRouteId, send_id, ack->chunk_index);
    if (outcome->packet) {
      EXPECT_TRUE(pump.send(kRouteId, send_id, *outcome->packet).has_value());
    }
    // forget_task drops what the pump holds for a finished task, so no deadline stays armed after
    // the last delivery.
    if (outcome->end) pump.forget_task(send_id);
    return *outcome;
  }
};

TEST_F(ChunkPumpTest, AWithheldAcknowledgementIsAnsweredByTheSameChunkAfterTenSeconds) {
  start(40000);
  ASSERT_EQ(link.frames.size(), 1u);
  // 40000 bytes make four chunks here, frames 0 to 3; one millisecond short of kChunkAckDeadline
  // the tick re-sends nothing, at the deadline itself it re-sends chunk 0 with the same bytes.
  clock->advance(kChunkAckDeadline - 1ms);
  pump.tick();
  EXPECT_EQ(link.frames.size(), 1u);
  clock->advance(1ms);
  pump.tick();
  ASSERT_EQ(link.frames.size(), 2u);
  EXPECT_EQ(link.frames[1].chunk_index, 0u);
  EXPECT_EQ(link.frames[1].data, link.frames[0].data);

  // The late acknowledgement of the first copy moves the transfer on; the
  // second copy is a duplicate the receiver acknowledges again.
  deliver(link.frames[0]);
  ASSERT_EQ(link.frames.size(), 3u);
  EXPECT_EQ(link.frames[2].chunk_index, 1u);
  // The receiver already holds chunk 0, so the copy is acknowledged again and the sender marks
  // that acknowledgement as a duplicate instead of refusing it.
  auto again = receiver.handle_file_data(route, link.frames[1].task_id, 0, link.frames[1].data);
  ASSERT_TRUE(again.has_value());
  auto duplicate = sender.handle_chunk_ack(route, *again->chunk_ack);
  ASSERT_TRUE(duplicate.has_value());
  EXPECT_TRUE(duplicate->duplicate);

  deliver(link.frames[2]);
  auto last = deliver(link.frames[3]);
  ASSERT_TRUE(last.end.has_value());
  EXPECT_TRUE(last.end->completed.success);
  EXPECT_EQ(pump.armed_deadlines(), 0u);
  clock->advance(kChunkAckDeadline * 3);
  pump.tick();
  EXPECT_EQ(link.frames.size(), 4u);
}

TEST_F(ChunkPumpTest, AFullQueueIsTriedAgainAtTheFirstTickAfter120Milliseconds) {
  link.connected = false;
  // The first chunk never reaches frames; it waits as one queued retry until a tick at least
  // kChunkRetryDelay later finds the link taking frames, which also arms its deadline.
  start(100);
  EXPECT_TRUE(link.frames.empty());
  EXPECT_EQ(pump.queued_retries(), 1u);
  link.connected = true;
  clock->advance(kChunkRetryDelay - 1ms);
  pump.tick();
  EXPECT_TRUE(link.frames.empty());
  clock->advance(1ms);
  pump.tick();
  ASSERT_EQ(link.frames.size(), 1u);
  EXPECT_EQ(pump.queued_retries(), 0u);
  EXPECT_EQ(pump.armed_deadlines(), 1u);
}

TEST_F(ChunkPumpTest, ALinkThatTakesNothingForTwoMinutesFailsTheTask) {
  link.connected = false;
  start(100);
  // 299 ticks of 400 ms reach 119.6 s with no failure; the 300th reaches 120 s and fails the task,
  // after which the sender no longer has it.
  for (int tick = 0; tick < 299; ++tick) {
    clock->advance(400ms);
    auto report = pump.tick();
    ASSERT_TRUE(report.failed.empty()) << tick;
  }
  clock->advance(400ms);
  auto report = pump.tick();
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].route_id, kRouteId);
  EXPECT_EQ(report.failed[0].end.completed.reason, "connection unavailable");
  EXPECT_EQ(report.failed[0].end.snapshot.status, TransferStatus::kFailed);
  EXPECT_EQ(pump.queued_retries(), 0u);
  EXPECT_FALSE(sender.next_file_chunk(route, send_id).has_value());
}

TEST_F(ChunkPumpTest, PausedTasksSkipRetriesAndResumeSendsTheChunkAgain) {
  start(100);
  ASSERT_TRUE(sender.control_transfer(route, send_id, "pause").has_value());
  // A paused task is skipped when its deadline passes: nothing is re-sent and the deadline is
  // dropped; resuming hands back the same in-flight chunk, whose send arms a new one.
  clock->advance(kChunkAckDeadline);
  pump.tick();
  EXPECT_EQ(link.frames.size(), 1u);
  EXPECT_EQ(pump.armed_deadlines(), 0u);

  auto resumed = sender.control_transfer(route, send_id, "resume");
  ASSERT_TRUE(resumed.has_value() && resumed->packet.has_value());
  ASSERT_TRUE(pump.send(kRouteId, send_id, *resumed->packet).has_value());
  ASSERT_EQ(link.frames.size(), 2u);
  EXPECT_EQ(link.frames[1].data, link.frames[0].data);
  EXPECT_EQ(pump.armed_deadlines(), 1u);
}

TEST_F(ChunkPumpTest, ReceiptsRestartTheDeadlineOrScheduleARetry) {
  start(100);
  EXPECT_FALSE(pump.on_receipt(kRouteId, 999, true));  // not a chunk's
  clock->advance(9s);
  // A positive receipt for packet 1 at 9 s restarts the deadline from then, so at 18 s the tick
  // still re-sends nothing.
  EXPECT_TRUE(pump.on_receipt(kRouteId, 1, true));  // deadline now 19 s
  clock->advance(9s);
  pump.tick();
  EXPECT_EQ(link.frames.size(), 1u);

  ASSERT_EQ(
      pump.send(kRouteId, send_id, *sender.inflight_packet(route, send_id, 0).value()).value(),
      FileChunkPump::Sent::kSent);
  // Chunk 0 re-sent by hand became packet 2; a negative receipt for it queues a retry that goes
  // out one retry delay later as the third frame.
  EXPECT_TRUE(pump.on_receipt(kRouteId, 2, false));
  EXPECT_EQ(pump.queued_retries(), 1u);
  clock->advance(kChunkRetryDelay);
  pump.tick();
  EXPECT_EQ(link.frames.size(), 3u);

  // A receipt on another route is ignored; one for a chunk acknowledged
  // since clears what is left of it.
  EXPECT_TRUE(pump.on_receipt(kRouteId + 1, 3, false));
  EXPECT_EQ(pump.queued_retries(), 0u);
  deliver(link.frames[2]);
  EXPECT_EQ(pump.armed_deadlines(), 0u);
}

TEST_F(ChunkPumpTest, AForgottenRouteKeepsOnlyTheFailureClock) {
  start(100);
  link.connected = false;
  // The refused send arms the deadline as well as queuing a retry; forgetting the route drops both
  // and the packet's receipt, yet the task still fails after kChunkFailureLimit.
  ASSERT_EQ(
      pump.send(kRouteId, send_id, *sender.inflight_packet(route, send_id, 0).value()).value(),
      FileChunkPump::Sent::kRetryScheduled);
  pump.forget_route(kRouteId + 1);  // another route: nothing changes
  EXPECT_EQ(pump.armed_deadlines(), 1u);
  EXPECT_EQ(pump.queued_retries(), 1u);

  pump.forget_route(kRouteId);
  EXPECT_EQ(pump.armed_deadlines(), 0u);
  EXPECT_EQ(pump.queued_retries(), 0u);
  EXPECT_FALSE(pump.on_receipt(kRouteId, 1, true));  // its receipt is gone too
  clock->advance(kChunkFailureLimit);
  EXPECT_EQ(pump.tick().failed.size(), 1u);
}

TEST_F(ChunkPumpTest, RefusesPacketsThatAreNotChunks) {
  // 0x12 is the FileAck packet type, not FILE_DATA, so the pump refuses it.
  auto refused = pump.send(kRouteId, "send_x", FilePacket{0x12, 1, 2});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "invalid file transfer message: expected FILE_DATA packet");
}

TEST_F(ChunkPumpTest, TheTickCleansUpIdleTasks) {
  start(100);
  link.route.reset();  // the route is gone: re-sends find no route
  // Past kIdleTaskLimit the tick reports the task as idle and ends it, leaving no deadline armed
  // and sending nothing, though its acknowledgement deadline passed long ago.
  clock->advance(kIdleTaskLimit + 1s);
  auto report = pump.tick();
  ASSERT_EQ(report.idle.size(), 1u);
  EXPECT_EQ(report.idle[0].end.snapshot.task_id, send_id);
  EXPECT_EQ(pump.armed_deadlines(), 0u);
  EXPECT_EQ(link.frames.size(), 1u);
}

}  // namespace
}  // namespace kivo::files
