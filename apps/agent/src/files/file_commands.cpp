// "file_command": the service's four variants, and the peer's control
// documents that arrive as its "control" variant.
#include <cerrno>
#include <utility>
#include <variant>

#include "files/desktop_files.hpp"
#include "kivo/core/ascii_text.hpp"
#include "kivo/core/json_codec.hpp"
#include "kivo/core/json_convert.hpp"
#include "kivo/core/utf8.hpp"
#include "kivo/files/control_document.hpp"
#include "kivo/files/control_type.hpp"
#include "kivo/files/directory_listing.hpp"
#include "kivo/files/file_operations.hpp"
#include "kivo/files/listing_documents.hpp"
#include "kivo/files/protected_folders.hpp"
#include "runtime/agent_state.hpp"

namespace kivo::agent {
namespace {

using files::FileControlType;

// Runs a "file_command" from the service by its variant and wraps the handler's JSON payload in a
// FileResult for the route, while every side effect goes to the follow-up list through
// FileFollowUps in the order it arises. Local sends, local operations and the peer's listing
// requests work below the manager's received root; remote operations and list requests are
// forwarded to the peer as outbound documents. The peer's control documents are classified, then
// routed to the request, acknowledgement, completion, control, operation, clipboard or listing
// handlers. Pause, resume and cancel from either side meet in apply_control, and the words "open"
// and "run" are refused both ways.
Unexpected<KivoError> invalid(std::string text) {
  return files::fail_as_kivo(files::FileTransferError::invalid_message(std::move(text)));
}

json::Value member_object(std::initializer_list<json::Member> members) {
  return json::Value(json::Object(members));
}

// An absent text becomes JSON null, so the member is still written rather than left out.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The reply to a send: the new task's snapshot and the request for the peer.
json::Value send_result(const files::SendStart& started) {
  return member_object({{"snapshot", json::to_value(started.snapshot)},
                        {"outbound", json::to_value(started.request)}});
}

// Exact comparison: callers lowercase the word first, so "Open" or "RUN" is caught too.
bool is_remote_execution(std::string_view word) {
  return word == "open" || word == "run";
}

bool is_transfer_control(std::string_view word) {
  return word == "pause" || word == "resume" || word == "cancel";
}

// A file operation as the peer's side reads it: all ten members, absent
// ones as null, then the forwarded type and the action word.
json::Value forwarded_operation(const protocol::FileOperation& operation, std::string word) {
  // "operation" keeps the spelling that came in, while "action" carries the lowercased word the
  // caller passes.
  return member_object({{"type", "FILE_OPERATION_SERVER"},
                        {"operation", operation.operation},
                        {"targetPath", optional_text(operation.target_path)},
                        {"newName", optional_text(operation.new_name)},
                        {"sessionId", optional_text(operation.session_id)},
                        {"target", optional_text(operation.target)},
                        {"fileName", optional_text(operation.file_name)},
                        {"isDirectory", operation.is_directory},
                        {"destDirectory", optional_text(operation.dest_directory)},
                        {"clientLocalPath", optional_text(operation.client_local_path)},
                        {"action", std::move(word)}});
}

}  // namespace

Result<protocol::AgentMessage> DesktopFiles::command(AgentState& state, std::uint64_t route_id,
                                                     const AuthorizedRoute& route,
                                                     const protocol::FileCommandWire& command,
                                                     AgentMessages& follow_ups) {
  Bound bound(link_, state);
  // Follow-ups go straight into the caller's list, so whatever was reported before a failure is
  // kept and sent with the error.
  FileFollowUps report(route_id, follow_ups);
  const Call call{state, route, report};
  Result<json::Value> payload = std::visit(
      [&](const auto& variant) -> Result<json::Value> {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, protocol::FileSendCommand>) {
          return send_local(call, variant);
        } else if constexpr (std::is_same_v<T, protocol::FileOperationCommand>) {
          return operation(call, variant.operation);
        } else if constexpr (std::is_same_v<T, protocol::FileListCommand>) {
          return list(call, variant);
        } else {
          // Every variant not matched above is the "control" variant, whose payload is a peer
          // document.
          return control(call, variant.payload);
        }
      },
      command);
  // On failure no FileResult is built; the error replaces it.
  if (!payload) return fail(payload.error());
  return protocol::AgentMessage(
      protocol::agent_msg::FileResult{.route_id = route_id, .payload = std::move(*payload)});
}

// Precedence: a requested id that is valid UTF-8 and not blank after trimming, else the route's
// session id, else "direct-" and the route id; for example a request of "  " on route 7 with no
// session gives "direct-7".
std::string DesktopFiles::send_session_id(const Call& call,
                                          const std::optional<std::string>& requested) const {
  if (requested && is_utf8(*requested)) {
    std::string_view trimmed = trim_unicode_white_space(*requested);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto route = call.state.routes.resolve_route(call.report.route_id());
  if (route && route->session_id) return *route->session_id;
  return "direct-" + std::to_string(call.report.route_id());
}

Result<json::Value> DesktopFiles::send_local(const Call& call,
                                             const protocol::FileSendCommand& command) {
  const files::SendOptions options{.session_id = send_session_id(call, command.session_id),
                                   .dest_directory = command.dest_directory,
                                   .ui_mode = command.ui_mode};
  // The route is checked before any cache is touched or the file is opened.
  if (auto authorized = call.route.check(); !authorized)
    return files::fail_as_kivo(authorized.error());
  manager_.expire_completed_caches();

  auto source = files::open_local_file_to_send(command.path);
  if (!source) {
    const std::optional<int> os_error = source.error().os_error();
    // Only permission errors (EPERM or EACCES) add the protected-folder fault, which goes out
    // before the error itself; any other open failure returns the error alone.
    if (os_error && (*os_error == EPERM || *os_error == EACCES)) {
      const std::optional<std::string> home =
          home_ ? std::optional<std::string>(home_->string()) : std::nullopt;
      call.report.protected_folder_fault(files::protected_folder_fault_code(command.path, home));
    }
    return files::fail_as_kivo(source.error());
  }
  auto started = manager_.start_send(call.route, std::move(*source), options);
  if (!started) return files::fail_as_kivo(started.error());
  // The task_created event precedes the result, which carries the snapshot and the request for the
  // peer.
  call.report.task_created(started->snapshot);
  return send_result(*started);
}

// Like send_local, but the manager resolves the path below the received root and no UI mode is
// set; it returns the transfer error itself so each caller chooses whether to fail or to answer
// the peer.
files::FileResult<files::SendStart> DesktopFiles::send_from_received_root(
    const Call& call, std::string_view path, const std::optional<std::string>& session_id,
    const std::optional<std::string>& destination) {
  const files::SendOptions options{.session_id = send_session_id(call, session_id),
                                   .dest_directory = destination,
                                   .ui_mode = std::nullopt};
  if (auto authorized = call.route.check(); !authorized) return fail(authorized.error());
  manager_.expire_completed_caches();
  auto started = manager_.start_send_from_received_root(call.route, path, options);
  if (!started) return fail(started.error());
  call.report.task_created(started->snapshot);
  return std::move(*started);
}

Result<json::Value> DesktopFiles::operation(const Call& call,
                                            const protocol::FileOperation& operation) {
  const std::string word = ascii_lowercase(operation.operation);
  // Checked first, so these words are neither forwarded nor run locally.
  if (is_remote_execution(word)) {
    return fail(KivoError::permission_denied(std::string(kRemoteExecutionRefusal)));
  }
  if (is_transfer_control(word)) {
    // For transfer control the task id travels in targetPath; a local command also tells the peer.
    if (!operation.target_path) return invalid("FILE_TRANSFER_CONTROL requires taskId");
    return apply_control(call, *operation.target_path, word, /*tell_peer=*/true);
  }
  // Only the exact value "remote" forwards; anything else, absent included, is handled on this
  // side.
  const bool remote = operation.target == "remote";
  if (remote) {
    json::Value document = forwarded_operation(operation, word);
    call.report.outbound(document);
    call.report.event(file_event::kOperationForwarded, document);
    return document;
  }
  if (word == "send") {
    if (!operation.target_path) return invalid("FILE_OPERATION send requires path");
    auto started = send_from_received_root(call, *operation.target_path, operation.session_id,
                                           operation.dest_directory);
    if (!started) return files::fail_as_kivo(started.error());
    return send_result(*started);
  }
  if (!operation.target_path) return invalid("FILE_OPERATION requires path");
  // Every other word, rename included with new_name, is applied below the received root.
  auto result = files::apply_safe_file_operation(manager_.received_root(), *operation.target_path,
                                                 word, operation.new_name);
  if (!result) return files::fail_as_kivo(result.error());
  // The session id is copied onto the result so the event and the payload carry it.
  result->session_id = operation.session_id;
  json::Value document = json::to_value(*result);
  call.report.event(file_event::kOperationResult, document);
  return document;
}

Result<json::Value> DesktopFiles::apply_control(const Call& call, std::string_view task_id,
                                                std::string_view action, bool tell_peer) {
  // The manager acts first; if it refuses, nothing is reported.
  auto outcome = manager_.control_transfer(call.route, task_id, action);
  if (!outcome) return files::fail_as_kivo(outcome.error());
  const std::string word = normalized_word(action);
  // All three spellings of cancel count: the pump drops the task's chunk timers.
  const bool cancelled = word == "cancel" || word == "canceled" || word == "cancelled";
  if (cancelled) pump_.forget_task(task_id);

  // The activity update is forced only when the action is exactly "cancel".
  activity_->update(call.report.route_id(), call.route.lease, outcome->snapshot,
                    /*force=*/action == "cancel");
  call.report.progress(outcome->snapshot);
  // The peer learns the change only for a local command; any cancel spelling is sent as "cancel",
  // other actions as the normalized word.
  if (tell_peer) {
    call.report.outbound(json::to_value(
        files::peer_control_document(outcome->snapshot, cancelled ? "cancel" : word)));
  }
  // A resumed send goes on with the chunk it had in flight (its deadline
  // may have passed while paused), whichever spelling resumed it.
  if (outcome->packet) KIVO_TRY(send_chunk(call, task_id, *outcome->packet));
  // An end after the control means the task is over: timers go, the activity fails and the
  // completion goes to the peer and as the event.
  if (outcome->end) {
    pump_.forget_task(task_id);
    // The source shrank while paused: the task failed (its snapshot went
    // out above).
    activity_->fail(call.report.route_id(), call.route.lease, task_id);
    call.report.completion(outcome->end->completed);
  }
  return json::to_value(outcome->snapshot);
}

// Builds a list request for the peer; the session is the command's, else the route's, else null.
Result<json::Value> DesktopFiles::list(const Call& call, const protocol::FileListCommand& command) {
  json::Value session = nullptr;
  if (command.session_id) {
    session = *command.session_id;
  } else if (auto route = call.state.routes.resolve_route(call.report.route_id());
             route && route->session_id) {
    session = *route->session_id;
  }
  json::Value document = member_object({{"type", "FILE_LIST_REQUEST_SERVER"},
                                        {"path", command.path.value_or("")},
                                        {"sessionId", std::move(session)},
                                        {"requestFrom", "client"}});
  call.report.outbound(document);
  return document;
}

Result<json::Value> DesktopFiles::control(const Call& call, const json::Value& document) {
  auto kind = files::classify_control_document(document);
  // A document that cannot be classified fails the whole command.
  if (!kind) return files::fail_as_kivo(kind.error());
  switch (kind->kind()) {
    case FileControlType::kFileTransferRequest:
      return incoming_request(call, document);
    case FileControlType::kFileTransferAck:
      return transfer_ack(call, document);
    case FileControlType::kFileTransferCompleted:
      return peer_completed(call, document);
    case FileControlType::kFileTransferControl:
      // "pause" is the default action that read_transfer_control falls back to; a cancel document
      // defaults to "cancel".
      return peer_control(call, document, "pause");
    case FileControlType::kFileTransferCancel:
      return peer_control(call, document, "cancel");
    case FileControlType::kFileOperation:
    case FileControlType::kFileOperationServer:
      return peer_operation(call, document);
    case FileControlType::kFileClipboardOffer:
    case FileControlType::kFileClipboardPasteArm:
    case FileControlType::kFileClipboardPasteRequest:
    case FileControlType::kFileClipboardConsumed:
    case FileControlType::kFileClipboardLocalAvailable: {
      auto file_clipboard = clipboard_call(call);
      // Without a clipboard call the five clipboard kinds fail as not implemented.
      if (!file_clipboard) return fail(KivoError::not_implemented("file clipboard"));
      return clipboard_->handle(*file_clipboard, kind->kind(), document);
    }
    case FileControlType::kFileListRequest:
    case FileControlType::kFileListRequestServer:
      return listing_for_peer(call, document);
    case FileControlType::kFileListResponseFromServer: {
      // The copy is retyped as a plain list response marked "remote" before it is reported.
      json::Value rewritten = document;
      rewritten.set("type", "FILE_LIST_RESPONSE");
      rewritten.set("target", "remote");
      call.report.event(file_event::kListResponse, rewritten);
      return rewritten;
    }
    case FileControlType::kFileListResponse:
      call.report.event(file_event::kListResponse, document);
      return document;
    // These kinds break out of the switch and get the generic control event below.
    case FileControlType::kFileChunkAck:  // refused by the classification
    case FileControlType::kFileTransferProgress:
    case FileControlType::kFileTransferStatusUpdate:
    case FileControlType::kFileOperationResponse:
    case FileControlType::kFileConflictQuery:
    case FileControlType::kFileConflictResponse:
      break;
  }
  // The document is reported as a control event and returned unchanged as the payload.
  call.report.event(file_event::kControl, document);
  return document;
}

Result<json::Value> DesktopFiles::incoming_request(const Call& call, const json::Value& document) {
  auto request = files::read_document<files::FileTransferRequest>(document);
  if (!request) return files::fail_as_kivo(request.error());
  const std::uint64_t route_id = call.report.route_id();
  // A repeat is answered from the receive it repeats, wherever that went.
  // Otherwise the folder is the one approved for the clipboard offer the
  // request names, or where a drop lands.
  std::optional<FileClipboard::Claim> claim;
  std::optional<DropTarget> drop;
  // A repeated request skips both the clipboard claim and the drop target.
  if (!manager_.repeats_known_request(call.route, *request)) {
    if (auto file_clipboard = clipboard_call(call)) {
      claim = clipboard_->claim_request(*file_clipboard, *request);
    }
    // A drop target is chosen only when no clipboard offer claimed the request; a failed choice
    // fails the command.
    if (!claim) {
      auto chosen = choose_drop_target(call, *request);
      if (!chosen) return fail(chosen.error());
      drop = std::move(*chosen);
    }
  }

  auto accepted = manager_.handle_transfer_request(call.route, *request);
  // The approval served this one request: the task keeps its folder.
  if (drop) manager_.revoke_receive_target(call.route, drop->intent);
  if (!accepted) {
    // The refusal is recorded against the claimed folder, else the drop folder, else the received
    // root.
    const std::filesystem::path& folder =
        claim ? claim->folder : (drop ? drop->folder : manager_.received_root());
    activity_->record_refused(route_id, call.route.lease, request->task_id, request->file_name,
                              request->file_size, folder);
    return files::fail_as_kivo(accepted.error());
  }
  activity_->record(route_id, call.route.lease, accepted->snapshot, accepted->folder);
  // A claim exists only if clipboard_call succeeded above, so the optional is dereferenced here;
  // the offer is bound to the accepted task id.
  if (claim) clipboard_->bind(*clipboard_call(call), *claim, *request, accepted->snapshot.task_id);
  activity_->update(route_id, call.route.lease, accepted->snapshot, /*force=*/true);
  // The acknowledgement goes to the peer before the task_created event.
  call.report.outbound(json::to_value(accepted->ack));
  call.report.task_created(accepted->snapshot);
  if (accepted->completed) {
    // An empty file: committed already.
    report_receive_end(call, accepted->snapshot.task_id, *accepted->completed);
  }
  return json::to_value(accepted->snapshot);
}

// An acknowledgement from our receiver: report progress, send the next chunk if the manager gives
// one, and on an end drop the task's timers and send the completion.
Result<json::Value> DesktopFiles::transfer_ack(const Call& call, const json::Value& document) {
  auto ack = files::read_document<files::FileTransferAck>(document);
  if (!ack) return files::fail_as_kivo(ack.error());
  auto outcome = manager_.handle_transfer_ack(call.route, *ack);
  if (!outcome) return files::fail_as_kivo(outcome.error());
  call.report.progress(outcome->snapshot);
  if (outcome->packet) KIVO_TRY(send_chunk(call, outcome->snapshot.task_id, *outcome->packet));
  if (outcome->end) {
    pump_.forget_task(outcome->snapshot.task_id);
    call.report.completion(outcome->end->completed);
  }
  return member_object({{"handled", true}});
}

Result<json::Value> DesktopFiles::peer_completed(const Call& call, const json::Value& document) {
  auto completed = files::read_document<files::FileTransferCompleted>(document);
  if (!completed) return files::fail_as_kivo(completed.error());
  // The peer's completion is recorded in the activity whatever its outcome.
  activity_->finish(call.report.route_id(), call.route.lease, completed->task_id,
                    completed->success);
  // A receiver that gave up will acknowledge nothing more: our send task
  // ends now instead of re-sending its chunk until the idle limit.
  if (!completed->success && completed->peer_task_id &&
      manager_.cancel_transfer(call.route, *completed->peer_task_id)) {
    pump_.forget_task(*completed->peer_task_id);
  }
  call.report.event(file_event::kCompleted, document);
  return member_object({{"handled", true}});
}

Result<json::Value> DesktopFiles::peer_control(const Call& call, const json::Value& document,
                                               std::string_view default_action) {
  // A peer's control is applied without telling the peer back; the event follows only when the
  // control succeeds.
  auto request = files::read_transfer_control(document, default_action);
  if (!request) return files::fail_as_kivo(request.error());
  auto snapshot = apply_control(call, request->task_id, request->action, /*tell_peer=*/false);
  if (!snapshot) return fail(snapshot.error());
  call.report.event(file_event::kControl, document);
  return snapshot;
}

Result<json::Value> DesktopFiles::peer_operation(const Call& call, const json::Value& document) {
  auto operation = json::decode<protocol::FileOperation>(document);
  // Only a document that does not decode fails the command; other failures become an answer with
  // success false and a reason.
  if (!operation) return fail(operation.error());
  const std::string word = ascii_lowercase(operation->operation);
  auto answer = [&](bool success) {
    return member_object({{"type", "FILE_OPERATION_RESPONSE"},
                          {"action", word},
                          {"success", success},
                          {"sessionId", optional_text(operation->session_id)}});
  };

  json::Value response;
  // Remote execution gets a refusal answer rather than an error.
  if (is_remote_execution(word)) {
    response = answer(false);
    response.set("reason", "remote execution is disabled");
  } else if (word == "send") {
    // A send without a path fails the command instead of answering.
    if (!operation->target_path) return invalid("FILE_OPERATION send requires path");
    // The peer names a file below the received root only; it is sent from
    // the descriptor that was checked.
    auto started = send_from_received_root(call, *operation->target_path, operation->session_id,
                                           operation->dest_directory);
    if (started) {
      // The send request goes to the peer; the answer carries the new snapshot.
      call.report.outbound(json::to_value(started->request));
      response = answer(true);
      response.set("snapshot", json::to_value(started->snapshot));
    } else {
      response = answer(false);
      response.set("reason", started.error().display());
    }
  } else {
    auto result = files::apply_safe_file_operation(
        manager_.received_root(), operation->target_path.value_or(""), word, operation->new_name);
    if (result) {
      // The result is retyped as the response and takes the lowercased word and the peer's session
      // id.
      result->type = "FILE_OPERATION_RESPONSE";
      result->action = word;
      result->session_id = operation->session_id;
      response = json::to_value(*result);
    } else {
      response = answer(false);
      response.set("reason", result.error().display());
    }
  }
  // The answer is reported as the operation-result event and returned; it is not sent outbound.
  call.report.event(file_event::kOperationResult, response);
  return response;
}

Result<json::Value> DesktopFiles::listing_for_peer(const Call& call, const json::Value& document) {
  auto request = files::read_list_request(document);
  if (!request) return files::fail_as_kivo(request.error());
  // The listing is confined to the received root; an absent path lists it as an empty string.
  auto listing = files::list_safe_directory(manager_.received_root(), request->path.value_or(""));
  if (!listing) return files::fail_as_kivo(listing.error());
  files::FileListResponse response;
  response.path = std::move(listing->path);
  response.files = std::move(listing->entries);
  response.session_id = request->session_id;
  json::Value written = json::to_value(response);
  // The same document goes to the peer and is returned as the payload.
  call.report.outbound(written);
  return written;
}

}  // namespace kivo::agent
