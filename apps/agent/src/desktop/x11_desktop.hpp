// The X11 desktop: the X server `display_name` names (as in $DISPLAY; empty:
// none), read with the X11 screen source and encoded with libx264, input
// posted through XTEST, the session locked through logind, system audio
// recorded from and the peer's audio played into PulseAudio; the status item
// (when `status_ui` is given) shows its transfers and history.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/features.hpp"
#include "status_ui/status_ui_link.hpp"

namespace kivo::agent {

Features x11_desktop_features(std::string display_name,
                              std::function<void(std::function<void()>)> post_to_main,
                              std::shared_ptr<StatusUiLink> status_ui);

}  // namespace kivo::agent
