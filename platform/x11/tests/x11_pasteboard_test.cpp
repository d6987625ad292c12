/*
 * Tests X11Pasteboard against an Xvfb server, with xclip as the other client. xclip runs under
 * fork and execv with pipes, both to paste what the pasteboard offers and to copy data that the
 * pasteboard then reads. A ScriptedOwner owns CLIPBOARD over xcb on its own thread and answers
 * only as scripted, so that conversions stall. The tests cover each offered target, INCR transfers
 * beyond xclip's piece length, change counting, size limits, timeouts, a lost server and file
 * lists. Most of them skip when Xvfb or xclip is missing.
 */
#include "kivo/x11/x11_pasteboard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivo/testing/eventually.hpp"
#include "kivo/testing/temp_dir.hpp"
#include "kivo/testing/xvfb_server.hpp"

namespace kivo::x11 {
namespace {

using clipboard::Bytes;
using clipboard::ClipboardError;
using clipboard::PasteboardContent;
using kivo::testing::eventually;
using kivo::testing::XvfbServer;

// A 64 MiB read limit, far above any data used here, so nothing is left out as oversize.
constexpr std::size_t kNoLimit = 64 * 1024 * 1024;
// Past xclip's own piece length (a quarter of the server's extended request
// limit, 1 MiB on Xvfb): it answers in INCR pieces.
constexpr std::size_t kIncrBytes = 3 * 1024 * 1024;

bool xclip_available() {
  // Only this fixed path is checked; Xclip executes the same path.
  return ::access("/usr/bin/xclip", X_OK) == 0;
}

// An xclip process with its standard input and output on pipes.
class Xclip {
 public:
  Xclip(const std::string& display, std::vector<std::string> arguments) {
    int in[2];
    int out[2];
    // If a pipe fails, pid_ and every descriptor stay -1; feed's write then fails at once, and
    // output() waits out its limit and returns nullopt.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // "-selection clipboard" puts every invocation on CLIPBOARD rather than xclip's default
    // PRIMARY.
    std::vector<std::string> args{"xclip", "-display", display, "-selection", "clipboard"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings in args, which outlive the execv call.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    // In the child, stdin and stdout move onto the pipe ends; the O_CLOEXEC originals close at
    // exec.
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      // Its chatter while it serves a copy is of no use here.
      const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null_fd >= 0) ::dup2(null_fd, STDERR_FILENO);
      ::execv("/usr/bin/xclip", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Xclip() {
    // Closing stdin first lets a reading xclip finish; SIGTERM then stops one that is still
    // serving a copy, and waitpid reaps it.
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    // pid_ is -1 once output() has reaped the child, so it is never killed or waited on twice.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Xclip(const Xclip&) = delete;
  Xclip& operator=(const Xclip&) = delete;

  void feed(const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t wrote = ::write(stdin_, data.data() + done, data.size() - done);
      // Retries writes interrupted by a signal; any other failure or a zero-byte write stops the
      // loop, leaving data only partly sent.
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    // Closing stdin is the end of input that xclip waits for before it takes the selection.
    close_stdin();
  }

  // Everything it prints until it exits; empty when it fails or does not
  // end within the limit.
  std::optional<std::string> output() {
    std::string text;
    // Uses the same limit that eventually uses for its default wait.
    const auto deadline = std::chrono::steady_clock::now() + kivo::testing::kEventuallyLimit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // On timeout, returns without reaping; the destructor then kills and waits for the child.
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{stdout_, POLLIN, 0};
      // A poll that times out or is interrupted loops back to check the deadline again.
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(stdout_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // EOF or a read error ends the loop, and the child is then reaped.
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A nonzero exit gives nullopt even when some output arrived, as when a target is not offered
    // (see OnlyTheWrittenTypesAreOffered).
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
  }

 private:
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

std::optional<std::string> paste(const std::string& display, const std::string& target) {
  // "-o -t target" asks the current owner for that target and prints the answer.
  Xclip xclip(display, {"-o", "-t", target});
  return xclip.output();
}

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}
std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A PNG signature, then every byte value over and over, zeros included.
Bytes png_like(std::size_t size) {
  Bytes bytes{0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};
  // After the 8 signature bytes, byte i is i * 7 cut to 8 bits; 7 shares no factor with 256, so
  // all 256 values occur. A size under 8 still returns the 8 signature bytes.
  for (std::size_t i = 0; bytes.size() < size; ++i)
    bytes.push_back(static_cast<std::uint8_t>(i * 7));
  return bytes;
}

std::string text_of_size(std::size_t size) {
  std::string text;
  // Cycles through a to z, so even megabytes of it stay plain ASCII.
  for (std::size_t i = 0; text.size() < size; ++i) text.push_back(static_cast<char>('a' + i % 26));
  return text;
}

class X11PasteboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    if (!xclip_available()) GTEST_SKIP() << "xclip is not installed";
    ASSERT_TRUE(server_.start()) << server_.last_error();
  }

  X11Pasteboard::Options options() const {
    X11Pasteboard::Options options;
    options.display_name = server_.display_name();
    return options;
  }

  // The window that owns CLIPBOARD now, asked on a connection of its own.
  xcb_window_t clipboard_owner() const {
    // A separate connection for each call keeps this query apart from the pasteboard's and xclip's
    // connections.
    xcb_connection_t* c = xcb_connect(server_.display_name().c_str(), nullptr);
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
    xcb_window_t owner = XCB_NONE;
    if (atom != nullptr) {
      xcb_get_selection_owner_reply_t* reply =
          xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
      // A failed reply leaves XCB_NONE, which copy() treats as no new owner yet.
      if (reply != nullptr) owner = reply->owner;
      std::free(reply);
    }
    std::free(atom);
    xcb_disconnect(c);
    return owner;
  }

  // Copies `data` as `target` with xclip, which keeps serving it, and waits
  // until xclip owns CLIPBOARD and `pasteboard` has counted a change. (The
  // count alone could have moved for the end of the previous owner.)
  std::unique_ptr<Xclip> copy(X11Pasteboard& pasteboard, const std::string& target,
                              const std::string& data) {
    // A failing change_count counts as 0 here.
    const std::uint64_t before = pasteboard.change_count().value_or(0);
    // Recorded before xclip starts, so the wait below looks for a different owner than this one.
    const xcb_window_t previous = clipboard_owner();
    auto xclip = std::make_unique<Xclip>(server_.display_name(),
                                         std::vector<std::string>{"-i", "-quiet", "-t", target});
    xclip->feed(data);
    // xclip reads all of a few megabytes before it takes the selection,
    // which on a loaded machine can take a while.
    EXPECT_TRUE(eventually(
        [&] {
          const xcb_window_t owner = clipboard_owner();
          return owner != XCB_NONE && owner != previous;
        },
        std::chrono::seconds(30)));
    // A failing change_count counts as unchanged.
    EXPECT_TRUE(eventually([&] { return pasteboard.change_count().value_or(before) != before; }));
    // The caller must keep the returned Xclip alive: destroying it kills xclip and its copy with
    // it.
    return xclip;
  }

  XvfbServer server_;
};

TEST_F(X11PasteboardTest, OtherClientsPasteEveryTypeWeWrite) {
  X11Pasteboard pasteboard(options());
  PasteboardContent content;
  content.text = "grüße, 世界\nzwei";
  // 4096 bytes: the 8 signature bytes, then 4088 generated ones.
  content.png = png_like(4096);
  content.rtf = bytes_of("{\\rtf1\\ansi hello}");
  content.html = bytes_of("<b>fett</b> & <i>schräg</i>");
  auto written = pasteboard.write(content);
  ASSERT_TRUE(written) << written.error().display();
  // Four types are written, but they are offered under six targets: text under two names and RTF
  // under two names.
  EXPECT_EQ(written->types_written, 4u);

  const std::vector<std::pair<std::string, std::string>> cases{
      {"UTF8_STRING", *content.text},
      {"text/plain;charset=utf-8", *content.text},
      {"image/png", text_of(*content.png)},
      {"text/rtf", text_of(*content.rtf)},
      {"application/rtf", text_of(*content.rtf)},
      {"text/html", text_of(*content.html)},
  };
  for (const auto& [target, expected] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(paste(server_.display_name(), target), expected);
  }
  // xclip prints TARGETS as atom names; each expected target must occur somewhere in that text.
  const std::optional<std::string> targets = paste(server_.display_name(), "TARGETS");
  ASSERT_TRUE(targets);
  for (const auto& [target, expected] : cases) EXPECT_NE(targets->find(target), std::string::npos);
}

TEST_F(X11PasteboardTest, OnlyTheWrittenTypesAreOffered) {
  X11Pasteboard pasteboard(options());
  PasteboardContent content;
  content.html = bytes_of("<p>only html</p>");
  ASSERT_TRUE(pasteboard.write(content));
  EXPECT_EQ(paste(server_.display_name(), "text/html"), "<p>only html</p>");
  // For targets that are not offered, xclip exits nonzero and paste gives nullopt.
  EXPECT_FALSE(paste(server_.display_name(), "UTF8_STRING"));
  EXPECT_FALSE(paste(server_.display_name(), "image/png"));
}

TEST_F(X11PasteboardTest, ALongTypeGoesOutInIncrPieces) {
  X11Pasteboard pasteboard(options());
  PasteboardContent content;
  // 3 MiB plus 12345 bytes is past xclip's piece length, so the paste goes in INCR pieces.
  content.png = png_like(kIncrBytes + 12345);
  ASSERT_TRUE(pasteboard.write(content));
  const std::optional<std::string> pasted = paste(server_.display_name(), "image/png");
  ASSERT_TRUE(pasted);
  // EXPECT_TRUE on == keeps megabytes of data out of the failure message; only the size is
  // printed.
  EXPECT_TRUE(*pasted == text_of(*content.png)) << "pasted " << pasted->size() << " bytes";
}

TEST_F(X11PasteboardTest, OurWriteIsCountedOnceAndReadFromOurCopy) {
  X11Pasteboard pasteboard(options());
  // start is whatever count the new pasteboard begins with, not necessarily zero.
  const std::uint64_t start = pasteboard.change_count().value();
  PasteboardContent content;
  content.text = "from the peer";
  auto first = pasteboard.write(content);
  ASSERT_TRUE(first);
  // Each write returns a count one higher than before.
  EXPECT_EQ(first->change_count, start + 1);
  content.text = "again from the peer";
  auto second = pasteboard.write(content);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->change_count, start + 2);

  // The server's notifications of our own takeovers have come back by now.
  EXPECT_EQ(pasteboard.change_count().value(), start + 2);
  auto snapshot = pasteboard.read(kNoLimit);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(snapshot->change_count, start + 2);
  // Read back from the pasteboard's own copy, the second content written.
  EXPECT_EQ(snapshot->content, content);
  // Reading does not change the count either.
  EXPECT_EQ(pasteboard.change_count().value(), start + 2);
}

TEST_F(X11PasteboardTest, AnotherClientsCopyIsAChangeAndIsRead) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases{
      {"short", "copied by xclip: ünïcödé"},
      {"incr", text_of_size(kIncrBytes)},
  };
  X11Pasteboard pasteboard(options());
  PasteboardContent ours;
  ours.text = "ours first";
  // The pasteboard owns the selection first, so the first xclip copy takes over from it.
  ASSERT_TRUE(pasteboard.write(ours));
  // Each copy is kept until the next has taken over, so that the end of
  // one xclip is not mistaken for the next copy.
  std::unique_ptr<Xclip> xclip;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xclip = copy(pasteboard, "UTF8_STRING", c.text);
    // Taken after copy() has seen the change; the snapshot must carry the same count.
    const std::uint64_t count = pasteboard.change_count().value();
    auto snapshot = pasteboard.read(kNoLimit);
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    EXPECT_EQ(snapshot->change_count, count);
    ASSERT_TRUE(snapshot->content.text);
    // Compared with == to keep megabytes of text out of failure messages.
    EXPECT_TRUE(*snapshot->content.text == c.text) << snapshot->content.text->size() << " bytes";
    // Only UTF8_STRING was copied, so no other type is filled and nothing is reported as oversize.
    EXPECT_FALSE(snapshot->content.png);
    EXPECT_FALSE(snapshot->oversize_bytes);
  }
}

TEST_F(X11PasteboardTest, EachTypeOfAnotherOwnerIsReadAsTheEngineTakesIt) {
  struct Case {
    const char* target;
    std::string copied;
    PasteboardContent expected;
  };
  const auto text = [](std::string value) {
    PasteboardContent content;
    content.text = std::move(value);
    return content;
  };
  const auto png = [](Bytes value) {
    PasteboardContent content;
    content.png = std::move(value);
    return content;
  };
  const auto rtf = [](std::string value) {
    PasteboardContent content;
    content.rtf = bytes_of(value);
    return content;
  };
  const auto html = [](std::string value) {
    PasteboardContent content;
    content.html = bytes_of(value);
    return content;
  };
  // Each case copies one target with xclip. Every text target, STRING included, lands in
  // content.text as UTF-8; both RTF targets land in content.rtf, and HTML in content.html.
  const std::vector<Case> cases{
      {"UTF8_STRING", "gr\xc3\xbc\xc3\x9f", text("gr\xc3\xbc\xc3\x9f")},
      {"text/plain;charset=utf-8", "plain", text("plain")},
      // Latin-1.
      {"STRING", "gr\xfc\xdf", text("gr\xc3\xbc\xc3\x9f")},
      {"image/png", text_of(png_like(70'000)), png(png_like(70'000))},
      {"text/rtf", "{\\rtf1 a}", rtf("{\\rtf1 a}")},
      {"application/rtf", "{\\rtf1 b}", rtf("{\\rtf1 b}")},
      {"text/html", "<i>x</i>", html("<i>x</i>")},
      // UTF-16LE with its byte order mark, as some browsers copy HTML.
      {"text/html", std::string("\xff\xfe<\0b\0>\0\xfc\0", 10), html("<b>\xc3\xbc")},
  };
  X11Pasteboard pasteboard(options());
  std::unique_ptr<Xclip> xclip;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Move assignment destroys the previous xclip only after copy() has seen the new one take
    // over.
    xclip = copy(pasteboard, c.target, c.copied);
    auto snapshot = pasteboard.read(kNoLimit);
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    EXPECT_EQ(snapshot->content, c.expected);
  }
}

TEST_F(X11PasteboardTest, ATypeOverTheLimitIsLeftOutWithItsLength) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t limit;
  };
  // One answer in a single property, one in INCR pieces.
  const std::vector<Case> cases{
      {"single", 200'000, 100'000},
      {"incr", kIncrBytes, 1'000'000},
  };
  X11Pasteboard pasteboard(options());
  std::unique_ptr<Xclip> xclip;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xclip = copy(pasteboard, "image/png", text_of(png_like(c.size)));
    // Each size is over its limit (200000 > 100000, 3 MiB > 1000000), so png is left out.
    auto snapshot = pasteboard.read(c.limit);
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    EXPECT_FALSE(snapshot->content.png);
    ASSERT_TRUE(snapshot->oversize_bytes);
    // Only the fact that the reported length exceeds the limit is checked, not the exact value.
    EXPECT_GT(*snapshot->oversize_bytes, c.limit);
  }
  // A transfer given up on leaves nothing behind that spoils the next one.
  xclip = copy(pasteboard, "UTF8_STRING", "small again");
  auto snapshot = pasteboard.read(kNoLimit);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->content.text, "small again");
}

TEST_F(X11PasteboardTest, OurOwnCopyRespectsTheLimitToo) {
  X11Pasteboard pasteboard(options());
  PasteboardContent content;
  content.text = "short";
  content.png = png_like(5000);
  ASSERT_TRUE(pasteboard.write(content));
  // Limit 1000: the 5-byte text fits, while the 5000-byte png does not.
  auto snapshot = pasteboard.read(1000);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->content.text, "short");
  EXPECT_FALSE(snapshot->content.png);
  // For its own copy the pasteboard reports the exact png length.
  EXPECT_EQ(snapshot->oversize_bytes, 5000u);
}

// Owns CLIPBOARD on a connection and thread of its own and answers as
// told: TARGETS with the targets of `answers`; a target with text by
// setting it; a target with nullopt by announcing INCR and sending nothing
// more. Every other request it leaves unanswered.
class ScriptedOwner {
 public:
  ScriptedOwner(const std::string& display,
                std::vector<std::pair<std::string, std::optional<std::string>>> answers,
                bool lists_targets)
      : connection_(xcb_connect(display.c_str(), nullptr)), lists_targets_(lists_targets) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    // Names are interned once here, so answer() compares atoms only.
    for (auto& [name, answer] : answers) answers_.emplace_back(atom(name), std::move(answer));
    xcb_set_selection_owner(connection_, window_, clipboard_, XCB_CURRENT_TIME);
    // The round trip waits until the server has processed the ownership change, before the serving
    // thread starts.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    // The thread starts last, after every member it reads has been set.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedOwner() {
    // serve() checks stop_ after each poll of at most 10 ms, so join returns shortly after.
    stop_ = true;
    thread_.join();
    // Disconnecting destroys the window, which ends its ownership of CLIPBOARD.
    xcb_disconnect(connection_);
  }
  ScriptedOwner(const ScriptedOwner&) = delete;
  ScriptedOwner& operator=(const ScriptedOwner&) = delete;

 private:
  xcb_atom_t atom(const std::string& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr);
    const xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
  }

  void serve() {
    while (!stop_) {
      pollfd entry{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&entry, 1, 10);
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        // Masking with 0x7f drops the bit that marks events sent through SendEvent.
        if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
          answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        }
        // Every event is freed, whether it was handled or not.
        std::free(event);
      }
    }
  }

  void answer(const xcb_selection_request_event_t& request) {
    if (request.target == targets_) {
      // Returning without a notify leaves the requestor waiting until its own timeout.
      if (!lists_targets_) return;
      // TARGETS heads the list, followed by every scripted target in order.
      std::vector<xcb_atom_t> targets{targets_};
      for (const auto& entry : answers_) targets.push_back(entry.first);
      // Format 32 with type ATOM, as a list of atoms is sent.
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                          XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(targets.size()),
                          targets.data());
    } else {
      const auto found = std::find_if(answers_.begin(), answers_.end(), [&](const auto& entry) {
        return entry.first == request.target;
      });
      // A target that is not scripted gets no property and no notify.
      if (found == answers_.end()) return;
      if (found->second) {
        // Format 8 data, typed with the requested target itself.
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                            request.target, 8, static_cast<std::uint32_t>(found->second->size()),
                            found->second->data());
      } else {
        // Announces INCR with a 1000-byte size and never sends the pieces, so the requestor stalls
        // mid-transfer.
        const std::uint32_t announced = 1000;
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                            incr_, 32, 1, &announced);
      }
    }
    // Each answered request gets a notify, sent after its property is set.
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = request.property;
    // With an empty event mask the event goes to the client that created the requestor window.
    xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    // Without a flush, the property change and the notify would stay in xcb's buffer.
    xcb_flush(connection_);
  }

  xcb_connection_t* connection_;
  bool lists_targets_;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_NONE;
  xcb_atom_t targets_ = XCB_NONE;
  xcb_atom_t incr_ = XCB_NONE;
  // Scripted answers in order; nullopt means stalling in INCR.
  std::vector<std::pair<xcb_atom_t, std::optional<std::string>>> answers_;
  // Written by the destructor and read by serve() on the other thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(X11PasteboardTest, ASlowOwnerIsGivenUpOnTypeByType) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> answers;
    bool lists_targets;
    PasteboardContent expected;
  };
  PasteboardContent html_only;
  html_only.html = bytes_of("<p>in time</p>");
  // Without a TARGETS answer, or with the only target stalled, the read gives empty content; a
  // stalled text target does not keep the html listed after it from being read.
  const std::vector<Case> cases{
      {"answers nothing", {{"UTF8_STRING", "never asked for"}}, false, {}},
      {"answers nothing of what it lists", {{"UTF8_STRING", std::nullopt}}, true, {}},
      {"stalls in INCR, then answers the next type",
       {{"UTF8_STRING", std::nullopt}, {"text/html", "<p>in time</p>"}},
       true,
       html_only},
  };
  X11Pasteboard::Options short_wait = options();
  // 100 ms keeps each stalled conversion short.
  short_wait.conversion_timeout = std::chrono::milliseconds(100);
  X11Pasteboard pasteboard(short_wait);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = pasteboard.change_count().value_or(0);
    // The owner lives for one iteration; its destructor gives up the selection before the next
    // owner starts.
    ScriptedOwner owner(server_.display_name(), c.answers, c.lists_targets);
    // Waits until the pasteboard has counted this owner's takeover before reading.
    ASSERT_TRUE(eventually([&] { return pasteboard.change_count().value_or(before) != before; }));
    auto snapshot = pasteboard.read(kNoLimit);
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    // A conversion that was given up on still yields a snapshot, not an error.
    EXPECT_EQ(snapshot->content, c.expected);
  }
  // A conversion given up on does not spoil the next owner's.
  auto xclip = copy(pasteboard, "UTF8_STRING", "after the slow ones");
  auto next = pasteboard.read(kNoLimit);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->content.text, "after the slow ones");
}

// Every operation must fail with kUnavailable specifically, not with some other kind of error.
void expect_unavailable(X11Pasteboard& pasteboard) {
  auto count = pasteboard.change_count();
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().kind(), ClipboardError::Kind::kUnavailable) << count.error().display();
  auto snapshot = pasteboard.read(kNoLimit);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind(), ClipboardError::Kind::kUnavailable);
  PasteboardContent content;
  content.text = "x";
  auto written = pasteboard.write(content);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ClipboardError::Kind::kUnavailable);
}

TEST(X11PasteboardNoDisplayTest, WithoutADisplayEveryCallIsUnavailable) {
  // With DISPLAY unset and no display name in the options, connecting fails; the message names
  // $DISPLAY.
  kivo::testing::ScopedEnv no_display("DISPLAY", nullptr);
  X11Pasteboard pasteboard(X11Pasteboard::Options{});
  expect_unavailable(pasteboard);
  EXPECT_EQ(pasteboard.change_count().error().display(),
            "clipboard unavailable: cannot connect to X display $DISPLAY: X display name "
            "unreadable");
}

TEST_F(X11PasteboardTest, ALostServerIsUnavailableUntilItIsBack) {
  X11Pasteboard pasteboard(options());
  PasteboardContent content;
  content.text = "before the crash";
  auto written = pasteboard.write(content);
  ASSERT_TRUE(written);

  // The server dies while the pasteboard still holds its connection and owns the clipboard.
  server_.kill();
  expect_unavailable(pasteboard);

  ASSERT_TRUE(server_.start()) << server_.last_error();
  auto count = pasteboard.change_count();
  ASSERT_TRUE(count) << count.error().display();
  // After reconnecting, the count is above the last write's, so the restart counts as a change.
  EXPECT_GT(*count, written->change_count);
  auto snapshot = pasteboard.read(kNoLimit);
  ASSERT_TRUE(snapshot);
  // The new server has no clipboard owner, so the read is empty.
  EXPECT_TRUE(snapshot->content.empty());
}

TEST_F(X11PasteboardTest, FilesWeWriteArePastedAsFileUrls) {
  X11Pasteboard pasteboard(options());
  // A space and a non-ASCII letter exercise the percent escaping.
  const std::vector<std::string> files{"/tmp/staged/one file.txt", "/tmp/staged/zwei-ü.bin"};
  auto written = pasteboard.write_files(files);
  ASSERT_TRUE(written) << written.error().display();
  // text/uri-list ends each URL with CRLF; non-ASCII UTF-8 is escaped byte by byte.
  EXPECT_EQ(paste(server_.display_name(), "text/uri-list"),
            "file:///tmp/staged/one%20file.txt\r\nfile:///tmp/staged/zwei-%C3%BC.bin\r\n");
  // gnome-copied-files begins with "copy" and separates entries with LF, with no trailing newline.
  EXPECT_EQ(paste(server_.display_name(), "x-special/gnome-copied-files"),
            "copy\nfile:///tmp/staged/one%20file.txt\nfile:///tmp/staged/zwei-%C3%BC.bin");
  // Files are not text: nothing else is offered.
  EXPECT_FALSE(paste(server_.display_name(), "UTF8_STRING"));
  EXPECT_EQ(pasteboard.read_files().value(), files);
  // write_files returns the new change count, which change_count matches afterwards.
  EXPECT_EQ(pasteboard.change_count().value(), *written);

  // An empty list is refused and leaves the earlier files in place.
  const auto refused = pasteboard.write_files({});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("no files to write"), std::string::npos);
  EXPECT_EQ(pasteboard.read_files().value(), files);
}

TEST_F(X11PasteboardTest, FilesOfAnotherOwnerAreRead) {
  X11Pasteboard pasteboard(options());
  // Before any copy there is no owner, and read_files gives an empty list.
  EXPECT_TRUE(pasteboard.read_files().value().empty());
  struct Case {
    std::string target;
    std::string copied;
    std::vector<std::string> files;
  };
  // A gnome-copied-files list that starts with "cut" is still read as files, while plain
  // UTF8_STRING text yields no files.
  const std::vector<Case> cases{
      {"text/uri-list",
       "file:///home/u/a%20b.txt\r\nfile:///home/u/c\r\n",
       {"/home/u/a b.txt", "/home/u/c"}},
      {"x-special/gnome-copied-files", "cut\nfile:///home/u/d", {"/home/u/d"}},
      {"UTF8_STRING", "just text", {}},
  };
  std::unique_ptr<Xclip> xclip;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    xclip = copy(pasteboard, c.target, c.copied);
    EXPECT_EQ(pasteboard.read_files().value(), c.files);
  }
}

}  // namespace
}  // namespace kivo::x11
