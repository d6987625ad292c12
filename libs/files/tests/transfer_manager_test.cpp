/*
 * End-to-end tests of the file transfer manager, with a sending and a receiving instance in one
 * process sharing a manual clock. start() sends a request, has the receiver accept it and gives
 * the acknowledgement back, returning the first data packet. deliver() passes one packet to the
 * receiver, finishes the commit that a last chunk opens and returns the chunk acknowledgement to
 * the sender. Around that path the tests cover chunking, stop-and-wait pacing, duplicates, pause,
 * cancel, idle timeouts, request checks, quotas, approved targets and what a peer may read.
 */
#include "kivo/files/transfer_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/files/file_data.hpp"
#include "kivo/files/part_sweep.hpp"
#include "kivo/files/receive_quota.hpp"
#include "kivo/testing/temp_dir.hpp"

namespace kivo::files {
namespace {

namespace fs = std::filesystem;
using kivo::testing::ManualClock;
using kivo::testing::TempDir;

// Reads a whole file as raw bytes so it can be compared with what was sent.
std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Fills size bytes with a pattern in which a shifted or dropped chunk changes the content. Byte i
// is (i*131 + i/7) & 0xff, so for i = 8 it is 1048 + 1 = 1049, which is 25.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return text;
}

// Lists every entry below folder, relative and sorted, so tests can check that nothing else, part
// files included, remains.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// True if any entry below folder has a part-file name as looks_like_part_file judges names.
bool has_part_file(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (looks_like_part_file(entry.path().filename().string())) return true;
  }
  return false;
}

// Checks that a packet begins with the file-data id, then decodes the payload after that single
// byte.
FileDataView view(const FilePacket& packet) {
  EXPECT_FALSE(packet.empty());
  EXPECT_EQ(packet.front(), kFileDataPacketId);
  auto decoded = decode_file_data_payload(std::span(packet).subspan(1));
  EXPECT_TRUE(decoded.has_value());
  return *decoded;
}

// A sending manager and a receiving one in the same process, joined by the
// test instead of a bulk socket.
class TransferTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ManualClock> clock = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  // Peer id and lease 7. Tests copy it with another lease or a blank peer to get refusals or a
  // separate quota.
  AuthorizedRoute route{"peer-1", 7, true};
  fs::path received = dir / "received";
  // Each manager has its own root and both share the clock, so advancing it ages tasks on both
  // sides.
  FileTransferManager sender{dir / "sender-root", clock};
  FileTransferManager receiver{received, clock};

  struct Started {
    std::string send_id;
    std::string recv_id;
    std::optional<FilePacket> first;
    std::optional<TaskEnd> end;
  };

  // Starts a send of a file with `text`, has the receiver accept it and the
  // sender take the acceptance.
  Started start(const std::string& text, const std::string& name = "data.bin") {
    fs::path source = dir.write(fs::path("outbox") / name, text);
    auto opened = open_local_file_to_send(source);
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    auto send = sender.start_send(route, std::move(*opened), SendOptions{"session-1", {}, {}});
    EXPECT_TRUE(send.has_value());
    // The send waits for acknowledgement; handle_transfer_ack is what yields the first packet or,
    // for an empty file, the end.
    EXPECT_EQ(send->snapshot.status, TransferStatus::kPendingAck);
    auto accepted = receiver.handle_transfer_request(route, send->request);
    EXPECT_TRUE(accepted.has_value()) << accepted.error().display();
    auto acked = sender.handle_transfer_ack(route, accepted->ack);
    EXPECT_TRUE(acked.has_value()) << acked.error().display();
    return {send->snapshot.task_id, accepted->ack.server_task_id, std::move(acked->packet),
            std::move(acked->end)};
  }

  // Delivers one packet to the receiver and its acknowledgement (after the
  // commit, for the last one) to the sender.
  struct Delivered {
    ChunkAckOutcome sent;
    std::optional<ReceiveCommitOutcome> committed;
  };
  Delivered deliver(const FilePacket& packet) {
    FileDataView chunk = view(packet);
    auto received_chunk =
        receiver.handle_file_data(route, chunk.task_id, chunk.chunk_index, chunk.data);
    EXPECT_TRUE(received_chunk.has_value()) << received_chunk.error().display();
    Delivered out;
    std::optional<FileChunkAck> ack = received_chunk->chunk_ack;
    // The last chunk yields a commit instead of an ack; the ack comes only from
    // finish_receive_commit, so the sender hears of success only after the file is committed.
    if (received_chunk->commit) {
      EXPECT_FALSE(ack.has_value());
      auto finished =
          receiver.finish_receive_commit(route, chunk.task_id, received_chunk->commit->finish());
      EXPECT_TRUE(finished.has_value());
      ack = finished->last_chunk_ack;
      out.committed = std::move(*finished);
    }
    EXPECT_TRUE(ack.has_value());
    auto sent = sender.handle_chunk_ack(route, *ack);
    EXPECT_TRUE(sent.has_value()) << sent.error().display();
    out.sent = std::move(*sent);
    return out;
  }
};

TEST_F(TransferTest, FilesArriveWholeChunkByChunk) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // 40000 bytes give two full chunks of 16384 and then 40000 - 32768 = 7232. 5 MiB is exactly 320
  // full chunks, and an empty file sends no chunk.
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {40000, {16384, 16384, 7232}},
      {16384, {16384}},
      {5 * 1024 * 1024, std::vector<std::size_t>(320, 16384)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text = pattern(c.size);
    Started started = start(text, "file-" + std::to_string(c.size) + ".bin");
    std::vector<std::size_t> chunks;
    std::optional<FilePacket> packet = started.first;
    std::optional<TaskEnd> end = started.end;
    std::optional<ReceiveCommitOutcome> committed;
    // Each delivery answers the chunk in flight; the sender replies with the next packet, or none
    // once the send has ended.
    while (packet) {
      chunks.push_back(view(*packet).data.size());
      // Stop and wait: nothing more while this chunk is unacknowledged.
      auto again = sender.next_file_chunk(route, started.send_id);
      ASSERT_TRUE(again.has_value());
      EXPECT_FALSE(again->packet.has_value());
      Delivered delivered = deliver(*packet);
      packet = delivered.sent.packet;
      if (delivered.sent.end) end = delivered.sent.end;
      if (delivered.committed) committed = delivered.committed;
    }
    EXPECT_EQ(chunks, c.chunks);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->completed.success);
    EXPECT_EQ(end->snapshot.status, TransferStatus::kCompleted);
    EXPECT_EQ(end->snapshot.bytes_transferred, c.size);
    EXPECT_EQ(end->completed.peer_task_id, started.recv_id);

    fs::path landed = received / ("file-" + std::to_string(c.size) + ".bin");
    EXPECT_EQ(content(landed), text);
    struct stat info {};
    ASSERT_EQ(::stat(landed.c_str(), &info), 0);
    // Every landed file has mode 0600, and no part file remains, whatever the size.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(has_part_file(received));
    // The empty file commits during acceptance, so its loop never sees a commit outcome.
    if (committed) {
      EXPECT_EQ(committed->completed.file_path, landed.string());
      EXPECT_EQ(committed->snapshot.file_path, landed.string());
    }
  }
}

TEST_F(TransferTest, EmptyFileIsCommittedWithTheAcceptance) {
  fs::path source = dir.write("outbox/empty", "");
  auto send = sender.start_send(route, *open_local_file_to_send(source), {"session-1", {}, {}});
  ASSERT_TRUE(send.has_value());
  auto accepted = receiver.handle_transfer_request(route, send->request);
  ASSERT_TRUE(accepted.has_value());
  // A zero-byte file needs no chunk: acceptance itself commits it and reports completion, and the
  // sender's ack handling returns the end at once.
  ASSERT_TRUE(accepted->completed.has_value());
  EXPECT_TRUE(accepted->completed->success);
  EXPECT_EQ(accepted->snapshot.status, TransferStatus::kCompleted);
  EXPECT_TRUE(fs::exists(received / "empty"));
  auto acked = sender.handle_transfer_ack(route, accepted->ack);
  ASSERT_TRUE(acked.has_value());
  EXPECT_FALSE(acked->packet.has_value());
  ASSERT_TRUE(acked->end.has_value());
  EXPECT_TRUE(acked->end->completed.success);
}

TEST_F(TransferTest, AcknowledgementsThatDoNotFitAreRefusedAndChangeNothing) {
  Started started = start(pattern(40000));
  ASSERT_TRUE(started.first);
  FileChunkAck good;
  good.send_task_id = started.send_id;
  good.recv_task_id = started.recv_id;
  good.chunk_index = 0;
  good.bytes_received = 16384;
  good.session_id = "session-1";

  struct Case {
    const char* name;
    void (*change)(FileChunkAck&);
    const char* error;
  };
  // Each change breaks one field of an otherwise correct ack for chunk 0: byte count, session,
  // receiver task id, chunk index or sender task id. Each one fails with its own message.
  const Case cases[] = {
      {"bytes", [](FileChunkAck& a) { a.bytes_received = 16383; },
       "invalid file transfer message: FILE_CHUNK_ACK byte count mismatch"},
      {"session", [](FileChunkAck& a) { a.session_id = "other"; },
       "invalid file transfer message: FILE_CHUNK_ACK session mismatch"},
      {"receiver", [](FileChunkAck& a) { a.recv_task_id = "recv_other"; },
       "invalid file transfer message: FILE_CHUNK_ACK recvTaskId mismatch"},
      {"chunk", [](FileChunkAck& a) { a.chunk_index = 1; },
       "invalid file transfer message: FILE_CHUNK_ACK does not match an inflight chunk"},
      {"task", [](FileChunkAck& a) { a.send_task_id = "send_nope"; },
       "file transfer task not found: send_nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileChunkAck ack = good;
    c.change(ack);
    auto outcome = sender.handle_chunk_ack(route, ack);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(), c.error);
  }
  AuthorizedRoute other_lease = route;
  other_lease.lease = 8;
  // Another lease or a blank peer id is refused as unauthorized before any field of the ack is
  // compared.
  auto foreign = sender.handle_chunk_ack(other_lease, good);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind(), FileTransferError::Kind::kRouteNotAuthorized);
  auto unusable = sender.handle_chunk_ack(AuthorizedRoute{" ", 7, true}, good);
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error().kind(), FileTransferError::Kind::kRouteNotAuthorized);

  // The chunk is still in flight and the right acknowledgement goes on.
  auto stored = sender.inflight_packet(route, started.send_id, 0);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, started.first);
  auto sent = sender.handle_chunk_ack(route, good);
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(sent->duplicate);
  ASSERT_TRUE(sent->packet.has_value());
  EXPECT_EQ(view(*sent->packet).chunk_index, 1u);
  // Repeated: a duplicate, nothing new is read.
  auto repeated = sender.handle_chunk_ack(route, good);
  ASSERT_TRUE(repeated.has_value());
  EXPECT_TRUE(repeated->duplicate);
  EXPECT_FALSE(repeated->packet.has_value());
  // The task is still sending, with chunk 1 now in flight.
  EXPECT_EQ(repeated->snapshot->status, TransferStatus::kSending);
}

TEST_F(TransferTest, LateDuplicatesAfterTheEndAreAnsweredFromTheCacheForAMinute) {
  Started started = start("abc");
  Delivered delivered = deliver(*started.first);
  ASSERT_TRUE(delivered.sent.end);
  ASSERT_TRUE(delivered.committed);
  // The last ack is kept so it can be replayed after both tasks have ended.
  FileChunkAck last = *delivered.committed->last_chunk_ack;

  auto again = sender.handle_chunk_ack(route, last);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(again->snapshot->status, TransferStatus::kCompleted);
  // The receiver answers a repeated last chunk with its acknowledgement.
  FileDataView chunk = view(*started.first);
  auto repeated = receiver.handle_file_data(route, chunk.task_id, 0, chunk.data);
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->chunk_ack, last);

  // After kCompletedCacheLifetime the cached answers are gone on both sides and the repeats fail.
  clock->advance(kCompletedCacheLifetime);
  EXPECT_FALSE(sender.handle_chunk_ack(route, last).has_value());
  EXPECT_FALSE(receiver.handle_file_data(route, chunk.task_id, 0, chunk.data).has_value());
}

TEST_F(TransferTest, PauseHoldsChunksBackAndResumeSendsTheChunkInFlightAgain) {
  Started started = start(pattern(40000));
  ASSERT_TRUE(started.first);
  // Control actions are trimmed and compared without case, and past-tense forms such as "resumed"
  // work like plain ones.
  auto paused = sender.control_transfer(route, started.send_id, " Paused ");
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(paused->snapshot.status, TransferStatus::kPaused);
  EXPECT_TRUE(sender.send_task_paused(started.send_id));

  // Its deadline may pass while paused; resume sends it again.
  auto resumed = sender.control_transfer(route, started.send_id, "RESUME");
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->snapshot.status, TransferStatus::kSending);
  // Resume sends the unacknowledged chunk again, the very same packet.
  EXPECT_EQ(resumed->packet, started.first);

  // Paused with nothing in flight: the acknowledgement reads nothing new
  // until resume.
  ASSERT_TRUE(sender.control_transfer(route, started.send_id, "pause").has_value());
  Delivered first = deliver(*started.first);
  // While paused, the ack for the chunk in flight yields no next chunk, and asking for one gives
  // none either.
  EXPECT_FALSE(first.sent.packet.has_value());
  auto nothing = sender.next_file_chunk(route, started.send_id);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->packet.has_value());
  auto next = sender.control_transfer(route, started.send_id, "resumed");
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->packet.has_value());
  // Resume then reads chunk 1.
  EXPECT_EQ(view(*next->packet).chunk_index, 1u);

  auto unknown = sender.control_transfer(route, started.send_id, "stop");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(),
            "invalid file transfer message: unsupported transfer control action: stop");
}

TEST_F(TransferTest, CancelEndsBothSidesAndLeavesNoPartFile) {
  Started started = start(pattern(40000));
  deliver(*started.first);
  // After one chunk the receiver holds a part file.
  EXPECT_TRUE(has_part_file(received));

  auto sent = sender.cancel_transfer(route, started.send_id);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->status, TransferStatus::kCancelled);
  // The cancelled send no longer has a task to read from, so the call fails.
  EXPECT_FALSE(sender.next_file_chunk(route, started.send_id).has_value());

  auto peer = receiver.control_transfer(route, started.recv_id, "cancelled");
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->snapshot.status, TransferStatus::kCancelled);
  EXPECT_FALSE(receiver.receive_task_exists(route, started.recv_id));
  // The receiver's cancel removes its task and part file, leaving the folder empty.
  EXPECT_EQ(names_in(received), std::vector<std::string>{});

  // The document for the peer addresses the receiver's task id and carries the sender's own as
  // local_task_id.
  FileTransferControl document = peer_control_document(*sent, "cancel");
  EXPECT_EQ(document.type, "FILE_TRANSFER_CANCEL");
  EXPECT_EQ(document.task_id, started.recv_id);
  EXPECT_EQ(document.local_task_id, started.send_id);
}

TEST_F(TransferTest, ASourceThatShrinksFailsTheTask) {
  Started started = start(pattern(40000), "shrinking.bin");
  // Shrinks the source to 20000 bytes after the first chunk was read at start.
  ASSERT_EQ(::truncate((dir / "outbox/shrinking.bin").c_str(), 20000), 0);
  Delivered first = deliver(*started.first);
  ASSERT_TRUE(first.sent.packet.has_value());  // 16384..20000 is still there
  // The second chunk holds only what is left: 20000 - 16384 = 3616 bytes.
  EXPECT_EQ(view(*first.sent.packet).data.size(), 20000u - 16384u);
  Delivered second = deliver(*first.sent.packet);
  // After that chunk 20000 bytes are sent of the announced 40000 and the source has no more, so
  // the send fails instead of ending short.
  EXPECT_FALSE(second.sent.packet.has_value());
  ASSERT_TRUE(second.sent.end.has_value());
  EXPECT_FALSE(second.sent.end->completed.success);
  EXPECT_EQ(second.sent.end->completed.reason, "source file shrank during transfer");
  EXPECT_EQ(second.sent.end->snapshot.status, TransferStatus::kFailed);
}

TEST_F(TransferTest, ConnectionFailureEndsTheSendTask) {
  Started started = start(pattern(100));
  auto end = sender.fail_transfer(started.send_id);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->completed.reason, "connection unavailable");
  EXPECT_FALSE(end->completed.success);
  // Failing the same task twice finds no task the second time.
  EXPECT_FALSE(sender.fail_transfer(started.send_id).has_value());
}

TEST_F(TransferTest, IdleTasksAreRemovedAfterTenMinutesAndThePeerIsTold) {
  Started started = start(pattern(40000));
  deliver(*started.first);
  // At exactly kIdleTaskLimit nothing is removed; one nanosecond more makes both tasks idle, so
  // the limit itself still counts as active.
  clock->advance(kIdleTaskLimit);
  EXPECT_TRUE(sender.cleanup_idle().empty());
  EXPECT_TRUE(receiver.cleanup_idle().empty());
  clock->advance(std::chrono::nanoseconds(1));

  auto sent = sender.cleanup_idle();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].end.snapshot.task_id, started.send_id);
  EXPECT_EQ(sent[0].end.completed.reason, "transfer idle timeout");
  // Each side's removal comes with a cancel document addressed to the other side's task id.
  EXPECT_EQ(sent[0].peer_cancel.type, "FILE_TRANSFER_CANCEL");
  EXPECT_EQ(sent[0].peer_cancel.task_id, started.recv_id);

  auto got = receiver.cleanup_idle();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].peer_cancel.task_id, started.send_id);
  EXPECT_EQ(got[0].end.peer_id, "peer-1");
  EXPECT_FALSE(has_part_file(received));
}

TEST_F(TransferTest, ChunksOutOfOrderFailTheReceiveAndDuplicatesAreAcknowledgedAgain) {
  Started started = start(pattern(40000));
  FileDataView zero = view(*started.first);
  Delivered first = deliver(*started.first);

  // Chunk 0 again is acknowledged again with the same byte count, and progress does not move.
  auto repeated = receiver.handle_file_data(route, zero.task_id, 0, zero.data);
  ASSERT_TRUE(repeated.has_value());
  ASSERT_TRUE(repeated->chunk_ack.has_value());
  EXPECT_EQ(repeated->chunk_ack->chunk_index, 0u);
  EXPECT_EQ(repeated->chunk_ack->bytes_received, 16384u);
  EXPECT_EQ(repeated->snapshot.bytes_transferred, 16384u);

  // Skipping to chunk 2 fails the receive with no ack, and the task and its part file are removed.
  auto skipped = receiver.handle_file_data(route, zero.task_id, 2, zero.data);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE(skipped->chunk_ack.has_value());
  ASSERT_TRUE(skipped->failure.has_value());
  EXPECT_EQ(skipped->failure->completed.reason, "non-contiguous file chunk");
  EXPECT_EQ(skipped->snapshot.status, TransferStatus::kFailed);
  EXPECT_FALSE(receiver.receive_task_exists(route, zero.task_id));
  EXPECT_EQ(names_in(received), std::vector<std::string>{});
}

TEST_F(TransferTest, ReceivedChunksPastTheSizeFailTheTask) {
  Started started = start(pattern(10));
  FileDataView chunk = view(*started.first);
  // 11 bytes for a 10-byte file.
  std::vector<std::uint8_t> too_long(11, 'x');
  auto outcome = receiver.handle_file_data(route, chunk.task_id, 0, too_long);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->failure.has_value());
  EXPECT_EQ(outcome->failure->completed.reason, "received bytes exceed file size");
  EXPECT_FALSE(has_part_file(received));
}

TEST_F(TransferTest, AFailedCommitNeverAcknowledgesTheLastChunk) {
  FileTransferRequest request;
  request.task_id = "send_peer";
  request.file_name = "taken.txt";
  request.file_size = 3;
  request.session_id = "s";
  // With the fail policy, a name taken between acceptance and commit must make the commit fail
  // rather than replace the file.
  request.conflict_policy = "fail";
  auto accepted = receiver.handle_transfer_request(route, request);
  ASSERT_TRUE(accepted.has_value());
  std::string id = accepted->ack.server_task_id;
  std::vector<std::uint8_t> data{'a', 'b', 'c'};
  auto last = receiver.handle_file_data(route, id, 0, data);
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(last->commit.has_value());
  EXPECT_EQ(last->snapshot.status, TransferStatus::kCommitting);
  // A chunk while the commit runs changes nothing.
  auto during = receiver.handle_file_data(route, id, 1, data);
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->snapshot.status, TransferStatus::kCommitting);

  // Another file takes the name after the last chunk but before finish_receive_commit.
  dir.write("received/taken.txt", "someone else's");
  auto finished = receiver.finish_receive_commit(route, id, last->commit->finish());
  ASSERT_TRUE(finished.has_value());
  // No last ack, so the sender never hears of success for a file that did not land.
  EXPECT_FALSE(finished->last_chunk_ack.has_value());
  EXPECT_FALSE(finished->completed.success);
  EXPECT_EQ(finished->completed.reason,
            "invalid file transfer message: destination file already exists");
  EXPECT_EQ(finished->snapshot.status, TransferStatus::kFailed);
  EXPECT_EQ(content(received / "taken.txt"), "someone else's");
  EXPECT_EQ(names_in(received), std::vector<std::string>{"taken.txt"});
}

// A minimal request: task id send_<name>, the name, its size and a session id.
FileTransferRequest request_for(std::string name, std::uint64_t size) {
  FileTransferRequest request;
  request.task_id = "send_" + name;
  request.file_name = std::move(name);
  request.file_size = size;
  request.session_id = "s";
  return request;
}

TEST_F(TransferTest, RequestsAreRefusedBeforeAnythingIsWritten) {
  dir.write("received/a.txt", "old");
  struct Case {
    const char* name;
    FileTransferRequest request;
    const char* error;
  };
  // Copies a request and applies one change, so each row differs from a valid request in one
  // field.
  auto with = [](FileTransferRequest r, auto change) {
    change(r);
    return r;
  };
  // Rows cover message type, folders, a blank session, an unsafe name, sizes over the quota,
  // conflict policies against the existing a.txt, a ".." in the relative path and an intent never
  // approved. The skip policy answers like a plain conflict failure, and " Ask " is trimmed and
  // compared without case.
  const Case cases[] = {
      {"type", with(request_for("x", 1), [](auto& r) { r.type = "FILE_TRANSFER_ACK"; }),
       "invalid file transfer message: expected FILE_TRANSFER_REQUEST"},
      {"folder", with(request_for("x", 1), [](auto& r) { r.is_directory = true; }),
       "invalid file transfer message: directory transfer is deferred"},
      {"session", with(request_for("x", 1), [](auto& r) { r.session_id = " "; }),
       "invalid file transfer message: missing taskId or sessionId"},
      {"name", request_for("..", 1), "invalid file transfer message: unsafe file name"},
      {"too large", request_for("x", kPeerQuotaBytes + 1), "file transfer quota exceeded"},
      {"huge", request_for("x", ~std::uint64_t{0} - 1), "file transfer quota exceeded"},
      {"overwrite", with(request_for("a.txt", 1), [](auto& r) { r.conflict_policy = "overwrite"; }),
       "invalid file transfer message: overwrite conflict policy is not supported by no-replace "
       "commit"},
      {"fail", with(request_for("a.txt", 1), [](auto& r) { r.conflict_policy = "skip"; }),
       "invalid file transfer message: destination file already exists"},
      {"prompt", with(request_for("a.txt", 1), [](auto& r) { r.conflict_policy = " Ask "; }),
       "invalid file transfer message: file conflict requires prompt response"},
      {"relative", with(request_for("x", 1), [](auto& r) { r.relative_path = "a/../c.txt"; }),
       "invalid file transfer message: unsafe relative path component"},
      {"intent",
       with(request_for("x", 1),
            [](auto& r) { r.dest_directory = "intent_0123456789abcdef0123456789ABCDEF"; }),
       "invalid file transfer message: unknown or expired approved receive intent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = receiver.handle_transfer_request(route, c.request);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(), c.error);
    // Each refusal leaves only the old a.txt behind.
    EXPECT_EQ(names_in(received), std::vector<std::string>{"a.txt"});
  }
}

TEST_F(TransferTest, ATakenNameLandsUnderAFreshOneAndAnUnapprovedFolderIsIgnored) {
  // 1733760000123 ms on the clock, so the fresh name carries the whole seconds, 1733760000, before
  // the extension.
  clock->set_unix_ms(1733760000123);
  dir.write("received/a.txt", "old");
  FileTransferRequest request = request_for("a.txt", 2);
  // A plain folder path rather than an approved intent is ignored, and the file goes to the
  // received root.
  request.dest_directory = "/tmp/x";
  auto accepted = receiver.handle_transfer_request(route, request);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->snapshot.file_name, "a-1733760000.txt");
  EXPECT_EQ(accepted->folder, received);
  EXPECT_FALSE(accepted->ack.from_direct_mode);
  std::vector<std::uint8_t> data{'h', 'i'};
  auto last = receiver.handle_file_data(route, accepted->ack.server_task_id, 0, data);
  ASSERT_TRUE(last.has_value() && last->commit.has_value());
  auto finished =
      receiver.finish_receive_commit(route, accepted->ack.server_task_id, last->commit->finish());
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(content(received / "a-1733760000.txt"), "hi");
  EXPECT_EQ(content(received / "a.txt"), "old");

  // The same request again within the minute gets the same answer.
  auto repeated = receiver.handle_transfer_request(route, request);
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->ack, accepted->ack);
  // The cached answer reports the task as completed.
  EXPECT_EQ(repeated->snapshot.status, TransferStatus::kCompleted);
}

TEST_F(TransferTest, RepeatedRequestOfARunningTaskMustNotChange) {
  auto first = receiver.handle_transfer_request(route, request_for("r.txt", 5));
  ASSERT_TRUE(first.has_value());
  auto again = receiver.handle_transfer_request(route, request_for("r.txt", 5));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ack, first->ack);
  // The same task id with another size is refused instead of answered from the running task.
  auto changed = receiver.handle_transfer_request(route, request_for("r.txt", 6));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().display(),
            "invalid file transfer message: duplicate transfer request changed metadata");
}

TEST_F(TransferTest, OnePeerMayHoldAtMost128TasksAndTenGibibytes) {
  // Requests count per peer and lease; the first kMaxTasksPerPeer fill the limit with 1-byte
  // files.
  for (std::size_t i = 0; i < kMaxTasksPerPeer; ++i) {
    ASSERT_TRUE(receiver.handle_transfer_request(route, request_for("f" + std::to_string(i), 1))
                    .has_value())
        << i;
  }
  auto refused = receiver.handle_transfer_request(route, request_for("last", 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), FileTransferError::Kind::kQuotaExceeded);
  // Another lease of the same peer has a quota of its own.
  AuthorizedRoute other = route;
  other.lease = 9;
  EXPECT_TRUE(receiver.handle_transfer_request(other, request_for("last", 1)).has_value());
  // With a lease, cancel_peer cancels that lease's tasks. With none it covers every lease, here
  // the one task left on lease 9.
  EXPECT_EQ(receiver.cancel_peer("peer-1", std::uint64_t{7}).size(), kMaxTasksPerPeer);
  EXPECT_EQ(receiver.cancel_peer("peer-1", std::nullopt).size(), 1u);
  EXPECT_FALSE(has_part_file(received));
}

TEST_F(TransferTest, SendsAndReceivesShareOneQuota) {
  dir.write("received/out.txt", "x");
  // 127 sends plus one receive reach the limit, so another send is refused: both directions count
  // against one quota.
  for (std::size_t i = 0; i + 1 < kMaxTasksPerPeer; ++i) {
    ASSERT_TRUE(receiver.start_send_from_received_root(route, "out.txt", {"s", {}, {}}));
  }
  ASSERT_TRUE(receiver.handle_transfer_request(route, request_for("in.txt", 1)).has_value());
  auto send = receiver.start_send_from_received_root(route, "out.txt", {"s", {}, {}});
  ASSERT_FALSE(send.has_value());
  EXPECT_EQ(send.error().kind(), FileTransferError::Kind::kQuotaExceeded);
}

TEST_F(TransferTest, ApprovedTargetsSteerFilesAndARefusedRequestRevokesTheApproval) {
  fs::create_directories(dir / "approved");
  const std::string intent = "intent_0123456789abcdef0123456789abcdef";
  // An approval lasting 30 s with one manifest slot, for m.txt of 1 byte.
  ApprovedReceiveTarget target{intent, dir / "approved", clock->now() + std::chrono::seconds(30),
                               true, std::vector<ManifestSlot>{{"m.txt", 1, std::nullopt, false}}};
  ASSERT_TRUE(receiver.approve_receive_target(route, target).has_value());

  FileTransferRequest request = request_for("m.txt", 1);
  request.dest_directory = intent;
  auto accepted = receiver.handle_transfer_request(route, request);
  ASSERT_TRUE(accepted.has_value());
  // The file is steered to the approved folder and the ack is marked as direct mode.
  EXPECT_TRUE(accepted->ack.from_direct_mode);
  EXPECT_EQ(accepted->folder, dir / "approved");

  FileTransferRequest again = request_for("m.txt", 1);
  again.task_id = "send_second";
  again.dest_directory = intent;
  // A second task for the consumed slot is refused, and that failure also revokes the intent, so
  // the next attempt finds no approval.
  auto consumed = receiver.handle_transfer_request(route, again);
  ASSERT_FALSE(consumed.has_value());
  EXPECT_EQ(consumed.error().display(),
            "invalid file transfer message: approved clipboard manifest slot was already consumed");
  // The failed request ended the approval.
  auto gone = receiver.handle_transfer_request(route, again);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(),
            "invalid file transfer message: unknown or expired approved receive intent");

  ApprovedReceiveTarget expired = target;
  // An approval that expires at the current time is already expired and refused.
  expired.expires = clock->now();
  EXPECT_FALSE(receiver.approve_receive_target(route, expired).has_value());
}

TEST_F(TransferTest, ApprovalsAreCappedPerRoute) {
  // Fills the per-route cap with approvals that all expire in 30 s.
  for (std::size_t i = 0; i < kMaxApprovedTargetsPerRoute; ++i) {
    ApprovedReceiveTarget target{"folder-" + std::to_string(i), dir.path(),
                                 clock->now() + std::chrono::seconds(30), true, std::nullopt};
    ASSERT_TRUE(receiver.approve_receive_target(route, target).has_value());
  }
  ApprovedReceiveTarget one_more{"folder-x", dir.path(), clock->now() + std::chrono::seconds(30),
                                 true, std::nullopt};
  auto refused = receiver.approve_receive_target(route, one_more);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), FileTransferError::Kind::kQuotaExceeded);
  // Expired approvals no longer count.
  clock->advance(std::chrono::seconds(30));
  one_more.expires = clock->now() + std::chrono::seconds(1);
  EXPECT_TRUE(receiver.approve_receive_target(route, one_more).has_value());
}

TEST_F(TransferTest, ThePeersSendReadsOnlyFilesBelowTheReceivedRoot) {
  dir.write("received/inside.txt", "inside");
  dir.write("secret.txt", "secret");
  fs::create_symlink(dir / "secret.txt", received / "link.txt");
  ::mkfifo((received / "fifo").c_str(), 0600);
  const std::string outside = (dir / "secret.txt").string();
  // A ".." path, an absolute path outside, a symlink, a FIFO and a missing name are all refused.
  for (const std::string& path : {std::string("../secret.txt"), outside, std::string("link.txt"),
                                  std::string("fifo"), std::string("missing.txt")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(receiver.start_send_from_received_root(route, path, {"s", {}, {}}).has_value());
  }
  // A regular file inside the root is offered under its own name and size.
  auto sent = receiver.start_send_from_received_root(route, "inside.txt", {"s", {}, {}});
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  EXPECT_EQ(sent->request.file_name, "inside.txt");
  EXPECT_EQ(sent->request.file_size, 6u);
  EXPECT_EQ(sent->request.request_from, "client");
}

TEST_F(TransferTest, LocalSendsAreRegularFilesOnly) {
  fs::create_directories(dir / "folder");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  for (const char* name : {"folder", "fifo"}) {
    auto opened = open_local_file_to_send(dir / name);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().display(),
              "invalid file transfer message: only regular files are supported in MVP");
  }
  // A missing file is an I/O error, not the regular-file message.
  EXPECT_EQ(open_local_file_to_send(dir / "missing").error().kind(), FileTransferError::Kind::kIo);
}

TEST(TransferManagerStartTest, PartFilesLeftByAKilledAgentAreSwept) {
  TempDir dir;
  fs::create_directory(dir / "received", dir.path());
  // Owner-only access makes the folder private to this user, as a received root.
  fs::permissions(dir / "received", fs::perms::owner_all);
  dir.write("received/.a.txt.0123456789abcdef.part", "half");
  dir.write("received/a.txt", "whole");
  // Constructing the manager sweeps the part file left in the root and keeps the finished file.
  FileTransferManager manager(dir / "received",
                              ManualClock::make(ManualClock::Waits::kExpireAtOnce));
  EXPECT_EQ(names_in(dir / "received"), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace kivo::files
