/*
 * Tests AgentRecord fed as StandinService feeds it: each link message goes through take(), which
 * returns what the callbacks would see or nothing for a fault, and then through keep(). The cases
 * cover when the hello becomes visible, finding documents by type with a moving cursor, booking
 * replies against the ledger, the bounded document history, link faults booked once each, and the
 * check_frame rules for frames the agent writes. AgentRecordTest numbers the link messages from 1,
 * so hello_message_id values can be predicted.
 */
#include "kivo/standin/agent_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo/xpc/message_kind.hpp"

namespace kivo::standin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The record's generation; frames stamped with any other value are faults.
constexpr std::uint64_t kGeneration = 7;
const protocol::AgentStamp kStamp{kGeneration, 0};

// Kind and payload are optional so that messages missing either one can be built.
xpc::Message link_message(std::optional<std::uint64_t> kind,
                          std::optional<std::string_view> payload) {
  xpc::Message message;
  if (kind) message.set_uint64(std::string(xpc::kKindKey), *kind);
  if (payload) message.set_data(std::string(xpc::kPayloadKey), *payload);
  return message;
}

// One fixed hello whose session reports on_console true, as the first test checks.
std::string hello_text() {
  return protocol::encode_hello_request(true, true, std::nullopt, {});
}

std::string document_text(std::optional<std::uint64_t> request_id,
                          const protocol::AgentMessage& message,
                          const protocol::AgentStamp& stamp = kStamp) {
  return protocol::encode_agent_envelope(request_id, stamp, message);
}

const protocol::AgentMessage kStopped = protocol::agent_msg::Stopped{};
const protocol::AgentMessage kPointer = protocol::agent_msg::CursorState{"pointer"};

// A record fed as the service feeds it: take(), then keep() what came.
class AgentRecordTest : public ::testing::Test {
 protected:
  // What the callbacks would have been shown, if anything.
  std::optional<AgentRecord::Arrival> arrive(std::optional<std::uint64_t> kind,
                                             std::optional<std::string_view> payload) {
    std::optional<AgentRecord::Arrival> arrival =
        record_.take(next_id_++, link_message(kind, payload));
    if (arrival) record_.keep(*arrival);
    return arrival;
  }
  // ASSERT_* works only in void functions, which is why these helpers return nothing.
  void hello() { ASSERT_TRUE(arrive(xpc::kKindHello, hello_text())); }
  void document(const std::string& text) { ASSERT_TRUE(arrive(xpc::kKindAgentDocument, text)); }

  AgentRecord record_{kGeneration};
  std::uint64_t next_id_ = 1;
};

TEST_F(AgentRecordTest, TheHelloIsShownBeforeItIsKept) {
  // Message id 5 is used directly to show that take() records the hello's link id.
  auto arrival = record_.take(5, link_message(xpc::kKindHello, hello_text()));
  ASSERT_TRUE(arrival);
  const auto& hello = std::get<AgentHello>(*arrival);
  EXPECT_EQ(hello.raw, hello_text());
  ASSERT_TRUE(hello.decoded);
  EXPECT_EQ(record_.hello_message_id(), 5u);
  EXPECT_FALSE(record_.hello()) << "not before keep()";

  record_.keep(*arrival);
  ASSERT_TRUE(record_.hello() && *record_.hello());
  EXPECT_EQ((**record_.hello()).session.on_console, true);
  EXPECT_THAT(record_.violations(), IsEmpty());
}

TEST_F(AgentRecordTest, DocumentsAreFoundByTypeInArrivalOrder) {
  hello();
  document(document_text(std::nullopt, kPointer));
  document(document_text(std::nullopt, kStopped));
  document(document_text(std::nullopt, protocol::agent_msg::CursorState{"text"}));

  std::size_t cursor = 0;
  auto first = record_.find_document("cursor_state", &cursor);
  ASSERT_TRUE(first && first->envelope);
  // index counts every kept document regardless of type, so the third document has index 2 and the
  // cursor ends at 3.
  EXPECT_EQ(first->index, 0u);
  EXPECT_EQ(first->raw, document_text(std::nullopt, kPointer));
  EXPECT_EQ(first->envelope->message, kPointer);
  EXPECT_EQ(cursor, 1u);
  auto second = record_.find_document("cursor_state", &cursor);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->index, 2u);
  // None left: the cursor moves past every document, so the next look-up
  // starts with what comes later.
  EXPECT_FALSE(record_.find_document("cursor_state", &cursor));
  EXPECT_EQ(cursor, 3u);
  EXPECT_EQ(record_.document_count(), 3u);
  EXPECT_THAT(record_.violations(), IsEmpty());
}

TEST_F(AgentRecordTest, RepliesAreBookedAgainstTheLedger) {
  hello();
  RequestLedger& ledger = record_.ledger();
  // The ledger's first next_request_id() is 1, the id the replies below carry.
  const protocol::ServiceEnvelope query{ledger.next_request_id(), kStamp, protocol::QueryStatus{}};
  ledger.record_sent(query);
  EXPECT_FALSE(ledger.all_answered());
  EXPECT_FALSE(record_.find_reply(1));

  document(document_text(1, kStopped));
  auto reply = record_.find_reply(1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type(), "stopped");
  EXPECT_TRUE(ledger.all_answered());
  EXPECT_THAT(record_.violations(), IsEmpty());

  // The latest document with the id is the one found; the second reply is a fault.
  document(document_text(1, kPointer));
  EXPECT_EQ(record_.find_reply(1)->type(), "cursor_state");
  EXPECT_THAT(record_.violations(), ElementsAre(HasSubstr("a second reply")));
}

TEST_F(AgentRecordTest, OnlyTheLatestDocumentsAreKept) {
  hello();
  document(document_text(41, kStopped));
  // With history N, N + 1 documents arrive, so the first one, index 0 and the only reply to 41, is
  // dropped while document_count still counts all N + 1.
  for (std::size_t i = 0; i < kDocumentHistory; ++i) {
    document(document_text(std::nullopt, kPointer));
  }
  EXPECT_EQ(record_.document_count(), kDocumentHistory + 1);
  // The reply went with the oldest document.
  EXPECT_FALSE(record_.find_reply(41));
  std::size_t cursor = 0;
  EXPECT_FALSE(record_.find_document("stopped", &cursor));
  cursor = 0;
  auto oldest_kept = record_.find_document("cursor_state", &cursor);
  ASSERT_TRUE(oldest_kept);
  EXPECT_EQ(oldest_kept->index, 1u);
}

// Each message after the hello, and the one fault it is.
struct LinkFaultCase {
  const char* name = "";
  std::optional<std::uint64_t> kind = {};
  std::optional<std::string> payload = {};
  std::string violation = {};  // a part of it
  bool kept = false;           // still recorded as a document
};

class LinkFaultTest : public AgentRecordTest,
                      public ::testing::WithParamInterface<LinkFaultCase> {};

// The same faulty message is sent twice; each fault must appear once in the violations, while a
// kept message counts as a document both times.
TEST_P(LinkFaultTest, IsBookedOnce) {
  const LinkFaultCase& c = GetParam();
  hello();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(arrive(c.kind, c.payload).has_value(), c.kept);
  }
  EXPECT_THAT(record_.violations(), ElementsAre(HasSubstr(c.violation)));
  EXPECT_EQ(record_.document_count(), c.kept ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, LinkFaultTest,
    ::testing::Values(
        LinkFaultCase{"SecondHello", xpc::kKindHello, hello_text(), "a second hello"},
        LinkFaultCase{"ForeignKind", 9, std::nullopt, "a message of kind 9 from the agent"},
        LinkFaultCase{"NoKind", std::nullopt, "{}", "a message of kind none from the agent"},
        LinkFaultCase{"NoPayload", xpc::kKindAgentDocument, std::nullopt,
                      "an agent document with missing XPC payload"},
        LinkFaultCase{"EmptyPayload", xpc::kKindAgentDocument, "",
                      "an agent document with missing XPC payload"},
        LinkFaultCase{"NotJson", xpc::kKindAgentDocument, "not json",
                      "a document that does not decode", true},
        LinkFaultCase{"ReplyToNoCommand", xpc::kKindAgentDocument, document_text(41, kStopped),
                      "request_id 41, which no command had", true}),
    [](const ::testing::TestParamInfo<LinkFaultCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST_F(AgentRecordTest, AFirstMessageThatIsNoHelloSettlesTheHelloAsFailed) {
  // A first message that is not a hello settles the hello as failed, yet the document itself is
  // still kept and shown.
  auto arrival = arrive(xpc::kKindAgentDocument, document_text(std::nullopt, kStopped));
  ASSERT_TRUE(arrival) << "the document itself is kept";
  ASSERT_TRUE(record_.hello());
  EXPECT_FALSE(*record_.hello());
  // The failed hello still records the link id of the message that settled it.
  EXPECT_EQ(record_.hello_message_id(), 1u);
  EXPECT_THAT(record_.violations(),
              ElementsAre("the agent's first message has kind 4, not a hello"));
}

TEST_F(AgentRecordTest, AHelloThatDoesNotDecodeIsAFailedHello) {
  // A truncated hello is shown to callbacks but is stored as a failed hello.
  ASSERT_TRUE(arrive(xpc::kKindHello, "{\"session\":"));
  ASSERT_TRUE(record_.hello());
  EXPECT_FALSE(*record_.hello());
  EXPECT_THAT(record_.violations(), ElementsAre(HasSubstr("the hello does not decode")));
}

struct FrameCase {
  const char* name = "";
  std::variant<protocol::MediaFrame, protocol::BulkFrame> frame;
  // Empty when the frame is one the agent may write.
  std::optional<std::string> violation = {};
};

class FrameCheckTest : public ::testing::TestWithParam<FrameCase> {};

// Each frame is checked twice, so every rule that fires must be booked only once.
TEST_P(FrameCheckTest, BooksWhatTheAgentMustNotWrite) {
  const FrameCase& c = GetParam();
  AgentRecord record(kGeneration);
  for (int i = 0; i < 2; ++i) {
    std::visit([&](const auto& frame) { record.check_frame(frame); }, c.frame);
  }
  if (c.violation) {
    EXPECT_THAT(record.violations(), ElementsAre(*c.violation));
  } else {
    EXPECT_THAT(record.violations(), IsEmpty());
  }
}

using protocol::BulkFrame;
using protocol::MediaFrame;

// Video and audio must carry the record's generation; playback, short and inbound clipboard frames
// must never come from the agent.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameCheckTest,
    ::testing::Values(
        FrameCase{"Video", MediaFrame{MediaFrame::Video{kGeneration, 1, 1, 0, true, {}}}},
        FrameCase{"VideoOfAnotherGeneration", MediaFrame{MediaFrame::Video{8, 1, 1, 0, true, {}}},
                  "video frames stamped with agent generation 8, not 7"},
        FrameCase{"AudioOfAnotherGeneration", MediaFrame{MediaFrame::Audio{6, 1, 1, 0, 0, {}}},
                  "audio frames stamped with agent generation 6, not 7"},
        FrameCase{"Playback", MediaFrame{MediaFrame::Playback{3, 0, {1}}},
                  "the agent wrote a playback media frame"},
        FrameCase{"Short", MediaFrame{MediaFrame::Short{1, 2}},
                  "the agent wrote a short media frame"},
        FrameCase{"ClipboardOutbound", BulkFrame{BulkFrame::ClipboardOutbound{3, 1, {1}}}},
        FrameCase{"InboundClipboard", BulkFrame{BulkFrame::Clipboard{3, {1}}},
                  "the agent wrote an inbound clipboard bulk frame (0x33)"}),
    [](const ::testing::TestParamInfo<FrameCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace kivo::standin
