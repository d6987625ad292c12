/*
 * Routes the agent's tick, shutdown and route clean-up work to the feature components that own it,
 * and every call runs with the AgentState lock already held by the caller. The tick and shutdown
 * fix the order across features. Each clean-up hook forwards to exactly one feature with its
 * arguments unchanged.
 */
#include "runtime/features.hpp"

#include <iterator>

namespace kivo::agent {

std::vector<StampedMessage> Features::maintenance_tick(AgentState& state) {
  // Input supervision runs first and yields no documents of its own.
  input->maintenance_tick(state);
  std::vector<StampedMessage> documents = clipboard->maintenance_tick(state);
  std::vector<StampedMessage> file_documents = files->maintenance_tick(state);
  // Clipboard documents stay ahead of file documents, so sends go out in the order the steps ran;
  // file entries are moved in rather than copied.
  documents.insert(documents.end(), std::make_move_iterator(file_documents.begin()),
                   std::make_move_iterator(file_documents.end()));
  return documents;
}

void Features::shut_down(AgentState& state) {
  // Steps run in this order: audio reset, then clipboard, files and thumbnails.
  audio->shut_down(state);
  clipboard->shut_down(state);
  files->shut_down(state);
  thumbnails->shut_down(state);
}

void Features::restore_physical_display_mode(std::string_view reason) {
  displays->restore_physical_mode(reason);
}

void Features::end_status_connections(std::uint64_t route_id, std::uint64_t connection_generation) {
  status_ui->end_connections(route_id, connection_generation);
}

void Features::clear_clipboard_peer(const std::string& peer_id,
                                    std::uint64_t connection_generation) {
  clipboard->clear_peer(peer_id, connection_generation);
}

void Features::cancel_file_peer(const std::string& peer_id, std::uint64_t connection_generation) {
  files->cancel_peer(peer_id, connection_generation);
}

void Features::reset_audio_route(const std::string& peer_id, std::uint64_t connection_generation) {
  audio->reset_route(peer_id, connection_generation);
}

void Features::forget_file_route(std::uint64_t route_id) {
  files->forget_route(route_id);
}

void Features::forget_clipboard_route(std::uint64_t route_id) {
  clipboard->forget_route(route_id);
}

void Features::revoke_file_clipboard_intents(std::uint64_t route_id) {
  files->revoke_clipboard_intents(route_id);
}

Result<void> Features::enable_audio_playback(const PlaybackRoute& route) {
  return audio->enable_playback(route);
}

}  // namespace kivo::agent
