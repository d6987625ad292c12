/*
 * Exercises the desktop file feature end to end through the dispatcher, using the fixture's
 * helpers to issue controller commands, feed the peer's control documents, chunks and
 * acknowledgements, and read back replies, follow-up messages and the last frame on the bulk
 * socket. A receive goes from the peer's request through acknowledgement and chunks until the file
 * lands under the received root. A send goes from the local command through the peer's acceptance
 * into stop-and-wait chunking, with resends driven by the fixture's manual clock and the
 * maintenance tick. Remote drops pick the Desktop under the configured home, or refuse when it is
 * missing, a link, or there is no home.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop_files_fixture.hpp"

namespace kivo::agent {
namespace {

using namespace files_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Commands.

TEST_F(DesktopFilesTest, SendStartsATaskAndAnswersTheRequestForThePeer) {
  // Every case sends this same file, so each pass starts a fresh send task from identical content.
  const fs::path file = dir_.write("outbox/report.txt", "hello");
  // The session is trimmed ("  s-7 " becomes "s-7"). A blank one on the controller route falls
  // back to "direct-1", and the session route fills in its own "route-session". requestFrom
  // follows the route: "client" on the controller, "server" on the session route.
  struct Case {
    std::uint64_t route_id;
    std::optional<std::string> session;
    std::string expected_session;
    std::string request_from;
  };
  const Case cases[] = {
      {kController, "  s-7 ", "s-7", "client"},
      {kController, "   ", "direct-1", "client"},
      {kSessionRoute, std::nullopt, "route-session", "server"},
  };
  for (const Case& c : cases) {
    const DispatchOutcome outcome = send(c.route_id, file, c.session);
    const json::Value result = result_of(outcome);
    const json::Value* outbound = result.find("outbound");
    ASSERT_NE(outbound, nullptr);
    EXPECT_EQ(member_text(*outbound, "type"), "FILE_TRANSFER_REQUEST");
    EXPECT_EQ(member_text(*outbound, "fileName"), "report.txt");
    EXPECT_EQ(member_text(*outbound, "sessionId"), c.expected_session);
    EXPECT_EQ(member_text(*outbound, "requestFrom"), c.request_from);
    // A plain send carries no drop position.
    EXPECT_EQ(outbound->find("dropX"), nullptr);
    // The task waits for the peer's acceptance before any chunk goes out.
    EXPECT_EQ(member_text(*result.find("snapshot"), "status"), "pending_ack");
    // Only the task creation is announced; the request to the peer travels in the reply's outbound
    // document.
    EXPECT_THAT(kinds(outcome.follow_ups), ElementsAre("file.task_created"));
  }
  // No bulk frame goes out for any of the three sends, since none was accepted.
  EXPECT_TRUE(nothing_written());  // nothing before the peer accepts
}

TEST_F(DesktopFilesTest, CommandRefusals) {
  fs::create_directories(dir_ / "folder");
  struct Case {
    std::string name;
    std::uint64_t route_id;
    protocol::FileCommandWire command;
    std::string error;
  };
  // Decodes the document into a typed FileOperation before wrapping it. The parse and decode
  // results are dereferenced unchecked, so every document given here must be valid.
  auto op = [](std::string_view document) {
    return protocol::FileCommandWire(protocol::FileOperationCommand{
        *json::decode<protocol::FileOperation>(*json::parse(document))});
  };
  // Wraps the parsed JSON without decoding it, so malformed controls such as a bare string still
  // reach the dispatcher's own checks.
  auto control_of = [](std::string_view document) {
    return protocol::FileCommandWire(protocol::FileControlCommand{*json::parse(document)});
  };
  // Each expected error is matched as a substring. "Open" is refused even with a remote target,
  // and "pause" and "Pause" both reach the control handling, so operation names are matched
  // regardless of case.
  const std::vector<Case> cases{
      {"route without lease", kNoLease, control_of(R"({"type":"FILE_LIST_REQUEST"})"),
       "file.authorized_route_lease"},
      {"folder", kController,
       protocol::FileSendCommand{(dir_ / "folder").string(), std::nullopt, std::nullopt,
                                 std::nullopt},
       "invalid file transfer message: only regular files are supported in MVP"},
      {"missing file", kController,
       protocol::FileSendCommand{(dir_ / "nothing").string(), std::nullopt, std::nullopt,
                                 std::nullopt},
       "No such file or directory"},
      {"open, even remote", kController,
       op(R"({"type":"FILE_OPERATION","operation":"Open","target":"remote"})"),
       "file.remote_execution_disabled"},
      {"pause without task", kController, op(R"({"type":"FILE_OPERATION","operation":"pause"})"),
       "FILE_TRANSFER_CONTROL requires taskId"},
      {"pause of unknown task", kController,
       op(R"({"type":"FILE_OPERATION","operation":"Pause","targetPath":"send_nope"})"),
       "file transfer task not found: send_nope"},
      {"send without path", kController, op(R"({"type":"FILE_OPERATION","operation":"send"})"),
       "FILE_OPERATION send requires path"},
      {"delete without path", kController, op(R"({"type":"FILE_OPERATION","operation":"delete"})"),
       "FILE_OPERATION requires path"},
      {"control not an object", kController, control_of(R"("FILE_TRANSFER_REQUEST")"),
       "FILE control missing type"},
      {"unknown control", kController, control_of(R"({"type":"FILE_NOPE"})"),
       "unknown FILE control type"},
      {"chunk ack as control", kController, control_of(R"({"type":"FILE_CHUNK_ACK"})"),
       "FILE_CHUNK_ACK must be sent on 0x12 FileAck, not 0x05 Control"},
      {"control without task", kController, control_of(R"({"type":"FILE_TRANSFER_CONTROL"})"),
       "FILE_TRANSFER_CONTROL missing taskId"},
  };
  for (const auto& c : cases) {
    const DispatchOutcome outcome = run(c.route_id, c.command);
    // The case name is streamed so a failure points at the refused command.
    EXPECT_THAT(error_of(outcome), HasSubstr(c.error)) << c.name;
    // A refusal never produces follow-ups, not even a task announcement.
    EXPECT_THAT(kinds(outcome.follow_ups), ::testing::IsEmpty()) << c.name;
  }
}

TEST_F(DesktopFilesTest, ARefusedSendInAProtectedFolderAddsItsFault) {
  // Permission bits do not stop the superuser from reading the file, so the refusal could not
  // happen.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every file";
  // Placed under home/Documents so the fault names the documents folder.
  const fs::path file = dir_.write("home/Documents/secret.txt", "x");
  // Removing every permission makes the open fail with EACCES.
  fs::permissions(file, fs::perms::none);
  const DispatchOutcome outcome = send(kController, file);
  EXPECT_THAT(error_of(outcome), HasSubstr("Permission denied"));
  // The plain error comes with one domain fault follow-up naming the protected folder.
  EXPECT_THAT(kinds(outcome.follow_ups),
              ElementsAre("domain_fault file.protected_folder_access_denied.documents"));
}

TEST_F(DesktopFilesTest, ListAsksThePeer) {
  const DispatchOutcome outcome = run(kController, protocol::FileListCommand{});
  // Without a session on the controller route, sessionId is null and the path defaults to empty.
  const std::string expected =
      R"({"type":"FILE_LIST_REQUEST_SERVER","path":"","sessionId":null,"requestFrom":"client"})";
  EXPECT_EQ(text_of(result_of(outcome)), expected);
  // The same document is both the reply and the outbound control follow-up sent to the peer.
  EXPECT_EQ(text_of(event_payload(outcome.follow_ups, "outbound_control")), expected);

  const DispatchOutcome with_session =
      run(kSessionRoute, protocol::FileListCommand{.path = "a", .session_id = std::nullopt});
  // On the session route the route's own session is filled in when the command gives none.
  EXPECT_EQ(member_text(result_of(with_session), "sessionId"), "route-session");
}

TEST_F(DesktopFilesTest, OperationsOnTheReceivedRootAndForwardedOnes) {
  // A zero-byte receive completes at once, so the file is already in the root for the operations
  // below.
  request_receive("kept.txt", 0);  // lands at once: an empty file
  ASSERT_TRUE(fs::exists(root_ / "kept.txt"));

  // Without a remote target the rename is done locally under the received root, and the sessionId
  // is echoed back.
  const DispatchOutcome renamed = operation(
      kController,
      R"({"type":"FILE_OPERATION","operation":"rename","targetPath":"kept.txt","newName":"new.txt","sessionId":"s"})");
  EXPECT_EQ(member_text(result_of(renamed), "type"), "FILE_OPERATION_RESULT");
  EXPECT_EQ(member_text(result_of(renamed), "sessionId"), "s");
  EXPECT_THAT(kinds(renamed.follow_ups), ElementsAre("file.operation_result"));
  EXPECT_TRUE(fs::exists(root_ / "new.txt"));

  // With target "remote" nothing happens locally. The operation is forwarded as
  // FILE_OPERATION_SERVER, unset fields go out as null, and "Delete" also yields the lowercase
  // action "delete".
  const DispatchOutcome forwarded = operation(
      kController,
      R"({"type":"FILE_OPERATION","operation":"Delete","targetPath":"x","target":"remote"})");
  EXPECT_EQ(
      text_of(result_of(forwarded)),
      R"({"type":"FILE_OPERATION_SERVER","operation":"Delete","targetPath":"x","newName":null,"sessionId":null,"target":"remote","fileName":null,"isDirectory":false,"destDirectory":null,"clientLocalPath":null,"action":"delete"})");
  EXPECT_THAT(kinds(forwarded.follow_ups),
              ElementsAre("outbound_control FILE_OPERATION_SERVER", "file.operation_forwarded"));
  // The forwarded delete did not touch the local file.
  EXPECT_TRUE(fs::exists(root_ / "new.txt"));
}

// The peer's control documents.

TEST_F(DesktopFilesTest, AnEmptyFileLandsAtOnceInOrder) {
  // A zero-byte request completes inside the same dispatch. The order below shows the
  // acknowledgement to the peer goes out before completion.
  const DispatchOutcome outcome = control(
      kHost,
      R"({"type":"FILE_TRANSFER_REQUEST","taskId":"send_p","fileName":"empty.bin","fileSize":0,"sessionId":"s1"})");
  EXPECT_THAT(kinds(outcome.follow_ups),
              ElementsAre("outbound_control FILE_TRANSFER_ACK", "file.task_created",
                          "outbound_control FILE_TRANSFER_COMPLETED", "file.completed"));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "empty.bin").c_str(), &st), 0);
  // A received file is readable and writable by its owner only (0600).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reaches the concrete feature for its activity log. This throws std::bad_cast if the fixture's
  // files feature is not a DesktopFiles.
  const auto& activity = dynamic_cast<const DesktopFiles&>(*state_.features.files).activity();
  ASSERT_EQ(activity.entries().size(), 1u);
  EXPECT_EQ(activity.entries()[0].state, files::TransferActivityState::kCompleted);
  EXPECT_EQ(activity.entries()[0].destination_label, "Kivo staging");
}

TEST_F(DesktopFilesTest, ChunksAreAcknowledgedAndTheLastOnlyOnceTheFileLanded) {
  // 20000 bytes arrive as a 16384-byte chunk plus a 3616-byte chunk.
  const std::string task = request_receive("data.bin", 20000);
  ASSERT_FALSE(task.empty());
  const AgentMessages first = chunk(kHost, task, 0, std::string(16384, 'a'));
  EXPECT_THAT(kinds(first), ElementsAre("file.progress"));
  // Each chunk is acknowledged on the bulk socket with a FileAck frame; written() returns the last
  // frame written.
  auto ack = std::get<BulkFrame::FileAck>(written().value);
  const std::string ack_text(ack.payload.begin(), ack.payload.end());
  EXPECT_THAT(ack_text, HasSubstr(R"("chunkIndex":0,"bytesReceived":16384)"));
  // The named file does not exist until the last chunk arrives.
  EXPECT_FALSE(fs::exists(root_ / "data.bin"));

  // The last chunk (16384 + 3616 = 20000) completes the receive in the same call that acknowledges
  // it.
  const AgentMessages last = chunk(kHost, task, 1, std::string(3616, 'b'));
  EXPECT_THAT(kinds(last), ElementsAre("file.progress", "outbound_control FILE_TRANSFER_COMPLETED",
                                       "file.completed"));
  EXPECT_EQ(fs::file_size(root_ / "data.bin"), 20000u);
  ack = std::get<BulkFrame::FileAck>(written().value);
  EXPECT_THAT(std::string(ack.payload.begin(), ack.payload.end()),
              HasSubstr(R"("chunkIndex":1,"bytesReceived":3616)"));
  // Every entry left in the root must end in .bin, so no intermediate file survives completion.
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_EQ(entry.path().extension(), ".bin") << entry.path();  // no part file left
  }
}

TEST_F(DesktopFilesTest, AChunkOutOfOrderFailsTheReceiveAndTellsThePeer) {
  const std::string task = request_receive("broken.bin", 20000);
  // Chunk 1 arrives before chunk 0. The receive fails at once and the peer is told it completed.
  const AgentMessages messages = chunk(kHost, task, 1, std::string(100, 'x'));
  EXPECT_THAT(
      kinds(messages),
      ElementsAre("file.progress", "outbound_control FILE_TRANSFER_COMPLETED", "file.completed"));
  // The failure shows in the progress status, not as an error reply.
  EXPECT_EQ(member_text(event_payload(messages, "file.progress"), "status"), "failed");
  // The failed receive leaves nothing behind in the root.
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(DesktopFilesTest, PeerControlDefaultsAndRefusedAcks) {
  std::string task = request_receive("a.bin", 100);
  // A FILE_TRANSFER_CONTROL without an action pauses the task.
  DispatchOutcome paused =
      control(kHost, R"({"type":"FILE_TRANSFER_CONTROL","taskId":")" + task + R"("})");
  EXPECT_EQ(member_text(result_of(paused), "status"), "paused");
  EXPECT_THAT(kinds(paused.follow_ups), ElementsAre("file.progress", "file.control"));

  // The cancel finds the task by localTaskId.
  DispatchOutcome cancelled =
      control(kHost, R"({"type":"FILE_TRANSFER_CANCEL","localTaskId":")" + task + R"("})");
  EXPECT_EQ(member_text(result_of(cancelled), "status"), "cancelled");

  // The acknowledgement path accepts only FILE_CHUNK_ACK; anything else yields exactly one Error
  // message.
  const AgentMessages refused = ack(kHost, R"({"type":"FILE_TRANSFER_ACK"})");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_THAT(std::get<msg::Error>(refused[0]).error.detail.value_or(""),
              HasSubstr("0x12 payload must be FILE_CHUNK_ACK"));
}

// The peer's paths are resolved against the received root. A "../" escape and an absolute path
// outside it are both refused.
TEST_F(DesktopFilesTest, ThePeersSendAndOperationsStayBelowTheReceivedRoot) {
  dir_.write("outside.txt", "secret");
  request_receive("inside.txt", 0);
  struct Case {
    std::string path;
    bool success;
  };
  const Case cases[] = {
      {"inside.txt", true}, {"../outside.txt", false}, {(dir_ / "outside.txt").string(), false}};
  for (const Case& c : cases) {
    const DispatchOutcome outcome = control(
        kHost, R"({"type":"FILE_OPERATION","operation":"SEND","targetPath":")" + c.path + R"("})");
    const json::Value result = result_of(outcome);
    EXPECT_EQ(result.find("success")->as_bool(), c.success) << c.path;
    EXPECT_EQ(member_text(result, "type"), "FILE_OPERATION_RESPONSE");
    EXPECT_EQ(member_text(result, "action"), "send");
    if (c.success) {
      // A successful peer SEND creates a local task, sends the transfer request to the peer, then
      // reports the operation result.
      EXPECT_THAT(kinds(outcome.follow_ups),
                  ElementsAre("file.task_created", "outbound_control FILE_TRANSFER_REQUEST",
                              "file.operation_result"));
    } else {
      // Every refusal carries a reason.
      EXPECT_FALSE(member_text(result, "reason").empty());
      EXPECT_THAT(kinds(outcome.follow_ups), ElementsAre("file.operation_result"));
    }
  }
  // A "run" operation from the peer is always refused, answered with a fixed serialized response.
  const DispatchOutcome run_it =
      control(kHost, R"({"type":"FILE_OPERATION","operation":"run","targetPath":"inside.txt"})");
  EXPECT_EQ(
      text_of(result_of(run_it)),
      R"({"type":"FILE_OPERATION_RESPONSE","action":"run","success":false,"sessionId":null,"reason":"remote execution is disabled"})");
}

// Where requests without a destination land.

class RemoteDropTest : public DesktopFilesTest {
 protected:
  // A new request of the peer each time (its own sender task id), unless
  // `repeat` asks for the last one again.
  DispatchOutcome request(std::string_view extra, bool repeat = false) {
    // Each call gets a new sender task id unless `repeat` is set, so repeats reuse the previous
    // id.
    if (!repeat) ++sender_task_;
    return control(kHost, R"({"type":"FILE_TRANSFER_REQUEST","taskId":"send_)" +
                              std::to_string(sender_task_) +
                              R"(","fileName":"dropped.txt","fileSize":0,"sessionId":"s")" +
                              std::string(extra) + "}");
  }
  int sender_task_ = 0;
  // Reads the landed file path from the reply.
  static std::string landed_path(const DispatchOutcome& outcome) {
    return member_text(result_of(outcome), "filePath");
  }
};

TEST_F(RemoteDropTest, RequestsLandOnTheDesktopWhenThereIsOne) {
  // Creating home/Desktop under the temp dir gives the manager a usable Desktop.
  fs::create_directories(dir_ / "home" / "Desktop");
  // The uiMode " Drop " still selects the Desktop despite the spaces and capital.
  const DispatchOutcome dropped = request(R"(,"uiMode":" Drop ")");
  EXPECT_EQ(landed_path(dropped), (dir_ / "home" / "Desktop" / "dropped.txt").string());
  const DispatchOutcome plain = request("");
  // A plain request also lands on the Desktop. Only the folder is checked, since dropped.txt is
  // already taken there.
  EXPECT_THAT(landed_path(plain), HasSubstr((dir_ / "home" / "Desktop").string()));
  EXPECT_EQ(member_text(event_payload(plain.follow_ups, "outbound_control"), "type"),
            "FILE_TRANSFER_ACK");
  // The acknowledgement of a Desktop landing carries fromDirectMode set to true.
  EXPECT_EQ(event_payload(plain.follow_ups, "outbound_control").find("fromDirectMode")->as_bool(),
            true);
  const auto& activity = dynamic_cast<const DesktopFiles&>(*state_.features.files).activity();
  // The first activity entry uses the Desktop marker label rather than a folder name.
  EXPECT_EQ(activity.entries().at(0).destination_label, "__KIVO_DESTINATION_DESKTOP__");
  // A destination of the request's own is left to the manager, which
  // ignores a folder nobody approved.
  const DispatchOutcome named = request(R"(,"destDirectory":"/etc")");
  // The request's own "/etc" is ignored and the file lands in the received root.
  EXPECT_EQ(landed_path(named), (root_ / "dropped.txt").string());
}

TEST_F(RemoteDropTest, EachApprovalServesOneRequestAndARepeatLandsOnce) {
  fs::create_directories(dir_ / "home" / "Desktop");
  // More drops than a route may hold approvals at once.
  for (int i = 0; i < 70; ++i) {
    const DispatchOutcome outcome =
        control(kHost, R"({"type":"FILE_TRANSFER_REQUEST","taskId":"send_)" + std::to_string(i) +
                           R"(","fileName":"f)" + std::to_string(i) +
                           R"(.txt","fileSize":0,"sessionId":"s","uiMode":"drop"})");
    ASSERT_EQ(fs::path(landed_path(outcome)).parent_path(), dir_ / "home" / "Desktop") << i;
  }
  // The peer repeats a request whose file landed: answered from that
  // receive, the file not written twice.
  const DispatchOutcome first = request(R"(,"uiMode":"drop")");
  // Reusing the last sender task id replays a request whose file already landed.
  const DispatchOutcome again = request(R"(,"uiMode":"drop")", /*repeat=*/true);
  // The repeat is answered from the first receive, with the same task id.
  EXPECT_EQ(member_text(result_of(again), "taskId"), member_text(result_of(first), "taskId"));
  std::size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(dir_ / "home" / "Desktop")) {
    if (entry.path().filename().string().starts_with("dropped")) ++copies;
  }
  // Only one "dropped" file exists, so the repeat wrote nothing.
  EXPECT_EQ(copies, 1u);
}

TEST_F(RemoteDropTest, WithoutAUsableDesktopADropFailsAndAPlainRequestStaysInTheRoot) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string drop_error;
  };
  // The cases run in order on one fixture. The first leaves home without a Desktop, and the second
  // adds a Desktop that is a link to "elsewhere".
  const std::vector<Case> cases{
      {"no Desktop", [] {}, "No such file or directory"},
      {"Desktop is a link",
       [this] {
         fs::create_directories(dir_ / "elsewhere");
         fs::create_directories(dir_ / "home");
         fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "home" / "Desktop");
       },
       "staging root is a symlink"},
  };
  for (const Case& c : cases) {
    c.prepare();
    // Each drop is refused for its own reason.
    EXPECT_THAT(error_of(request(R"(,"uiMode":"drop")")), HasSubstr(c.drop_error)) << c.name;
    const DispatchOutcome plain = request("");
    // A plain request in the same state still lands directly in the received root.
    EXPECT_EQ(fs::path(landed_path(plain)).parent_path(), root_) << c.name;
  }
  // The refusal happened before any write through the link.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));  // nothing went through the link
}

TEST(RemoteDropWithoutHome, ADropIsRefusedAndAPlainRequestStaysInTheRoot) {
  kivo::testing::TempDir dir;
  Features features;
  // Builds the feature with no home at all, so there is no Desktop to resolve. The manual clock
  // lets waits expire at once.
  features.files = std::make_unique<DesktopFiles>(DesktopFilesPorts{
      .clock = kivo::testing::ManualClock::make(kivo::testing::ManualClock::Waits::kExpireAtOnce),
      .packet_ids = std::make_shared<BulkPacketIds>(),
      .received_root = dir / "received",
      .home = std::nullopt,
      .activity = nullptr,
      .pasteboard = nullptr});
  AgentState state(std::move(features));
  // Installs a host route so FILE_TRANSFER_REQUEST controls are accepted from kHost.
  state.routes.replace_routes(1, {route(kHost, "host")}, state.features);
  // Both requests reuse task id "send_p" and differ only by the extra fields appended to the
  // document.
  auto request = [&](std::string_view extra) {
    return dispatch_service_message(
        state, protocol::AgentStamp{1, 0},
        protocol::FileCommand{
            .route_id = kHost,
            .command = protocol::FileControlCommand{parse(
                R"({"type":"FILE_TRANSFER_REQUEST","taskId":"send_p","fileName":"a.txt","fileSize":0,"sessionId":"s")" +
                std::string(extra) + "}")}});
  };
  const DispatchOutcome drop = request(R"(,"uiMode":"drop")");
  ASSERT_TRUE(drop.reply);
  // Without a home, a drop is refused with a dedicated error.
  EXPECT_THAT(std::get<msg::Error>(*drop.reply).error.detail.value_or(""),
              HasSubstr("remote drop Desktop receive directory is unavailable"));
  const DispatchOutcome plain = request("");
  ASSERT_TRUE(plain.reply);
  EXPECT_TRUE(std::holds_alternative<msg::FileResult>(*plain.reply));
  // A plain request needs no home and lands under the received root.
  EXPECT_TRUE(fs::exists(dir / "received" / "a.txt"));
}

// Sending, chunk by chunk.

class DesktopFilesSendTest : public DesktopFilesTest {
 protected:
  // Sends `size` bytes on the controller route up to the peer's acceptance;
  // the first chunk is then on the socket.
  void start(std::size_t size) {
    // Writes the file to be sent, all 'z' bytes of the given size.
    const fs::path file = dir_.write("outbox/big.bin", std::string(size, 'z'));
    const json::Value result = result_of(send(kController, file, "s"));
    // Keeps the local task id, which the peer's acceptance and acknowledgements must name.
    task_ = member_text(*result.find("snapshot"), "taskId");
    // The peer accepts, naming its own task "recv_peer", which chunks are addressed to.
    const DispatchOutcome accepted =
        control(kController, R"({"type":"FILE_TRANSFER_ACK","clientTaskId":")" + task_ +
                                 R"(","serverTaskId":"recv_peer","sessionId":"s"})");
    EXPECT_EQ(text_of(result_of(accepted)), R"({"handled":true})");
  }
  // Takes the last bulk frame as chunk data; std::get throws if it was another frame.
  BulkFrame::FileData next_chunk() { return std::get<BulkFrame::FileData>(written().value); }
  // Builds a FILE_CHUNK_ACK for this task with the given index and byte count.
  AgentMessages acknowledge(std::uint32_t index, std::size_t bytes) {
    return ack(kController, R"({"type":"FILE_CHUNK_ACK","sendTaskId":")" + task_ +
                                R"(","recvTaskId":"recv_peer","chunkIndex":)" +
                                std::to_string(index) + R"(,"bytesReceived":)" +
                                std::to_string(bytes) + R"(,"sessionId":"s"})");
  }

  std::string task_;
};

TEST_F(DesktopFilesSendTest, StopAndWaitChunksOfAFile) {
  // 40000 bytes split as 16384 + 16384 + 7232.
  start(40000);
  std::vector<std::size_t> sizes;
  for (std::uint32_t index = 0;; ++index) {
    const BulkFrame::FileData data = next_chunk();
    EXPECT_EQ(data.task_id, "recv_peer");
    // Chunk indexes count up from 0 with no gaps.
    EXPECT_EQ(data.chunk_index, index);
    // Every chunk frame carries a non-zero packet id.
    EXPECT_NE(data.packet_id, 0u);
    sizes.push_back(data.data.size());
    // Stop-and-wait: the next chunk is written only after this one is acknowledged.
    EXPECT_TRUE(nothing_written());  // nothing before this chunk's acknowledgement
    const AgentMessages acked = acknowledge(index, data.data.size());
    // Acknowledging chunk 2, the last, completes the send in that same call.
    if (index == 2) {
      EXPECT_THAT(kinds(acked),
                  ElementsAre("file.progress", "outbound_control FILE_TRANSFER_COMPLETED",
                              "file.completed"));
      break;
    }
    EXPECT_THAT(kinds(acked), ElementsAre("file.progress"));
  }
  EXPECT_THAT(sizes, ElementsAre(16384u, 16384u, 7232u));
}

TEST_F(DesktopFilesSendTest, AWithheldAcknowledgementIsAnsweredByTheSameChunkAgain) {
  start(40000);
  const BulkFrame::FileData first = next_chunk();
  // Nine seconds after the chunk nothing is resent; by ten seconds the same chunk goes out again.
  clock_->advance(9s);
  (void)state_.features.maintenance_tick(state_);
  EXPECT_TRUE(nothing_written());
  clock_->advance(1s);
  (void)state_.features.maintenance_tick(state_);
  const BulkFrame::FileData again = next_chunk();
  EXPECT_EQ(again.chunk_index, first.chunk_index);
  EXPECT_EQ(again.data, first.data);
  // A resend reuses the chunk index and data but gets a fresh packet id.
  EXPECT_NE(again.packet_id, first.packet_id);

  // Paused over the deadline: nothing; resumed: the chunk in flight again.
  ASSERT_EQ(member_text(
                result_of(operation(
                    kController, R"({"type":"FILE_OPERATION","operation":"pause","targetPath":")" +
                                     task_ + R"("})")),
                "status"),
            "paused");
  // While paused, even twenty seconds past the deadline brings no resend.
  clock_->advance(20s);
  (void)state_.features.maintenance_tick(state_);
  EXPECT_TRUE(nothing_written());
  const DispatchOutcome resumed =
      operation(kController, R"({"type":"FILE_OPERATION","operation":"resume","targetPath":")" +
                                 task_ + R"("})");
  // Resuming tells the peer through FILE_TRANSFER_CONTROL and resends the chunk in flight.
  EXPECT_THAT(kinds(resumed.follow_ups),
              ElementsAre("file.progress", "outbound_control FILE_TRANSFER_CONTROL"));
  EXPECT_EQ(next_chunk().chunk_index, 0u);
}

TEST_F(DesktopFilesSendTest, APeerThatGivesUpEndsTheSend) {
  start(40000);
  (void)next_chunk();
  // The peer reports failure, naming our task as peerTaskId.
  const DispatchOutcome outcome = control(
      kController, R"({"type":"FILE_TRANSFER_COMPLETED","taskId":"recv_peer","peerTaskId":")" +
                       task_ + R"(","sessionId":"s","success":false,"reason":"disk full"})");
  EXPECT_THAT(kinds(outcome.follow_ups), ElementsAre("file.completed"));
  // Well past the resend deadline, the ended task writes nothing.
  clock_->advance(30s);
  (void)state_.features.maintenance_tick(state_);
  EXPECT_TRUE(nothing_written());  // no re-send of a task that ended
}

}  // namespace
}  // namespace kivo::agent
