// FileFollowUps: what a file handler reports besides its result, in the
// order it arises. Each is a "file_event" on the handler's route (or, for a
// refused send from a protected folder, a "domain_fault").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kivo/core/json_value.hpp"
#include "kivo/files/transfer_documents.hpp"
#include "kivo/files/transfer_manager.hpp"
#include "runtime/agent_documents.hpp"

namespace kivo::agent {

// The event types of the file side.
namespace file_event {
inline constexpr std::string_view kOutboundControl = "outbound_control";
inline constexpr std::string_view kTaskCreated = "file.task_created";
inline constexpr std::string_view kProgress = "file.progress";
inline constexpr std::string_view kCompleted = "file.completed";
inline constexpr std::string_view kControl = "file.control";
inline constexpr std::string_view kOperationResult = "file.operation_result";
inline constexpr std::string_view kOperationForwarded = "file.operation_forwarded";
inline constexpr std::string_view kListResponse = "file.list_response";
}  // namespace file_event

class FileFollowUps {
 public:
  FileFollowUps(std::uint64_t route_id, AgentMessages& out) : route_id_(route_id), out_(out) {}

  std::uint64_t route_id() const { return route_id_; }

  void event(std::string_view type, json::Value payload);
  // A document for the peer, which the service delivers.
  void outbound(json::Value document) { event(file_event::kOutboundControl, std::move(document)); }
  void task_created(const files::TransferSnapshot& snapshot);
  void progress(const files::TransferSnapshot& snapshot);
  // A task's end: the completion for the peer, then as the event.
  void completion(const files::FileTransferCompleted& completed);
  // The completion as the event only.
  void completed_event(const files::FileTransferCompleted& completed);
  // A send refused by the system in one of the user's folders.
  void protected_folder_fault(std::string code);
  // Anything else the handler has to say (an error after a commit).
  void message(protocol::AgentMessage message) { out_.push_back(std::move(message)); }

 private:
  std::uint64_t route_id_;
  AgentMessages& out_;
};

}  // namespace kivo::agent
