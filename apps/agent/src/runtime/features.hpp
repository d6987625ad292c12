// The agent's features, each a component behind an interface of its own
// (capture/, permissions/, input/, displays/, thumbnails/, windows/,
// clipboard/, files/, audio/, cursor/, status_ui/). Each interface's base
// class is that feature unbuilt, so Features{} is an agent with nothing
// built; a desktop (desktop/) installs what it builds. The dispatcher, the
// maintenance tick, the bulk reader and the route clean-up reach a feature
// through its own interface.
//
// Features implements the route table's clean-up port by sending each step
// to the feature it belongs to. Everything here
// runs with the AgentState lock held.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_feature.hpp"
#include "capture/capture_feature.hpp"
#include "clipboard/clipboard_feature.hpp"
#include "cursor/cursor_feature.hpp"
#include "displays/displays_feature.hpp"
#include "files/files_feature.hpp"
#include "input/input_feature.hpp"
#include "permissions/permissions_feature.hpp"
#include "routes/routes.hpp"
#include "runtime/agent_documents.hpp"
#include "status_ui/status_ui_feature.hpp"
#include "thumbnails/thumbnails_feature.hpp"
#include "windows/windows_feature.hpp"

namespace kivo::agent {

struct AgentState;

class Features final : public RouteCleanupHooks {
 public:
  std::unique_ptr<CaptureFeature> capture = std::make_unique<CaptureFeature>();
  std::unique_ptr<PermissionsFeature> permissions = std::make_unique<PermissionsFeature>();
  std::unique_ptr<InputFeature> input = std::make_unique<InputFeature>();
  std::unique_ptr<DisplaysFeature> displays = std::make_unique<DisplaysFeature>();
  std::unique_ptr<ThumbnailsFeature> thumbnails = std::make_unique<ThumbnailsFeature>();
  std::unique_ptr<WindowsFeature> windows = std::make_unique<WindowsFeature>();
  std::unique_ptr<ClipboardFeature> clipboard = std::make_unique<ClipboardFeature>();
  std::unique_ptr<FilesFeature> files = std::make_unique<FilesFeature>();
  std::unique_ptr<AudioFeature> audio = std::make_unique<AudioFeature>();
  std::unique_ptr<CursorFeature> cursor = std::make_unique<CursorFeature>();
  std::unique_ptr<StatusUiFeature> status_ui = std::make_unique<StatusUiFeature>();

  // One maintenance tick, in this order: input supervision, the clipboard
  // poll, file retries and clean-up. The documents of every step.
  std::vector<StampedMessage> maintenance_tick(AgentState& state);

  // Shutdown, after the routes are revoked: playback reset, clipboard
  // cleared, transfers cancelled, thumbnails dropped.
  void shut_down(AgentState& state);

  // RouteCleanupHooks.
  void restore_physical_display_mode(std::string_view reason) override;
  void end_status_connections(std::uint64_t route_id, std::uint64_t connection_generation) override;
  void clear_clipboard_peer(const std::string& peer_id,
                            std::uint64_t connection_generation) override;
  void cancel_file_peer(const std::string& peer_id, std::uint64_t connection_generation) override;
  void reset_audio_route(const std::string& peer_id, std::uint64_t connection_generation) override;
  void forget_file_route(std::uint64_t route_id) override;
  void forget_clipboard_route(std::uint64_t route_id) override;
  void revoke_file_clipboard_intents(std::uint64_t route_id) override;
  Result<void> enable_audio_playback(const PlaybackRoute& route) override;
};

}  // namespace kivo::agent
