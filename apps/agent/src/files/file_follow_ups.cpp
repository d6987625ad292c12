/*
 * FileFollowUps appends messages to the caller's list in call order, each tagged with its route
 * id; most helpers wrap a JSON document as a FileEvent of a fixed type, and an outbound document
 * is simply an event of type "outbound_control".
 */
#include "files/file_follow_ups.hpp"

#include <utility>

#include "kivo/core/json_convert.hpp"

namespace kivo::agent {

void FileFollowUps::event(std::string_view type, json::Value payload) {
  out_.push_back(protocol::agent_msg::FileEvent{
      .route_id = route_id_, .event_type = std::string(type), .payload = std::move(payload)});
}

void FileFollowUps::task_created(const files::TransferSnapshot& snapshot) {
  event(file_event::kTaskCreated, json::to_value(snapshot));
}

void FileFollowUps::progress(const files::TransferSnapshot& snapshot) {
  event(file_event::kProgress, json::to_value(snapshot));
}

// Two messages from one document: the outbound copy first, then the completed event.
void FileFollowUps::completion(const files::FileTransferCompleted& completed) {
  json::Value document = json::to_value(completed);
  outbound(document);
  event(file_event::kCompleted, std::move(document));
}

void FileFollowUps::completed_event(const files::FileTransferCompleted& completed) {
  event(file_event::kCompleted, json::to_value(completed));
}

// The fault has no packet id and is marked not retryable.
void FileFollowUps::protected_folder_fault(std::string code) {
  out_.push_back(protocol::agent_msg::DomainFault{.route_id = route_id_,
                                                  .packet_id = std::nullopt,
                                                  .code = std::move(code),
                                                  .retryable = false});
}

}  // namespace kivo::agent
