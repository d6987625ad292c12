/*
 * Encodes outgoing file-transfer requests to JSON and reads the peer's transfer-control document.
 * The request encoder walks the record's field table and skips fields left at their unset value.
 * read_transfer_control first checks the document against the ControlKeys record, which accepts
 * both camel-case and snake-case keys. It then takes the task id from the raw object, preferring
 * taskId over localTaskId.
 */
#include "kivo/files/transfer_documents.hpp"

#include "kivo/core/utf8.hpp"

namespace kivo::json {

void Codec<files::FileTransferRequest>::encode(Writer& w,
                                               const files::FileTransferRequest& request) {
  w.begin_object();
  detail::for_each_indexed(Record<files::FileTransferRequest>::fields,
                           [&](const auto& f, std::size_t) {
                             using M = typename std::remove_cvref_t<decltype(f)>::Type;
                             // The drop point is the record's only signed field.
                             if constexpr (std::is_same_v<M, std::int32_t>) {
                               // A drop point of -1 is left out of the JSON entirely.
                               if (f.of(request) == -1) return;
                             }
                             // Fields the record marks as omitted are skipped as well, so only set
                             // values are written.
                             if (f.omitted(request)) return;
                             w.key(f.name());
                             Codec<M>::encode(w, f.of(request));
                           });
  w.end_object();
}

}  // namespace kivo::json

namespace kivo::files {
namespace {

// The peer's control document, read loosely by value but strictly by key:
// a repeated key (in either spelling) is still refused.
struct ControlKeys {
  json::Value task_id;
  json::Value local_task_id;
  json::Value action;
  json::Value session_id;
};

// Returns the first member in document order whose key matches either spelling, or null when
// neither appears.
const json::Value* first_present(const json::Object& object, std::string_view a,
                                 std::string_view b) {
  for (const json::Member& member : object) {
    if (member.key == a || member.key == b) return &member.value;
  }
  return nullptr;
}

}  // namespace
}  // namespace kivo::files

template <>
struct kivo::json::Record<kivo::files::ControlKeys> {
  using T = kivo::files::ControlKeys;
  static constexpr std::string_view name = "FileTransferControl";
  // Each field falls back to a default when absent, so any subset of these keys, with values of
  // any type, passes the record check.
  static constexpr auto fields =
      std::make_tuple(field("taskId", &T::task_id).alias("task_id").or_default(),
                      field("localTaskId", &T::local_task_id).alias("local_task_id").or_default(),
                      field("action", &T::action).or_default(),
                      field("sessionId", &T::session_id).alias("session_id").or_default());
};

namespace kivo::files {

FileResult<TransferControlRequest> read_transfer_control(const json::Value& document,
                                                         std::string_view default_action) {
  FileResult<ControlKeys> keys = read_document<ControlKeys>(document);
  if (!keys) return fail(std::move(keys).error());
  if (!document.is_object()) return invalid("FILE_TRANSFER_CONTROL missing taskId");
  const json::Object& object = document.as_object();

  // The id is taken from the raw object rather than from keys, and taskId in either spelling wins
  // over localTaskId.
  const json::Value* id = first_present(object, "taskId", "task_id");
  if (id == nullptr) id = first_present(object, "localTaskId", "local_task_id");
  // The id must be a valid UTF-8 string that is not all white space; an id of "  " is refused with
  // the same message as a missing key.
  if (id == nullptr || !id->is_string() || !is_utf8(id->as_string()) ||
      trim_unicode_white_space(id->as_string()).empty()) {
    return invalid("FILE_TRANSFER_CONTROL missing taskId");
  }
  TransferControlRequest out;
  out.task_id = id->as_string();
  // A missing or non-string action falls back to default_action; a sessionId that is not a string
  // is ignored.
  out.action = keys->action.is_string() ? keys->action.as_string() : std::string(default_action);
  if (keys->session_id.is_string()) out.session_id = keys->session_id.as_string();
  return out;
}

}  // namespace kivo::files
