/*
 * Producers call enqueue, which encodes a bulk frame, stamps an optional expiry and pushes it to
 * the BulkQueue without waiting. install_bulk_socket builds the whole chain. It duplicates the
 * socket for the reader and for shutdown, creates the queue and a BulkWriter that registers as a
 * producer, then starts the writer thread. That thread pops items, drops expired ones and writes
 * the rest with write_item. It ends on stop, on a write failure, or when the queue is empty and no
 * producer remains. On exit it closes the queue's consumer side, so later enqueues fail
 * NotConnected.
 */
#include "sockets/bulk_writer.hpp"

#include <utility>

#include "kivo/core/log.hpp"
#include "kivo/core/threads.hpp"
#include "kivo/protocol/epoch.hpp"
#include "sockets/socket_io.hpp"

namespace kivo::agent {
namespace {

constexpr std::string_view kBulkWriterThread = "kivo-agent-bulk-writer";

// Bounds how long an idle writer waits before it checks the stop flag and producers_gone again.
constexpr std::chrono::milliseconds kPopTimeout{20};

enum class FrameEnd { kWritten, kDropped, kEndThread };

// Writes one item; decides what the thread does next.
FrameEnd write_item(int fd, const BulkItem& item, const std::atomic<bool>& stop,
                    const Clock& clock) {
  // If the send timeout cannot be set, the thread ends with the same warning a failed write gives.
  if (auto timeout = set_send_timeout(fd); !timeout) {
    KIVO_WARN("kivo_agent", "failed to write agent bulk frame",
              kivo::log::field("error", timeout.error()));
    return FrameEnd::kEndThread;
  }

  FrameEnd end = FrameEnd::kWritten;
  // write_frame_bytes calls this with the bytes written so far; returning false ends the write.
  // The verdict is recorded in `end`.
  const auto keep_going = [&](std::size_t written) {
    if (stop.load()) {
      end = FrameEnd::kEndThread;
      return false;
    }
    // Expiry is checked during the write as well. With 0 of 300 bytes out, the frame is just
    // dropped and the next item is popped. With 100 out, the thread ends, because the remaining
    // 200 bytes can never follow.
    if (item.expiry && clock.now() >= *item.expiry) {
      if (written > 0) {
        // The rest of this frame can never follow; a later frame would be
        // read as its continuation.
        end = FrameEnd::kEndThread;
        return false;
      }
      KIVO_TRACE("kivo_agent", "dropped expired bulk frame under write backpressure");
      end = FrameEnd::kDropped;
      return false;
    }
    return true;
  };

  std::size_t written = 0;
  const auto result =
      write_frame_bytes(fd, item.bytes, "bulk socket write returned zero", keep_going, written);
  if (!result) {
    KIVO_WARN("kivo_agent", "failed to write agent bulk frame",
              kivo::log::field("error", result.error()));
    return FrameEnd::kEndThread;
  }
  // If keep_going never refused, `end` is still kWritten.
  return end;
}

}  // namespace

std::uint64_t BulkPacketIds::next() {
  // Each id is derived from the previous one returned, starting from 0.
  last_ = protocol::next_epoch(last_);
  return last_;
}

BulkWriter::BulkWriter(std::shared_ptr<BulkQueue> queue, UniqueFd shutdown_fd,
                       std::shared_ptr<const Clock> clock)
    : queue_(std::move(queue)), shutdown_fd_(std::move(shutdown_fd)), clock_(std::move(clock)) {
  // The producer is registered here and removed in the destructor. The writer thread can see
  // producers_gone only once this BulkWriter is destroyed.
  queue_->add_producer();
}

BulkWriter::~BulkWriter() {
  queue_->remove_producer();
}

Result<void> BulkWriter::enqueue(const protocol::BulkFrame& frame,
                                 std::optional<std::chrono::milliseconds> time_to_live) {
  auto bytes = protocol::encode_bulk_frame(frame);
  // The encoder's error is carried as InvalidMessage with its display text.
  if (!bytes) return fail(KivoError::invalid_message(bytes.error().display()));
  BulkItem item{.bytes = std::move(*bytes), .expiry = std::nullopt};
  // The expiry is absolute, taken at enqueue. A thumbnail queued at t with kThumbnailTimeToLive is
  // dropped if its write has not begun by t+2000ms.
  if (time_to_live) item.expiry = clock_->now() + *time_to_live;
  return queue_->try_push(std::move(item));
}

void BulkWriter::shutdown_socket() {
  // Concurrent callers are serialised, so shutdown_agent_socket runs for one of them at a time.
  std::lock_guard lock(shutdown_mutex_);
  shutdown_agent_socket(shutdown_fd_.get(), kBulkChannel);
}

Result<void> enqueue_bulk_frame(BulkWriter* writer, const protocol::BulkFrame& frame,
                                std::optional<std::chrono::milliseconds> time_to_live) {
  if (writer == nullptr) {
    return fail(KivoError::invalid_message("agent bulk fd is not installed"));
  }
  return writer->enqueue(frame, time_to_live);
}

Result<BulkSocketInstall> install_bulk_socket(UniqueFd fd, const std::atomic<bool>& stop,
                                              std::shared_ptr<const Clock> clock) {
  // Both duplicates are made before the queue or the thread exist, so a failure returns before
  // anything has started.
  auto reader_fd = duplicate_socket_fd(fd.get());
  if (!reader_fd) return fail(reader_fd.error());
  auto shutdown_fd = duplicate_socket_fd(fd.get());
  if (!shutdown_fd) return fail(shutdown_fd.error());

  auto queue = std::make_shared<BulkQueue>();
  // The writer exists before its thread, so the thread never sees a queue
  // without producers before the caller had a chance to use it.
  auto writer = std::make_unique<BulkWriter>(queue, std::move(*shutdown_fd), clock);
  auto thread = OwnedThread::spawn(
      kBulkWriterThread,
      [socket = std::make_shared<UniqueFd>(std::move(fd)), queue, &stop, clock]() mutable {
        run_bulk_writer(std::move(*socket), std::move(queue), stop, *clock);
      });
  // If spawn fails, `writer` is destroyed on return and its producer registration is removed.
  if (!thread) return fail(thread.error());
  return BulkSocketInstall{.writer = std::move(writer),
                           .reader_fd = std::move(*reader_fd),
                           .writer_thread = std::move(*thread)};
}

void run_bulk_writer(UniqueFd fd, std::shared_ptr<BulkQueue> queue, const std::atomic<bool>& stop,
                     const Clock& clock) {
  // Every exit path, stop included, closes the consumer side. Queued frames are dropped and
  // producers get NotConnected instead of Congested.
  struct CloseOnExit {
    BulkQueue& queue;
    ~CloseOnExit() { queue.close_consumer(); }
  } close_on_exit{*queue};

  while (!stop.load()) {
    std::optional<BulkItem> item = queue->pop_for(kPopTimeout);
    if (!item) {
      // The thread ends for lack of producers only after a pop timed out, so frames still queued
      // are written first.
      if (queue->producers_gone()) return;
      continue;
    }
    // An item that expired while it waited in the queue is skipped before a single byte goes out,
    // so the stream stays aligned.
    if (item->expiry && clock.now() >= *item->expiry) {
      KIVO_TRACE("kivo_agent", "dropped expired bulk frame before write");
      continue;
    }
    if (write_item(fd.get(), *item, stop, clock) == FrameEnd::kEndThread) return;
  }
}

}  // namespace kivo::agent
