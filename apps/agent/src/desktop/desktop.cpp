#include "desktop/desktop.hpp"

#include <utility>

#include "audio/desktop_audio.hpp"
#include "capture/pipeline_capture.hpp"
#include "clipboard/desktop_clipboard.hpp"
#include "cursor/desktop_cursor.hpp"
#include "displays/desktop_displays.hpp"
#include "files/desktop_files.hpp"
#include "input/desktop_input.hpp"
#include "kivo/pipeline/screen_capture_pipeline.hpp"
#include "status_ui/desktop_status_ui.hpp"
#include "thumbnails/desktop_thumbnails.hpp"
#include "windows/desktop_windows.hpp"

namespace kivo::agent {

Features desktop_features(DesktopPorts ports) {
  Features features;
  auto permissions = std::make_unique<DesktopPermissions>(
      DesktopPermissionPorts{.screen_access = ports.screen_access,
                             .post_event_access = ports.post_event_access,
                             .post_to_main = std::move(ports.post_to_main)});
  features.capture = std::make_unique<PipelineCapture>(
      [source = std::move(ports.source), encoders = std::move(ports.encoders),
       screen_access = permissions->screen_granted(),
       audio_source = std::move(ports.audio_source)](const protocol::CaptureConfig& config) {
        return pipeline::create_pipeline(config,
                                         pipeline::PipelinePorts{.source = source,
                                                                 .encoders = encoders,
                                                                 .screen_access = screen_access,
                                                                 .audio_source = audio_source});
      });
  if (ports.audio_sink) {
    features.audio =
        std::make_unique<DesktopAudio>(std::move(ports.audio_sink), std::move(ports.audio_clock));
  }
  if (ports.display_images) {
    features.thumbnails = std::make_unique<DesktopThumbnails>(
        ThumbnailPorts{.source = std::move(ports.display_images),
                       .screen_granted = permissions->screen_granted(),
                       .clock = std::move(ports.thumbnail_clock)});
  }
  // One counter for every outbound bulk packet family, so that a receipt
  // names one frame.
  auto packet_ids = std::make_shared<BulkPacketIds>();
  if (ports.pasteboard) {
    features.clipboard = std::make_unique<DesktopClipboard>(DesktopClipboardPorts{
        .pasteboard = ports.pasteboard,
        .clock = ports.clipboard_clock ? std::move(ports.clipboard_clock) : Clock::system(),
        .packet_ids = packet_ids,
        .transfer_ids = {}});
  }
  if (ports.received_root) {
    features.files = std::make_unique<DesktopFiles>(DesktopFilesPorts{
        .clock = ports.files_clock ? std::move(ports.files_clock) : Clock::system(),
        .packet_ids = packet_ids,
        .received_root = std::move(*ports.received_root),
        .home = std::move(ports.home),
        .activity = ports.status_ui ? ports.status_ui->activity() : nullptr,
        .pasteboard = std::move(ports.pasteboard)});
  }
  if (ports.window_system) {
    features.windows = std::make_unique<DesktopWindows>(std::move(ports.window_system));
  }
  if (ports.cursor_source) {
    features.cursor = std::make_unique<DesktopCursor>(
        DesktopCursorPorts{.source = std::move(ports.cursor_source), .clock = nullptr});
  }
  if (ports.status_ui) {
    features.status_ui = std::make_unique<DesktopStatusUi>(std::move(ports.status_ui));
  }
  if (ports.display_system) {
    features.displays = std::make_unique<DesktopDisplays>(std::move(ports.display_system));
  }
  features.permissions = std::move(permissions);
  features.input = std::make_unique<DesktopInput>(
      InputSupervisorPorts{
          .posters = std::move(ports.posters),
          .clock = ports.input_clock ? std::move(ports.input_clock) : Clock::system()},
      std::move(ports.lock_session));
  return features;
}

}  // namespace kivo::agent
