// PlaybackRoute: the identity of the route whose audio is being played, as
// the agent's audio authorisation builds it from a route record. Two are the
// same route when all four fields are equal.
#pragma once

#include <cstdint>
#include <string>

namespace kivo::audio {

struct PlaybackRoute {
  std::string peer_id;
  // Empty when the route has none.
  std::string session_id;
  std::string attempt_id;
  // Never 0: the authorisation refuses a route without a connection.
  std::uint64_t connection_generation = 0;
  friend bool operator==(const PlaybackRoute&, const PlaybackRoute&) = default;
};

}  // namespace kivo::audio
