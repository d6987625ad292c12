// A connected pair of Unix stream sockets, close-on-exec, for tests of code
// that talks over one: `agent` for the code under test, `peer` for the test.
#pragma once

#include <sys/socket.h>

#include "kivo/core/unique_fd.hpp"

namespace kivo::testing {

struct SocketPair {
  UniqueFd agent;
  UniqueFd peer;

  SocketPair() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      agent.reset(fds[0]);
      peer.reset(fds[1]);
    }
  }
};

}  // namespace kivo::testing
