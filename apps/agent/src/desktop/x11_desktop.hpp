// The X11 desktop: the X server `display_name` names (as in $DISPLAY; empty:
// none), read with the X11 screen source and encoded with libx264, input
// posted through XTEST, the session locked through logind, system audio
// recorded from and the peer's audio played into PulseAudio.
#pragma once

#include <functional>
#include <string>

#include "runtime/features.hpp"

namespace kivo::agent {

Features x11_desktop_features(std::string display_name,
                              std::function<void(std::function<void()>)> post_to_main);

}  // namespace kivo::agent
