// What an X server lets this client do, asked over a connection of its own
// each time (about a millisecond on a local server).
#pragma once

#include <cstdint>
#include <string>

namespace kivo::x11 {

enum class ScreenReadAccess : std::uint8_t {
  kGranted,   // a one-pixel read of the root window succeeded
  kRefused,   // the server answered the read with an error
  kNoServer,  // no server could be reached at `display_name` (empty: none)
};

ScreenReadAccess screen_read_access(const std::string& display_name);

// Whether the server offers the XTEST extension; false without a server.
bool has_xtest(const std::string& display_name);

}  // namespace kivo::x11
