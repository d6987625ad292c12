// Where the peer's files land when the request names no destination: on
// the user's Desktop, approved for the one request.
#include "files/desktop_files.hpp"
#include "kivo/core/ascii_text.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/utf8.hpp"
#include "kivo/files/roots.hpp"
#include "kivo/files/safe_paths.hpp"
#include "kivo/files/task_ids.hpp"

namespace kivo::agent {
namespace {

namespace fs = std::filesystem;

}  // namespace

// Returns an empty optional when the request keeps its own destination or no direct-paste folder
// could be approved. On success it rewrites request.dest_directory to the approval key and returns
// the folder with that key.
Result<std::optional<DesktopFiles::DropTarget>> DesktopFiles::choose_drop_target(
    const Call& call, files::FileTransferRequest& request) {
  // A non-blank destination is left as given, so no approval is registered and the request is not
  // changed.
  if (request.dest_directory && !is_blank(*request.dest_directory))
    return std::optional<DropTarget>();
  const std::uint64_t route_id = call.report.route_id();
  // ui_mode is compared only after normalized_word, so whether a value counts as "drop" depends on
  // that normalization.
  const bool drop = request.ui_mode && normalized_word(*request.ui_mode) == "drop";

  // An approval for this request alone, of a folder that opened safely (no
  // link on the way).
  auto approve = [&](const fs::path& folder,
                     files::ReceiveTargetKind kind) -> files::FileResult<std::string> {
    // Each call makes a fresh random key, and the key is checked with looks_like_receive_intent
    // before it is registered, so a key of the wrong shape is never approved.
    std::string intent = files::random_task_id("intent");
    if (!files::looks_like_receive_intent(intent)) {
      return files::invalid("invalid approved receive intent");
    }
    // The approval is tied to the call's route and expires kReceiveIntentLifetime after the
    // clock's now. It is marked direct and carries no manifest.
    auto approved = manager_.approve_receive_target(
        call.route,
        files::ApprovedReceiveTarget{.key = intent,
                                     .folder = folder,
                                     .expires = clock_->now() + files::kReceiveIntentLifetime,
                                     .direct_mode = true,
                                     .manifest = std::nullopt,
                                     .kind = kind});
    if (!approved) return fail(approved.error());
    return intent;
  };

  // In drop mode every failure is returned as an error, unlike the non-drop path below, which
  // falls back to an empty result.
  if (drop) {
    // A drop lands on the Desktop or nowhere.
    auto folder = files::remote_drop_received_root(home_);
    if (!folder) return files::fail_as_kivo(folder.error());
    if (auto opened = files::open_existing_approved_root_dir(*folder); !opened) {
      return files::fail_as_kivo(opened.error());
    }
    auto intent = approve(*folder, files::ReceiveTargetKind::kRemoteDrop);
    if (!intent) return files::fail_as_kivo(intent.error());
    // The request now names the approval key rather than the folder path; the folder is reached
    // through the approval.
    request.dest_directory = *intent;
    KIVO_INFO("kivo_file", "remote drop receive target switched to Desktop",
              log::field("route_id", route_id), log::field("path", folder->string()));
    return std::optional(DropTarget{std::move(*folder), std::move(*intent)});
  }
  // With no home directory there is no Desktop to try, so the request goes on without a target.
  if (!home_) return std::optional<DropTarget>();
  const fs::path folder = *home_ / "Desktop";
  // A Desktop that fails to open is only logged and yields an empty result; the error is not
  // passed up.
  if (auto opened = files::open_existing_approved_root_dir(folder); !opened) {
    KIVO_WARN("kivo_file_clipboard",
              "remote drop direct paste receive directory was rejected; falling back to staging",
              log::field("error", opened.error().display()), log::field("route_id", route_id),
              log::field("path", folder.string()));
    return std::optional<DropTarget>();
  }
  auto intent = approve(folder, files::ReceiveTargetKind::kDirectPaste);
  if (!intent) {
    KIVO_WARN("kivo_file_clipboard",
              "failed to approve remote drop direct paste receive directory; falling back to "
              "staging",
              log::field("error", intent.error().display()), log::field("route_id", route_id),
              log::field("path", folder.string()));
    return std::optional<DropTarget>();
  }
  request.dest_directory = *intent;
  KIVO_INFO("kivo_file_clipboard", "remote drop receive target switched to direct paste directory",
            log::field("route_id", route_id), log::field("path", folder.string()));
  return std::optional(DropTarget{folder, std::move(*intent)});
}

}  // namespace kivo::agent
