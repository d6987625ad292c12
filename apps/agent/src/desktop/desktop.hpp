// A desktop whose capture, permissions, input and thumbnails are built: the
// screen through the capture pipeline, events through the input worker, a
// session lock of its own and two access checks, display pictures for
// thumbnails. Everything else stays unbuilt.
#pragma once

#include <functional>
#include <memory>

#include "kivo/capture/screen_source.hpp"
#include "kivo/core/clock.hpp"
#include "kivo/input/event_poster.hpp"
#include "kivo/thumbnails/display_image_source.hpp"
#include "kivo/video/video_encoder_session.hpp"
#include "permissions/desktop_permissions.hpp"
#include "runtime/features.hpp"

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
};

Features desktop_features(DesktopPorts ports);

}  // namespace kivo::agent
