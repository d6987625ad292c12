// The real kivo-agent against the stand-in service: hello, status, and every
// way the process ends.
#include "agent_process.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kivo/core/quit.hpp"
#include "kivo/standin/standin_service.hpp"
#include "kivo/testing/temp_dir.hpp"

namespace kivo::agent::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Bound on every wait for the agent in these tests: its connection, its hello, a reply and its
// exit.
constexpr auto kWait = 10s;

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ignored;
    std::filesystem::create_directories(home_.path(), ignored);
    // Generation 1 is what the stopped status later reports as "agent_generation":1.
    auto service = standin::StandinService::listen(standin::StandinOptions{
        .root = root_.path(),
        .generation = 1,
        .on_hello = [this](const std::string& raw, const Result<protocol::HelloRequest>&) {
          // Keeps the hello exactly as the agent sent it, so tests can compare its bytes and not
          // only its parsed fields.
          hello_raw_ = raw;
        }});
    ASSERT_TRUE(service) << service.error().display();
    service_ = std::move(*service);
  }

  void start_agent() {
    // The agent gets root_ as KIVO_SYSTEM_ROOT and home_ as HOME, and its standard error goes to a
    // file inside the system root.
    agent_.emplace(root_.path(), home_.path(), root_.path() / "agent.stderr");
    ASSERT_TRUE(agent_->started());
  }

  // Starts the agent and completes its hello.
  void connect_agent() {
    start_agent();
    // Three steps in order: the agent's connection, its hello (recorded through on_hello), then
    // the service's answer to that hello.
    ASSERT_TRUE(service_->accept_agent(kWait));
    ASSERT_TRUE(service_->await_hello(kWait));
    ASSERT_TRUE(service_->accept_hello());
  }

  // On failure the test is marked failed but goes on with an empty id.
  std::string boot_id() {
    auto id = boot_session_uuid();
    EXPECT_TRUE(id);
    return id ? *id : std::string();
  }

  // The latch goes in the system root and carries the current boot's id. The quit-latch test shows
  // that such a latch makes the agent exit at start-up.
  void write_quit_latch(const std::string& quit_id) {
    root_.write("Library/Application Support/Kivo/quit_latch.json",
                fmt::format(R"({{"version":1,"quit_id":"{}","boot_session_uuid":"{}",)"
                            R"("created_at_unix_ms":1}})",
                            quit_id, boot_id()));
  }

  testing::TempDir root_;
  testing::TempDir home_;
  std::unique_ptr<standin::StandinService> service_;
  std::optional<AgentProcess> agent_;
  std::string hello_raw_;
};

// With no earlier session, the hello has an empty "session" object and lists the agent's
// capabilities in a fixed order.
TEST_F(AgentProcessTest, HelloOfAnUnknownSessionClaimIsExact) {
  connect_agent();
  EXPECT_EQ(hello_raw_, R"({"session":{},"capabilities":["recent_history_snapshot_v1",)"
                        R"("open_ui_connect_intent_v1","display_thumbnail_bulk_v1"]})");
}

TEST_F(AgentProcessTest, QueryStatusBeforeAnyCaptureAnswersTheStoppedStatus) {
  connect_agent();
  auto id = service_->send_numbered(protocol::QueryStatus{});
  ASSERT_TRUE(id);
  auto reply = service_->await_reply(*id, kWait);
  ASSERT_TRUE(reply);
  // Only a prefix is matched: not running, capture_epoch 0 because nothing was captured yet, and
  // generation 1 from SetUp.
  EXPECT_THAT(reply->raw, HasSubstr(R"("message":{"type":"status","status":{"running":false,)"
                                    R"("backend":"agent.sck-vt","message_key":"capture.stopped"},)"
                                    R"("diagnostics":{"agent_generation":1,"capture_epoch":0,)"));
  // Without a capture there is no geometry and no input or clipboard diagnostics.
  EXPECT_THAT(reply->raw, Not(HasSubstr(R"("geometry")")));
  EXPECT_THAT(reply->raw, Not(HasSubstr(R"("input_epoch":0,"diagnostics")")));
  EXPECT_THAT(reply->raw, Not(HasSubstr("clipboard_health")));
  EXPECT_TRUE(service_->violations().empty());
}

TEST_F(AgentProcessTest, QuitExitsCleanlyAfterTheCleanup) {
  connect_agent();
  ASSERT_TRUE(service_->send_command(protocol::Quit{}, std::nullopt));
  // A clean quit gives exit status 0 and leaves standard error empty.
  EXPECT_EQ(agent_->wait_exit(kWait), 0);
  EXPECT_EQ(agent_->standard_error(), "");
  const std::string log = agent_->log();
  EXPECT_THAT(log, HasSubstr("agent runtime cleanup started reason=service_quit"));
  EXPECT_THAT(log, HasSubstr("agent runtime cleanup finished reason=service_quit"));
}

TEST_F(AgentProcessTest, TheServiceClosingTheConnectionIsAFailure) {
  connect_agent();
  service_->close();
  // wait_exit reports a normal exit, so 1 here is the agent's own exit code, and its standard
  // error names the cause.
  EXPECT_EQ(agent_->wait_exit(kWait), 1);
  EXPECT_EQ(agent_->standard_error(),
            "Error: agent XPC connection terminated: connection_invalid\n");
}

TEST_F(AgentProcessTest, SigtermRunsTheCleanupAndExitsCleanly) {
  connect_agent();
  // A reply proves the agent is past start-up and waiting.
  auto id = service_->send_numbered(protocol::QueryStatus{});
  // The && keeps await_reply from running when sending failed.
  ASSERT_TRUE(id && service_->await_reply(*id, kWait));
  agent_->signal(SIGTERM);
  // Status 0 means the agent handled the signal itself. If SIGTERM had killed it, wait_exit would
  // report 128 + 15 = 143.
  EXPECT_EQ(agent_->wait_exit(kWait), 0);
  EXPECT_THAT(agent_->log(), HasSubstr("agent runtime cleanup finished reason=os_signal"));
}

TEST_F(AgentProcessTest, AnActiveQuitLatchEndsTheAgentBeforeItConnects) {
  write_quit_latch("quit-1");
  start_agent();
  EXPECT_EQ(agent_->wait_exit(kWait), 0);
  // The agent has already exited, so a short wait is enough to show that it never connected.
  EXPECT_FALSE(service_->accept_agent(50ms));
  EXPECT_THAT(agent_->log(), HasSubstr("startup gate requested clean agent exit"));
}

TEST_F(AgentProcessTest, AResumeIntentForTheLatchSendsItsQuitId) {
  write_quit_latch("quit-2");
  // The resume intent lives under HOME, while the latch lives in the system root. It names the
  // same quit id and boot as the latch.
  home_.write("Library/Application Support/Kivo/resume_intent.json",
              fmt::format(R"({{"version":1,"quit_id":"quit-2","boot_session_uuid":"{}",)"
                          R"("requested_at":1}})",
                          boot_id()));
  connect_agent();
  EXPECT_THAT(hello_raw_, HasSubstr(R"("resume_quit_id":"quit-2")"));
}

}  // namespace
}  // namespace kivo::agent::e2e
