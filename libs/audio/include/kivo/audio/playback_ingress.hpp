// What reaches the playback worker from outside: commands through a bounded
// channel, packets through the ingress queue.
//
// PlaybackIngress is safe for any number of producers (the playback reader)
// and one consumer (the worker); its lock is held to push or pop one item.
// A full queue drops its oldest packet: TRACE "dropped oldest playback audio
// packet because ingress is full" (capacity), target "kivo_audio".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kivo/audio/playback_route.hpp"
#include "kivo/core/channel.hpp"

namespace kivo::audio {

struct IngressItem {
  PlaybackRoute route;
  std::uint32_t sequence = 0;
  // The Opus packet; empty stands for a packet the sender lost.
  std::vector<std::uint8_t> packet;
};

class PlaybackIngress {
 public:
  static constexpr std::size_t kCapacity = 128;

  void push(IngressItem item);
  std::optional<IngressItem> pop();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<IngressItem> items_;
};

namespace command {
// enabled with a route: play that route. Otherwise: stop playing.
struct SetEnabled {
  std::optional<PlaybackRoute> route;
  bool enabled = false;
};
// Stops playing when the current route is this peer's (and of this
// connection generation, when one is given).
struct ResetRoute {
  std::string peer_id;
  std::optional<std::uint64_t> connection_generation;
};
struct ResetAll {};
struct Shutdown {};
}  // namespace command

using PlaybackCommand =
    std::variant<command::SetEnabled, command::ResetRoute, command::ResetAll, command::Shutdown>;

// 64 commands; a sender waits while it is full.
inline constexpr std::size_t kPlaybackCommandCapacity = 64;
using PlaybackCommandChannel = Channel<PlaybackCommand>;

}  // namespace kivo::audio
