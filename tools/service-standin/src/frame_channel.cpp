/*
 * Implements the media and bulk ends as one template: Family<Frame> supplies each kind's name,
 * thread name, body limit and codec, and the two explicit instantiations at the end build both.
 * start() spawns a reader that runs read_loop() until the first fault, a clean end or a refused
 * push. The reader passes each frame to the check hook and then to deliver or the bounded backlog
 * that next() pops. write() encodes, then sends under a mutex, and stop() winds down, shuts the
 * socket down to wake the reader, and joins it.
 */
#include "frame_channel.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>

#include "kivo/xpc/frame_reader.hpp"

namespace kivo::standin::detail {
namespace {

template <class Frame>
struct Family;

template <>
struct Family<protocol::MediaFrame> {
  static constexpr std::string_view kName = "media";
  static constexpr std::string_view kReaderThread = "kivo-standin-media-reader";
  static constexpr std::uint32_t kMaxBody = protocol::kMaxMediaBodyLength;
  static auto decode(std::span<const std::uint8_t> bytes) {
    return protocol::decode_media_frame(bytes);
  }
  static auto encode(const protocol::MediaFrame& frame) {
    return protocol::encode_media_frame(frame);
  }
};

template <>
struct Family<protocol::BulkFrame> {
  static constexpr std::string_view kName = "bulk";
  static constexpr std::string_view kReaderThread = "kivo-standin-bulk-reader";
  static constexpr std::uint32_t kMaxBody = protocol::kMaxBulkBodyLength;
  static auto decode(std::span<const std::uint8_t> bytes) {
    return protocol::decode_bulk_frame(bytes);
  }
  static auto encode(const protocol::BulkFrame& frame) {
    return protocol::encode_bulk_frame(frame);
  }
};

// Writes every byte unless the socket stays full for `timeout` or fails.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes,
                       std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so the time-out covers the whole frame, not each partial send.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_DONTWAIT keeps send from blocking past the deadline; MSG_NOSIGNAL turns a closed peer
    // into an EPIPE error instead of SIGPIPE.
    const ssize_t n =
        ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(KivoError::io_errno(errno));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return fail(KivoError::io(IoKind::kTimedOut, "the agent did not read the socket in time"));
    }
    pollfd entry{fd, POLLOUT, 0};
    // duration_cast truncates, so one extra millisecond keeps poll from waking just before the
    // deadline: 250 ms left polls 251 ms. Longer waits are capped at a minute and recomputed on
    // the next pass.
    const int wait = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
    if (::poll(&entry, 1, wait) < 0 && errno != EINTR) return fail(KivoError::io_errno(errno));
  }
  return ok();
}

}  // namespace

template <class Frame>
FrameChannel<Frame>::FrameChannel(UniqueFd socket, Hooks hooks)
    : socket_(std::move(socket)), hooks_(std::move(hooks)) {}

template <class Frame>
Result<std::unique_ptr<FrameChannel<Frame>>> FrameChannel<Frame>::start(UniqueFd socket,
                                                                        Hooks hooks) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<FrameChannel> channel(new FrameChannel(std::move(socket), std::move(hooks)));
  // The channel outlives its reader: stop() joins it.
  auto reader =
      OwnedThread::spawn(Family<Frame>::kReaderThread, [raw = channel.get()] { raw->read_loop(); });
  // On failure the unique_ptr destroys the channel, whose destructor runs stop() and closes the
  // socket with it.
  if (!reader) return fail(std::move(reader).error());
  channel->reader_ = std::move(*reader);
  return channel;
}

template <class Frame>
FrameChannel<Frame>::~FrameChannel() {
  stop();
}

template <class Frame>
void FrameChannel<Frame>::read_loop() {
  constexpr std::string_view kName = Family<Frame>::kName;
  for (;;) {
    auto whole = xpc::read_frame(socket_.get(), Family<Frame>::kMaxBody);
    if (!whole) {
      // Errors after wind_down() are expected, because stop() shuts the socket down under the
      // reader, so they are not reported.
      if (!winding_down_ && hooks_.fault) {
        hooks_.fault(fmt::format("{} socket: {}", kName, whole.error().text()));
      }
      break;
    }
    // An empty result is a clean end of the stream, which is no fault.
    if (!*whole) break;
    auto frame = Family<Frame>::decode(**whole);
    if (!frame) {
      if (hooks_.fault) {
        hooks_.fault(
            fmt::format("a {} frame that does not decode: {}", kName, frame.error().display()));
      }
      break;
    }
    // The check runs before delivery, so frames taken by a callback are still checked.
    if (hooks_.check) hooks_.check(*frame);
    if (hooks_.deliver) {
      hooks_.deliver(*frame);
    } else if (!backlog_.push(std::move(*frame)).accepted) {
      break;
    }
  }
  // This is set before the close, so a next() that finds the backlog closed and empty reports the
  // end rather than an interrupt.
  reader_ended_ = true;
  // What is in the backlog stays there for next().
  backlog_.close();
}

template <class Frame>
Result<Frame> FrameChannel<Frame>::next(std::chrono::milliseconds timeout) {
  constexpr std::string_view kName = Family<Frame>::kName;
  // pop_for still hands out queued frames after the backlog is closed.
  if (std::optional<Frame> frame = backlog_.pop_for(timeout)) return std::move(*frame);
  if (reader_ended_) {
    return fail(
        KivoError::io(IoKind::kUnexpectedEof, fmt::format("the {} socket has ended", kName)));
  }
  if (backlog_.closed()) return fail(KivoError::invalid_message("interrupted"));
  return fail(KivoError::io(IoKind::kTimedOut,
                            fmt::format("no {} frame within {} ms", kName, timeout.count())));
}

template <class Frame>
Result<void> FrameChannel<Frame>::write(const Frame& frame, std::chrono::milliseconds timeout) {
  auto bytes = Family<Frame>::encode(frame);
  if (!bytes) return fail(KivoError::invalid_message(bytes.error().display()));
  // Only the send is locked, not the encoding, so two frames never interleave their bytes on the
  // socket.
  std::lock_guard writing(write_mutex_);
  return write_all(socket_.get(), *bytes, timeout);
}

template <class Frame>
void FrameChannel<Frame>::interrupt() {
  backlog_.close();
}

template <class Frame>
void FrameChannel<Frame>::wind_down() {
  winding_down_ = true;
  interrupt();
}

template <class Frame>
bool FrameChannel<Frame>::wait_ended(std::chrono::steady_clock::time_point deadline) const {
  const Clock& clock = *Clock::system();
  // A deadline already past waits zero time rather than a negative one.
  return reader_.wait_finished(clock, std::max(deadline - clock.now(), Clock::duration::zero()));
}

template <class Frame>
void FrameChannel<Frame>::stop() {
  wind_down();
  // Wakes a reader blocked in read(); the descriptor stays open for write()
  // and closes with the channel.
  ::shutdown(socket_.get(), SHUT_RDWR);
  // The join happens only while the reader runs, so a second stop() just repeats the harmless
  // shutdown.
  if (reader_.running()) reader_.join();
}

// The template is defined in this file, so both frame types are built here.
template class FrameChannel<protocol::MediaFrame>;
template class FrameChannel<protocol::BulkFrame>;

}  // namespace kivo::standin::detail
