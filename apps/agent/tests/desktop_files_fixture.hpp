// The file feature on a real bulk socket and received root under a manual
// clock: an agent state with DesktopFiles (and the clipboard feature over a
// fake pasteboard), the service's commands and the peer's frames, and what
// the agent wrote.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "clipboard/desktop_clipboard.hpp"
#include "commands/dispatcher.hpp"
#include "files/desktop_files.hpp"
#include "kivo/clipboard/testing/fake_pasteboard.hpp"
#include "kivo/core/json_parse.hpp"
#include "kivo/core/json_write.hpp"
#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/testing/temp_dir.hpp"
#include "socket_test_support.hpp"
#include "sockets/socket_io.hpp"
#include "sockets/state_bulk_consumer.hpp"
#include "state_bulk_socket.hpp"
#include "test_routes.hpp"

namespace kivo::agent::files_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::BulkFrame;
namespace msg = protocol::agent_msg;

// Route ids given to SetUp's routes; kNoLease's route has generation 0 and kSessionRoute's carries
// a session id.
inline constexpr std::uint64_t kController = 1;
inline constexpr std::uint64_t kHost = 2;
inline constexpr std::uint64_t kNoLease = 3;
inline constexpr std::uint64_t kSessionRoute = 4;

// Peer route with generation 9 unless another is given.
inline protocol::RouteWire route(std::uint64_t id, std::string role, std::uint64_t generation = 9) {
  return testing::peer_route(id, std::move(role), generation);
}

inline json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  // A parse failure is reported with the text, and a default Value is returned so the test can go
  // on.
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

inline std::string text_of(const json::Value& value) {
  return json::to_string(value);
}

inline std::string member_text(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  // Empty string when the key is missing or its value is not a string.
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// "type event_type" of every file event, "domain_fault code", "error".
inline std::vector<std::string> kinds(const AgentMessages& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    if (const auto* event = std::get_if<msg::FileEvent>(&message)) {
      std::string kind = event->event_type;
      // For "outbound_control" events the payload's "type" is appended, so different control
      // messages can be told apart.
      if (event->event_type == "outbound_control")
        kind += " " + member_text(event->payload, "type");
      out.push_back(kind);
    } else if (const auto* fault = std::get_if<msg::DomainFault>(&message)) {
      out.push_back("domain_fault " + fault->code);
    } else if (std::holds_alternative<msg::Error>(message)) {
      out.push_back("error");
    }
  }
  return out;
}

// First file event of `type`; later ones of the same type are not looked at.
inline const json::Value& event_payload(const AgentMessages& messages, std::string_view type) {
  for (const auto& message : messages) {
    if (const auto* event = std::get_if<msg::FileEvent>(&message);
        event != nullptr && event->event_type == type) {
      return event->payload;
    }
  }
  // Static, so the reference returned on a miss stays valid after this returns.
  static const json::Value none;
  ADD_FAILURE() << "no " << type << " event";
  return none;
}

class DesktopFilesTest : public ::testing::Test {
 protected:
  // `state_` is declared after `dir_`, `root_`, `clock_` and `pasteboard_`, all of which
  // make_features reads, and before `bulk_`.
  DesktopFilesTest() : state_(make_features()) {}

  void SetUp() override {
    // install reports failure as a non-empty message.
    ASSERT_EQ(bulk_.install(state_, clock_), "");
    protocol::RouteWire with_session = route(kSessionRoute, "host");
    with_session.session_id = "route-session";
    // Generation 1 of the route table: a controller, a host, a host with generation 0, and a host
    // carrying a session id.
    state_.routes.replace_routes(1,
                                 {route(kController, "controller"), route(kHost, "host"),
                                  route(kNoLease, "host", 0), with_session},
                                 state_.features);
  }

  Features make_features() {
    Features features;
    // The clipboard and file features are handed the same packet id object.
    auto packet_ids = std::make_shared<BulkPacketIds>();
    features.clipboard = std::make_unique<DesktopClipboard>(DesktopClipboardPorts{
        .pasteboard = pasteboard_, .clock = clock_, .packet_ids = packet_ids, .transfer_ids = {}});
    features.files = std::make_unique<DesktopFiles>(DesktopFilesPorts{.clock = clock_,
                                                                      .packet_ids = packet_ids,
                                                                      .received_root = root_,
                                                                      .home = dir_ / "home",
                                                                      .activity = nullptr,
                                                                      .pasteboard = pasteboard_});
    return features;
  }

  DispatchOutcome run(std::uint64_t route_id, protocol::FileCommandWire command) {
    // Every command is stamped agent generation 1, capture epoch 0.
    return dispatch_service_message(
        state_, protocol::AgentStamp{1, 0},
        protocol::FileCommand{.route_id = route_id, .command = std::move(command)});
  }
  DispatchOutcome control(std::uint64_t route_id, std::string_view document) {
    return run(route_id, protocol::FileControlCommand{parse(document)});
  }
  DispatchOutcome send(std::uint64_t route_id, const fs::path& path,
                       std::optional<std::string> session = std::nullopt) {
    return run(route_id, protocol::FileSendCommand{.path = path.string(),
                                                   .session_id = std::move(session),
                                                   .dest_directory = std::nullopt,
                                                   .ui_mode = std::nullopt});
  }
  DispatchOutcome operation(std::uint64_t route_id, std::string_view document) {
    auto operation = json::decode<protocol::FileOperation>(parse(document));
    EXPECT_TRUE(operation.has_value());
    return run(route_id, protocol::FileOperationCommand{*operation});
  }

  AgentMessages frame(BulkFrame frame) {
    // Each frame goes through a fresh consumer over the shared state.
    StateBulkConsumer consumer(state_);
    return handle_bulk_frame(std::move(frame), consumer);
  }
  AgentMessages chunk(std::uint64_t route_id, std::string task_id, std::uint32_t index,
                      std::string_view data) {
    // A file data frame for `task_id` at chunk `index`; the second field is always 0 here.
    return frame(BulkFrame{BulkFrame::FileData{route_id, 0, std::move(task_id), index,
                                               protocol::Bytes(data.begin(), data.end())}});
  }
  AgentMessages ack(std::uint64_t route_id, std::string_view document) {
    return frame(
        BulkFrame{BulkFrame::FileAck{route_id, protocol::Bytes(document.begin(), document.end())}});
  }

  // The next frame the agent wrote on the bulk socket.
  BulkFrame written() {
    // Blocks on the peer end of the bulk socket for one framed packet of at most the protocol's
    // bulk body limit.
    auto bytes = read_framed_packet(bulk_.peer(), protocol::kMaxBulkBodyLength, "peer");
    EXPECT_TRUE(bytes.has_value());
    auto decoded = protocol::decode_bulk_frame(bytes ? *bytes : protocol::Bytes{});
    EXPECT_TRUE(decoded.has_value());
    // On a read or decode failure the expectation above has failed; an empty ack is returned so
    // the caller can go on.
    return decoded ? *decoded : BulkFrame{BulkFrame::FileAck{}};
  }
  bool nothing_written() { return bulk_.idle(); }

  static std::string error_of(const DispatchOutcome& outcome) {
    if (!outcome.reply) return "no reply";
    const auto* error = std::get_if<msg::Error>(&*outcome.reply);
    if (error == nullptr) return "not an error";
    // The detail is preferred; the message key is used only when there is no detail.
    return error->error.detail.value_or(error->error.message_key);
  }
  static json::Value result_of(const DispatchOutcome& outcome) {
    if (!outcome.reply) return {};
    const auto* result = std::get_if<msg::FileResult>(&*outcome.reply);
    // A reply that is not a FileResult fails the test with its error text and yields a default
    // Value.
    EXPECT_NE(result, nullptr) << error_of(outcome);
    return result != nullptr ? result->payload : json::Value();
  }

  // A receive of `size` bytes requested by the peer on the host route; its
  // task id.
  std::string request_receive(std::string name, std::size_t size) {
    // `name` is spliced into the JSON unescaped, so it must contain no quotes or backslashes; the
    // request uses task id "send_peer" and session "s1".
    const DispatchOutcome outcome = control(
        kHost, R"({"type":"FILE_TRANSFER_REQUEST","taskId":"send_peer","fileName":")" + name +
                   R"(","fileSize":)" + std::to_string(size) + R"(,"sessionId":"s1"})");
    // The agent's task id from the result, or empty if the result lacks one.
    return member_text(result_of(outcome), "taskId");
  }

  kivo::testing::TempDir dir_;
  fs::path root_ = dir_ / "received";
  std::shared_ptr<kivo::testing::ManualClock> clock_ =
      kivo::testing::ManualClock::make(kivo::testing::ManualClock::Waits::kExpireAtOnce);
  std::shared_ptr<kivo::testing::FakePasteboard> pasteboard_ =
      std::make_shared<kivo::testing::FakePasteboard>();
  AgentState state_;
  testing::StateBulkSocket bulk_;
};

}  // namespace kivo::agent::files_test
