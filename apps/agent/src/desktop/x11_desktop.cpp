#include "desktop/x11_desktop.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop/desktop.hpp"
#include "kivo/files/roots.hpp"
#include "kivo/logind/session_lock.hpp"
#include "kivo/pulse/pulse_audio_sink.hpp"
#include "kivo/pulse/pulse_system_audio_source.hpp"
#include "kivo/x11/x11_access.hpp"
#include "kivo/x11/x11_cursor_source.hpp"
#include "kivo/x11/x11_display_image_source.hpp"
#include "kivo/x11/x11_display_system.hpp"
#include "kivo/x11/x11_event_poster.hpp"
#include "kivo/x11/x11_pasteboard.hpp"
#include "kivo/x11/x11_screen_source.hpp"
#include "kivo/x11/x11_window_system.hpp"
#include "kivo/x264/x264_encoder.hpp"

namespace kivo::agent {
namespace {

ScreenAccess screen_access(const std::string& display_name) {
  switch (x11::screen_read_access(display_name)) {
    case x11::ScreenReadAccess::kGranted:
      return ScreenAccess::kGranted;
    case x11::ScreenReadAccess::kRefused:
      return ScreenAccess::kRefused;
    case x11::ScreenReadAccess::kNoServer:
      return ScreenAccess::kNoDisplay;
  }
  return ScreenAccess::kNoDisplay;
}

// Whether the X server offers XTEST, asked at most once a second: the
// question costs a connection to the server, and "inject_input" asks it for
// every event.
std::function<bool()> remembered_xtest_access(std::string display_name) {
  struct Memory {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> asked_at;
    bool answer = false;
  };
  static constexpr std::chrono::seconds kRememberFor{1};
  auto memory = std::make_shared<Memory>();
  return [memory, display_name = std::move(display_name)] {
    std::lock_guard lock(memory->mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!memory->asked_at || now - *memory->asked_at >= kRememberFor) {
      memory->answer = x11::has_xtest(display_name);
      memory->asked_at = now;
    }
    return memory->answer;
  };
}

}  // namespace

Features x11_desktop_features(std::string display_name,
                              std::function<void(std::function<void()>)> post_to_main,
                              std::shared_ptr<StatusUiLink> status_ui) {
  return desktop_features(
      DesktopPorts{.source = std::make_shared<x11::X11ScreenSource>(display_name),
                   .encoders = std::make_shared<x264::X264EncoderFactory>(),
                   .screen_access = [display_name] { return screen_access(display_name); },
                   .post_event_access = remembered_xtest_access(display_name),
                   .posters = std::make_shared<x11::X11EventPosterFactory>(display_name),
                   .input_clock = nullptr,
                   .lock_session = logind::lock_own_session,
                   .post_to_main = std::move(post_to_main),
                   .display_images = std::make_shared<x11::X11DisplayImageSource>(display_name),
                   .thumbnail_clock = nullptr,
                   .pasteboard = std::make_shared<x11::X11Pasteboard>(
                       x11::X11Pasteboard::Options{.display_name = display_name}),
                   .clipboard_clock = nullptr,
                   .received_root = files::default_received_root(),
                   .home = files::home_folder(),
                   .files_clock = nullptr,
                   // PulseAudio is reached only when audio is turned on: a
                   // session without a server still starts, and audio then
                   // fails with "audio device unavailable: ...".
                   .audio_source = std::make_shared<pulse::PulseSystemAudioSource>(),
                   .audio_sink = std::make_shared<pulse::PulseAudioSink>(),
                   .audio_clock = nullptr,
                   .window_system = std::make_shared<x11::X11WindowSystem>(display_name),
                   .display_system = std::make_shared<x11::X11DisplaySystem>(display_name),
                   .cursor_source = std::make_shared<x11::X11CursorSource>(
                       x11::X11CursorOptions{.display_name = display_name, .theme = {}, .size = 0}),
                   .status_ui = std::move(status_ui)});
}

}  // namespace kivo::agent
