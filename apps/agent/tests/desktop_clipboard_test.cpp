#include "clipboard/desktop_clipboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "kivo/clipboard/clipboard_packet.hpp"
#include "kivo/clipboard/testing/fake_pasteboard.hpp"
#include "kivo/core/json_write.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/testing/manual_clock.hpp"
#include "socket_test_support.hpp"
#include "sockets/socket_io.hpp"
#include "sockets/state_bulk_consumer.hpp"
#include "state_bulk_socket.hpp"
#include "test_routes.hpp"

namespace kivo::agent {
namespace {

using namespace std::chrono_literals;
using protocol::BulkFrame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace msg = protocol::agent_msg;

constexpr std::uint64_t kController = 1;
constexpr std::uint64_t kHost = 2;
constexpr std::uint64_t kNoLease = 3;

protocol::RouteWire route(std::uint64_t id, std::string role, std::uint64_t generation = 9) {
  protocol::RouteWire wire = testing::peer_route(id, std::move(role), generation);
  wire.clipboard_desired = true;
  return wire;
}

clipboard::PasteboardContent text(std::string value) {
  clipboard::PasteboardContent content;
  content.text = std::move(value);
  return content;
}

// Text whose data packet is cut into `chunks` pieces.
clipboard::PasteboardContent text_of_chunks(std::size_t chunks, char fill = 'k') {
  // UTF-16: two bytes per character, and a little room for the headers.
  const std::size_t characters = ((chunks - 1) * clipboard::kMaxChunkBytes + 1000) / 2;
  return text(std::string(characters, fill));
}

std::vector<std::string> messages_at(const log::ScopedCapture& capture, log::Level level) {
  std::vector<std::string> messages;
  for (const auto& event : capture.events()) {
    if (event.level == level && event.target == "kivo_clipboard") {
      messages.push_back(event.message);
    }
  }
  return messages;
}

class DesktopClipboardTest : public ::testing::Test {
 protected:
  DesktopClipboardTest() : state_(make_features()) {}

  void SetUp() override {
    ASSERT_EQ(bulk_.install(state_, clock_), "");
    state_.routes.replace_routes(
        1, {route(kController, "controller"), route(kHost, "host"), route(kNoLease, "host", 0)},
        state_.features);
  }

  Features make_features() {
    Features features;
    auto clipboard = std::make_unique<DesktopClipboard>(
        DesktopClipboardPorts{.pasteboard = pasteboard_,
                              .clock = clock_,
                              .packet_ids = std::make_shared<BulkPacketIds>(),
                              .transfer_ids = [] { return 77u; }});
    clipboard_ = clipboard.get();
    features.clipboard = std::move(clipboard);
    return features;
  }

  DispatchOutcome run(const protocol::ServiceToAgent& command) {
    return dispatch_service_message(state_, protocol::AgentStamp{1, 0}, command);
  }

  DispatchOutcome set_enabled(std::uint64_t route_id, bool enabled) {
    return run(protocol::ClipboardCommand{
        .route_id = route_id, .command = protocol::ClipboardSetEnabledCommand{enabled}});
  }

  void receipt(std::uint64_t route_id, std::uint64_t packet_id, bool accepted) {
    const DispatchOutcome outcome = run(protocol::OutboundReceipt{
        .route_id = route_id, .packet_id = packet_id, .accepted = accepted});
    EXPECT_FALSE(outcome.reply.has_value());
  }

  AgentMessages peer_sends(std::uint64_t route_id, clipboard::Bytes packet) {
    StateBulkConsumer consumer(state_);
    return handle_bulk_frame(BulkFrame{BulkFrame::Clipboard{route_id, std::move(packet)}},
                             consumer);
  }

  void tick() { (void)state_.features.maintenance_tick(state_); }

  // Every frame written so far; waits for the writer to hand them over.
  std::vector<BulkFrame::ClipboardOutbound> written(std::size_t count) {
    std::vector<BulkFrame::ClipboardOutbound> frames;
    for (std::size_t i = 0; i < count; ++i) {
      auto bytes = read_framed_packet(bulk_.peer(), protocol::kMaxBulkBodyLength, "peer");
      if (!bytes) break;
      auto frame = protocol::decode_bulk_frame(*bytes);
      if (!frame) break;
      frames.push_back(std::get<BulkFrame::ClipboardOutbound>(frame->value));
    }
    EXPECT_EQ(frames.size(), count);
    return frames;
  }

  // Nothing more is queued or on the socket.
  bool nothing_written() { return bulk_.idle(); }

  // A controller route with the local switch on, past its baseline.
  void enable_controller() {
    set_enabled(kController, true);
    tick();
    ASSERT_TRUE(nothing_written());
  }

  void accept_all(const std::vector<BulkFrame::ClipboardOutbound>& frames) {
    for (const auto& frame : frames) receipt(frame.route_id, frame.packet_id, true);
  }

  std::shared_ptr<kivo::testing::ManualClock> clock_ =
      kivo::testing::ManualClock::make(kivo::testing::ManualClock::Waits::kExpireAtOnce);
  std::shared_ptr<kivo::testing::FakePasteboard> pasteboard_ =
      std::make_shared<kivo::testing::FakePasteboard>();
  DesktopClipboard* clipboard_ = nullptr;
  AgentState state_;
  testing::StateBulkSocket bulk_;
};

// Commands.

TEST_F(DesktopClipboardTest, SetEnabledAnswersWithTheStatePacketOfTheRoute) {
  const DispatchOutcome outcome = set_enabled(kController, true);
  ASSERT_TRUE(outcome.reply);
  const auto& result = std::get<msg::ClipboardResult>(*outcome.reply);
  EXPECT_EQ(result.route_id, kController);
  EXPECT_EQ(json::to_string(result.payload),
            R"({"enabled":true,"peer":"peer-1","connectionLease":9,"inner":[[51,1,1,0]]})");
  EXPECT_TRUE(nothing_written());
}

TEST_F(DesktopClipboardTest, CommandRefusals) {
  struct Case {
    std::string name;
    std::uint64_t route_id;
    protocol::ClipboardCommandWire command;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"route without lease", kNoLease, protocol::ClipboardSetEnabledCommand{true},
       "clipboard.authorized_route_lease"},
      {"unknown route", 42, protocol::ClipboardSetEnabledCommand{true}, "agent.route"},
      {"disable packet", kController,
       protocol::ClipboardSendCommand{std::string("\x33\x01\x02\x00", 4)},
       std::string(kClipboardSendRefusal)},
      {"truncated packet", kController, protocol::ClipboardSendCommand{"\x33\x01"},
       "invalid message: clipboard protocol error: packet too short"},
  };
  for (const auto& c : cases) {
    const DispatchOutcome outcome =
        run(protocol::ClipboardCommand{.route_id = c.route_id, .command = c.command});
    ASSERT_TRUE(outcome.reply) << c.name;
    const auto* error = std::get_if<msg::Error>(&*outcome.reply);
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_THAT(error->error.detail.value_or(error->error.message_key), HasSubstr(c.detail))
        << c.name;
  }
}

TEST_F(DesktopClipboardTest, SendCutsALargePacketIntoChunksForTheReplyAndWritesNothing) {
  const clipboard::ClipboardEntry entry{.name = "PNG", .data = clipboard::Bytes(70'000, 5)};
  const auto packet = clipboard::encode_data_packet({&entry, 1}, true);
  ASSERT_TRUE(packet);
  const DispatchOutcome outcome = run(protocol::ClipboardCommand{
      .route_id = kHost,
      .command = protocol::ClipboardSendCommand{std::string(packet->begin(), packet->end())}});
  ASSERT_TRUE(outcome.reply);
  const auto& payload = std::get<msg::ClipboardResult>(*outcome.reply).payload;
  EXPECT_EQ(payload.as_object().at(0).key, "sent");
  const auto& inner = payload.find("inner")->as_array();
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0].as_array().size(), clipboard::kChunkHeaderBytes + clipboard::kMaxChunkBytes);
  EXPECT_EQ(inner[0].as_array().at(2).as_unsigned(), clipboard::kOpChunk);
  EXPECT_TRUE(nothing_written());
}

// The poll and the receipts.

TEST_F(DesktopClipboardTest, CopyWhileAwaitingReceiptsWaitsForTheLastReceipt) {
  enable_controller();
  pasteboard_->copy(text("first"));
  tick();
  const auto first = written(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].route_id, kController);

  pasteboard_->copy(text("second"));
  const std::size_t reads = pasteboard_->reads();
  tick();
  EXPECT_TRUE(nothing_written());
  EXPECT_EQ(pasteboard_->reads(), reads);

  receipt(kController, first[0].packet_id, true);
  tick();
  const auto second = written(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].packet, first[0].packet);
  EXPECT_GT(second[0].packet_id, first[0].packet_id);
}

TEST_F(DesktopClipboardTest, SequenceIsSentOnlyWhenEveryPacketIsAccepted) {
  enable_controller();
  pasteboard_->copy(text_of_chunks(3));
  tick();
  const auto frames = written(3);
  ASSERT_EQ(frames.size(), 3u);

  receipt(kController, frames[0].packet_id, true);
  receipt(kController, frames[2].packet_id, true);
  tick();
  EXPECT_TRUE(nothing_written());

  receipt(kController, frames[1].packet_id, true);
  EXPECT_EQ(clipboard_->outbound_entries(), 0u);
  // Marked sent: the same content is not offered again.
  tick();
  EXPECT_TRUE(nothing_written());
}

TEST_F(DesktopClipboardTest, RejectionSendsAgainFromTheFirstPacketNotAccepted) {
  struct Case {
    std::string name;
    std::vector<std::size_t> accepted_first;
    std::size_t rejected;
    std::size_t resent_from;
    char fill;  // distinct content per case, so none is an echo of the last
  };
  const std::vector<Case> cases{
      {"first rejected", {}, 0, 0, 'a'},
      {"middle rejected after the first was accepted", {0}, 1, 1, 'b'},
      {"last rejected while the middle still waits", {0}, 2, 1, 'c'},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    enable_controller();
    pasteboard_->copy(text_of_chunks(3, c.fill));
    tick();
    const auto frames = written(3);
    ASSERT_EQ(frames.size(), 3u) << c.name;
    for (const std::size_t index : c.accepted_first) {
      receipt(kController, frames[index].packet_id, true);
    }
    receipt(kController, frames[c.rejected].packet_id, false);
    EXPECT_EQ(clipboard_->outbound_entries(), 0u) << c.name;
    EXPECT_THAT(messages_at(capture, log::Level::kWarn),
                ElementsAre("cleared rejected outbound clipboard sequence"))
        << c.name;
    // A late receipt of a removed entry changes nothing.
    receipt(kController, frames[c.rejected].packet_id, true);

    tick();
    const auto again = written(3 - c.resent_from);
    ASSERT_EQ(again.size(), 3 - c.resent_from) << c.name;
    for (std::size_t i = 0; i < again.size(); ++i) {
      EXPECT_EQ(again[i].packet, frames[c.resent_from + i].packet) << c.name;
      EXPECT_GT(again[i].packet_id, frames.back().packet_id) << c.name;
    }
    accept_all(again);
    tick();
    EXPECT_TRUE(nothing_written()) << c.name;
  }
}

TEST_F(DesktopClipboardTest, SnapshotLongerThanTheQueueGoesOnFromItsCursor) {
  enable_controller();
  constexpr std::size_t kChunks = 3 * BulkQueue::kCapacity;
  pasteboard_->copy(text_of_chunks(kChunks));
  std::vector<clipboard::Bytes> received;
  int ticks = 0;
  for (; ticks < 20 && received.size() < kChunks; ++ticks) {
    tick();
    const std::size_t queued = clipboard_->outbound_entries();
    ASSERT_GT(queued, 0u);
    const auto frames = written(queued);
    for (const auto& frame : frames) received.push_back(frame.packet);
    accept_all(frames);
  }
  ASSERT_EQ(received.size(), kChunks);
  EXPECT_GT(ticks, 1);  // the queue did fill up
  // No packet went out twice. (Compared pairwise: ordering byte vectors, as
  // a set would, trips gcc 12's -Wstringop-overread at -O3.)
  for (std::size_t i = 0; i < received.size(); ++i) {
    for (std::size_t j = i + 1; j < received.size(); ++j) {
      EXPECT_NE(received[i], received[j]) << "packets " << i << " and " << j;
    }
  }
  tick();
  EXPECT_TRUE(nothing_written());
}

TEST_F(DesktopClipboardTest, ReceiptsThatNameNoEntryOrAnotherRouteChangeNothing) {
  enable_controller();
  pasteboard_->copy(text("x"));
  tick();
  const auto frames = written(1);
  ASSERT_EQ(frames.size(), 1u);
  receipt(kController, frames[0].packet_id + 100, true);
  receipt(kHost, frames[0].packet_id, true);
  EXPECT_EQ(clipboard_->outbound_entries(), 1u);
}

TEST_F(DesktopClipboardTest, RouteCleanupDropsTheEntriesAwaitingReceipts) {
  enable_controller();
  pasteboard_->copy(text("x"));
  tick();
  ASSERT_EQ(written(1).size(), 1u);
  run(protocol::RevokeRoute{.route_id = kController});
  EXPECT_EQ(clipboard_->outbound_entries(), 0u);
}

// The peer's packets.

TEST_F(DesktopClipboardTest, PeerPacketsBecomeOrderedEventsAndDoNotEchoBack) {
  const auto enabled = peer_sends(kHost, {0x33, 0x01, 0x01, 0x00});
  ASSERT_EQ(enabled.size(), 1u);
  const auto& status = std::get<msg::ClipboardEvent>(enabled[0]);
  EXPECT_EQ(status.event_type, "clipboard.status");
  EXPECT_EQ(json::to_string(status.payload),
            R"({"peerId":"peer-2","connectionLease":9,"enabled":false,"peerEnabled":true,)"
            R"("effectiveEnabled":true,"peerToggleState":"enabled","lastSequence":0})");
  tick();  // the baseline

  const std::u16string hello = u"hi";
  clipboard::Bytes utf16;
  for (const char16_t c : hello) {
    utf16.push_back(static_cast<std::uint8_t>(c & 0xff));
    utf16.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  utf16.insert(utf16.end(), {0, 0});
  const clipboard::ClipboardEntry entry{.name = "CF_UNICODETEXT", .data = utf16};
  auto packet = clipboard::encode_data_packet({&entry, 1}, false);
  ASSERT_TRUE(packet);
  const auto applied = peer_sends(kHost, *packet);
  ASSERT_EQ(applied.size(), 1u);
  const auto& data = std::get<msg::ClipboardEvent>(applied[0]);
  EXPECT_EQ(data.event_type, "clipboard.data");
  EXPECT_THAT(json::to_string(data.payload),
              HasSubstr(R"({"peerId":"peer-2","connectionLease":9,"formats":["CF_UNICODETEXT"],)"
                        R"("hasText":true,"hasPng":false,"hasRtf":false,"hasHtml":false,)"));
  EXPECT_EQ(pasteboard_->content().text, std::optional<std::string>("hi"));

  tick();
  EXPECT_TRUE(nothing_written());
}

TEST_F(DesktopClipboardTest, PeerDisablingAHostRouteDropsItsOutboundEntries) {
  peer_sends(kHost, {0x33, 0x01, 0x01, 0x00});
  tick();
  pasteboard_->copy(text("outgoing"));
  tick();
  ASSERT_EQ(written(1).size(), 1u);
  ASSERT_EQ(clipboard_->outbound_entries(), 1u);

  const auto disabled = peer_sends(kHost, {0x33, 0x01, 0x02, 0x00});
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(std::get<msg::ClipboardEvent>(disabled[0]).payload.find("effectiveEnabled")->as_bool(),
            false);
  EXPECT_EQ(clipboard_->outbound_entries(), 0u);
}

TEST_F(DesktopClipboardTest, MalformedPeerPacketIsOneErrorAndNoCapabilityFailure) {
  peer_sends(kHost, {0x33, 0x01, 0x01, 0x00});
  const auto answered = peer_sends(kHost, {0x33});
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<msg::Error>(answered[0]));
  EXPECT_EQ(clipboard_->health().failure_count, 0u);
}

// Health and back-off.

TEST_F(DesktopClipboardTest, MissingPasteboardBacksOffAndWarnsOncePerThirtySeconds) {
  log::ScopedCapture capture;
  enable_controller();
  EXPECT_EQ(clipboard_->health().state, protocol::CapabilityHealthState::kReady);
  pasteboard_->set_unavailable(true);
  tick();
  ASSERT_EQ(clipboard_->health().failure_count, 1u);
  EXPECT_EQ(clipboard_->health().state, protocol::CapabilityHealthState::kUnavailable);
  const auto& failure = clipboard_->health().last_failure;
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->domain, "clipboard");
  EXPECT_EQ(failure->code, 5);
  EXPECT_EQ(failure->observed_unix_ms, clock_->unix_ms());

  std::uint64_t failures = 1;
  for (const auto delay : {400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms}) {
    clock_->advance(delay - 1ms);
    tick();
    EXPECT_EQ(clipboard_->health().failure_count, failures) << delay.count();
    clock_->advance(1ms);
    tick();
    EXPECT_EQ(clipboard_->health().failure_count, ++failures) << delay.count();
  }
  // 16 s so far: one warning.
  EXPECT_THAT(messages_at(capture, log::Level::kWarn),
              ElementsAre("clipboard capability unavailable"));
  clock_->advance(15s);
  tick();
  EXPECT_EQ(messages_at(capture, log::Level::kWarn).size(), 2u);

  const auto report = run(protocol::QueryStatus{});
  const auto& health = std::get<msg::Status>(*report.reply).diagnostics->clipboard_health;
  EXPECT_EQ(health.state, protocol::CapabilityHealthState::kUnavailable);

  pasteboard_->set_unavailable(false);
  clock_->advance(5s);
  tick();
  EXPECT_EQ(clipboard_->health().state, protocol::CapabilityHealthState::kReady);
  EXPECT_EQ(clipboard_->health().failure_count, failures + 1);
  EXPECT_FALSE(clipboard_->health().last_failure);
}

}  // namespace
}  // namespace kivo::agent
