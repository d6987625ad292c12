// The clipboard from the built agent on a private X server: copies made by
// another X client (xclip) leave on the bulk socket as ClipboardOutbound
// frames, and the peer's snapshots land in the CLIPBOARD selection, where
// xclip reads them back byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "agent_session.hpp"
#include "kivo/clipboard/chunk_reassembler.hpp"
#include "kivo/clipboard/clipboard_formats.hpp"
#include "kivo/clipboard/clipboard_packet.hpp"
#include "kivo/clipboard/packetize.hpp"
#include "kivo/core/json_write.hpp"
#include "kivo/testing/command_output.hpp"
#include "kivo/testing/executables.hpp"
#include "kivo/testing/xvfb_server.hpp"

namespace kivo::agent::e2e {
namespace {

using clipboard::Bytes;
using Outbound = protocol::BulkFrame::ClipboardOutbound;

constexpr std::uint64_t kRoute = 7;

// Runs the shell `command` (a pipeline too) with DISPLAY set; its standard
// output.
std::string run(const std::string& display, const std::string& command) {
  return kivo::testing::command_output("export DISPLAY=" + display + "; " + command);
}

class ClipboardE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivo::testing::XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    if (kivo::testing::find_executable("xclip").empty()) GTEST_SKIP() << "xclip is not installed";
    ASSERT_TRUE(xvfb_.start()) << xvfb_.last_error();
    ASSERT_EQ(session_.start({.display = xvfb_.display_name(),
                              .environment = {},
                              .on_media_frame = {},
                              .on_document = {}}),
              "");
    ASSERT_TRUE(
        session_.command(protocol::ReplaceRoutes{1, {host_route(kRoute, /*clipboard=*/true)}}));
    // On a host route the clipboard is in effect once the peer turns it on.
    peer_sends(Bytes{0x33, 0x01, 0x01, 0x00});
    // The first poll in effect is the baseline: wait for it, so that the
    // copies below are changes.
    ASSERT_TRUE(await_clipboard_ready()) << session_.agent().standard_error();
  }

  void TearDown() override {
    if (session_.running()) {
      EXPECT_EQ(session_.quit(), 0) << session_.agent().standard_error();
      EXPECT_TRUE(session_.service().violations().empty());
    }
  }

  void peer_sends(Bytes packet) {
    ASSERT_TRUE(session_.service().write_bulk_frame(
        protocol::BulkFrame{protocol::BulkFrame::Clipboard{kRoute, std::move(packet)}},
        kAgentPatience));
  }

  bool await_clipboard_ready() {
    const auto deadline = std::chrono::steady_clock::now() + kAgentPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = session_.query_status();
      if (!status) return false;
      if (status->diagnostics &&
          status->diagnostics->clipboard_health.state == protocol::CapabilityHealthState::kReady) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The next data packet the agent sends towards the peer, put together
  // from its frames; each frame is receipted as accepted.
  std::optional<clipboard::DataPacket> next_outbound_snapshot() {
    clipboard::ClipboardChunkReassembler reassembler(Clock::system());
    while (true) {
      auto frame = session_.service().next_bulk_frame(kAgentPatience);
      if (!frame) return std::nullopt;
      const auto* outbound = std::get_if<Outbound>(&frame->value);
      if (outbound == nullptr) return std::nullopt;
      (void)session_.service().send_command(
          protocol::OutboundReceipt{kRoute, outbound->packet_id, true}, std::nullopt);
      auto packet = clipboard::decode_packet(outbound->packet);
      if (!packet) return std::nullopt;
      if (const auto* data = std::get_if<clipboard::DataPacket>(&*packet)) return *data;
      auto whole = reassembler.push(*packet);
      if (!whole) return std::nullopt;
      if (*whole) {
        auto decoded = clipboard::decode_packet(**whole);
        if (!decoded) return std::nullopt;
        const auto* data = std::get_if<clipboard::DataPacket>(&*decoded);
        return data ? std::optional(*data) : std::nullopt;
      }
    }
  }

  // The next ClipboardOutbound frame, not receipted.
  std::optional<Outbound> next_outbound_frame() {
    auto frame = session_.service().next_bulk_frame(kAgentPatience);
    if (!frame) return std::nullopt;
    const auto* outbound = std::get_if<Outbound>(&frame->value);
    return outbound ? std::optional(*outbound) : std::nullopt;
  }

  void receipt(const Outbound& frame, bool accepted) {
    ASSERT_TRUE(session_.service().send_command(
        protocol::OutboundReceipt{kRoute, frame.packet_id, accepted}, std::nullopt));
  }

  // Reads `type` from CLIPBOARD until it equals `expected` (the agent
  // writes it at its own pace); what was read last.
  std::string await_selection(const std::string& type, const std::string& expected) {
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + kAgentPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      last = run(xvfb_.display_name(), "xclip -o -selection clipboard -t " + type + " 2>/dev/null");
      if (last == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
  }

  kivo::testing::XvfbServer xvfb_;
  AgentSession session_;
};

TEST_F(ClipboardE2eTest, ACopyMadeByAnotherClientReachesThePeer) {
  run(xvfb_.display_name(),
      "printf 'copied on the host' | xclip -i -selection clipboard >/dev/null 2>&1");

  auto snapshot = next_outbound_snapshot();
  ASSERT_TRUE(snapshot) << session_.agent().standard_error();
  ASSERT_FALSE(snapshot->entries.empty());
  EXPECT_EQ(snapshot->entries.front().name, "CF_UNICODETEXT");
  auto text = clipboard::decode_cf_unicodetext(snapshot->entries.front().data);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "copied on the host");
}

TEST_F(ClipboardE2eTest, ThePeersLargePictureIsReadBackExactly) {
  // 2 MiB of PNG: the signature and a header of a small picture, then bytes
  // that must arrive unchanged.
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0,
               0,    0,   64,  0,   0,    0,    64,   8,    6, 0, 0, 0,  0,   0,   0,   0};
  png.resize(2u << 20);
  for (std::size_t i = 33; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const clipboard::ClipboardEntry entry{.name = "PNG", .data = png};
  auto packet = clipboard::encode_data_packet(std::span(&entry, 1), true);
  ASSERT_TRUE(packet);
  auto pieces = clipboard::packetize_inner_packet(*packet);
  ASSERT_TRUE(pieces);
  ASSERT_GT(pieces->size(), 1u);
  for (Bytes& piece : *pieces) peer_sends(std::move(piece));

  const std::string expected(png.begin(), png.end());
  const std::string read = await_selection("image/png", expected);
  EXPECT_EQ(read.size(), expected.size());
  EXPECT_TRUE(read == expected);
}

TEST_F(ClipboardE2eTest, ThePeersTextIsPastedHereAndNotSentBack) {
  const clipboard::ClipboardEntry entry{.name = "CF_UNICODETEXT",
                                        .data = clipboard::encode_cf_unicodetext("from the peer")};
  auto packet = clipboard::encode_data_packet(std::span(&entry, 1), false);
  ASSERT_TRUE(packet);
  peer_sends(*packet);
  EXPECT_EQ(await_selection("UTF8_STRING", "from the peer"), "from the peer");

  // A later copy here is the next thing the peer gets: the pasted text did
  // not come back before it.
  run(xvfb_.display_name(),
      "printf 'after the paste' | xclip -i -selection clipboard >/dev/null 2>&1");
  auto snapshot = next_outbound_snapshot();
  ASSERT_TRUE(snapshot) << session_.agent().standard_error();
  auto text = clipboard::decode_cf_unicodetext(snapshot->entries.front().data);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "after the paste");
}

TEST_F(ClipboardE2eTest, TheLocalSwitchAnswersWithItsPacket) {
  auto reply = session_.command(
      protocol::ClipboardCommand{kRoute, protocol::ClipboardSetEnabledCommand{true}});
  ASSERT_TRUE(reply && reply->envelope) << session_.agent().standard_error();
  const auto* result = std::get_if<protocol::agent_msg::ClipboardResult>(&reply->envelope->message);
  ASSERT_NE(result, nullptr);
  const json::Value* inner = result->payload.find("inner");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(json::to_string(*inner), "[[51,1,1,0]]");
}

// 200 KB of text, which the agent sends as several chunks.
constexpr const char* kLargeCopy =
    "head -c 200000 /dev/zero | tr '\\0' 'a' | xclip -i -selection clipboard >/dev/null 2>&1";

class ClipboardReceiptsE2eTest : public ClipboardE2eTest {
 protected:
  // The frames of one chunked snapshot, none receipted.
  std::vector<Outbound> chunked_snapshot() {
    std::vector<Outbound> frames;
    while (true) {
      auto frame = next_outbound_frame();
      if (!frame) return {};
      frames.push_back(*frame);
      auto packet = clipboard::decode_packet(frame->packet);
      if (!packet) return {};
      const auto* chunk = std::get_if<clipboard::ChunkPacket>(&*packet);
      if (chunk == nullptr) return {};
      if (chunk->offset + chunk->piece.size() == chunk->total) return frames;
    }
  }
};

TEST_F(ClipboardReceiptsE2eTest, ARejectedChunkIsSentAgainFromThere) {
  run(xvfb_.display_name(), kLargeCopy);
  const std::vector<Outbound> first = chunked_snapshot();
  ASSERT_GT(first.size(), 2u) << session_.agent().standard_error();

  for (std::size_t i = 0; i < first.size(); ++i) receipt(first[i], i != 1);
  for (std::size_t i = 1; i < first.size(); ++i) {
    auto frame = next_outbound_frame();
    ASSERT_TRUE(frame) << "chunk " << i << " again";
    EXPECT_EQ(frame->packet, first[i].packet) << "chunk " << i;
    receipt(*frame, true);
  }
}

TEST_F(ClipboardReceiptsE2eTest, NewerContentReplacesASendThePeerRejected) {
  run(xvfb_.display_name(), kLargeCopy);
  const std::vector<Outbound> first = chunked_snapshot();
  ASSERT_GT(first.size(), 2u) << session_.agent().standard_error();

  // A second copy while the first awaits its receipts, then a rejection:
  // the next thing sent is the second copy, whole.
  run(xvfb_.display_name(), "printf 'second copy' | xclip -i -selection clipboard >/dev/null 2>&1");
  ASSERT_EQ(await_selection("UTF8_STRING", "second copy"), "second copy");
  for (std::size_t i = 0; i < first.size(); ++i) receipt(first[i], i != 1);

  auto second = next_outbound_snapshot();
  ASSERT_TRUE(second) << session_.agent().standard_error();
  auto text = clipboard::decode_cf_unicodetext(second->entries.front().data);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "second copy");
}

}  // namespace
}  // namespace kivo::agent::e2e
