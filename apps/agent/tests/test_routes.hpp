// Routes for the agent's tests: the grant of peer "peer-<id>".
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kivo/protocol/route_wire.hpp"

namespace kivo::agent::testing {

inline protocol::RouteWire peer_route(std::uint64_t id, std::string role,
                                      std::uint64_t generation) {
  protocol::RouteWire wire;
  wire.route_id = id;
  wire.peer_id = "peer-" + std::to_string(id);
  wire.connection_generation = generation;
  wire.role = std::move(role);
  return wire;
}

}  // namespace kivo::agent::testing
