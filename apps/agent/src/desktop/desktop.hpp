// A desktop whose capture, permissions, input, thumbnails, clipboard, file
// transfer, audio, windows, displays, the cursor and the status item are
// built: the screen (and system audio) through
// the capture pipeline, events through the input worker, a session lock of
// its own and two access checks, display pictures for thumbnails, the
// pasteboard for the clipboard, the local file system for files, a
// loudspeaker for the peer's audio. Everything else stays unbuilt.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "kivo/audio/audio_sink.hpp"
#include "kivo/audio/system_audio_source.hpp"
#include "kivo/capture/screen_source.hpp"
#include "kivo/clipboard/pasteboard.hpp"
#include "kivo/core/clock.hpp"
#include "kivo/cursor/cursor_source.hpp"
#include "kivo/displays/display_system.hpp"
#include "kivo/input/event_poster.hpp"
#include "kivo/thumbnails/display_image_source.hpp"
#include "kivo/video/video_encoder_session.hpp"
#include "kivo/windows/window_system.hpp"
#include "permissions/desktop_permissions.hpp"
#include "runtime/features.hpp"
#include "status_ui/status_ui_link.hpp"

namespace kivo::agent {

struct DesktopPorts {
  std::shared_ptr<capture::ScreenSource> source;
  std::shared_ptr<video::VideoEncoderFactory> encoders;
  // Absent: the screen may always be read.
  std::function<ScreenAccess()> screen_access;
  // Whether synthetic input events can be posted; absent: never.
  std::function<bool()> post_event_access;
  // The event source of each input worker generation (required).
  std::shared_ptr<input::EventPosterFactory> posters;
  // Click timing and the input worker's bounded waits; the system clock when
  // empty.
  std::shared_ptr<const Clock> input_clock;
  // Locks the user's session as the desktop does; absent: unbuilt.
  std::function<Result<void>()> lock_session;
  // Runs work on the main thread later (permission request jobs).
  std::function<void(std::function<void()>)> post_to_main;
  // Display pictures for thumbnails; absent: thumbnails unbuilt.
  std::shared_ptr<thumbnails::DisplayImageSource> display_images;
  // The thumbnails' clock (their 10 s staleness); the system clock when empty.
  std::shared_ptr<const Clock> thumbnail_clock;
  // The desktop's clipboard; absent: the clipboard unbuilt. A desktop that
  // has one but cannot reach it (no display) gives one that answers
  // Unavailable, so the clipboard's health says so. (Defaulted, as are the
  // members after it, so a desktop that names every port it had before
  // still builds.)
  std::shared_ptr<clipboard::Pasteboard> pasteboard = nullptr;
  // The clipboard's clock (back-off, echo windows, chunk expiry); the system
  // clock when empty.
  std::shared_ptr<const Clock> clipboard_clock = nullptr;
  // Where received files land; absent: file transfer unbuilt.
  std::optional<std::filesystem::path> received_root = std::nullopt;
  // The user's home folder, when known (protected folders, the Desktop).
  std::optional<std::filesystem::path> home = std::nullopt;
  // The file side's clock (chunk deadlines, caches, idle tasks); the system
  // clock when empty.
  std::shared_ptr<const Clock> files_clock = nullptr;
  // What the machine plays, captured with the screen when audio is on;
  // absent: capture without audio.
  std::shared_ptr<audio::SystemAudioSource> audio_source = nullptr;
  // Where the peer's audio is played; absent: playback unbuilt.
  std::shared_ptr<audio::AudioSink> audio_sink = nullptr;
  // The playback schedule's clock; the system clock when empty.
  std::shared_ptr<const Clock> audio_clock = nullptr;
  // The window manager's view; absent: the window list unbuilt.
  std::shared_ptr<windows::WindowSystem> window_system = nullptr;
  // The displays and their physical modes; absent: displays unbuilt.
  std::shared_ptr<displays::DisplaySystem> display_system = nullptr;
  // The pointer's shape; absent: cursor reporting unbuilt.
  std::shared_ptr<cursor::CursorSource> cursor_source = nullptr;
  // What the status item shows (the file transfers record into its
  // registry); absent: no status item.
  std::shared_ptr<StatusUiLink> status_ui = nullptr;
};

Features desktop_features(DesktopPorts ports);

}  // namespace kivo::agent
