// File transfer through the built agent and the stand-in service: the peer's
// files received chunk by chunk over the bulk socket into the received root
// (a private folder in the agent's TMPDIR), interruptions that leave nothing
// behind, and a local file sent stop and wait with a withheld acknowledgement
// answered by the same chunk again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_session.hpp"
#include "file_e2e_support.hpp"
#include "kivo/core/json_codec.hpp"
#include "kivo/core/json_parse.hpp"
#include "kivo/core/json_write.hpp"
#include "kivo/testing/temp_dir.hpp"

namespace kivo::agent::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::BulkFrame;
using ::testing::HasSubstr;
namespace msg = protocol::agent_msg;

constexpr std::uint64_t kRoute = 7;
constexpr std::size_t kChunk = kFileChunk;

class FileTransferE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting the agent with TMPDIR pointed at the test's temporary folder puts its received
    // root, temp/kivo-clipboard, where the test can list and stat it. An empty string from start
    // means the agent came up.
    ASSERT_EQ(session_.start({.display = "",
                              .environment = {"TMPDIR=" + temp_.path().string()},
                              .on_media_frame = {},
                              .on_document = {}}),
              "");
    // The route must be in place before any file command, because every command and bulk frame
    // names kRoute. Later calls pass 2 and 3, each number higher than the one before.
    ASSERT_TRUE(session_.command(protocol::ReplaceRoutes{1, {host_route(kRoute)}}));
  }

  void TearDown() override {
    // Tests that ended the agent themselves set exited_, so no quit is sent to a process that is
    // gone.
    if (session_.running() && !exited_) {
      EXPECT_EQ(session_.quit(), 0) << session_.agent().standard_error();
    }
  }

  // The reply's "file_result" payload; fails the test on anything else.
  json::Value file_command(protocol::FileCommandWire command) {
    auto reply = session_.command(protocol::FileCommand{kRoute, std::move(command)});
    EXPECT_TRUE(reply && reply->envelope);
    // On failure the test still gets an empty Value, so callers' find and member_text come back
    // empty rather than dereferencing nothing.
    if (!reply || !reply->envelope) return {};
    const auto* result = std::get_if<msg::FileResult>(&reply->envelope->message);
    EXPECT_NE(result, nullptr) << reply->raw;
    return result != nullptr ? result->payload : json::Value();
  }
  json::Value control(const std::string& document) {
    return file_command(protocol::FileControlCommand{*json::parse(document)});
  }

  // The peer offers a file; the agent's receive task id.
  std::string offer(const std::string& name, std::size_t size) {
    // The request is built by concatenation, so `name` must not hold quotes or backslashes. The
    // peer's task id is "send_peer_" plus the name, and the snapshot answers the agent's own
    // receive task id.
    const json::Value snapshot = control(R"({"type":"FILE_TRANSFER_REQUEST","taskId":"send_peer_)" +
                                         name + R"(","fileName":")" + name + R"(","fileSize":)" +
                                         std::to_string(size) + R"(,"sessionId":"s1"})");
    // This is empty when the snapshot has no string taskId, and callers assert it is not empty.
    return member_text(snapshot, "taskId");
  }

  void peer_sends_chunk(const std::string& task, std::uint32_t index, std::string_view data) {
    ASSERT_TRUE(session_.service().write_bulk_frame(
        BulkFrame{
            BulkFrame::FileData{kRoute, 0, task, index, protocol::Bytes(data.begin(), data.end())}},
        kAgentPatience));
  }

  // The next FileAck the agent wrote, as JSON.
  json::Value next_ack() {
    auto frame = session_.service().next_bulk_frame(kAgentPatience);
    EXPECT_TRUE(frame.has_value());
    if (!frame) return {};
    const auto* ack = std::get_if<BulkFrame::FileAck>(&frame->value);
    EXPECT_NE(ack, nullptr);
    if (ack == nullptr) return {};
    auto document = json::parse(std::string(ack->payload.begin(), ack->payload.end()));
    return document ? *document : json::Value();
  }

  // Sends the file as the peer would: each chunk after the previous one's
  // acknowledgement. Answers the indexes acknowledged.
  std::vector<std::uint64_t> peer_sends_file(const std::string& task, std::string_view content) {
    std::vector<std::uint64_t> acknowledged;
    // Offsets step by kChunk, so 40000 bytes go as indexes 0, 1 and 2 at offsets 0, 16384 and
    // 32768. An empty file sends nothing and yields no acknowledgements.
    for (std::size_t offset = 0, index = 0; offset < content.size(); offset += kChunk, ++index) {
      peer_sends_chunk(task, static_cast<std::uint32_t>(index), content.substr(offset, kChunk));
      const json::Value ack = next_ack();
      const json::Value* chunk_index = ack.find("chunkIndex");
      // The loop stops at the first acknowledgement without an unsigned chunkIndex, so a short
      // result shows where the agent stopped answering.
      if (chunk_index == nullptr || !chunk_index->is_unsigned()) break;
      acknowledged.push_back(chunk_index->as_unsigned());
    }
    return acknowledged;
  }

  fs::path received_root() const { return temp_.path() / "kivo-clipboard"; }

  // Every name in the received root.
  std::vector<std::string> received_names() const {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload, a root that does not exist yet, or no longer exists, lists as
    // empty instead of throwing.
    for (const auto& entry : fs::directory_iterator(received_root(), error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  kivo::testing::TempDir temp_;
  AgentSession session_;
  bool exited_ = false;
};

TEST_F(FileTransferE2eTest, ReceivesFilesChunkByChunkDurably) {
  // The sizes cover an empty file, one shorter than a chunk, one with a partial last chunk, and 5
  // MiB, which is exactly 320 full chunks.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{40000}, std::size_t{5} * 1024 * 1024}) {
    SCOPED_TRACE(size);
    const std::string name = "file-" + std::to_string(size) + ".bin";
    const std::string task = offer(name, size);
    ASSERT_FALSE(task.empty());
    const std::string content = content_of(size);
    const auto acknowledged = peer_sends_file(task, content);
    // This is ceiling division: 40000 gives (40000 + 16383) / 16384 = 3, 1 gives 1, and 0 gives 0.
    EXPECT_EQ(acknowledged.size(), (size + kChunk - 1) / kChunk);
    // The last acknowledgement came only once the file had landed whole.
    const fs::path landed = received_root() / name;
    ASSERT_TRUE(fs::exists(landed));
    EXPECT_EQ(read_file(landed), content);
    struct stat st {};
    ASSERT_EQ(::stat(landed.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits: the file must be 0600 and the root 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(received_root().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // The check runs once all four sizes are done, so no part file is left over from any of them.
  for (const std::string& name : received_names()) {
    EXPECT_THAT(name, ::testing::Not(HasSubstr(".part"))) << name;
  }
}

TEST_F(FileTransferE2eTest, InterruptionsLeaveNoFileBehind) {
  enum class Interruption { kRevoke, kCancel, kBulkClosed };
  for (const Interruption interruption :
       {Interruption::kRevoke, Interruption::kCancel, Interruption::kBulkClosed}) {
    SCOPED_TRACE(static_cast<int>(interruption));
    // A revoke in an earlier round cleared the routes, so each round installs the route again with
    // a higher number.
    ASSERT_TRUE(session_.command(protocol::ReplaceRoutes{2, {host_route(kRoute)}}));
    const std::string task = offer("partial.bin", 40000);
    // The offer says 40000 bytes but only the first chunk is sent, so the transfer stays
    // unfinished with its part file on disk.
    ASSERT_EQ(peer_sends_file(task, content_of(kChunk)).size(), 1u);
    ASSERT_FALSE(received_names().empty());  // the part file
    switch (interruption) {
      case Interruption::kRevoke:
        ASSERT_TRUE(session_.command(protocol::ReplaceRoutes{3, {}}));
        break;
      case Interruption::kCancel:
        EXPECT_EQ(
            member_text(control(R"({"type":"FILE_TRANSFER_CANCEL","taskId":")" + task + R"("})"),
                        "status"),
            "cancelled");
        break;
      case Interruption::kBulkClosed:
        session_.service().close_bulk();
        break;
    }
    // A status round trip: the agent has handled what came before.
    const auto deadline = std::chrono::steady_clock::now() + kAgentPatience;
    // The loop is bounded by the deadline, so an agent that never removes the part file fails the
    // check below instead of hanging the test.
    while (!received_names().empty() && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(session_.query_status());
    }
    EXPECT_TRUE(received_names().empty());
  }
}

// The agent ends: by "quit" or by SIGTERM.
TEST_F(FileTransferE2eTest, QuitLeavesNoFileBehind) {
  const std::string task = offer("partial.bin", 40000);
  ASSERT_EQ(peer_sends_file(task, content_of(kChunk)).size(), 1u);
  ASSERT_FALSE(received_names().empty());
  // A clean quit returns exit code 0, and the part file must already be gone when it does.
  EXPECT_EQ(session_.quit(), 0);
  exited_ = true;
  EXPECT_TRUE(received_names().empty());
}

TEST_F(FileTransferE2eTest, TerminationLeavesNoFileBehind) {
  const std::string task = offer("partial.bin", 40000);
  ASSERT_EQ(peer_sends_file(task, content_of(kChunk)).size(), 1u);
  ASSERT_FALSE(received_names().empty());
  session_.agent().signal(SIGTERM);
  // wait_exit has a value only if the process ended within kAgentPatience.
  EXPECT_TRUE(session_.agent().wait_exit(kAgentPatience).has_value());
  exited_ = true;
  EXPECT_TRUE(received_names().empty());
}

TEST_F(FileTransferE2eTest, AKilledAgentsPartFileIsSweptByTheNext) {
  const std::string task = offer("partial.bin", 40000);
  ASSERT_EQ(peer_sends_file(task, content_of(kChunk)).size(), 1u);
  // Exactly one entry is expected: the part file of the unfinished transfer.
  ASSERT_EQ(received_names().size(), 1u);
  session_.agent().signal(SIGKILL);
  ASSERT_TRUE(session_.agent().wait_exit(kAgentPatience).has_value());
  exited_ = true;
  ASSERT_EQ(received_names().size(), 1u);  // nothing ran to remove it

  // The second agent gets the same TMPDIR, so it sees the same received root. The check follows
  // right after start succeeds, so the leftover must be swept by then.
  AgentSession next;
  ASSERT_EQ(next.start({.display = "",
                        .environment = {"TMPDIR=" + temp_.path().string()},
                        .on_media_frame = {},
                        .on_document = {}}),
            "");
  EXPECT_TRUE(received_names().empty());
  EXPECT_EQ(next.quit(), 0);
}

TEST_F(FileTransferE2eTest, SendsStopAndWaitAndRepeatsAChunkWithoutAcknowledgement) {
  // A 40000-byte source goes out as three chunks.
  const fs::path source = temp_.write("outbox/report.bin", content_of(40000));
  const json::Value started = file_command(protocol::FileSendCommand{.path = source.string(),
                                                                     .session_id = "s9",
                                                                     .dest_directory = std::nullopt,
                                                                     .ui_mode = std::nullopt});
  const json::Value* snapshot = started.find("snapshot");
  ASSERT_NE(snapshot, nullptr);
  const std::string task = member_text(*snapshot, "taskId");
  EXPECT_EQ(member_text(*started.find("outbound"), "type"), "FILE_TRANSFER_REQUEST");
  // This is the peer's acceptance. It names recv_peer as the receiving task, and the agent's
  // chunks then carry that id as task_id.
  control(R"({"type":"FILE_TRANSFER_ACK","clientTaskId":")" + task +
          R"(","serverTaskId":"recv_peer","sessionId":"s9"})");

  std::vector<std::size_t> sizes;
  std::string sent;
  for (std::uint32_t index = 0; index < 3; ++index) {
    auto frame = session_.service().next_bulk_frame(kAgentPatience);
    ASSERT_TRUE(frame.has_value());
    // std::get throws if the frame is not FileData, which fails the test.
    auto data = std::get<BulkFrame::FileData>(frame->value);
    EXPECT_EQ(data.chunk_index, index);
    EXPECT_EQ(data.task_id, "recv_peer");
    // For index 1 the acknowledgement is not written yet. The next frame must be chunk 1 again
    // with the same bytes, and it is consumed here, so after the acknowledgement the loop sees
    // chunk 2.
    if (index == 1) {
      // Withheld: the same chunk comes again after the 10 s deadline, and
      // nothing else before it.
      auto again = session_.service().next_bulk_frame(15s);
      ASSERT_TRUE(again.has_value());
      auto repeated = std::get<BulkFrame::FileData>(again->value);
      EXPECT_EQ(repeated.chunk_index, 1u);
      EXPECT_EQ(repeated.data, data.data);
    }
    sizes.push_back(data.data.size());
    sent.append(data.data.begin(), data.data.end());
    // The acknowledgement echoes the index and the chunk's size as bytesReceived. The agent sends
    // the next chunk only after this arrives.
    ASSERT_TRUE(session_.service().write_bulk_frame(
        BulkFrame{BulkFrame::FileAck{kRoute,
                                     [&] {
                                       const std::string ack =
                                           R"({"type":"FILE_CHUNK_ACK","sendTaskId":")" + task +
                                           R"(","recvTaskId":"recv_peer","chunkIndex":)" +
                                           std::to_string(index) + R"(,"bytesReceived":)" +
                                           std::to_string(data.data.size()) +
                                           R"(,"sessionId":"s9"})";
                                       return protocol::Bytes(ack.begin(), ack.end());
                                     }()}},
        kAgentPatience));
  }
  // 16384 + 16384 + 7232 = 40000, so only the last chunk is short.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_EQ(sent, content_of(40000));
}

}  // namespace
}  // namespace kivo::agent::e2e
