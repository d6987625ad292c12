/*
 * Drives ClipboardSync, which decides per route whether clipboard sharing is in effect, turns
 * local pasteboard changes into outgoing packets and writes snapshots from a peer to the
 * pasteboard. A FakePasteboard counts content reads and writes, and a ManualClock is advanced by
 * hand. Sharing starts through enable_local or a peer's enable packet. The first
 * poll_local_clipboard takes a baseline without sending, and later polls offer packets under a
 * sequence number until mark_local_clipboard_sent confirms them or set_send_cursor moves the
 * resume point. Meanwhile handle_remote_packet applies peer data and keeps it from echoing back.
 */
#include "kivo/clipboard/clipboard_sync.hpp"

#include <gtest/gtest.h>

#include "kivo/clipboard/clipboard_formats.hpp"
#include "kivo/clipboard/packetize.hpp"
#include "kivo/clipboard/testing/fake_pasteboard.hpp"
#include "kivo/core/testing/manual_clock.hpp"

namespace kivo::clipboard {
namespace {

using namespace std::chrono_literals;
using testing::FakePasteboard;
using testing::ManualClock;

// Fields go peer, lease, controller, desired, current. The defaults give an authorized controller
// route that is wanted and current.
ClipboardRouteView route(std::string peer = "peer-a", std::uint64_t lease = 7,
                         bool controller = true) {
  return ClipboardRouteView{std::move(peer), lease, controller, true, true};
}

PasteboardContent text_content(std::string text) {
  PasteboardContent content;
  content.text = std::move(text);
  return content;
}

// Built through the encoder, so only names it accepts can appear.
Bytes text_packet(std::string_view text) {
  const std::vector<ClipboardEntry> entries{
      {std::string(kFormatText), encode_cf_unicodetext(text)}};
  return *encode_data_packet(entries, false);
}

// A data packet of any entries, known names or not, as a peer may send.
Bytes raw_data_packet(const std::vector<ClipboardEntry>& entries) {
  // Bypasses encode_data_packet so unknown or repeated names reach the receiver. Each name length
  // is written as one byte plus a zero high byte, so names here must stay under 256 bytes.
  Bytes out{0x33, 0x01, 0x10, 0x00};
  const auto u32 = [&](std::size_t value) {
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<std::uint8_t>(value >> shift));
  };
  u32(entries.size());
  for (const ClipboardEntry& entry : entries) {
    out.push_back(static_cast<std::uint8_t>(entry.name.size()));
    out.push_back(0);
    out.insert(out.end(), entry.name.begin(), entry.name.end());
    u32(entry.data.size());
    out.insert(out.end(), entry.data.begin(), entry.data.end());
  }
  return out;
}

const Bytes kEnable(std::begin(kEnablePacket), std::end(kEnablePacket));
const Bytes kDisable(std::begin(kDisablePacket), std::end(kDisablePacket));

// The text carried by a poll's single data packet.
std::string sent_text(const ClipboardPollOutcome& outcome) {
  // A sentinel string instead of a failed std::get keeps a wrong outcome a readable mismatch.
  if (!outcome.packets || outcome.packets->size() != 1) return "<not one packet>";
  const auto packet = std::get<DataPacket>(*decode_packet(outcome.packets->front()));
  return *decode_cf_unicodetext(packet.entries.at(0).data);
}

class ClipboardSyncTest : public ::testing::Test {
 protected:
  // Synchronisation in effect on a controller route, its baseline taken.
  void make_effective(const ClipboardRouteView& view = route()) {
    // Local enable alone suffices on a controller route when the peer has said nothing. The
    // baseline poll must send nothing.
    ASSERT_TRUE(sync_.enable_local(view, true));
    auto baseline = sync_.poll_local_clipboard(view);
    ASSERT_TRUE(baseline);
    ASSERT_FALSE(baseline->packets);
  }

  ClipboardPollOutcome poll(const ClipboardRouteView& view = route()) {
    auto outcome = sync_.poll_local_clipboard(view);
    EXPECT_TRUE(outcome) << outcome.error().display();
    // On failure a default outcome comes back, so the caller's checks fail rather than dereference
    // an error.
    return outcome ? *outcome : ClipboardPollOutcome{};
  }

  std::string remote_error(const Bytes& packet, const ClipboardRouteView& view = route()) {
    auto outcome = sync_.handle_remote_packet(view, packet);
    return outcome ? "ok" : outcome.error().display();
  }

  // The shared pointers let the fixture advance the clock and inspect the pasteboard that sync_
  // holds.
  std::shared_ptr<ManualClock> clock_ = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  std::shared_ptr<FakePasteboard> pasteboard_ = std::make_shared<FakePasteboard>();
  ClipboardSync sync_{pasteboard_, clock_};
};

TEST_F(ClipboardSyncTest, EffectFollowsRoleSwitchesAndRoute) {
  struct Case {
    const char* what;
    bool controller;
    bool local;
    const Bytes* peer;  // the peer's announcement, if any
    bool current;
    bool desired;
    bool effective;
  };
  // On a controller route, sharing is in effect when it is enabled locally and the peer has not
  // disabled it. On a host route, only the peer's enable counts, whatever the local switch says. A
  // route that is not current, or not desired, is never in effect.
  const Case cases[] = {
      {"controller on, peer silent", true, true, nullptr, true, true, true},
      {"controller on, peer on", true, true, &kEnable, true, true, true},
      {"controller on, peer off", true, true, &kDisable, true, true, false},
      {"controller off, peer on", true, false, &kEnable, true, true, false},
      {"host, peer silent", false, true, nullptr, true, true, false},
      {"host, peer on, local off", false, false, &kEnable, true, true, true},
      {"host, peer off", false, true, &kDisable, true, true, false},
      {"route replaced", true, true, &kEnable, false, true, false},
      {"clipboard not wanted", false, true, &kEnable, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from no peer state, so one case's announcements cannot leak into the next.
    sync_.clear_all();
    ClipboardRouteView view{"peer", 3, c.controller, c.desired, c.current};
    ASSERT_TRUE(sync_.enable_local(view, c.local));
    if (c.peer != nullptr) {
      auto status = sync_.handle_remote_packet(view, *c.peer);
      ASSERT_TRUE(status);
      EXPECT_EQ(std::get<ClipboardStatus>(*status).effective, c.effective);
    }
    // Only an effective state reads the pasteboard.
    auto outcome = sync_.poll_local_clipboard(view);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->checked, c.effective);
  }
}

TEST_F(ClipboardSyncTest, StatusReportsThePeersSwitchAndTheTurnOff) {
  // A host route (controller false) goes into effect on the peer's enable alone.
  const ClipboardRouteView host = route("peer-h", 9, false);
  auto on = sync_.handle_remote_packet(host, kEnable);
  ASSERT_TRUE(on);
  EXPECT_EQ(std::get<ClipboardStatus>(*on),
            (ClipboardStatus{"peer-h", 9, false, true, true, PeerToggle::kEnabled, 0, false}));
  auto off = sync_.handle_remote_packet(host, kDisable);
  ASSERT_TRUE(off);
  EXPECT_EQ(std::get<ClipboardStatus>(*off),
            (ClipboardStatus{"peer-h", 9, false, false, false, PeerToggle::kDisabled, 0, true}));
  EXPECT_EQ(peer_toggle_name(PeerToggle::kDisabled), "disabled");

  auto enabled = sync_.enable_local(route(), true);
  ASSERT_TRUE(enabled);
  // enable_local returns the enable or disable packet for the caller to send to the peer.
  EXPECT_EQ(enabled->packet, kEnable);
  EXPECT_FALSE(enabled->turned_off);
  auto disabled = sync_.enable_local(route(), false);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->packet, kDisable);
  EXPECT_TRUE(disabled->turned_off);
}

TEST_F(ClipboardSyncTest, ARouteWithoutPeerOrLeaseIsRefusedEverywhere) {
  // An empty peer, one made only of whitespace (tab and U+3000 included), and lease 0 are all
  // refused.
  for (const ClipboardRouteView& view : {route(""), route(" \u3000\t"), route("peer", 0)}) {
    const ClipboardError refused = ClipboardError::route_not_authorized();
    EXPECT_EQ(sync_.enable_local(view, true).error(), refused);
    EXPECT_EQ(sync_.handle_remote_packet(view, kEnable).error(), refused);
    EXPECT_EQ(sync_.poll_local_clipboard(view).error(), refused);
    EXPECT_EQ(sync_.mark_local_clipboard_sent(view, 1).error(), refused);
    EXPECT_EQ(sync_.set_send_cursor(view, 1, 0).error(), refused);
  }
  // No refused call leaves peer state behind.
  EXPECT_EQ(sync_.peer_count(), 0u);
}

TEST_F(ClipboardSyncTest, TheFirstPollIsABaselineThenNewCopiesAreSent) {
  pasteboard_->copy(text_content("before"));
  ASSERT_TRUE(sync_.enable_local(route(), true));
  const ClipboardPollOutcome baseline = poll();
  EXPECT_FALSE(baseline.packets);
  EXPECT_TRUE(baseline.checked);
  EXPECT_FALSE(poll().packets);
  // Polls of an unchanged pasteboard, the baseline included, fetch no content, so reads() counts
  // only real fetches.
  EXPECT_EQ(pasteboard_->reads(), 0u);

  pasteboard_->copy(text_content("after"));
  const ClipboardPollOutcome sent = poll();
  EXPECT_EQ(sent_text(sent), "after");
  // The first send on a fresh ClipboardSync takes sequence 1, and sending starts at packet 0.
  EXPECT_EQ(sent.sequence, 1u);
  EXPECT_EQ(sent.next_packet, 0u);
  ASSERT_TRUE(sync_.mark_local_clipboard_sent(route(), sent.sequence));
  EXPECT_FALSE(poll().packets);
  EXPECT_EQ(pasteboard_->reads(), 1u);
}

TEST_F(ClipboardSyncTest, TheAgentsOwnChangeIsNotReadAsACopy) {
  make_effective();
  // write_files returns the pasteboard change number, which note_own_change marks as the agent's
  // own so the next poll skips it unread.
  const std::uint64_t own = pasteboard_->write_files({"/tmp/staged/a"}).value();
  sync_.note_own_change(own);
  EXPECT_FALSE(poll().packets);
  EXPECT_EQ(pasteboard_->reads(), 0u);

  pasteboard_->copy(text_content("the user's copy"));
  EXPECT_EQ(sent_text(poll()), "the user's copy");
}

TEST_F(ClipboardSyncTest, APendingSendIsOfferedAgainUntilMarkedSent) {
  make_effective();
  pasteboard_->copy(text_content("one"));
  const ClipboardPollOutcome first = poll();
  const ClipboardPollOutcome again = poll();
  EXPECT_EQ(again.packets, first.packets);  // the same packets, not encoded again
  EXPECT_EQ(again.sequence, first.sequence);
  EXPECT_EQ(pasteboard_->reads(), 1u);

  // A wrong sequence is refused and the pending send stays as it was.
  EXPECT_EQ(sync_.mark_local_clipboard_sent(route(), first.sequence + 1).error().display(),
            "invalid clipboard data: clipboard send sequence mismatch");
  EXPECT_EQ(poll().packets, first.packets);
  ASSERT_TRUE(sync_.mark_local_clipboard_sent(route(), first.sequence));
  EXPECT_FALSE(poll().packets);
}

TEST_F(ClipboardSyncTest, NewerContentReplacesASendTheServiceKeepsRefusing) {
  make_effective();
  pasteboard_->copy(text_content("old"));
  const ClipboardPollOutcome old_send = poll();
  EXPECT_EQ(sent_text(poll()), "old");  // rejected, offered again

  pasteboard_->copy(text_content("new"));
  const ClipboardPollOutcome newer = poll();
  EXPECT_EQ(sent_text(newer), "new");
  // The newer copy replaces the pending send under a higher sequence, so confirming the old one no
  // longer matches.
  EXPECT_GT(newer.sequence, old_send.sequence);
  EXPECT_EQ(sync_.mark_local_clipboard_sent(route(), old_send.sequence).error().display(),
            "invalid clipboard data: clipboard send sequence mismatch");
}

TEST_F(ClipboardSyncTest, ALargeSendResumesFromItsCursor) {
  make_effective();
  PasteboardContent big;
  // 20 × 61,440 bytes of RTF plus packet headers exceeds what 20 chunk pieces hold, hence 21
  // packets.
  big.rtf = Bytes(kMaxChunkBytes * 20, 'r');
  pasteboard_->copy(big);
  const ClipboardPollOutcome first = poll();
  ASSERT_TRUE(first.packets);
  ASSERT_EQ(first.packets->size(), 21u);

  // The bulk queue took 16 packets; their receipts came back.
  ASSERT_TRUE(sync_.set_send_cursor(route(), first.sequence, 16));
  const ClipboardPollOutcome rest = poll();
  // The same packet list comes back, with next_packet marking where sending resumes.
  EXPECT_EQ(rest.packets, first.packets);
  EXPECT_EQ(rest.next_packet, 16u);

  // A rejection sends from where the service lost it.
  ASSERT_TRUE(sync_.set_send_cursor(route(), first.sequence, 3));
  EXPECT_EQ(poll().next_packet, 3u);
  EXPECT_EQ(sync_.set_send_cursor(route(), first.sequence + 1, 0).error().display(),
            "invalid clipboard data: clipboard send sequence mismatch");

  // All handed over but never confirmed: offered whole again.
  ASSERT_TRUE(sync_.set_send_cursor(route(), first.sequence, 1000));
  // A cursor past the 21 packets resets to 0.
  EXPECT_EQ(poll().next_packet, 0u);
}

TEST_F(ClipboardSyncTest, ContentTooLargeToSendIsReadOnce) {
  make_effective();
  struct Case {
    const char* what;
    PasteboardContent content;
    std::string error;
  };
  PasteboardContent oversize;
  oversize.png = Bytes(kMaxPacketBytes + 1, 0x89);
  const Case cases[] = {
      // Fits the read, but not the packet once it is UTF-16.
      {"text", text_content(std::string(13 << 20, 'x')),
       "clipboard protocol error: payload too large: 27263006 bytes"},
      {"image past the read limit", oversize,
       "clipboard protocol error: payload too large: 25165825 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pasteboard_->copy(c.content);
    const std::size_t reads = pasteboard_->reads();
    EXPECT_EQ(sync_.poll_local_clipboard(route()).error().display(), c.error);
    // Each oversized copy is read exactly once.
    EXPECT_EQ(pasteboard_->reads(), reads + 1);
    // Later polls neither resend nor read the same content again.
    for (int tick = 0; tick < 3; ++tick) EXPECT_FALSE(poll().packets);
    EXPECT_EQ(pasteboard_->reads(), reads + 1);
  }
  pasteboard_->copy(text_content("small"));
  // A new, smaller copy is sent normally.
  EXPECT_EQ(sent_text(poll()), "small");
}

TEST_F(ClipboardSyncTest, WithoutAPasteboardOnlyAPendingSendGoesOn) {
  make_effective();
  pasteboard_->set_unavailable(true);
  // With nothing pending, an unavailable pasteboard is an error for the caller.
  EXPECT_EQ(sync_.poll_local_clipboard(route()).error(), ClipboardError::unavailable("no display"));

  pasteboard_->set_unavailable(false);
  pasteboard_->copy(text_content("queued"));
  const ClipboardPollOutcome queued = poll();
  pasteboard_->set_unavailable(true);
  const ClipboardPollOutcome retry = poll();
  EXPECT_EQ(retry.packets, queued.packets);
  // The pending send still goes out, and checked reports that the pasteboard was not looked at.
  EXPECT_FALSE(retry.checked);
}

TEST_F(ClipboardSyncTest, SnapshotsFromThePeerAreNotSentBack) {
  make_effective();
  auto applied = sync_.handle_remote_packet(route(), text_packet("from peer"));
  ASSERT_TRUE(applied);
  EXPECT_EQ(pasteboard_->content().text, "from peer");
  // Writing the peer's snapshot is not taken as a local copy, and polls do not even read it back.
  for (int tick = 0; tick < 3; ++tick) EXPECT_FALSE(poll().packets);
  EXPECT_EQ(pasteboard_->reads(), 0u);

  // The user copies the same text again within 5 s: still the peer's.
  pasteboard_->copy(text_content("from peer"));
  EXPECT_FALSE(poll().packets);
  // Later the same text is a copy of its own.
  clock_->advance(5s + 1ms);
  pasteboard_->copy(text_content("from peer"));
  EXPECT_EQ(sent_text(poll()), "from peer");
}

TEST_F(ClipboardSyncTest, WhatWasJustSentAndComesBackIsNotSentAgain) {
  make_effective();
  pasteboard_->copy(text_content("mine"));
  const ClipboardPollOutcome sent = poll();
  ASSERT_TRUE(sync_.mark_local_clipboard_sent(route(), sent.sequence));

  // The peer writes the same content back; it lands on the pasteboard.
  ASSERT_TRUE(sync_.handle_remote_packet(route(), text_packet("mine")));
  // The peer's content is written to the pasteboard once.
  EXPECT_EQ(pasteboard_->writes().size(), 1u);
  EXPECT_FALSE(poll().packets);
  pasteboard_->copy(text_content("mine"));
  // Content that matches what was just sent is not sent back, whether it arrives from the peer or
  // is copied again.
  EXPECT_FALSE(poll().packets);
}

TEST_F(ClipboardSyncTest, AppliedSnapshotsReportTheirFormats) {
  make_effective();
  const std::vector<ClipboardEntry> entries{
      {"CF_UNICODETEXT", encode_cf_unicodetext("t")},
      {"TEXT", {1}},
      {"Rich Text Format", {'{', '}'}},
      {"HTML Format", wrap_cf_html(Bytes{'<', 'i', '>'})},
      {"Rich Text Format", {'{', 'x', '}'}},
  };
  auto applied = sync_.handle_remote_packet(route(), raw_data_packet(entries));
  ASSERT_TRUE(applied);
  const auto& outcome = std::get<ClipboardApplied>(*applied);
  // Known formats are listed once each, in order of first appearance, and the unknown "TEXT" is
  // dropped.
  EXPECT_EQ(outcome.formats,
            (std::vector<std::string>{"CF_UNICODETEXT", "Rich Text Format", "HTML Format"}));
  EXPECT_TRUE(outcome.has_text);
  EXPECT_FALSE(outcome.has_png);
  EXPECT_TRUE(outcome.has_rtf);
  EXPECT_TRUE(outcome.has_html);
  // The applied snapshot takes the next sequence, here 1.
  EXPECT_EQ(outcome.sequence, 1u);
  // The later entry of a name wins; CF_HTML arrives unwrapped.
  EXPECT_EQ(pasteboard_->content().rtf, (Bytes{'{', 'x', '}'}));
  EXPECT_EQ(pasteboard_->content().html, (Bytes{'<', 'i', '>'}));
}

TEST_F(ClipboardSyncTest, SnapshotsThatCannotBeWrittenAreRefused) {
  make_effective();
  Bytes huge_png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0,    0,   13, 'I',
                 'H',  'D',  'R',  0,    0,    0x4E, 0x20, 0,    0, 0x4E, 0x20};  // 20000 x 20000
  struct Case {
    const char* what;
    std::vector<ClipboardEntry> entries;
    std::string error;
  };
  // Unacceptable PNGs and unknown names are dropped silently, so a packet left with no usable
  // entry fails as having no supported formats. Malformed text or CF_HTML fails with its own error
  // instead.
  const Case cases[] = {
      {"a PNG of 4 bytes",
       {{"PNG", {0x89, 0x50, 0x4E, 0x47}}},
       "invalid clipboard data: clipboard data has no supported MVP formats"},
      {"a PNG of 400 M pixels",
       {{"PNG", huge_png}},
       "invalid clipboard data: clipboard data has no supported MVP formats"},
      {"odd UTF-16",
       {{"CF_UNICODETEXT", {0x41}}},
       "invalid clipboard data: CF_UNICODETEXT length must be even"},
      {"CF_HTML 1.0",
       {{"HTML Format", {'V', 'e', 'r', 's', 'i', 'o', 'n', ':', '1', '.', '0'}}},
       "invalid clipboard data: unsupported CF_HTML version"},
      {"only unknown names",
       {{"TEXT", {1}}},
       "invalid clipboard data: clipboard data has no supported MVP formats"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remote_error(raw_data_packet(c.entries)), c.error) << c.what;
  }
  // No refused snapshot reached the pasteboard.
  EXPECT_TRUE(pasteboard_->writes().empty());

  // A packet that fails to decode comes back wrapped as a protocol error.
  EXPECT_EQ(remote_error({0x33, 0x01}), "clipboard protocol error: packet too short");
  pasteboard_->set_refusing_writes(true);
  // The write is attempted but the pasteboard refuses it, which surfaces as a system error.
  EXPECT_EQ(remote_error(text_packet("x")),
            "system clipboard error: no supported clipboard item was written");
}

TEST_F(ClipboardSyncTest, ContentArrivesOnlyWhileInEffect) {
  // Before any enable, data from the peer is refused as unauthorized.
  EXPECT_EQ(remote_error(text_packet("x")), "clipboard route is not authorized");
  make_effective();
  // Once the controller disables sharing locally, peer data is refused the same way.
  ASSERT_TRUE(sync_.enable_local(route(), false));
  EXPECT_EQ(remote_error(text_packet("x")), "clipboard route is not authorized");
  EXPECT_TRUE(pasteboard_->writes().empty());
}

TEST_F(ClipboardSyncTest, ChunkedSnapshotsAreReassembledBeforeWriting) {
  make_effective();
  PasteboardContent image;
  image.png = Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0,    13,
                    'I',  'H',  'D',  'R',  0,    0,    0x01, 0x00, 0, 0, 0x01, 0x00};  // 256 x 256
  // The 24-byte header declares 256 × 256, and the fill bytes pad the image to 2 MiB, beyond one
  // chunk.
  image.png->resize(2 << 20, 0x5A);
  const std::vector<ClipboardEntry> entries{{"PNG", *image.png}};
  // 2 MiB plus headers needs 35 pieces of at most 61,440 bytes.
  const auto chunks = *packetize_inner_packet(*encode_data_packet(entries, true));
  ASSERT_EQ(chunks.size(), 35u);
  // Chunks arrive in reverse, so only chunk 0 completes the transfer, and nothing is written
  // before that.
  for (std::size_t i = chunks.size() - 1; i > 0; --i) {
    auto outcome = sync_.handle_remote_packet(route(), chunks[i]);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(std::holds_alternative<ClipboardNothing>(*outcome));
  }
  auto applied = sync_.handle_remote_packet(route(), chunks[0]);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(std::get<ClipboardApplied>(*applied).has_png);
  EXPECT_TRUE(pasteboard_->content() == image);
  // A late copy of a chunk changes nothing.
  ASSERT_TRUE(
      std::holds_alternative<ClipboardNothing>(*sync_.handle_remote_packet(route(), chunks[3])));
  EXPECT_EQ(pasteboard_->writes().size(), 1u);

  // Chunks that carry no data packet.
  const Bytes enable_in_a_chunk = *encode_chunk_packet(5, 4, 0, kEnable);
  EXPECT_EQ(remote_error(enable_in_a_chunk),
            "invalid clipboard data: clipboard chunk did not reassemble to data");
  const Bytes overlapping = *encode_chunk_packet(6, 10, 0, Bytes(5, 1));
  ASSERT_EQ(remote_error(overlapping), "ok");
  // The second piece of transfer 6 covers bytes 2..7, which overlaps the 0..5 already held, and is
  // refused.
  EXPECT_EQ(remote_error(*encode_chunk_packet(6, 10, 2, Bytes(5, 2))),
            "clipboard protocol error: invalid clipboard frame: overlapping clipboard chunk "
            "range");
}

TEST_F(ClipboardSyncTest, MaintenanceExpiresIdleTransfers) {
  make_effective();
  ASSERT_EQ(remote_error(*encode_chunk_packet(8, 100, 0, Bytes(10, 1))), "ok");
  clock_->advance(15s);
  // A transfer idle for exactly 15 s is kept. At 1 ms more, maintenance drops it and returns the
  // number it dropped.
  EXPECT_EQ(sync_.maintenance(), 0u);
  clock_->advance(1ms);
  EXPECT_EQ(sync_.maintenance(), 1u);
}

TEST_F(ClipboardSyncTest, TurningOffDropsThePendingSendAndTakesANewBaseline) {
  make_effective();
  pasteboard_->copy(text_content("pending"));
  ASSERT_TRUE(poll().packets);
  auto off = sync_.handle_remote_packet(route(), kDisable);
  ASSERT_TRUE(off);
  EXPECT_TRUE(std::get<ClipboardStatus>(*off).turned_off);
  // The peer's disable discards the pending send.
  EXPECT_FALSE(poll().packets);

  ASSERT_TRUE(sync_.handle_remote_packet(route(), kEnable));
  pasteboard_->copy(text_content("while coming back"));
  // After re-enabling, the first poll is a baseline again, so a copy made while sharing was off is
  // not sent.
  EXPECT_FALSE(poll().packets);  // the baseline
  pasteboard_->copy(text_content("afterwards"));
  EXPECT_EQ(sent_text(poll()), "afterwards");
}

TEST_F(ClipboardSyncTest, SequencesGrowAcrossPeers) {
  const ClipboardRouteView a = route("peer-a");
  const ClipboardRouteView b = route("peer-b");
  make_effective(a);
  make_effective(b);
  // Each snapshot applied from peer-a takes a sequence, 1 and 2, from the counter that all peers
  // share.
  ASSERT_TRUE(sync_.handle_remote_packet(a, text_packet("1")));
  ASSERT_TRUE(sync_.handle_remote_packet(a, text_packet("2")));
  pasteboard_->copy(text_content("3"));
  // peer-b's first send continues the shared count at 3.
  EXPECT_EQ(poll(b).sequence, 3u);
  // peer-a's last sequence is 2; the shared counter is ahead of it.
  pasteboard_->copy(text_content("4"));
  EXPECT_EQ(poll(a).sequence, 4u);
}

TEST_F(ClipboardSyncTest, ClearingForgetsPeersByLease) {
  make_effective(route("peer-a", 1));
  make_effective(route("peer-a", 2));
  make_effective(route("peer-b", 1));
  // State is kept per peer and lease. A lease clears one entry, and nullopt clears every lease of
  // that peer.
  sync_.clear_peer("peer-a", 1);
  EXPECT_EQ(sync_.peer_count(), 2u);
  sync_.clear_peer("peer-a", std::nullopt);
  EXPECT_EQ(sync_.peer_count(), 1u);
  sync_.clear_all();
  EXPECT_EQ(sync_.peer_count(), 0u);
}

}  // namespace
}  // namespace kivo::clipboard
