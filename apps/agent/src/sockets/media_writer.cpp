/*
 * Every write goes through write_mutex_, so frames from different threads never interleave on the
 * socket. A frame is encoded before the lock is taken. A frame that a stop cut part-way is kept in
 * owed_ and finished before the next frame. An I/O failure in the middle of a frame sets broken_,
 * and every later write then fails. send_rest decides how long a begun frame may continue after a
 * stop.
 */
#include "sockets/media_writer.hpp"

#include <span>
#include <variant>

#include "sockets/socket_io.hpp"

namespace kivo::agent {

Result<bool> MediaWriter::write_frame(const protocol::MediaFrame& frame,
                                      VideoWriteCounters& counters, const std::atomic<bool>& stop) {
  // Encoding runs before the lock, so it does not keep other writers waiting.
  auto bytes = protocol::encode_media_frame(frame);
  if (!bytes) return fail(KivoError::invalid_message(bytes.error().display()));

  std::lock_guard lock(write_mutex_);
  if (broken_) {
    return fail(KivoError::io(IoKind::kBrokenPipe, "media socket holds an unfinished frame"));
  }
  // A stop seen here leaves nothing of this frame on the stream, so false is enough.
  if (stop.load()) return false;
  KIVO_TRY(set_send_timeout(fd_.get()));

  if (owed_) {
    // send_rest advances owed_->written in place. If a stop cuts the tail again, the tail stays
    // owed with its new progress, and this call's frame is not started.
    auto sent = send_rest(*owed_, stop);
    if (!sent) return fail(std::move(sent).error());
    if (*sent == Sent::kStopped) return false;
    count(*owed_, counters);
    owed_.reset();
  }

  Outgoing outgoing{.bytes = std::move(*bytes),
                    .written = 0,
                    .video = std::holds_alternative<protocol::MediaFrame::Video>(frame.value)};
  auto sent = send_rest(outgoing, stop);
  if (!sent) return fail(std::move(sent).error());
  if (*sent == Sent::kStopped) {
    // A frame with no bytes out is not kept, because the stream holds nothing of it.
    if (outgoing.written > 0) owed_ = std::move(outgoing);
    return false;
  }
  count(outgoing, counters);
  return true;
}

Result<MediaWriter::Sent> MediaWriter::send_rest(Outgoing& frame, const std::atomic<bool>& stop) {
  // Bytes already sent by earlier calls. `written` below counts only this call's bytes.
  const std::size_t begun_with = frame.written;
  std::optional<Clock::time_point> stop_seen;
  std::size_t written_at_last_check = 0;
  bool stopped = false;
  const auto keep_going = [&](std::size_t written) {
    // Progress is measured since the previous keep_going call.
    const bool progressed = written > written_at_last_check;
    written_at_last_check = written;
    if (!stop.load()) return true;
    // Nothing of this frame is out yet: leave the stream as it is.
    if (begun_with + written == 0) {
      stopped = true;
      return false;
    }
    const Clock::time_point now = clock_->now();
    if (!stop_seen) {
      stop_seen = now;
    } else if (!progressed || now - *stop_seen >= kFinishAfterStop) {
      stopped = true;
      return false;
    }
    return true;
  };

  std::size_t written = 0;
  const auto result = write_frame_bytes(fd_.get(), std::span(frame.bytes).subspan(begun_with),
                                        "media socket write returned zero", keep_going, written);
  // Progress is recorded even on failure, so owed_bytes and the broken test see what went out.
  frame.written = begun_with + written;
  if (!result) {
    // This counts bytes from earlier calls too, so a failure while finishing an owed tail also
    // breaks the socket.
    if (frame.written > 0) broken_ = true;
    return fail(result.error());
  }
  return stopped ? Sent::kStopped : Sent::kWhole;
}

void MediaWriter::count(const Outgoing& frame, VideoWriteCounters& counters) {
  if (!frame.video) return;
  // Only called once a frame is whole, so a cut video frame is counted when its tail finishes;
  // audio is never counted.
  counters.ok_frames.fetch_add(1);
  counters.ok_bytes.fetch_add(frame.bytes.size());
}

std::size_t MediaWriter::owed_bytes() const {
  std::lock_guard lock(write_mutex_);
  // Zero when no tail is owed.
  return owed_ ? owed_->bytes.size() - owed_->written : 0;
}

void MediaWriter::shutdown_socket() {
  // The descriptor never changes while the writer lives, so this need not
  // wait behind a write that the shutdown is meant to end.
  shutdown_agent_socket(fd_.get(), kMediaChannel);
}

Result<bool> write_media_frame(MediaWriter& writer, const protocol::MediaFrame& frame,
                               VideoWriteCounters& counters, const std::atomic<bool>& stop) {
  return writer.write_frame(frame, counters, stop);
}

Result<MediaSocketInstall> install_media_socket(UniqueFd fd) {
  auto reader_fd = duplicate_socket_fd(fd.get());
  if (!reader_fd) return fail(reader_fd.error());
  // The writer keeps the original descriptor and the playback reader gets the duplicate.
  return MediaSocketInstall{.writer = std::make_shared<MediaWriter>(std::move(fd)),
                            .reader_fd = std::move(*reader_fd)};
}

}  // namespace kivo::agent
