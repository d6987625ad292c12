/*
 * Tests run_script end to end. Each test parses a script and opens a StandinService with
 * generation 3 in a temporary system root. It connects a TestAgent and hands the agent to a
 * callback on a second thread, while run_script drives the service on the test thread. The
 * resulting RunOutcome is judged by its failures, cut_short, hello_received and behaved().
 */
#include "kivo/standin/script_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "kivo/testing/temp_dir.hpp"
#include "kivo/xpc/frame_reader.hpp"
#include "test_agent.hpp"

namespace kivo::standin {
namespace {

using namespace std::chrono_literals;
using kivo::testing::ScopedEnv;
using kivo::testing::TempDir;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kPatience;
using testing::TestAgent;

// Runs a script against a TestAgent that `behave` drives on its own thread.
class ScriptRunnerTest : public ::testing::Test {
 protected:
  // The agent connects before run_script starts, so the service has a waiting connection to
  // accept. connect_timeout is always replaced by kPatience, whatever the caller set. EXPECT is
  // used rather than ASSERT because ASSERT macros only work in functions returning void.
  RunOutcome run(std::string_view text, RunOptions options,
                 std::function<void(TestAgent&)> behave) {
    auto script = parse_script(text);
    EXPECT_TRUE(script) << script.error().text();
    auto service = StandinService::listen({.root = root_.path(), .generation = 3});
    EXPECT_TRUE(service) << service.error().display();
    EXPECT_TRUE(agent_.connect());
    // The agent needs its own thread because run_script blocks the test thread while it waits on
    // the agent's hello, replies and documents.
    std::thread agent_thread([&] { behave(agent_); });
    options.connect_timeout = kPatience;
    RunOutcome outcome = run_script(**service, *script, options);
    // The thread captures behave and agent_ by reference, so it must finish before run returns.
    agent_thread.join();
    return outcome;
  }

  TempDir root_;
  // Declared after root_ because members are built in declaration order and this initializer reads
  // root_.path().
  ScopedEnv root_env_{"KIVO_SYSTEM_ROOT", root_.path().c_str()};
  TestAgent agent_;
};

// Answers every command that wants an answer until "quit", then leaves.
void answer_until_quit(TestAgent& agent) {
  // A failed hello ends the agent without reading any command.
  if (!agent.hello()) return;
  while (auto command = agent.next_command()) {
    // Quit gets no reply: the loop ends and the agent closes the link, which is the leaving the
    // runner accepts. Leaving without quit is reported, as AnAgentThatLeavesUnaskedFails shows.
    if (std::holds_alternative<protocol::Quit>(command->message)) break;
    // Every other command is answered with a stopped status under its own request_id and stamp.
    EXPECT_TRUE(agent.send(command->request_id, command->stamp, testing::stopped_status()));
  }
  agent.close();
}

TEST_F(ScriptRunnerTest, AnAgentThatAnswersEverythingBehaved) {
  RunOptions options;
  options.until_quit = true;
  // The envelope line's stamp carries generation 3, the same generation run gives the service.
  const RunOutcome outcome =
      run("{\"type\":\"query_status\"}\n"
          "{\"await\":\"status\"}\n"
          "{\"request_id\":1,\"stamp\":{\"agent_generation\":3,\"capture_epoch\":0},"
          "\"message\":{\"type\":\"query_geometry\"}}\n"
          "{\"wait_ms\":1}\n"
          "{\"await\":\"replies\"}\n"
          "{\"type\":\"quit\"}",
          options, answer_until_quit);
  EXPECT_TRUE(outcome.hello_received);
  EXPECT_FALSE(outcome.cut_short);
  EXPECT_THAT(outcome.failures, IsEmpty());
  EXPECT_TRUE(outcome.behaved());
}

TEST_F(ScriptRunnerTest, FrameLinesReachTheirSockets) {
  RunOptions options;
  options.until_quit = true;
  std::optional<protocol::BulkFrame> bulk;
  std::optional<protocol::MediaFrame> media;
  const RunOutcome outcome = run(
      "{\"send_bulk\":\"clipboard\",\"route_id\":5,\"hex\":\"0102\"}\n"
      "{\"send_media\":\"playback\",\"route_id\":5,\"sequence\":3,\"text\":\"pcm\"}\n"
      "{\"type\":\"quit\"}",
      options, [&](TestAgent& agent) {
        auto& hello = agent.hello();
        ASSERT_TRUE(hello);
        auto bulk_bytes = xpc::read_frame(hello->bulk_fd.get(), protocol::kMaxBulkBodyLength);
        auto media_bytes = xpc::read_frame(hello->media_fd.get(), protocol::kMaxMediaBodyLength);
        // read_frame is checked at two levels, outer success and an inner value, and only a
        // present frame is decoded. Otherwise the optional stays empty and the EXPECT_EQ below
        // fails.
        if (bulk_bytes && *bulk_bytes) {
          if (auto decoded = protocol::decode_bulk_frame(**bulk_bytes)) bulk = *decoded;
        }
        if (media_bytes && *media_bytes) {
          if (auto decoded = protocol::decode_media_frame(**media_bytes)) media = *decoded;
        }
        answer_until_quit(agent);
      });
  EXPECT_TRUE(outcome.behaved());
  // The hex "0102" became bytes {1, 2} and the text "pcm" became its three characters, with route
  // 5 and sequence 3 carried through.
  EXPECT_EQ(bulk, (protocol::BulkFrame{protocol::BulkFrame::Clipboard{5, {1, 2}}}));
  EXPECT_EQ(media, (protocol::MediaFrame{protocol::MediaFrame::Playback{5, 3, {'p', 'c', 'm'}}}));
}

TEST_F(ScriptRunnerTest, AMissingReplyIsAFailure) {
  RunOptions options;
  // Also the hello's time: long enough for a loaded machine, short enough to
  // wait out for the missing reply.
  options.reply_timeout = 500ms;
  // The agent takes both commands, query_geometry numbered 1 and quit, and answers neither. Only
  // the geometry request is reported, so quit owes no reply.
  const RunOutcome outcome =
      run("{\"type\":\"query_geometry\"}\n{\"type\":\"quit\"}", options, [](TestAgent& agent) {
        agent.hello();
        agent.next_command();
        agent.next_command();
      });
  EXPECT_THAT(outcome.failures, ElementsAre("no reply to request 1 (\"query_geometry\")"));
  EXPECT_FALSE(outcome.behaved());
}

TEST_F(ScriptRunnerTest, AnAwaitThatTimesOutIsAFailure) {
  RunOptions options;
  options.reply_timeout = 500ms;
  const RunOutcome outcome = run("{\"await\":\"permission\",\"timeout_ms\":5}", options,
                                 [](TestAgent& agent) { agent.hello(); });
  // The 5 ms named in the failure is the line's own timeout_ms, not reply_timeout.
  EXPECT_THAT(outcome.failures,
              ElementsAre("line 1: a \"permission\" document did not come within 5 ms"));
}

TEST_F(ScriptRunnerTest, AnAgentThatLeavesUnaskedFails) {
  // The runner sees the link end before line 2 or during its wait: either
  // way it names the line it could not run.
  const RunOutcome outcome =
      run("{\"type\":\"query_status\"}\n{\"wait_ms\":10000}\n{\"type\":\"query_status\"}", {},
          [](TestAgent& agent) {
            agent.hello();
            agent.next_command();
            agent.close();
          });
  EXPECT_THAT(outcome.failures,
              ElementsAre("no reply to request 1 (\"query_status\")",
                          AnyOf("the link ended before line 2", "the link ended before line 3"),
                          "the agent ended the link without being asked to quit"));
}

TEST_F(ScriptRunnerTest, ARunCutShortOwesNoReplies) {
  RunOptions options;
  options.run_for = 200ms;
  // The agent never answers. After 200 ms the run stops inside the await, and cut_short waives the
  // owed reply, so behaved() holds.
  const RunOutcome outcome =
      run("{\"type\":\"query_status\"}\n{\"await\":\"replies\"}\n{\"type\":\"query_status\"}",
          options, [](TestAgent& agent) { agent.hello(); });
  EXPECT_TRUE(outcome.cut_short);
  EXPECT_THAT(outcome.failures, IsEmpty());
  EXPECT_TRUE(outcome.behaved());
}

TEST_F(ScriptRunnerTest, ARefusedHelloSendsNoCommand) {
  RunOptions options;
  options.refuse_hello = true;
  const RunOutcome outcome = run("{\"type\":\"query_status\"}", options, [](TestAgent& agent) {
    EXPECT_FALSE(agent.hello());
    EXPECT_FALSE(agent.next_inbound(20ms)) << "no command after a refusal";
    agent.close();
  });
  // The run counts as behaved because the refusal was what the options asked for.
  EXPECT_TRUE(outcome.behaved());
}

}  // namespace
}  // namespace kivo::standin
