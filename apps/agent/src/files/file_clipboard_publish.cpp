// The file clipboard's publications: staged files put on the desktop's
// clipboard, retried while it refuses, retired once it no longer refers to
// them; and the removal of offers with their staging folders.
#include <algorithm>
#include <utility>

#include "files/file_clipboard.hpp"
#include "kivo/core/log.hpp"
#include "kivo/files/remove_tree.hpp"
#include "kivo/files/safe_names.hpp"

namespace kivo::agent {
namespace {

constexpr std::string_view kLogTarget = "kivo_file_clipboard";
// Staging folders lie under the received root plus this name; remove_staged deletes nothing
// outside it.
constexpr std::string_view kStagingFolderName = ".file-clipboard-staging";

// Whether `path` lies strictly below `folder`, compared component by
// component.
bool lies_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Whole components are compared: folder /r/s with path /r/s/a/b gives true, while /r/s itself or
  // /r/sx/b give false.
  auto [folder_end, path_at] = std::ranges::mismatch(folder, path);
  return folder_end == folder.end() && path_at != path.end();
}

// The item directly below `folder` that holds `path`.
std::filesystem::path top_level_item(const std::filesystem::path& folder,
                                     const std::filesystem::path& path) {
  // Needs path strictly below folder, as publish checks first; /r/s and /r/s/a/b give /r/s/a.
  auto [folder_end, path_at] = std::ranges::mismatch(folder, path);
  return folder / *path_at;
}

}  // namespace

bool FileClipboard::publish(Offer& offer, FileFollowUps& report, ClipboardFeature& clipboard,
                            bool retry) {
  // Only landed files inside staging count, and each top-level item once: two files under /r/s/a
  // yield the single path /r/s/a.
  std::vector<std::string> paths;
  for (const Slot& slot : offer.slots) {
    if (!slot.final_path || !lies_below(*slot.final_path, offer.staging)) continue;
    std::string item = top_level_item(offer.staging, *slot.final_path).string();
    if (std::ranges::find(paths, item) == paths.end()) paths.push_back(std::move(item));
  }
  if (paths.empty()) {
    // Every file went straight to a folder of the user's: there is nothing
    // to paste, and writing no files would empty the user's clipboard.
    KIVO_DEBUG(kLogTarget, "clipboard offer has no staged files to publish",
               log::field("token", offer.token));
    // Queued rather than removed, because the caller may be walking offers_; the caller drains the
    // queue afterwards. True, as nothing is left to retry.
    remove_offer_later_.push_back({offer.route_id, offer.route.lease, offer.token});
    return true;
  }

  auto written = pasteboard_->write_files(paths);
  // On refusal published stays false, so the maintenance tick tries again while every file has
  // landed; only the log level tells a retry from a first attempt.
  if (!written) {
    const std::string error = written.error().display();
    clipboard.record_pasteboard_failure("file_url_write", error);
    if (retry) {
      KIVO_WARN(kLogTarget, "failed to retry delayed clipboard file publish",
                log::field("error", error), log::field("token", offer.token));
    } else {
      KIVO_DEBUG(kLogTarget, "deferred clipboard file URL publish because pasteboard write failed",
                 log::field("error", error), log::field("token", offer.token));
    }
    return false;
  }
  offer.published = true;
  // The pasteboard change count goes to the clipboard feature and is kept with the paths in the
  // publication record.
  clipboard.note_own_pasteboard_change(*written);
  publications_.push_back(Publication{paths, *written, std::nullopt});

  json::Array files;
  for (const std::string& path : paths) files.emplace_back(files::lossy_utf8(path));
  // The event lists the published items and the pasteboard change count.
  report.event(file_event::kClipboardLocalAvailable,
               json::Value(json::Object{{"type", "FILE_CLIPBOARD_LOCAL_AVAILABLE"},
                                        {"token", offer.token},
                                        {"files", json::Value(std::move(files))},
                                        {"receiverIntent", offer.intent},
                                        {"stagingPath", files::lossy_utf8(offer.staging.native())},
                                        {"pasteboardChangeCount", *written}}));
  return true;
}

void FileClipboard::publish_unbound(const std::filesystem::path& path, const std::string& task_id,
                                    ClipboardFeature& clipboard) {
  // A single path tied to no offer; a refusal is recorded and logged, and nothing retries it.
  auto written = pasteboard_->write_files({path.string()});
  if (!written) {
    const std::string error = written.error().display();
    clipboard.record_pasteboard_failure("file_url_write", error);
    KIVO_WARN(kLogTarget, "failed to publish unbound staged file URL to pasteboard",
              log::field("error", error), log::field("task_id", task_id));
    return;
  }
  clipboard.note_own_pasteboard_change(*written);
  publications_.push_back(Publication{{path.string()}, *written, std::nullopt});
}

void FileClipboard::maintenance_tick(files::FileTransferManager& manager,
                                     ClipboardFeature& clipboard, AgentMessages& out) {
  // Closed, unpublished offers whose receives ended are queued for removal; open ones that landed
  // everything but were refused are published again, with follow-ups on the offer's route.
  for (auto& [key, offer] : offers_) {
    if (offer.closed && !has_running_receive(manager, offer) && !offer.published) {
      remove_offer_later_.push_back(key);
    } else if (!offer.closed && !offer.published && all_files_landed(offer)) {
      FileFollowUps report(offer.route_id, out);
      publish(offer, report, clipboard, /*retry=*/true);
    }
  }
  // Removals wait until the walk over offers_ is over.
  remove_pending_offers(manager);
  retire_unreferenced(manager, clipboard);
}

void FileClipboard::retire_unreferenced(files::FileTransferManager& manager,
                                        ClipboardFeature& clipboard) {
  // No publications means no pasteboard read at all.
  if (publications_.empty()) return;
  auto current = pasteboard_->read_files();
  // When the clipboard cannot be read nothing is retired, so staged files outlast an unreadable
  // clipboard.
  if (!current) {
    clipboard.record_pasteboard_failure("file_url_query",
                                        "pasteboard file URL reference query unavailable");
    return;
  }
  const Clock::time_point now = clock_->now();
  std::vector<Publication> retired;
  std::erase_if(publications_, [&](Publication& publication) {
    // One referenced path keeps the whole publication and resets its timer.
    const bool referenced = std::ranges::any_of(publication.paths, [&](const std::string& path) {
      return std::ranges::find(*current, path) != current->end();
    });
    if (referenced) {
      publication.unreferenced_since.reset();
      return false;
    }
    // The timer starts at the first tick finding it unreferenced: seen at 0 s, still kept at 59 s,
    // retired by the first tick at or after 60 s.
    if (!publication.unreferenced_since) publication.unreferenced_since = now;
    if (now - *publication.unreferenced_since < kClipboardPublicationRetirement) return false;
    retired.push_back(std::move(publication));
    return true;
  });
  // Retired after erase_if, because retire edits offers_ and the removal queue.
  for (const Publication& publication : retired) retire(manager, publication);
}

void FileClipboard::retire(files::FileTransferManager& manager, const Publication& publication) {
  for (const std::string& path : publication.paths) {
    bool removed_with_offer = false;
    for (auto& [key, offer] : offers_) {
      // Every offer whose staging holds the path is checked; a published or closed one is queued
      // to go whole with its folder.
      if (!lies_below(path, offer.staging)) continue;
      if (offer.published || offer.closed) {
        remove_offer_later_.push_back(key);
        removed_with_offer = true;
      }
    }
    // A newer offer of the same token stages in the same folder: only the
    // retired files go.
    if (!removed_with_offer) remove_staged(path);
  }
  remove_pending_offers(manager);
}

void FileClipboard::remove_pending_offers(files::FileTransferManager& manager) {
  std::vector<Key> pending;
  // Swapping empties the queue first; a key queued twice is ignored the second time, since
  // remove_offer skips keys already gone.
  pending.swap(remove_offer_later_);
  for (const Key& key : pending) remove_offer(manager, key);
}

void FileClipboard::shut_down(files::FileTransferManager& manager) {
  // Every offer goes with its folder, published or not; publications and claims are then simply
  // forgotten.
  for (const auto& [key, offer] : offers_) remove_offer_later_.push_back(key);
  remove_pending_offers(manager);
  publications_.clear();
  claimed_receives_.clear();
}

void FileClipboard::remove_offer(files::FileTransferManager& manager, const Key& key) {
  auto found = offers_.find(key);
  if (found == offers_.end()) return;
  // Moved out before erasing: key may refer to the map's own key, and the route, intent and
  // staging are still needed after the erase.
  const Offer offer = std::move(found->second);
  offers_.erase(found);
  revoke_intent(manager, offer);
  remove_staged(offer.staging);
}

void FileClipboard::revoke_intent(files::FileTransferManager& manager, const Offer& offer) {
  // Revoking an intent the manager no longer holds is no failure.
  manager.revoke_receive_target(offer.route, offer.intent);
}

void FileClipboard::remove_staged(const std::filesystem::path& path) const {
  // Paths outside the staging root, such as Desktop files, are left alone; the root is not
  // strictly below itself, so it stays.
  if (!below_staging_root(path)) return;
  auto removed = files::remove_tree(path);
  if (!removed) {
    std::error_code ignored;
    // symlink_status keeps a link from being reported as a folder, and a failed status counts as a
    // file; the failure is only logged.
    const bool folder =
        std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored));
    KIVO_WARN(kLogTarget,
              folder ? "failed to remove clipboard staging directory"
                     : "failed to remove clipboard staging file",
              log::field("error", removed.error().display()), log::field("path", path.string()));
  }
}

bool FileClipboard::below_staging_root(const std::filesystem::path& path) const {
  return lies_below(path, received_root_ / kStagingFolderName);
}

}  // namespace kivo::agent
