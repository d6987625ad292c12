// The peer's copied files pasted here: offers, their staging folders and
// intents, the receives bound to them, publication to the clipboard and its
// retirement, on a real received root with a fake pasteboard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop_files_fixture.hpp"
#include "kivo/files/task_ids.hpp"

namespace kivo::agent {
namespace {

using namespace files_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds helpers that write the peer's control documents as JSON text and dispatch them as coming
// from kHost.
class FileClipboardTest : public DesktopFilesTest {
 protected:
  // What an offer answers: the receiver intent that the peer's transfer requests must name, the
  // staging folder, and the follow-up messages the offer produced.
  struct Offered {
    std::string intent;
    fs::path staging;
    AgentMessages follow_ups;
  };

  // The peer offers `files` ("name:size" each) under `token`.
  Offered offer(const std::string& token, const std::vector<std::string>& files) {
    // Each entry is split at its first colon, so "a b.txt:5" gives fileName "a b.txt" and fileSize
    // 5, written without quotes. Names are pasted in without JSON escaping, so they must hold no
    // quote or backslash. Commas go only between entries.
    std::string list;
    for (const std::string& file : files) {
      const std::size_t colon = file.find(':');
      if (!list.empty()) list += ",";
      list += R"({"fileName":")" + file.substr(0, colon) + R"(","fileSize":)" +
              file.substr(colon + 1) + R"(,"isDirectory":false})";
    }
    const DispatchOutcome outcome = control(kHost, R"({"type":"FILE_CLIPBOARD_OFFER","token":")" +
                                                       token + R"(","files":[)" + list + "]}");
    // The intent and staging path are read from the reply to the offer, not from its follow-ups.
    const json::Value result = result_of(outcome);
    return Offered{member_text(result, "receiverIntent"), member_text(result, "stagingPath"),
                   outcome.follow_ups};
  }

  // The peer's transfer request for one offered file, addressed to `intent`.
  DispatchOutcome request(const std::string& intent, const std::string& name, std::size_t size) {
    // Each request gets a fresh sender task id, "send_1", "send_2" and so on. destDirectory
    // carries the receiver intent, which is how a receive gets bound to an offer.
    ++sender_task_;
    return control(kHost, R"({"type":"FILE_TRANSFER_REQUEST","taskId":"send_)" +
                              std::to_string(sender_task_) + R"(","fileName":")" + name +
                              R"(","fileSize":)" + std::to_string(size) +
                              R"(,"sessionId":"s","destDirectory":")" + intent + R"("})");
  }

  // Receives `name` with `content` in one chunk under `intent`.
  void deliver(const std::string& intent, const std::string& name, const std::string& content) {
    // An empty taskId means the request was refused. The ASSERT then returns from deliver() only,
    // and the test goes on with that failure recorded.
    const std::string task =
        member_text(result_of(request(intent, name, content.size())), "taskId");
    ASSERT_FALSE(task.empty()) << name;
    // A zero-size file is sent no chunk, since the request alone has nothing more to write.
    if (content.empty()) return;
    // The whole content goes as one chunk at offset 0. The chunk's follow-ups are kept so tests
    // can check what finishing a file produced.
    last_chunk_ = chunk(kHost, task, 0, content);
    (void)written();  // the chunk's acknowledgement
  }

  // One maintenance tick, where refused publications are retried and superseded or retired offers
  // are removed. Returns the messages the tick produced.
  std::vector<StampedMessage> maintenance() { return state_.features.maintenance_tick(state_); }

  int sender_task_ = 0;
  AgentMessages last_chunk_;
};

// A two-file offer: the intent is 39 characters, the staging folder is private (0700) and the
// staged files are 0600. The clipboard is written once, with both staged paths in offer order, and
// only after the last file has landed.
TEST_F(FileClipboardTest, AnOfferIsStagedReceivedAndPublished) {
  const Offered offered = offer("tok-1", {"a b.txt:5", "empty.txt:0"});
  EXPECT_TRUE(files::looks_like_receive_intent(offered.intent)) << offered.intent;
  EXPECT_EQ(offered.intent.size(), 39u);
  EXPECT_EQ(fs::path(offered.staging).parent_path(), root_ / ".file-clipboard-staging");
  EXPECT_THAT(kinds(offered.follow_ups),
              ElementsAre("outbound_control FILE_CLIPBOARD_PASTE_REQUEST", "file.clipboard_offer"));
  const json::Value& paste = event_payload(offered.follow_ups, "outbound_control");
  EXPECT_EQ(text_of(paste),
            R"({"type":"FILE_CLIPBOARD_PASTE_REQUEST","token":"tok-1","receiverIntent":")" +
                offered.intent + R"("})");
  struct stat st {};
  ASSERT_EQ(::stat(offered.staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  deliver(offered.intent, "empty.txt", "");
  // The empty file alone does not complete the offer; a b.txt is still due.
  EXPECT_TRUE(pasteboard_->file_writes().empty()) << "published before every file landed";
  deliver(offered.intent, "a b.txt", "hello");

  const std::vector<std::string> staged{(offered.staging / "a b.txt").string(),
                                        (offered.staging / "empty.txt").string()};
  // One write, whose element is the whole list of staged paths.
  ASSERT_THAT(pasteboard_->file_writes(), ElementsAre(staged));
  EXPECT_THAT(kinds(last_chunk_),
              ElementsAre("file.progress", "outbound_control FILE_TRANSFER_COMPLETED",
                          "file.clipboard_local_available", "file.completed"));
  const json::Value& available = event_payload(last_chunk_, "file.clipboard_local_available");
  EXPECT_EQ(member_text(available, "token"), "tok-1");
  EXPECT_EQ(member_text(available, "receiverIntent"), offered.intent);
  // The event reports the pasteboard's change count from the publication, so a later change can be
  // told apart.
  EXPECT_EQ(available.find("pasteboardChangeCount")->as_unsigned(),
            pasteboard_->current_change_count());
  ASSERT_EQ(::stat(staged[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A request for a name outside the offer's list is refused. A receive without an intent lands in
// the received root, and even after a tick it never touches the pasteboard.
TEST_F(FileClipboardTest, OnlyOfferedFilesAreTakenAndOrdinaryReceivesNeverReachTheClipboard) {
  const Offered offered = offer("tok", {"wanted.txt:3"});
  EXPECT_THAT(error_of(request(offered.intent, "other.txt", 3)),
              HasSubstr("FILE_TRANSFER_REQUEST does not match approved clipboard manifest"));
  // A file sent the ordinary way lands in the received root, and only there.
  const std::string task = request_receive("plain.txt", 0);
  EXPECT_FALSE(task.empty());
  EXPECT_TRUE(fs::exists(root_ / "plain.txt"));
  maintenance();
  EXPECT_TRUE(pasteboard_->file_writes().empty());
}

// How an offer is removed when superseded depends on its stage. Unpublished and idle: at once.
// Published: kept, but it accepts no more requests. With a receive running: kept until that
// receive ends and a tick runs.
TEST_F(FileClipboardTest, ALaterOfferSupersedesTheEarlierOne) {
  // Not yet on the clipboard: removed at once with its folder.
  const Offered unused = offer("first", {"x.txt:0"});
  offer("second", {"y.txt:0"});
  EXPECT_FALSE(fs::exists(unused.staging));

  // On the clipboard: its files stay for as long as it may be pasted.
  const Offered third = offer("third", {"z.txt:0"});
  deliver(third.intent, "z.txt", "");
  ASSERT_EQ(pasteboard_->file_writes().size(), 1u);
  const Offered fourth = offer("fourth", {"w.txt:4"});
  EXPECT_TRUE(fs::exists(third.staging / "z.txt"));
  // The superseded offer's intent takes no more files.
  EXPECT_THAT(error_of(request(third.intent, "z.txt", 0)),
              HasSubstr("unknown or expired approved receive intent"));

  // Still arriving: kept until its receive ends.
  const std::string running = member_text(result_of(request(fourth.intent, "w.txt", 4)), "taskId");
  offer("fifth", {"v.txt:0"});
  EXPECT_TRUE(fs::exists(fourth.staging));
  chunk(kHost, running, 0, "data");
  (void)written();
  maintenance();
  // The chunk finished the receive, and the tick then removed the superseded folder.
  EXPECT_FALSE(fs::exists(fourth.staging));
}

// Repeating a token is refused while the earlier offer with that token still has a receive under
// way.
TEST_F(FileClipboardTest, TheSameTokenAgainWaitsForItsReceives) {
  const Offered offered = offer("tok", {"big.bin:10"});
  ASSERT_FALSE(member_text(result_of(request(offered.intent, "big.bin", 10)), "taskId").empty());
  EXPECT_THAT(
      error_of(control(
          kHost,
          R"({"type":"FILE_CLIPBOARD_OFFER","token":"tok","files":[{"fileName":"big.bin","fileSize":10,"isDirectory":false}]})")),
      HasSubstr("duplicate FILE_CLIPBOARD_OFFER token has active receives"));
}

// A refused write is counted in the clipboard's health and the staged file stays. The next tick
// publishes it and emits the available event once, and the tick after that has nothing to do.
TEST_F(FileClipboardTest, ARefusedPublicationIsRetriedAndRecorded) {
  pasteboard_->set_refusing_writes(true);
  const Offered offered = offer("tok", {"a.txt:0"});
  deliver(offered.intent, "a.txt", "");
  const ClipboardHealthReport health = state_.features.clipboard->health();
  ASSERT_TRUE(health.last_failure);
  EXPECT_EQ(health.failure_count, 1u);
  EXPECT_TRUE(fs::exists(offered.staging / "a.txt")) << "a refused publication loses nothing";

  pasteboard_->set_refusing_writes(false);
  const std::vector<StampedMessage> ticked = maintenance();
  ASSERT_EQ(pasteboard_->files(), std::vector<std::string>{(offered.staging / "a.txt").string()});
  ASSERT_EQ(ticked.size(), 1u);
  EXPECT_EQ(std::get<msg::FileEvent>(ticked[0].message).event_type,
            "file.clipboard_local_available");
  EXPECT_TRUE(maintenance().empty()) << "published once";
}

// Time alone does not retire a publication while the clipboard still holds its files. Once
// something else is copied, the first tick notes it as unreferenced, and the folder is removed 60
// s after that, not at 59 s.
TEST_F(FileClipboardTest, APublicationRetiresAMinuteAfterTheClipboardMovedOn) {
  const Offered offered = offer("tok", {"a.txt:0"});
  deliver(offered.intent, "a.txt", "");
  clock_->advance(120s);
  maintenance();
  EXPECT_TRUE(fs::exists(offered.staging)) << "still on the clipboard";

  pasteboard_->copy(clipboard::PasteboardContent{.text = "the user copied text",
                                                 .png = std::nullopt,
                                                 .rtf = std::nullopt,
                                                 .html = std::nullopt});
  maintenance();  // first seen unreferenced
  clock_->advance(59s);
  maintenance();
  EXPECT_TRUE(fs::exists(offered.staging));
  clock_->advance(1s);
  maintenance();
  EXPECT_FALSE(fs::exists(offered.staging));
}

// With a Desktop folder in the home, the delivered file goes there. The pasteboard is neither
// written nor retried, and the staging folder is removed at the next tick.
TEST_F(FileClipboardTest, WithADesktopTheFilesGoThereAndTheClipboardIsLeftAlone) {
  fs::create_directories(dir_ / "home" / "Desktop");
  pasteboard_->copy_files({"/somewhere/the users own copy"});
  const Offered offered = offer("tok", {"a.txt:0"});
  deliver(offered.intent, "a.txt", "");
  EXPECT_TRUE(fs::exists(dir_ / "home" / "Desktop" / "a.txt"));
  // Writing no files would have emptied the user's clipboard.
  EXPECT_TRUE(pasteboard_->file_writes().empty());
  EXPECT_EQ(pasteboard_->files(), std::vector<std::string>{"/somewhere/the users own copy"});
  maintenance();
  EXPECT_TRUE(pasteboard_->file_writes().empty()) << "not retried either";
  EXPECT_FALSE(fs::exists(offered.staging));
}

// The expected text either names an event, which must be the only follow-up and whose payload must
// equal the reply, or is part of the refusal. A destDirectory without receiverIntent is accepted,
// whitespace or empty tokens are refused, and directory entries in an offer are refused.
TEST_F(FileClipboardTest, ThePeersOtherDocumentsAreCheckedAndReported) {
  struct Case {
    std::string document;
    std::string event_or_refusal;
  };
  const std::vector<Case> cases{
      {R"({"type":"FILE_CLIPBOARD_PASTE_ARM","token":"t"})", "file.clipboard_paste_arm"},
      {R"({"type":"FILE_CLIPBOARD_PASTE_ARM","token":" "})",
       "FILE_CLIPBOARD_PASTE_ARM missing token"},
      {R"({"type":"FILE_CLIPBOARD_PASTE_REQUEST","token":"t","receiverIntent":"intent_x"})",
       "file.clipboard_paste_request"},
      {R"({"type":"FILE_CLIPBOARD_PASTE_REQUEST","token":"t","destDirectory":"/tmp"})",
       "file.clipboard_paste_request"},
      {R"({"type":"FILE_CLIPBOARD_PASTE_REQUEST","token":"t","receiverIntent":" "})",
       "FILE_CLIPBOARD_PASTE_REQUEST missing token or destination intent"},
      {R"({"type":"FILE_CLIPBOARD_CONSUMED","token":"t"})", "file.clipboard_consumed"},
      {R"({"type":"FILE_CLIPBOARD_CONSUMED","token":""})", "FILE_CLIPBOARD_CONSUMED missing token"},
      {R"({"type":"FILE_CLIPBOARD_LOCAL_AVAILABLE","token":"t","files":["/x"]})",
       "file.clipboard_local_available"},
      {R"({"type":"FILE_CLIPBOARD_OFFER","token":"t","files":[{"fileName":"d","fileSize":0,"isDirectory":true}]})",
       "clipboard_directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const DispatchOutcome outcome = control(kHost, c.document);
    if (c.event_or_refusal.starts_with("file.")) {
      EXPECT_THAT(kinds(outcome.follow_ups), ElementsAre(c.event_or_refusal));
      EXPECT_EQ(text_of(result_of(outcome)),
                text_of(event_payload(outcome.follow_ups, c.event_or_refusal)));
    } else {
      EXPECT_THAT(error_of(outcome), HasSubstr(c.event_or_refusal));
    }
  }
}

// The offer already sent its paste request, so an arm for the same token adds only its own event.
TEST_F(FileClipboardTest, AnArmAsksForAnOfferOnlyOnce) {
  offer("tok", {"a.txt:0"});
  const DispatchOutcome armed =
      control(kHost, R"({"type":"FILE_CLIPBOARD_PASTE_ARM","token":"tok"})");
  // The offer asked for its files when it came.
  EXPECT_THAT(kinds(armed.follow_ups), ElementsAre("file.clipboard_paste_arm"));
}

// The new route list holds only kController, so kHost's route ends and its unpublished offer's
// staging folder goes with it.
TEST_F(FileClipboardTest, TheEndOfARouteRemovesItsUnpublishedOffers) {
  const Offered offered = offer("tok", {"a.txt:4"});
  state_.routes.replace_routes(2, {route(kController, "controller")}, state_.features);
  EXPECT_FALSE(fs::exists(offered.staging));
}

}  // namespace
}  // namespace kivo::agent
