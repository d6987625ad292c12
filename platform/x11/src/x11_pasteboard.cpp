#include "kivo/x11/x11_pasteboard.hpp"

#include <condition_variable>
#include <optional>

#include "x11_pasteboard_worker.hpp"

namespace kivo::x11 {
namespace {

constexpr std::string_view kThreadName = "kivo-x11-clipboard";
// Longer than any call takes: a read gives up after four conversion times,
// a write waits one for the server's time.
constexpr int kConversionsPerCall = 6;
constexpr auto kCallMargin = std::chrono::seconds(2);
// How long the destructor waits for the thread to give the selection back.
constexpr auto kStopWait = std::chrono::seconds(2);

}  // namespace

X11Pasteboard::X11Pasteboard(Options options) : options_(std::move(options)) {
  std::lock_guard lock(call_mutex_);
  // Without a display now, a later call tries again.
  (void)running_worker();
}

X11Pasteboard::~X11Pasteboard() {
  std::lock_guard lock(call_mutex_);
  stop_worker();
}

void X11Pasteboard::stop_worker() {
  if (worker_) worker_->stop();
  if (thread_.running()) (void)thread_.join_within(*options_.clock, kStopWait);
  worker_.reset();
}

clipboard::ClipboardResult<std::shared_ptr<PasteboardWorker>> X11Pasteboard::running_worker() {
  if (worker_ && !worker_->ended_reason() && !worker_->connection_lost()) return worker_;
  stop_worker();
  auto worker = PasteboardWorker::connect(options_.display_name, options_.clock,
                                          options_.conversion_timeout, change_count_);
  if (!worker) return fail(std::move(worker).error());
  // Whatever was on the clipboard while we were away may have changed.
  if (connected_before_) change_count_->fetch_add(1);
  connected_before_ = true;
  auto thread = OwnedThread::spawn(kThreadName, [body = *worker] { body->run(); });
  if (!thread) {
    return fail(clipboard::ClipboardError::system("cannot start the X11 clipboard thread: " +
                                                  thread.error().display()));
  }
  thread_ = std::move(*thread);
  worker_ = std::move(*worker);
  return worker_;
}

template <class T>
clipboard::ClipboardResult<T> X11Pasteboard::call(
    std::function<clipboard::ClipboardResult<T>(PasteboardWorker&)> work) {
  std::lock_guard calls(call_mutex_);
  auto worker = running_worker();
  if (!worker) return fail(std::move(worker).error());

  // Shared with the task, which may finish after we gave up on it.
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<clipboard::ClipboardResult<T>> result;
  };
  auto slot = std::make_shared<Slot>();
  std::weak_ptr<PasteboardWorker> weak = *worker;
  (*worker)->post([slot, work = std::move(work), weak](PasteboardWorker* running) {
    clipboard::ClipboardResult<T> result = fail(clipboard::ClipboardError::unavailable(""));
    if (running != nullptr) {
      result = work(*running);
      // A reply that never came is not an answer.
      if (auto lost = running->connection_lost()) {
        result = fail(clipboard::ClipboardError::unavailable(std::move(*lost)));
      }
    } else if (auto ended = weak.lock()) {
      result = fail(clipboard::ClipboardError::unavailable(
          ended->ended_reason().value_or("the X11 clipboard is closed")));
    }
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(result);
    slot->done.notify_all();
  });

  const Clock::duration limit = options_.conversion_timeout * kConversionsPerCall + kCallMargin;
  std::unique_lock lock(slot->mutex);
  if (!options_.clock->wait_for(lock, slot->done, limit,
                                [&] { return slot->result.has_value(); })) {
    return fail(
        clipboard::ClipboardError::system("the X11 clipboard thread did not answer in time"));
  }
  return std::move(*slot->result);
}

clipboard::ClipboardResult<std::uint64_t> X11Pasteboard::change_count() {
  return call<std::uint64_t>(
      [](PasteboardWorker& worker) -> clipboard::ClipboardResult<std::uint64_t> {
        return worker.sync_change_count();
      });
}

clipboard::ClipboardResult<clipboard::PasteboardSnapshot> X11Pasteboard::read(
    std::size_t max_type_bytes) {
  return call<clipboard::PasteboardSnapshot>(
      [max_type_bytes](PasteboardWorker& worker) { return worker.read(max_type_bytes); });
}

clipboard::ClipboardResult<clipboard::PasteboardWrite> X11Pasteboard::write(
    clipboard::PasteboardContent content) {
  // Copied into the task: a call given up on must not leave it dangling.
  auto shared = std::make_shared<clipboard::PasteboardContent>(std::move(content));
  return call<clipboard::PasteboardWrite>(
      [shared](PasteboardWorker& worker) { return worker.write(std::move(*shared)); });
}

}  // namespace kivo::x11

namespace kivo::x11 {

clipboard::ClipboardResult<std::uint64_t> X11Pasteboard::write_files(
    const std::vector<std::string>& absolute_paths) {
  auto shared = std::make_shared<std::vector<std::string>>(absolute_paths);
  return call<std::uint64_t>(
      [shared](PasteboardWorker& worker) { return worker.write_files(std::move(*shared)); });
}

clipboard::ClipboardResult<std::vector<std::string>> X11Pasteboard::read_files() {
  return call<std::vector<std::string>>(
      [](PasteboardWorker& worker) { return worker.read_files(); });
}

}  // namespace kivo::x11
