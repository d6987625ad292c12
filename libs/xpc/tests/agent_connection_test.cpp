/*
 * Tests the agent side of the service link end to end. The fixture binds a Listener under a
 * temporary system root, connects an AgentConnection, adopts the accepted socket as the service's
 * Connection, and pushes every event the service receives into a channel. Each test then answers
 * the hello, sends commands, or ends the link, and checks what reaches the agent's inbound queue,
 * the captured log, or the sockets handed over. Teardown joins the responder thread first, then
 * closes the agent and cancels the service, because both connections' threads push into the
 * fixture's queues.
 */
#include "kivo/xpc/agent_connection.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "kivo/core/log.hpp"
#include "kivo/testing/socket_pair.hpp"
#include "kivo/testing/temp_dir.hpp"
#include "kivo/xpc/listener.hpp"
#include "kivo/xpc/message_kind.hpp"
#include "kivo/xpc/service_path.hpp"
#include "test_support.hpp"

namespace kivo::xpc {
namespace {

using kivo::testing::ScopedEnv;
using kivo::testing::TempDir;

// Plays the service: listens under a temporary system root, accepts the
// agent, and records what the agent sends.
class ServiceLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Listener::bind stages its socket in the parent directory of the path and renames it there,
    // so that directory must exist first.
    std::filesystem::create_directories(root_.path() / "run" / "kivo");
    Result<Listener> listener =
        Listener::bind(service_socket_path(root_.path(), kAgentServiceName));
    ASSERT_TRUE(listener) << listener.error().display();
    listener_.emplace(std::move(*listener));

    // The agent finds the socket through KIVO_SYSTEM_ROOT, which root_env_ set when the fixture
    // was constructed, before SetUp runs.
    Result<AgentConnection> agent = AgentConnection::connect_privileged(kAgentServiceName);
    ASSERT_TRUE(agent) << agent.error().display();
    agent_.emplace(std::move(*agent));

    // The listener already listens, so the agent's connection waits in the backlog and accept
    // returns without blocking.
    Result<UniqueFd> accepted = listener_->accept();
    ASSERT_TRUE(accepted);
    service_.emplace(Connection::adopt(std::move(*accepted)));
    // The handler is installed before resume(); each service event lands in service_events_ for
    // tests to pop.
    service_->set_event_handler([this](Event event) { service_events_.push(std::move(event)); });
    service_->resume();

    // Started last, so everything the service sends from now on goes through the agent's handler
    // into inbound_.
    agent_->start(inbound_, quitting_);
  }

  // Answers the agent's hello with `reply` once it arrives.
  void answer_hello_with(Message reply) {
    // A separate thread answers, because send_hello blocks the test thread until the reply comes.
    responder_ = std::thread([this, reply = std::move(reply)]() mutable {
      std::optional<Event> hello = service_events_.pop();
      // Without a message, as when the channel closed or the first event was the end, no reply is
      // sent and the agent's hello fails on its own.
      if (!hello || !std::holds_alternative<WireMessage>(*hello)) return;
      EXPECT_TRUE(service_->send_reply(std::get<WireMessage>(*hello).message_id, std::move(reply)));
    });
  }

  void send_command(std::string_view payload, std::uint64_t kind = kKindCommand) {
    Message message;
    message.set_uint64(std::string(kKindKey), kind);
    message.set_data(std::string(kPayloadKey), payload);
    // An ASSERT inside a void helper only leaves the helper; the calling test goes on.
    ASSERT_TRUE(service_->send(std::move(message)));
  }

  void TearDown() override {
    // Joined first, since the responder still uses service_ and must not race its cancel.
    if (responder_.joinable()) responder_.join();
    // The connections' threads push into the queues below: stop them first.
    if (agent_) agent_->close();
    if (service_) service_->cancel();
  }

  TempDir root_;
  // Declared after root_, so the temporary directory exists when the variable is set.
  ScopedEnv root_env_{"KIVO_SYSTEM_ROOT", root_.path().c_str()};
  // Room for 1024 events; a full channel blocks the service's reader rather than dropping an
  // event.
  Channel<Event> service_events_{1024, Overflow::kBlock};
  std::shared_ptr<InboundQueue> inbound_ = std::make_shared<InboundQueue>(kInboundQueueCapacity);
  std::atomic<bool> quitting_{false};
  std::optional<Listener> listener_;
  std::optional<AgentConnection> agent_;
  std::optional<Connection> service_;
  std::thread responder_;
};

// The request id 7 is what the tests later check on the envelope that gets through.
constexpr std::string_view kQueryStatus =
    R"({"request_id":7,"stamp":{"agent_generation":1,"capture_epoch":0},"message":{"type":"query_status"}})";
constexpr std::string_view kQuit =
    R"({"stamp":{"agent_generation":1,"capture_epoch":0},"message":{"type":"quit"}})";

TEST_F(ServiceLinkTest, AnAcceptedHelloHandsOverBothSockets) {
  // The agent ends go to the agent inside the reply; the service ends stay here to prove the
  // handover.
  auto [media_agent_end, media_service_end] = kivo::testing::SocketPair();
  auto [bulk_agent_end, bulk_service_end] = kivo::testing::SocketPair();
  Message reply;
  reply.set_uint64(std::string(kKindKey), kKindHelloAccepted);
  reply.set_uint64(std::string(kAgentGenerationKey), 42);
  reply.set_fd(std::string(kMediaFdKey), std::move(media_agent_end));
  reply.set_fd(std::string(kBulkFdKey), std::move(bulk_agent_end));
  answer_hello_with(std::move(reply));

  // Judging by the hello document checked below, the first argument shows up as on_console and the
  // third as resume_quit_id.
  Result<HelloResult> hello = agent_->send_hello(true, std::nullopt, std::nullopt);
  ASSERT_TRUE(hello) << hello.error().display();
  EXPECT_EQ(hello->agent_generation, 42u);
  // The descriptors reach the service's other ends.
  ASSERT_EQ(::send(hello->media_fd.get(), "m", 1, MSG_NOSIGNAL), 1);
  char byte = 0;
  ASSERT_EQ(::recv(media_service_end.get(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'm');
  ASSERT_EQ(::send(hello->bulk_fd.get(), "b", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(::recv(bulk_service_end.get(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'b');
}

// Waits (a few seconds at most) for the peer of `fd` to be closed everywhere.
bool sees_end_of_stream(int fd) {
  pollfd entry{fd, POLLIN, 0};
  // Waits up to 5000 ms; a timeout or a poll error counts as not seeing the end.
  if (::poll(&entry, 1, 5000) != 1) return false;
  char byte = 0;
  // Only a zero-length recv means end of stream; data or an error both give false.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

struct FailedHelloCase {
  const char* name;
  std::optional<std::uint64_t> kind;
  std::optional<std::uint64_t> generation;
  bool media;
  bool bulk;
  // When set, the service cancels the connection instead of replying.
  bool close_instead;
  const char* error;
};

class FailedHelloTest : public ServiceLinkTest,
                        public ::testing::WithParamInterface<FailedHelloCase> {};

TEST_P(FailedHelloTest, FailsAndClosesWhatItTook) {
  const FailedHelloCase& c = GetParam();
  auto [media_agent_end, media_service_end] = kivo::testing::SocketPair();
  auto [bulk_agent_end, bulk_service_end] = kivo::testing::SocketPair();
  if (c.close_instead) {
    responder_ = std::thread([this] {
      service_events_.pop();
      service_->cancel();
    });
  } else {
    Message reply;
    if (c.kind) reply.set_uint64(std::string(kKindKey), *c.kind);
    if (c.generation) reply.set_uint64(std::string(kAgentGenerationKey), *c.generation);
    if (c.media) reply.set_fd(std::string(kMediaFdKey), std::move(media_agent_end));
    if (c.bulk) reply.set_fd(std::string(kBulkFdKey), std::move(bulk_agent_end));
    answer_hello_with(std::move(reply));
  }
  // Ends moved into the reply are already empty here; ends not used are closed now, so only the
  // agent's copies can keep the service ends open.
  media_agent_end.reset();
  bulk_agent_end.reset();

  Result<HelloResult> hello = agent_->send_hello(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().display(), std::string("invalid message: ") + c.error);
  // Joined before the ends are checked, so the responder has replied or cancelled by then.
  responder_.join();
  // Every copy of the agent's ends is closed: the service's ends see the end
  // (the service's writer closes its own copies just after sending).
  EXPECT_TRUE(sees_end_of_stream(media_service_end.get()));
  EXPECT_TRUE(sees_end_of_stream(bulk_service_end.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FailedHelloTest,
    ::testing::Values(FailedHelloCase{"generation_zero", kKindHelloAccepted, 0, true, true, false,
                                      "agent hello reply missing generation"},
                      FailedHelloCase{"no_generation", kKindHelloAccepted, std::nullopt, true, true,
                                      false, "agent hello reply missing generation"},
                      FailedHelloCase{"no_media", kKindHelloAccepted, 5, false, true, false,
                                      "agent hello reply missing media fd"},
                      FailedHelloCase{"no_bulk", kKindHelloAccepted, 5, true, false, false,
                                      "agent hello reply missing bulk fd"},
                      FailedHelloCase{"rejected", kKindHelloRejected, std::nullopt, false, false,
                                      false, "service rejected agent hello"},
                      FailedHelloCase{"command_kind", kKindCommand, 5, true, true, false,
                                      "unexpected agent hello reply kind"},
                      FailedHelloCase{"no_kind", std::nullopt, 5, true, true, false,
                                      "unexpected agent hello reply kind"},
                      FailedHelloCase{"closed_before_reply", std::nullopt, std::nullopt, false,
                                      false, true, "agent hello reply was not a dictionary"}),
    [](const ::testing::TestParamInfo<FailedHelloCase>& param) { return param.param.name; });

TEST_F(ServiceLinkTest, HelloDocumentIsTheAgentsView) {
  Message reply;
  reply.set_uint64(std::string(kKindKey), kKindHelloRejected);
  responder_ = std::thread([this, reply = std::move(reply)]() mutable {
    std::optional<Event> hello = service_events_.pop();
    ASSERT_TRUE(hello && std::holds_alternative<WireMessage>(*hello));
    const Message& message = std::get<WireMessage>(*hello).message;
    EXPECT_EQ(message.uint64(kKindKey), kKindHello);
    auto payload = message.data(kPayloadKey);
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::string(payload->begin(), payload->end()),
              R"({"session":{"on_console":true},"resume_quit_id":"q1","capabilities":)"
              R"(["recent_history_snapshot_v1","open_ui_connect_intent_v1",)"
              R"("display_thumbnail_bulk_v1"]})");
    EXPECT_TRUE(service_->send_reply(std::get<WireMessage>(*hello).message_id, std::move(reply)));
  });
  // The rejection makes send_hello fail; the point of the test is the document checked inside the
  // responder.
  EXPECT_FALSE(agent_->send_hello(true, std::nullopt, "q1"));
}

TEST_F(ServiceLinkTest, AHugeCommandNameIsLoggedCutWithItsFullLength) {
  // Logged whole, two such names pushed everything else out of the log, and
  // one of 10 MB was dropped by the logger and left no trace.
  log::ScopedCapture capture;
  // 10 << 20 is 10485760 bytes of 'q', far past any log field limit.
  const std::string name(10 << 20, 'q');
  send_command(R"({"stamp":{"agent_generation":1,"capture_epoch":0},"message":{"type":")" + name +
               R"("}})");
  send_command(kQueryStatus);
  // The reader handles messages in order, so by the time the good command arrives the huge one has
  // already been logged.
  std::optional<ServiceInbound> first = inbound_->pop();
  ASSERT_TRUE(first && std::holds_alternative<InboundEnvelope>(*first));

  std::optional<std::string> error;
  for (const log::CapturedEvent& event : capture.events()) {
    if (event.message == "failed to decode service envelope") error = event.field("error");
  }
  ASSERT_TRUE(error);
  // The logged text may exceed the field limit only by the room taken by the appended length note.
  EXPECT_LE(error->size(), log::kMaxFieldTextBytes + 32);
  EXPECT_TRUE(error->starts_with("unknown variant `qqqq")) << error->substr(0, 40);
  // The cut text ends with the full length of the error's text.
  const std::size_t note = error->rfind("\u2026 (");
  ASSERT_NE(note, std::string::npos);
  // The full text is longer than the name, since the error wraps it in "unknown variant `" and
  // what follows.
  EXPECT_GT(std::stoull(error->substr(note + std::string_view("\u2026 (").size())), name.size());
  EXPECT_TRUE(error->ends_with(" bytes)"));
}

TEST_F(ServiceLinkTest, BadAndForeignMessagesAreLoggedAndDropped) {
  log::ScopedCapture capture;
  // An empty payload is treated like an absent one, so both log the missing payload.
  send_command("", kKindCommand);
  {
    Message no_payload;
    no_payload.set_uint64(std::string(kKindKey), kKindCommand);
    ASSERT_TRUE(service_->send(std::move(no_payload)));
  }
  // Variant names are matched exactly, so "Quit" is an unknown variant.
  send_command(R"({"stamp":{"agent_generation":1,"capture_epoch":0},"message":{"type":"Quit"}})");
  for (std::uint64_t kind :
       {kKindHello, kKindHelloAccepted, kKindAgentDocument, kKindHelloRejected}) {
    // A hello-accepted kind is dropped without a warning, so these four kinds give three warnings.
    send_command("{}", kind);
  }
  send_command(kQueryStatus);

  // Handled in order: the first item through is the good command.
  std::optional<ServiceInbound> first = inbound_->pop();
  ASSERT_TRUE(first && std::holds_alternative<InboundEnvelope>(*first));
  EXPECT_EQ(std::get<InboundEnvelope>(*first).envelope.request_id, 7u);

  std::vector<log::CapturedEvent> events = capture.events();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const log::CapturedEvent& event : events) {
    if (event.target != "kivo_xpc") continue;
    EXPECT_EQ(event.level, log::Level::kWarn);
    // The detail is the error field, else the kind field, else empty.
    std::string detail = event.field("error").value_or(event.field("kind").value_or(""));
    seen.emplace_back(event.message, detail);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"failed to decode service envelope", "missing XPC payload"},
      {"failed to decode service envelope", "missing XPC payload"},
      {"failed to decode service envelope",
       "unknown variant `Quit`, expected one of `quit`, `lock_screen`, `start_capture`, "
       "`stop_capture`, `reconfigure`, `switch_to_window_capture`, `switch_to_monitor_capture`, "
       "`request_keyframe`, `set_audio_enabled`, `inject_input`, `reset_input`, `query_status`, "
       "`query_geometry`, `list_displays`, `capture_display_thumbnail`, `query_permission`, "
       "`request_screen_recording`, `request_accessibility`, `replace_routes`, `revoke_route`, "
       "`clipboard_command`, `file_command`, `audio_configure`, `list_alt_tab_windows`, "
       "`query_display_settings`, `set_physical_display_mode`, `set_target_bitrate`, "
       "`outbound_receipt`, `recent_history_snapshot`"},
      {"agent received unknown XPC message kind", "1"},
      {"agent received unknown XPC message kind", "4"},
      {"agent received unknown XPC message kind", "5"},
  };
  // Compares order and count as well, so any extra or missing warning fails.
  EXPECT_EQ(seen, expected);
}

TEST_F(ServiceLinkTest, QuitThenTheEndOfTheConnectionReportsQuitting) {
  send_command(kQuit);
  // Popped before cancelling, so the quit has been handled and the flag set before the end
  // arrives.
  std::optional<ServiceInbound> quit = inbound_->pop();
  service_->cancel();
  ASSERT_TRUE(quit && std::holds_alternative<InboundEnvelope>(*quit));
  EXPECT_TRUE(
      std::holds_alternative<protocol::Quit>(std::get<InboundEnvelope>(*quit).envelope.message));
  std::optional<ServiceInbound> end = inbound_->pop();
  ASSERT_TRUE(end && std::holds_alternative<InboundTerminated>(*end));
  // The termination carries the text form of the invalid-connection error.
  EXPECT_EQ(std::get<InboundTerminated>(*end).reason, "connection_invalid");
  EXPECT_TRUE(std::get<InboundTerminated>(*end).quitting);
}

TEST_F(ServiceLinkTest, TheEndWithoutQuitIsNotQuitting) {
  // The agent ends its own side; with no quit command seen, the end is not quitting.
  agent_->close();
  std::optional<ServiceInbound> end = inbound_->pop();
  ASSERT_TRUE(end && std::holds_alternative<InboundTerminated>(*end));
  EXPECT_FALSE(std::get<InboundTerminated>(*end).quitting);
}

TEST_F(ServiceLinkTest, ABusyCommandLoopLosesNoEnvelope) {
  // One more than the queue holds, so the last push cannot be accepted until the test starts
  // popping.
  constexpr std::uint64_t kCount = kInboundQueueCapacity + 1;
  for (std::uint64_t id = 1; id <= kCount; ++id) {
    send_command(fmt::format(
        R"({{"request_id":{},"stamp":{{"agent_generation":1,"capture_epoch":0}},"message":{{"type":"query_status"}}}})",
        id));
  }
  // The queue fills up; the last envelope waits in the handler meanwhile.
  while (inbound_->size() < kInboundQueueCapacity) std::this_thread::yield();
  // Every id from 1 to kCount arrives once and in order, the held one included.
  for (std::uint64_t id = 1; id <= kCount; ++id) {
    std::optional<ServiceInbound> item = inbound_->pop();
    ASSERT_TRUE(item && std::holds_alternative<InboundEnvelope>(*item));
    EXPECT_EQ(std::get<InboundEnvelope>(*item).envelope.request_id, id);
  }
}

TEST_F(ServiceLinkTest, AgentDocumentsReachTheService) {
  AgentMessageSender sender = agent_->sender();
  // Request id 9 and stamp {3, 4} appear in the JSON payload the service receives.
  ASSERT_TRUE(sender.send(9, protocol::AgentStamp{3, 4}, protocol::agent_msg::Stopped{}));
  std::optional<Event> event = service_events_.pop();
  ASSERT_TRUE(event && std::holds_alternative<WireMessage>(*event));
  const Message& message = std::get<WireMessage>(*event).message;
  EXPECT_EQ(message.uint64(kKindKey), kKindAgentDocument);
  auto payload = message.data(kPayloadKey);
  ASSERT_TRUE(payload);
  EXPECT_EQ(
      std::string(payload->begin(), payload->end()),
      R"({"request_id":9,"stamp":{"agent_generation":3,"capture_epoch":4},"message":{"type":"stopped"}})");
}

TEST(AgentConnectionTest, ANameWithNulFailsBeforeConnecting) {
  // The explicit length 10 keeps the NUL and the character after it in the name.
  Result<AgentConnection> agent =
      AgentConnection::connect_privileged(std::string_view("com.kivo\0x", 10));
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().display(), "invalid message: mach service contains NUL");
}

TEST(AgentConnectionTest, NoServiceListening) {
  TempDir root;
  // An empty root with no listener, so the socket path does not exist and connecting fails with
  // ENOENT.
  ScopedEnv env("KIVO_SYSTEM_ROOT", root.path().c_str());
  Result<AgentConnection> agent = AgentConnection::connect_privileged(kAgentServiceName);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().display(),
            "invalid message: failed to create privileged XPC connection: No such file or "
            "directory (os error 2)");
}

}  // namespace
}  // namespace kivo::xpc
