// The write side of the media socket: the video and audio media threads
// write whole frames directly, one at a time, under the writer's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kivo/core/clock.hpp"
#include "kivo/core/result.hpp"
#include "kivo/core/unique_fd.hpp"
#include "kivo/protocol/frames.hpp"

namespace kivo::agent {

// The diagnostics counters "agent_write_ok_frames" and "agent_write_ok_bytes":
// video frames written whole, and their bytes (length prefix included).
struct VideoWriteCounters {
  std::atomic<std::uint64_t> ok_frames{0};
  std::atomic<std::uint64_t> ok_bytes{0};
};

// After a capture run's stop, how long a frame already begun may go on being
// written while the peer keeps taking bytes. Whatever is left then, or as
// soon as the peer takes nothing for one send timeout, waits for the next
// write on the socket.
inline constexpr std::chrono::milliseconds kFinishAfterStop{250};

class MediaWriter {
 public:
  explicit MediaWriter(UniqueFd fd, std::shared_ptr<const Clock> clock = Clock::system())
      : fd_(std::move(fd)), clock_(std::move(clock)) {}
  MediaWriter(const MediaWriter&) = delete;
  MediaWriter& operator=(const MediaWriter&) = delete;

  // See write_media_frame.
  Result<bool> write_frame(const protocol::MediaFrame& frame, VideoWriteCounters& counters,
                           const std::atomic<bool>& stop);

  // Shuts the socket down both ways, waking the playback reader and any
  // writer waiting on a peer that does not read.
  void shutdown_socket();

  // Bytes of a frame that a stop cut, still owed to the stream.
  std::size_t owed_bytes() const;

 private:
  // A frame on its way out: its bytes and how many of them the socket took.
  struct Outgoing {
    protocol::Bytes bytes;
    std::size_t written = 0;
    bool video = false;
  };
  enum class Sent : std::uint8_t { kWhole, kStopped };

  // Writes the rest of `frame`; kStopped when `stop` ended it first (see
  // kFinishAfterStop for a frame already begun).
  Result<Sent> send_rest(Outgoing& frame, const std::atomic<bool>& stop);
  static void count(const Outgoing& frame, VideoWriteCounters& counters);

  mutable std::mutex write_mutex_;
  const UniqueFd fd_;
  const std::shared_ptr<const Clock> clock_;
  // The tail of a frame a stop cut. The media socket outlives capture runs,
  // so the next write, whichever run makes it, sends this first.
  std::optional<Outgoing> owed_;
  // Set once a write failed in the middle of a frame: the peer could only
  // misread whatever came after it, so nothing more is written.
  bool broken_ = false;
};

// Writes one whole frame: true when written, false when `stop` was set
// before it was done. The stop leaves a frame not yet begun alone; a begun
// one is finished later, by the next write on the socket, before that
// write's own frame. So a stop never waits long on a peer that does not read,
// and the stream the peer reads stays whole.
// InvalidMessage with the encoder's text, or the I/O error of the write; a
// write that fails in the middle of a frame fails every later write.
// Video frames written whole advance `counters`; audio frames do not.
Result<bool> write_media_frame(MediaWriter& writer, const protocol::MediaFrame& frame,
                               VideoWriteCounters& counters, const std::atomic<bool>& stop);

struct MediaSocketInstall {
  std::shared_ptr<MediaWriter> writer;  // for AgentState, replacing any previous one
  UniqueFd reader_fd;                   // for the playback reader thread
};

// Takes the socket from the hello; on failure `fd` is closed.
Result<MediaSocketInstall> install_media_socket(UniqueFd fd);

}  // namespace kivo::agent
