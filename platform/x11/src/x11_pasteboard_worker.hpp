// The X11 pasteboard's thread: its xcb connection, its two windows (one
// owns CLIPBOARD, one receives the conversions we ask for), the content we
// serve, the INCR transfers in both directions and the change count.
//
// Threads: connect(), post(), stop() and ended_reason() from any thread;
// run() is the thread's body; read(), write() and sync_change_count() only
// from tasks that run() executes.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kivo/clipboard/pasteboard.hpp"
#include "kivo/core/clock.hpp"
#include "kivo/core/unique_fd.hpp"
#include "x11_pasteboard_targets.hpp"
#include "x11_screen_source_xcb.hpp"

namespace kivo::x11 {

class PasteboardWorker {
 public:
  // Gets the worker or nullptr (its thread has ended) for the reason the
  // caller reports then.
  using Task = std::function<void(PasteboardWorker*)>;

  // The connection, atoms, windows and XFixes watch; the error is the
  // unavailable text.
  static clipboard::ClipboardResult<std::shared_ptr<PasteboardWorker>> connect(
      const std::string& display_name, std::shared_ptr<const Clock> clock,
      Clock::duration conversion_timeout, std::shared_ptr<std::atomic<std::uint64_t>> change_count);

  ~PasteboardWorker();
  PasteboardWorker(const PasteboardWorker&) = delete;
  PasteboardWorker& operator=(const PasteboardWorker&) = delete;

  // Until stop() or the connection breaks; then runs the tasks left with
  // nullptr.
  void run();
  void stop();
  // Runs `task` on the thread; after the end, at once with nullptr.
  void post(Task task);
  // Why the thread ended ("X connection lost: ..."); empty while it runs.
  std::optional<std::string> ended_reason() const;
  // "X connection lost: ..." once the connection has broken, even before
  // the thread has noticed; empty while it works.
  std::optional<std::string> connection_lost() const;

  std::uint64_t sync_change_count();
  clipboard::ClipboardResult<clipboard::PasteboardSnapshot> read(std::size_t max_type_bytes);
  clipboard::ClipboardResult<clipboard::PasteboardWrite> write(
      clipboard::PasteboardContent content);
  clipboard::ClipboardResult<std::uint64_t> write_files(std::vector<std::string> absolute_paths);
  clipboard::ClipboardResult<std::vector<std::string>> read_files();

 private:
  // One answer we send in pieces.
  struct OutgoingTransfer {
    xcb_window_t requestor = XCB_NONE;
    xcb_atom_t property = XCB_NONE;
    xcb_atom_t type = XCB_NONE;
    std::shared_ptr<const ServedContent> content;  // keeps `data` alive
    std::span<const std::uint8_t> data;
    std::size_t offset = 0;
    bool finished = false;  // the final empty piece is out
    Clock::time_point last_activity;
  };

  // What one conversion brought.
  struct Converted {
    enum class Outcome : std::uint8_t { kData, kRefused, kTimedOut, kOversize };
    Outcome outcome = Outcome::kRefused;
    clipboard::Bytes bytes;
    xcb_atom_t type = XCB_NONE;
    std::uint64_t oversize_bytes = 0;
  };

  PasteboardWorker(XcbConnection connection, xcb_window_t root, PasteboardAtoms atoms,
                   std::uint8_t xfixes_first_event, std::shared_ptr<const Clock> clock,
                   Clock::duration conversion_timeout,
                   std::shared_ptr<std::atomic<std::uint64_t>> change_count, UniqueFd wake_fd);

  xcb_connection_t* c() const { return connection_.get(); }
  xcb_window_t create_window(std::uint32_t event_mask);
  void run_tasks();
  void end(std::string reason);

  // Events that no wait has claimed.
  void handle_event(const xcb_generic_event_t& event);
  void handle_queued_events();
  // The next event that `wanted` accepts, handling every other one on the
  // way; empty at `deadline` or when the connection breaks.
  XcbReply<xcb_generic_event_t> wait_for_event(
      const std::function<bool(const xcb_generic_event_t&)>& wanted, Clock::time_point deadline);
  // poll() on the connection until it is readable or `deadline`.
  void wait_readable(Clock::time_point deadline, bool wake_on_tasks);

  // Serving (x11_pasteboard_serve.cpp).
  void serve(const xcb_selection_request_event_t& request);
  bool answer(const xcb_selection_request_event_t& request, xcb_atom_t property);
  void continue_transfer(const xcb_property_notify_event_t& notify);
  void expire_transfers();
  void lose_selection();
  // A change of owner at `time` that our last write has since overtaken
  // (its news was still on the way while we took the selection).
  bool before_our_takeover(xcb_timestamp_t time) const;
  // Serves `served` from now on; the change count right after.
  clipboard::ClipboardResult<std::uint64_t> take_selection(ServedContent served);

  // Reading another owner (x11_pasteboard_fetch.cpp).
  Converted convert(xcb_atom_t target, std::size_t max_bytes, Clock::time_point deadline);
  Converted receive_incr(std::uint64_t announced, std::size_t max_bytes,
                         Clock::time_point deadline);
  // A conversion we stopped waiting for may still write to our window:
  // take a fresh one.
  void replace_requestor();

  xcb_timestamp_t server_time();

  XcbConnection connection_;
  xcb_window_t root_;
  PasteboardAtoms atoms_;
  std::uint8_t xfixes_first_event_;
  std::shared_ptr<const Clock> clock_;
  Clock::duration conversion_timeout_;
  std::shared_ptr<std::atomic<std::uint64_t>> change_count_;
  UniqueFd wake_fd_;
  std::size_t incr_piece_bytes_;

  xcb_window_t owner_window_ = XCB_NONE;
  xcb_window_t requestor_ = XCB_NONE;
  // Ours while we own CLIPBOARD.
  std::shared_ptr<const ServedContent> content_;
  xcb_timestamp_t owned_since_ = XCB_CURRENT_TIME;
  std::vector<OutgoingTransfer> transfers_;

  mutable std::mutex mutex_;  // guards the fields below
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::optional<std::string> ended_reason_;
};

}  // namespace kivo::x11
