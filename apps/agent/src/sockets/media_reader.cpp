/*
 * Runs the media socket's playback read loop on its own thread. Each length-prefixed body is
 * decoded into a MediaFrame. Only playback audio is passed on, to the consumer, without any lock
 * held by this code. Other frame kinds are skipped, and playback frames are dropped with a trace
 * when there is no consumer. The stop flag, the end of the stream, or a read or decode failure
 * ends the thread.
 */
#include "sockets/media_reader.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "kivo/core/log.hpp"
#include "kivo/core/threads.hpp"
#include "sockets/socket_io.hpp"

namespace kivo::agent {
namespace {

constexpr std::string_view kMediaPlaybackThread = "kivo-agent-media-playback";

}  // namespace

void run_media_playback_reader(UniqueFd fd, const std::atomic<bool>& stop,
                               PlaybackFrameConsumer* consumer) {
  while (!stop.load()) {
    auto bytes = read_framed_packet(fd.get(), protocol::kMaxMediaBodyLength, kMediaChannel);
    // The stop flag is checked again after a read, which may have blocked, so a frame that arrives
    // after the stop is discarded.
    if (!bytes || stop.load()) return;
    auto frame = protocol::decode_media_frame(*bytes);
    if (!frame) {
      KIVO_WARN("kivo_agent", "failed to decode playback media frame",
                kivo::log::field("error", frame.error()));
      return;
    }
    // The raw body is freed once decoded, before the frame is handed on.
    bytes.reset();

    auto* playback = std::get_if<protocol::MediaFrame::Playback>(&frame->value);
    // Non-playback frames are skipped without a log, and reading goes on.
    if (playback == nullptr) continue;
    if (consumer == nullptr) {
      KIVO_TRACE("kivo_audio", "dropped playback media frame without a playback engine",
                 kivo::log::field("route_id", playback->route_id));
      continue;
    }
    consumer->receive_playback_frame(std::move(*playback));
  }
}

Result<OwnedThread> start_media_playback_reader(UniqueFd fd, const std::atomic<bool>& stop,
                                                PlaybackFrameConsumer* consumer) {
  return OwnedThread::spawn(kMediaPlaybackThread,
                            [socket = std::make_shared<UniqueFd>(std::move(fd)), &stop, consumer] {
                              run_media_playback_reader(std::move(*socket), stop, consumer);
                            });
}

}  // namespace kivo::agent
