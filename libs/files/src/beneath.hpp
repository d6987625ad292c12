// Opening one name inside an open folder without ever following a link.
//
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS
// refuses a link with ELOOP wherever it is. Kernels (or sandboxes) without
// openat2 get openat with O_NOFOLLOW, which on Linux reports a link opened
// with O_DIRECTORY as ENOTDIR; that case is told apart with fstatat so that
// callers see ELOOP for every link either way.
#pragma once

#include <sys/types.h>

#include "kivo/core/unique_fd.hpp"

namespace kivo::files::detail {

// The new descriptor, or -errno. `name` is one component (no "/"): the
// fallback guards only the last one. `flags` gets O_CLOEXEC added.
// A FIFO or device is never opened for reading without O_NONBLOCK by the
// callers, so that a planted FIFO cannot block them.
int open_beneath(int folder, const char* name, int flags, mode_t mode = 0);

// Whether open_beneath tries openat2 first (the default). Turning it off
// selects the openat fallback, for the tests of that path.
void prefer_openat2(bool prefer);

// As open_beneath, owned.
inline UniqueFd open_beneath_fd(int folder, const char* name, int flags, int& error) {
  int fd = open_beneath(folder, name, flags);
  error = fd < 0 ? -fd : 0;
  return UniqueFd(fd < 0 ? -1 : fd);
}

}  // namespace kivo::files::detail
