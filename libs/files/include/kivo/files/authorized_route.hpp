// AuthorizedRoute: who a file transfer call comes from. The agent builds it
// from the route of the command or frame (peer id, and the route's
// connection generation as its lease); every task remembers the peer id and
// lease that created it and answers no other.
#pragma once

#include <cstdint>
#include <string>

#include "kivo/files/file_transfer_error.hpp"

namespace kivo::files {

struct AuthorizedRoute {
  std::string peer_id;
  std::uint64_t lease = 0;
  bool controller = false;  // the route's role is "controller", not "host"

  // RouteNotAuthorized when the peer id is blank (after trimming white
  // space) or the lease is 0.
  FileResult<void> check() const;
  // Whether a task created by (peer_id, lease) belongs to this route.
  bool owns(const std::string& task_peer_id, std::uint64_t task_lease) const {
    return task_peer_id == peer_id && task_lease == lease;
  }
  friend bool operator==(const AuthorizedRoute&, const AuthorizedRoute&) = default;
};

}  // namespace kivo::files
