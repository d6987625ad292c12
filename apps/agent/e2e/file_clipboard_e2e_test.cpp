// Files copied on the peer's side and pasted here, through the built agent,
// the stand-in service and a private X server: the peer's offer is staged,
// its files pushed chunk by chunk land in the private staging folder, and
// another X client pastes them as file URLs. Files dropped by the peer land
// on the Desktop, or are refused when it is a link. (An agent without HOME
// does not start; the drop without one is tested on the agent's own.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_session.hpp"
#include "file_e2e_support.hpp"
#include "kivo/core/json_parse.hpp"
#include "kivo/testing/command_output.hpp"
#include "kivo/testing/temp_dir.hpp"
#include "kivo/testing/xvfb_server.hpp"

namespace kivo::agent::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::BulkFrame;
using ::testing::HasSubstr;
namespace msg = protocol::agent_msg;

// Installed by ReplaceRoutes in start() and carried by every FileCommand, FileData frame and
// expected reply; all must use the same id.
constexpr std::uint64_t kRoute = 7;
// push slices content into pieces of this size; the last piece may be shorter.
constexpr std::size_t kChunk = kFileChunk;

// "intent_" and 32 lower-case hex digits.
bool looks_like_intent(const std::string& text) {
  // 39 is 7 for "intent_" plus 32 digits. find_first_not_of starts at 7, so only the digit part is
  // checked, and upper-case hex is rejected.
  return text.size() == 39 && text.starts_with("intent_") &&
         text.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
}

// What another X client pastes as `target`; empty when nothing is offered.
std::string paste(const std::string& display, const std::string& target) {
  // xclip's errors go to /dev/null, so a failed read gives empty output.
  return kivo::testing::command_output("DISPLAY=" + display + " xclip -o -selection clipboard -t " +
                                       target + " 2>/dev/null");
}

// A comma-separated list of `count` file entries named f0.bin, f1.bin, ..., each of `size` bytes;
// for example, file_list(2, 1) gives two one-byte entries. OfferLimits wraps it in an offer's
// "files" array.
std::string file_list(std::size_t count, std::uint64_t size) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) list += ",";
    list += R"({"fileName":"f)" + std::to_string(i) + R"(.bin","fileSize":)" +
            std::to_string(size) + R"(,"isDirectory":false})";
  }
  return list;
}

class FileClipboardE2eTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> environment = {}) {
    if (!kivo::testing::XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    if (kivo::testing::find_executable("xclip").empty()) GTEST_SKIP() << "xclip is not installed";
    ASSERT_TRUE(xvfb_.start()) << xvfb_.last_error();
    // TMPDIR points at temp_, so the staging folder is created under it, which the first test
    // checks through stagingPath's parent.
    environment.push_back("TMPDIR=" + temp_.path().string());
    ASSERT_EQ(session_.start({.display = xvfb_.display_name(),
                              .environment = std::move(environment),
                              .on_media_frame = {},
                              .on_document = {}}),
              "");
    ASSERT_TRUE(session_.command(protocol::ReplaceRoutes{1, {host_route(kRoute)}}));
  }

  void TearDown() override {
    if (session_.running()) {
      EXPECT_EQ(session_.quit(), 0) << session_.agent().standard_error();
      EXPECT_TRUE(session_.service().violations().empty());
    }
  }

  // The "file_result" payload, or the "error" detail as {"error": ...}.
  json::Value control(const std::string& document) {
    // The document is dereferenced unchecked; callers pass literal JSON.
    auto reply = session_.command(
        protocol::FileCommand{kRoute, protocol::FileControlCommand{*json::parse(document)}});
    EXPECT_TRUE(reply && reply->envelope);
    if (!reply || !reply->envelope) return {};
    if (const auto* result = std::get_if<msg::FileResult>(&reply->envelope->message)) {
      return result->payload;
    }
    if (const auto* error = std::get_if<msg::Error>(&reply->envelope->message)) {
      // The error's detail is preferred, with message_key as the fallback. It is wrapped as
      // {"error": ...} so tests read refusals with member_text just like result fields.
      return json::Value(
          json::Object{{"error", error->error.detail.value_or(error->error.message_key)}});
    }
    ADD_FAILURE() << reply->raw;
    return {};
  }

  // The peer's transfer request; the agent's receive task id, or the error.
  json::Value request(const std::string& name, std::size_t size, const std::string& extra) {
    // The counter gives each request a distinct taskId: send_peer_1, send_peer_2, and so on.
    ++sender_task_;
    // `extra` is spliced in just before the closing brace, so it must begin with a comma, e.g.
    // R"(,"uiMode":"drop")".
    return control(R"({"type":"FILE_TRANSFER_REQUEST","taskId":"send_peer_)" +
                   std::to_string(sender_task_) + R"(","fileName":")" + name + R"(","fileSize":)" +
                   std::to_string(size) + R"(,"sessionId":"s1")" + extra + "}");
  }

  // Pushes the file chunk by chunk, each after the previous acknowledgement.
  void push(const std::string& task, std::string_view content) {
    // Empty content sends no frame. Waiting for a FileAck after each write keeps one chunk in
    // flight, and any other frame kind arriving there fails the test.
    for (std::size_t offset = 0, index = 0; offset < content.size(); offset += kChunk, ++index) {
      const std::string_view piece = content.substr(offset, kChunk);
      ASSERT_TRUE(session_.service().write_bulk_frame(
          BulkFrame{BulkFrame::FileData{kRoute, 0, task, static_cast<std::uint32_t>(index),
                                        protocol::Bytes(piece.begin(), piece.end())}},
          kAgentPatience));
      auto frame = session_.service().next_bulk_frame(kAgentPatience);
      ASSERT_TRUE(frame.has_value());
      ASSERT_TRUE(std::holds_alternative<BulkFrame::FileAck>(frame->value));
    }
  }

  // Waits until another client pastes `expected` as text/uri-list.
  bool pasted_eventually(const std::string& expected) {
    // Polls every 50 ms until kAgentPatience runs out, because the agent takes ownership of the
    // selection at its own pace.
    const auto deadline = std::chrono::steady_clock::now() + kAgentPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (paste(xvfb_.display_name(), "text/uri-list") == expected) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  kivo::testing::XvfbServer xvfb_;
  kivo::testing::TempDir temp_;
  AgentSession session_;
  int sender_task_ = 0;
};

TEST_F(FileClipboardE2eTest, OfferedFilesAreStagedAndPastedAsFileUrls) {
  start();
  const std::string first = content_of(40000, 1);
  const std::string second = content_of(0, 2);
  const json::Value offered =
      control(R"({"type":"FILE_CLIPBOARD_OFFER","token":"copy-1","files":[)"
              R"({"fileName":"report 1.bin","fileSize":40000,"isDirectory":false},)"
              R"({"fileName":"empty.txt","fileSize":0,"isDirectory":false}]})");
  // The receiver intent is later passed as destDirectory, which ties each transfer request to this
  // offer's manifest.
  const std::string intent = member_text(offered, "receiverIntent");
  ASSERT_TRUE(looks_like_intent(intent)) << json::to_string(offered);
  const fs::path staging = member_text(offered, "stagingPath");
  // TMPDIR/kivo-clipboard/.file-clipboard-staging holds one folder per offer; stagingPath names
  // this offer's folder.
  EXPECT_EQ(staging.parent_path(), temp_.path() / "kivo-clipboard" / ".file-clipboard-staging");

  const std::string destination = R"(,"destDirectory":")" + intent + R"(")";
  push(member_text(request("report 1.bin", first.size(), destination), "taskId"), first);
  // The empty file is requested but never pushed, since it has no chunks; it still has to appear
  // in the pasted list.
  ASSERT_FALSE(member_text(request("empty.txt", 0, destination), "taskId").empty());

  // text/uri-list ends every line with "\r\n" and writes the space as %20. The gnome format below
  // starts with "copy", separates lines with "\n" and has no trailing newline.
  ASSERT_TRUE(pasted_eventually("file://" + (staging / "report%201.bin").string() + "\r\nfile://" +
                                (staging / "empty.txt").string() + "\r\n"))
      << paste(xvfb_.display_name(), "text/uri-list");
  EXPECT_EQ(paste(xvfb_.display_name(), "x-special/gnome-copied-files"),
            "copy\nfile://" + (staging / "report%201.bin").string() + "\nfile://" +
                (staging / "empty.txt").string());
  EXPECT_EQ(read_file(staging / "report 1.bin"), first);
  struct stat st {};
  ASSERT_EQ(::stat((staging / "report 1.bin").c_str(), &st), 0);
  // The staged file must be owner read/write only (0600) and its folder owner-only (0700).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file the offer does not name is refused at the intent.
  EXPECT_THAT(member_text(request("other.bin", 1, destination), "error"),
              HasSubstr("does not match approved clipboard manifest"));
}

TEST_F(FileClipboardE2eTest, OfferLimits) {
  start();
  struct Case {
    std::string files;
    std::string refusal;  // empty: accepted
  };
  // 5 << 30 is 5 GiB. The cases put the limits between 128 and 129 files, and between a 10 GiB and
  // a 12 GiB total (two files of 5 and of 6 GiB).
  const std::uint64_t five_gib = 5ULL << 30;
  const std::vector<Case> cases{
      {file_list(128, 1), ""},
      {file_list(129, 1), "FILE_CLIPBOARD_OFFER contains too many files"},
      {file_list(2, five_gib), ""},
      {file_list(2, five_gib + (1ULL << 30)),
       "FILE_CLIPBOARD_OFFER total size exceeds receiver limit"},
  };
  // Each offer gets a fresh token, t1 to t4, so no case reuses an earlier offer's token.
  int token = 0;
  for (const Case& c : cases) {
    // Failures are labelled with the expected refusal text, which is empty for accepted cases.
    SCOPED_TRACE(c.refusal);
    const json::Value answer = control(R"({"type":"FILE_CLIPBOARD_OFFER","token":"t)" +
                                       std::to_string(++token) + R"(","files":[)" + c.files + "]}");
    if (c.refusal.empty()) {
      EXPECT_TRUE(looks_like_intent(member_text(answer, "receiverIntent")))
          << json::to_string(answer);
    } else {
      EXPECT_THAT(member_text(answer, "error"), HasSubstr(c.refusal));
    }
  }
}

TEST_F(FileClipboardE2eTest, ADropLandsOnTheDesktop) {
  start();
  // The Desktop is created under the session's home before the drop request, since the file is
  // expected to land there.
  fs::create_directories(session_.home() / "Desktop");
  const std::string content = content_of(20000, 3);
  // A drop carries uiMode "drop" and no destDirectory.
  const json::Value accepted = request("dropped.bin", content.size(), R"(,"uiMode":"drop")");
  push(member_text(accepted, "taskId"), content);
  const fs::path landed = session_.home() / "Desktop" / "dropped.bin";
  const auto deadline = std::chrono::steady_clock::now() + kAgentPatience;
  // Each status query both passes time and fails the test at once if the agent no longer answers.
  while (!fs::exists(landed) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(session_.query_status());
  }
  EXPECT_EQ(read_file(landed), content);
}

TEST_F(FileClipboardE2eTest, ADropOntoADesktopThatIsALinkIsRefused) {
  start();
  fs::create_directories(temp_.path() / "elsewhere");
  // The home's Desktop is made a link to a folder elsewhere under temp_.
  fs::create_directory_symlink(temp_.path() / "elsewhere", session_.home() / "Desktop");
  EXPECT_THAT(member_text(request("dropped.bin", 1, R"(,"uiMode":"drop")"), "error"),
              HasSubstr("staging root is a symlink"));
  // The refusal must come before anything is written through the link.
  EXPECT_TRUE(fs::is_empty(temp_.path() / "elsewhere"));
}

}  // namespace
}  // namespace kivo::agent::e2e
