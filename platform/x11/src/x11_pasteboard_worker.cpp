/*
 * Runs the X11 pasteboard's thread: connect() opens the xcb connection, checks XFixes, interns the
 * atoms, creates the eventfd and the two input-only windows, and asks XFixes to report every
 * change of CLIPBOARD's owner. run() loops: it runs posted tasks, dispatches events, ends on a
 * broken connection, expires stalled transfers and polls for up to a second. Other threads reach
 * the loop only through post() and stop(), which queue under mutex_ and wake the poll through the
 * eventfd; after end(), every queued or later task gets nullptr. A write takes CLIPBOARD at a
 * server timestamp, and change_count_ rises for our own takeovers and for other owners' XFixes
 * notices.
 */
#include "x11_pasteboard_worker.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "xcb_connection_error.hpp"

namespace kivo::x11 {
namespace {

// The owner window needs PropertyNotify so that server_time() can see its own empty append, and so
// that handle_event can pass property changes to continue_transfer.
constexpr std::uint32_t kOwnerEvents = XCB_EVENT_MASK_PROPERTY_CHANGE;
constexpr std::uint32_t kRequestorEvents = XCB_EVENT_MASK_PROPERTY_CHANGE;
// Longest single poll() within a conversion: its wait re-reads the clock at
// least this often. Idle, the thread wakes once a second to drop stalled
// INCR answers.
constexpr auto kPollSlice = std::chrono::milliseconds(50);
// Serves both as run()'s idle deadline and as the poll cap when tasks may wake the thread.
constexpr auto kIdleSlice = std::chrono::milliseconds(1000);
// Pieces of an INCR answer, at most this long (and within the server's
// request limit).
constexpr std::size_t kIncrPieceBytes = 256 * 1024;

// X sets the high bit on events delivered by SendEvent, so masking it lets sent and
// server-generated events compare the same.
std::uint8_t response_type(const xcb_generic_event_t& event) {
  return event.response_type & 0x7f;
}

}  // namespace

// Each failure returns before a worker exists, so the connection closes with the XcbConnection
// that goes out of scope.
clipboard::ClipboardResult<std::shared_ptr<PasteboardWorker>> PasteboardWorker::connect(
    const std::string& display_name, std::shared_ptr<const Clock> clock,
    Clock::duration conversion_timeout, std::shared_ptr<std::atomic<std::uint64_t>> change_count) {
  int screen_number = 0;
  auto connection = connect_display(display_name, &screen_number);
  if (!connection) return fail(clipboard::ClipboardError::unavailable(connection.error().text()));
  xcb_connection_t* xcb = connection->get();
  xcb_screen_t* screen = screen_of(xcb, screen_number);
  if (screen == nullptr) return fail(clipboard::ClipboardError::unavailable("X screen not found"));

  // xcb caches this extension data, so no round trip is needed; a null result or an absent flag
  // both count as no XFIXES.
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(xcb, &xcb_xfixes_id);
  if (xfixes == nullptr || xfixes->present == 0) {
    return fail(clipboard::ClipboardError::unavailable("the X server has no XFIXES extension"));
  }
  // The server speaks XFixes to a client only after this handshake.
  XcbReply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
      xcb, xcb_xfixes_query_version(xcb, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
      nullptr));
  if (!version) {
    return fail(clipboard::ClipboardError::unavailable("the X server has no XFIXES extension"));
  }
  std::optional<PasteboardAtoms> atoms = intern_pasteboard_atoms(xcb);
  // A null atom set is reported as a lost connection when xcb has an error, and otherwise as a
  // refusal by the server.
  if (!atoms) {
    const int error = xcb_connection_has_error(xcb);
    return fail(clipboard::ClipboardError::unavailable(
        error != 0 ? "X connection lost: " + xcb_connection_error_text(error)
                   : std::string("the X server refused the clipboard atoms")));
  }
  // The descriptor is nonblocking so that run_tasks() can read it when no post has written,
  // without stalling the loop.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    return fail(
        clipboard::ClipboardError::system(fmt::format("eventfd: {}", std::strerror(errno))));
  }

  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<PasteboardWorker> worker(new PasteboardWorker(
      std::move(*connection), screen->root, *atoms, xfixes->first_event, std::move(clock),
      conversion_timeout, std::move(change_count), std::move(wake)));
  // The windows are made after construction because create_window() needs c() and root_ from the
  // built worker.
  worker->owner_window_ = worker->create_window(kOwnerEvents);
  worker->requestor_ = worker->create_window(kRequestorEvents);
  // These three masks make handle_event see every new owner, including an owner whose window or
  // client goes away.
  xcb_xfixes_select_selection_input(xcb, worker->owner_window_, atoms->clipboard,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  // A round trip: a server gone during the setup shows here, not in the
  // first call.
  XcbReply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));
  // The connection is checked before the reply, because a broken connection also yields a null
  // reply and deserves the more specific message.
  if (const int error = xcb_connection_has_error(xcb); error != 0) {
    return fail(clipboard::ClipboardError::unavailable("X connection lost: " +
                                                       xcb_connection_error_text(error)));
  }
  if (!focus) return fail(clipboard::ClipboardError::unavailable("the X server did not answer"));
  return worker;
}

PasteboardWorker::PasteboardWorker(XcbConnection connection, xcb_window_t root,
                                   PasteboardAtoms atoms, std::uint8_t xfixes_first_event,
                                   std::shared_ptr<const Clock> clock,
                                   Clock::duration conversion_timeout,
                                   std::shared_ptr<std::atomic<std::uint64_t>> change_count,
                                   UniqueFd wake_fd)
    : connection_(std::move(connection)),
      root_(root),
      atoms_(atoms),
      xfixes_first_event_(xfixes_first_event),
      clock_(std::move(clock)),
      conversion_timeout_(conversion_timeout),
      change_count_(std::move(change_count)),
      wake_fd_(std::move(wake_fd)) {
  // The request limit counts 4-byte units; keep room for the request's head.
  const std::size_t limit = std::size_t{xcb_get_maximum_request_length(c())} * 4;
  // With a 65535-unit limit, limit is 262140 bytes, minus 1024 gives 261116, which is below 256
  // KiB, so pieces are 261116 bytes; a tiny limit of 1024 bytes or less gives half of it.
  incr_piece_bytes_ = std::min(kIncrPieceBytes, limit > 1024 ? limit - 1024 : limit / 2);
}

PasteboardWorker::~PasteboardWorker() = default;

xcb_window_t PasteboardWorker::create_window(std::uint32_t event_mask) {
  const xcb_window_t window = xcb_generate_id(c());
  // A 1×1 input-only window placed at -1,-1 is never mapped; its only attribute is the event mask.
  xcb_create_window(c(), XCB_COPY_FROM_PARENT, window, root_, -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                    &event_mask);
  return window;
}

// A task for an ended worker runs outside the lock, so it may call ended_reason(), which takes the
// same nonrecursive mutex.
void PasteboardWorker::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_reason_) {
      tasks_.push_back(std::move(task));
      const std::uint64_t one = 1;
      (void)::write(wake_fd_.get(), &one, sizeof one);
      return;
    }
  }
  task(nullptr);
}

// This only sets the flag and wakes the poll; run() sees the flag at the top of its next pass.
void PasteboardWorker::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  const std::uint64_t one = 1;
  (void)::write(wake_fd_.get(), &one, sizeof one);
}

std::optional<std::string> PasteboardWorker::ended_reason() const {
  std::lock_guard lock(mutex_);
  return ended_reason_;
}

std::optional<std::string> PasteboardWorker::connection_lost() const {
  const int error = xcb_connection_has_error(c());
  if (error == 0) return std::nullopt;
  return "X connection lost: " + xcb_connection_error_text(error);
}

void PasteboardWorker::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    // Tasks run first, then events xcb has already read while waiting on task replies, then
    // whatever is newly readable on the socket.
    run_tasks();
    handle_queued_events();
    while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c())}) handle_event(*event);
    // The check comes after reading, so every event that arrived before the break is still
    // handled.
    if (auto lost = connection_lost()) {
      end(std::move(*lost));
      return;
    }
    expire_transfers();
    wait_readable(clock_->now() + kIdleSlice, true);
  }
  // Ownership is released at owned_since_ so that the server does not drop a newer owner's claim.
  if (content_) {
    // Hand the selection back rather than leave it to our window's end.
    xcb_set_selection_owner(c(), XCB_NONE, atoms_.clipboard, owned_since_);
    xcb_flush(c());
  }
  end("the X11 clipboard is closed");
}

// The reason is set and the queue emptied under one lock, so any post() after this runs its task
// at once with nullptr and none is lost.
void PasteboardWorker::end(std::string reason) {
  std::deque<Task> left;
  {
    std::lock_guard lock(mutex_);
    ended_reason_ = std::move(reason);
    left.swap(tasks_);
  }
  for (Task& task : left) task(nullptr);
}

void PasteboardWorker::run_tasks() {
  std::uint64_t count = 0;
  (void)::read(wake_fd_.get(), &count, sizeof count);
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The lock is released while a task runs, so the task itself may post().
    task(this);
  }
}

void PasteboardWorker::wait_readable(Clock::time_point deadline, bool wake_on_tasks) {
  xcb_flush(c());
  // Example: a deadline 30 ms away polls for 30 ms; 200 ms away polls for 50 ms without tasks; a
  // past deadline polls for 0 ms.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_->now());
  const auto slice =
      std::clamp(left, std::chrono::milliseconds(0), wake_on_tasks ? kIdleSlice : kPollSlice);
  pollfd fds[2] = {{xcb_get_file_descriptor(c()), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
  (void)::poll(fds, wake_on_tasks ? 2 : 1, static_cast<int>(slice.count()));
}

void PasteboardWorker::handle_queued_events() {
  while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_queued_event(c())}) {
    handle_event(*event);
  }
}

// Unwanted events are handled on the way, so the worker keeps serving requests while it waits for
// its own answer.
XcbReply<xcb_generic_event_t> PasteboardWorker::wait_for_event(
    const std::function<bool(const xcb_generic_event_t&)>& wanted, Clock::time_point deadline) {
  for (;;) {
    while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c())}) {
      if (wanted(*event)) return event;
      handle_event(*event);
    }
    if (xcb_connection_has_error(c()) != 0 || clock_->now() >= deadline) return nullptr;
    wait_readable(deadline, false);
  }
}

void PasteboardWorker::handle_event(const xcb_generic_event_t& event) {
  const std::uint8_t type = response_type(event);
  if (type == XCB_SELECTION_REQUEST) {
    serve(reinterpret_cast<const xcb_selection_request_event_t&>(event));
  } else if (type == XCB_SELECTION_CLEAR) {
    const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
    // A clear counts only for CLIPBOARD on our owner window, and only if it is not older than our
    // latest takeover.
    if (clear.selection == atoms_.clipboard && clear.owner == owner_window_ &&
        !before_our_takeover(clear.time)) {
      lose_selection();
    }
  } else if (type == XCB_PROPERTY_NOTIFY) {
    continue_transfer(reinterpret_cast<const xcb_property_notify_event_t&>(event));
  } else if (type == xfixes_first_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
    const auto& notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event);
    // Our own takeover was counted by write().
    if (notify.selection == atoms_.clipboard && notify.owner != owner_window_) {
      if (!before_our_takeover(notify.selection_timestamp)) lose_selection();
      // The count rises for every notice of another owner, even a stale one, while our content is
      // dropped only for a notice newer than our takeover.
      change_count_->fetch_add(1);
    }
  }
  // Errors (a requestor gone in the middle of a transfer) need nothing.
}

// The GetInputFocus round trip brings in every event sent before it, and handle_queued_events()
// then processes them without reading the socket again.
std::uint64_t PasteboardWorker::sync_change_count() {
  // Every notification the server sent before this reply is queued once
  // it is here.
  XcbReply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
  handle_queued_events();
  return change_count_->load();
}

xcb_timestamp_t PasteboardWorker::server_time() {
  // Appending nothing to a property of our own makes the server report
  // its time in a PropertyNotify.
  xcb_change_property(c(), XCB_PROP_MODE_APPEND, owner_window_, atoms_.time_property,
                      XCB_ATOM_STRING, 8, 0, nullptr);
  const auto event = wait_for_event(
      [this](const xcb_generic_event_t& candidate) {
        if (response_type(candidate) != XCB_PROPERTY_NOTIFY) return false;
        const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(candidate);
        return notify.window == owner_window_ && notify.atom == atoms_.time_property;
      },
      clock_->now() + conversion_timeout_);
  // On timeout or a broken connection the time falls back to XCB_CURRENT_TIME, which
  // before_our_takeover() never orders.
  if (!event) return XCB_CURRENT_TIME;
  return reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->time;
}

clipboard::ClipboardResult<clipboard::PasteboardWrite> PasteboardWorker::write(
    clipboard::PasteboardContent content) {
  const std::size_t types = present_types(content);
  // Empty content takes no selection and reports the current count with zero types.
  if (types == 0) return clipboard::PasteboardWrite{sync_change_count(), 0};
  ServedContent served;
  served.content = std::move(content);
  auto taken = take_selection(std::move(served));
  if (!taken) return fail(std::move(taken).error());
  return clipboard::PasteboardWrite{*taken, types};
}

clipboard::ClipboardResult<std::uint64_t> PasteboardWorker::write_files(
    std::vector<std::string> absolute_paths) {
  if (absolute_paths.empty()) {
    return fail(clipboard::ClipboardError::invalid_data("no files to write"));
  }
  return take_selection(served_files(std::move(absolute_paths)));
}

clipboard::ClipboardResult<std::uint64_t> PasteboardWorker::take_selection(ServedContent served) {
  // The timestamp is fetched first, so the takeover and owned_since_ carry the same server time.
  const xcb_timestamp_t time = server_time();
  // In place before the takeover: a request that comes while we confirm it
  // is for this content.
  content_ = std::make_shared<const ServedContent>(std::move(served));
  owned_since_ = time;
  xcb_set_selection_owner(c(), owner_window_, atoms_.clipboard, time);
  // GetSelectionOwner is a round trip that confirms the takeover and brings in every notice the
  // server sent before it.
  XcbReply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c(), xcb_get_selection_owner(c(), atoms_.clipboard), nullptr));
  // Changes made by others before our takeover count first.
  handle_queued_events();
  // A null reply or another owner means the takeover did not hold, so the content set above is
  // dropped.
  if (!owner || owner->owner != owner_window_) {
    lose_selection();
    return fail(clipboard::ClipboardError::system("could not take the CLIPBOARD selection"));
  }
  // Example: with a count of 5, fetch_add returns 5 and the write reports 6.
  return change_count_->fetch_add(1) + 1;
}

bool PasteboardWorker::before_our_takeover(xcb_timestamp_t time) const {
  // False when we own nothing or when either time is CurrentTime; example: owned since 1000, a
  // notice at 990 is true and is ignored.
  return content_ && owned_since_ != XCB_CURRENT_TIME && time != XCB_CURRENT_TIME &&
         time < owned_since_;
}

void PasteboardWorker::lose_selection() {
  content_.reset();
  owned_since_ = XCB_CURRENT_TIME;
}

}  // namespace kivo::x11
