// The file clipboard's documents and the receives addressed to its offers.
#include "files/file_clipboard.hpp"

#include <algorithm>
#include <utility>

#include "kivo/core/json_convert.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/utf8.hpp"
#include "kivo/files/clipboard_offers.hpp"
#include "kivo/files/safe_names.hpp"
#include "kivo/files/safe_paths.hpp"
#include "kivo/files/task_ids.hpp"
#include "kivo/files/transfer_documents.hpp"

namespace kivo::agent {
namespace {

constexpr std::string_view kLogTarget = "kivo_file_clipboard";

// Every validation failure below leaves as an invalid-message transfer error, converted to the
// agent's error type.
Unexpected<KivoError> invalid(std::string text) {
  return files::fail_as_kivo(files::FileTransferError::invalid_message(std::move(text)));
}

// The document asking the peer to send the offered files now, naming the receive intent approved
// for them; sent by offer and possibly re-sent by paste_arm.
json::Value paste_request_document(const std::string& token, const std::string& intent) {
  return json::Value(json::Object{
      {"type", "FILE_CLIPBOARD_PASTE_REQUEST"}, {"token", token}, {"receiverIntent", intent}});
}

// Event payload for documents that carry nothing else worth reporting: only their type and token.
json::Value type_and_token(std::string_view type, const std::string& token) {
  return json::Value(json::Object{{"type", std::string(type)}, {"token", token}});
}

}  // namespace

FileClipboard::FileClipboard(FileClipboardPorts ports)
    : pasteboard_(std::move(ports.pasteboard)),
      clock_(std::move(ports.clock)),
      received_root_(std::move(ports.received_root)),
      home_(std::move(ports.home)) {}

Result<json::Value> FileClipboard::handle(const Call& call, files::FileControlType::Kind kind,
                                          const json::Value& document) {
  using files::FileControlType;
  // Each of the five clipboard kinds goes to its own handler; any other kind reaching here is
  // rejected rather than ignored.
  switch (kind) {
    case FileControlType::kFileClipboardOffer:
      return offer(call, document);
    case FileControlType::kFileClipboardPasteArm:
      return paste_arm(call, document);
    case FileControlType::kFileClipboardPasteRequest:
      return paste_request(call, document);
    case FileControlType::kFileClipboardConsumed:
      return consumed(call, document);
    case FileControlType::kFileClipboardLocalAvailable:
      return local_available(call, document);
    default:
      return invalid("not a FILE_CLIPBOARD control");
  }
}

// Offers are keyed by route id, lease and token, so the same token under another route or lease is
// a separate offer.
FileClipboard::Key FileClipboard::key_of(const Call& call, const std::string& token) const {
  return {call.report.route_id(), call.route.lease, token};
}

Result<json::Value> FileClipboard::offer(const Call& call, const json::Value& document) {
  auto read = files::read_document<files::FileClipboardOffer>(document);
  if (!read) return files::fail_as_kivo(read.error());
  files::FileClipboardOffer& offered = *read;
  // Only a checked offer reaches the state changes below; a failed read or check leaves every
  // stored offer as it was.
  KIVO_TRY(files::check_clipboard_offer(offered));

  // Supersede first: every other offer of this route and lease loses its intent, so only the
  // newest offer can claim incoming transfers.
  supersede_others(call, offered.token);
  const Key key = key_of(call, offered.token);
  // A repeated token replaces its earlier record, but not while one of its receives is still
  // running, since those transfers are bound to the old slots.
  if (auto same = offers_.find(key); same != offers_.end()) {
    if (has_running_receive(call.manager, same->second)) {
      return invalid("duplicate FILE_CLIPBOARD_OFFER token has active receives");
    }
    if (same->second.published) {
      // The clipboard may still refer to its files: they stay until the
      // publication retires; only the record goes.
      revoke_intent(call.manager, same->second);
      // Only the record is erased; the publication entry still lists its paths, so retirement
      // later removes those files.
      offers_.erase(same);
    } else {
      // Never published: the intent is revoked and the whole staging folder goes with the record.
      remove_offer(call.manager, key);
    }
  }

  // The folder is derived from route id, lease and token, so a re-offered token stages in the same
  // folder as its predecessor.
  const std::filesystem::path staging = files::clipboard_staging_folder(
      received_root_, call.report.route_id(), call.route.lease, offered.token);
  // Both opens only have to succeed; their handles are dropped. A failure of either aborts the
  // offer before any intent is approved.
  if (auto root = files::open_private_root(received_root_); !root) {
    return files::fail_as_kivo(root.error());
  }
  if (auto folder = files::open_safe_root(staging); !folder) {
    return files::fail_as_kivo(folder.error());
  }

  // A fresh random intent per offer; the peer must put it in destDirectory for claim_request to
  // match its transfers to this offer.
  std::string intent = files::random_task_id("intent");
  // The intent is approved for staging with the offer's manifest and an expiry of now plus
  // kReceiveIntentLifetime; a refusal aborts before anything is stored.
  auto approved = call.manager.approve_receive_target(
      call.route,
      files::ApprovedReceiveTarget{.key = intent,
                                   .folder = staging,
                                   .expires = clock_->now() + files::kReceiveIntentLifetime,
                                   .direct_mode = true,
                                   .manifest = files::offer_manifest(offered),
                                   .kind = files::ReceiveTargetKind::kClipboardStaging});
  if (!approved) return files::fail_as_kivo(approved.error());

  // paste_requested starts true because the paste request goes out below in this same call; target
  // equals staging until a desktop switch.
  Offer stored{.token = offered.token,
               .route_id = call.report.route_id(),
               .route = call.route,
               .intent = intent,
               .staging = staging,
               .target = staging,
               .slots = {},
               .created = clock_->now(),
               .paste_requested = true,
               .consumed = false,
               .published = false,
               .closed = false};
  // One slot per offered file, in offer order; slots are never added later, only filled by bind
  // and receive_finished.
  for (const files::FileClipboardFile& file : offered.files) {
    stored.slots.push_back(Slot{.file = file,
                                .receive_task_id = std::nullopt,
                                .peer_send_task_id = std::nullopt,
                                .final_path = std::nullopt});
  }
  offers_.insert_or_assign(key, std::move(stored));

  // The peer is asked to send at once; the returned payload and the event also carry the intent
  // and the staging path, converted lossily to UTF-8.
  call.report.outbound(paste_request_document(offered.token, intent));
  json::Value payload = json::to_value(offered);
  payload.set("receiverIntent", intent);
  payload.set("stagingPath", files::lossy_utf8(staging.native()));
  call.report.event(file_event::kClipboardOffer, payload);
  return payload;
}

void FileClipboard::supersede_others(const Call& call, const std::string& token) {
  std::vector<Key> removed;
  for (auto& [key, offer] : offers_) {
    const auto& [route_id, lease, offer_token] = key;
    // Only offers of the caller's route and lease, other than the incoming token, are superseded.
    if (route_id != call.report.route_id() || lease != call.route.lease || offer_token == token) {
      continue;
    }
    // Every superseded offer loses its intent, whether kept or removed, so no new transfer can
    // bind to it.
    revoke_intent(call.manager, offer);
    // Files the clipboard refers to, or that are still arriving, stay.
    if (offer.published || has_running_receive(call.manager, offer)) {
      // A closed offer is removed later by receive_finished or the maintenance tick once its
      // receives end, or by retirement when it was published.
      offer.closed = true;
    } else {
      // Removal waits until after the loop because remove_offer erases from the map being walked.
      removed.push_back(key);
    }
  }
  for (const Key& key : removed) remove_offer(call.manager, key);
}

Result<json::Value> FileClipboard::paste_arm(const Call& call, const json::Value& document) {
  auto arm = files::read_document<files::FileClipboardArm>(document);
  if (!arm) return files::fail_as_kivo(arm.error());
  // A blank token is rejected; an unknown token is still reported as an event.
  if (is_blank(arm->token)) return invalid("FILE_CLIPBOARD_PASTE_ARM missing token");
  // The paste request is re-sent only for a known, open offer that has not sent one yet; offers
  // stored by offer() start with the flag already set.
  if (auto found = offers_.find(key_of(call, arm->token));
      found != offers_.end() && !found->second.paste_requested && !found->second.closed) {
    found->second.paste_requested = true;
    call.report.outbound(paste_request_document(arm->token, found->second.intent));
  }
  json::Value payload = type_and_token(arm->type, arm->token);
  call.report.event(file_event::kClipboardPasteArm, payload);
  return payload;
}

Result<json::Value> FileClipboard::paste_request(const Call& call, const json::Value& document) {
  auto request = files::read_document<files::FileClipboardPasteRequest>(document);
  if (!request) return files::fail_as_kivo(request.error());
  const auto blank = [](const std::optional<std::string>& text) {
    return !text || is_blank(*text);
  };
  // A request needs a token and at least one destination: token "t" with receiverIntent absent and
  // destDirectory "" is rejected, while either field non-blank passes. Nothing is stored; the
  // request is only reported.
  if (is_blank(request->token) ||
      (blank(request->receiver_intent) && blank(request->dest_directory))) {
    return invalid("FILE_CLIPBOARD_PASTE_REQUEST missing token or destination intent");
  }
  json::Value payload = json::to_value(*request);
  call.report.event(file_event::kClipboardPasteRequest, payload);
  return payload;
}

Result<json::Value> FileClipboard::consumed(const Call& call, const json::Value& document) {
  auto consumed = files::read_document<files::FileClipboardConsumed>(document);
  if (!consumed) return files::fail_as_kivo(consumed.error());
  if (is_blank(consumed->token)) return invalid("FILE_CLIPBOARD_CONSUMED missing token");
  // The flag is set only on a matching stored offer; an unknown token still yields the event.
  if (auto found = offers_.find(key_of(call, consumed->token)); found != offers_.end()) {
    found->second.consumed = true;
  }
  json::Value payload = type_and_token(consumed->type, consumed->token);
  call.report.event(file_event::kClipboardConsumed, payload);
  return payload;
}

Result<json::Value> FileClipboard::local_available(const Call& call, const json::Value& document) {
  auto available = files::read_document<files::FileClipboardLocalAvailable>(document);
  if (!available) return files::fail_as_kivo(available.error());
  // Only parsed and reported; the agent's own local-available event is raised by publish.
  json::Value payload = json::to_value(*available);
  call.report.event(file_event::kClipboardLocalAvailable, payload);
  return payload;
}

std::optional<FileClipboard::Claim> FileClipboard::claim_request(
    const Call& call, const files::FileTransferRequest& request) {
  // A request without a destDirectory is an ordinary transfer and is never claimed.
  if (!request.dest_directory || is_blank(*request.dest_directory)) return std::nullopt;
  // The first matching offer in key order wins; a closed offer cannot claim.
  for (auto& [key, offer] : offers_) {
    const auto& [route_id, lease, token] = key;
    if (route_id != call.report.route_id() || lease != call.route.lease || offer.closed ||
        offer.intent != *request.dest_directory) {
      continue;
    }
    // Claiming may move the target to the Desktop first, so the Claim hands out the folder the
    // receive must actually use.
    try_desktop_switch(call, offer);
    return Claim{.token = token, .folder = offer.target};
  }
  return std::nullopt;
}

void FileClipboard::try_desktop_switch(const Call& call, Offer& offer) {
  const bool untouched = std::ranges::none_of(offer.slots, [](const Slot& slot) {
    return slot.receive_task_id.has_value() || slot.final_path.has_value();
  });
  // The switch is tried only before any slot is bound or landed, only while the target is still
  // staging, and only when a home folder is known.
  if (!untouched || offer.target != offer.staging || !home_) return;
  const std::filesystem::path desktop = *home_ / "Desktop";
  // The Desktop must already exist and pass the approved-root check; on refusal the offer keeps
  // staging and only a warning is logged.
  if (auto opened = files::open_existing_approved_root_dir(desktop); !opened) {
    KIVO_WARN(kLogTarget, "direct paste receive directory was rejected; using clipboard staging",
              log::field("error", opened.error().display()), log::field("path", desktop.string()));
    return;
  }
  // The manifest is rebuilt from the slots with no entry used yet, matching the untouched state
  // checked above.
  std::vector<files::ManifestSlot> manifest;
  for (const Slot& slot : offer.slots) {
    manifest.push_back(files::ManifestSlot{.file_name = slot.file.file_name,
                                           .file_size = slot.file.file_size,
                                           .relative_path = slot.file.relative_path,
                                           .used = false});
  }
  // The same intent key is approved again, now for the Desktop with kind kDirectPaste; on refusal
  // the target stays staging.
  auto approved = call.manager.approve_receive_target(
      call.route,
      files::ApprovedReceiveTarget{.key = offer.intent,
                                   .folder = desktop,
                                   .expires = clock_->now() + files::kReceiveIntentLifetime,
                                   .direct_mode = true,
                                   .manifest = std::move(manifest),
                                   .kind = files::ReceiveTargetKind::kDirectPaste});
  if (!approved) {
    KIVO_WARN(
        kLogTarget, "failed to approve direct paste receive directory; using clipboard staging",
        log::field("error", approved.error().display()), log::field("path", desktop.string()));
    return;
  }
  // From here claims hand out the Desktop; files landing there lie outside staging, so publish
  // skips them and an offer whose files all land there is removed instead of published.
  offer.target = desktop;
  KIVO_INFO(kLogTarget, "file clipboard receive target switched to direct paste directory",
            log::field("route_id", offer.route_id), log::field("token", offer.token),
            log::field("path", desktop.string()));
}

void FileClipboard::bind(const Call& call, const Claim& claim,
                         const files::FileTransferRequest& request,
                         const std::string& receive_task_id) {
  // Recorded before any check, so even a claimed receive that matches no slot can later be
  // published on its own by receive_finished.
  claimed_receives_.insert(receive_task_id);
  auto found = offers_.find(key_of(call, claim.token));
  // Nothing is bound when the offer is gone or closed, or its intent differs from the request's
  // destDirectory; an absent destDirectory never equals it.
  if (found == offers_.end() || found->second.closed ||
      found->second.intent != request.dest_directory) {
    return;
  }
  Offer& offer = found->second;
  const bool bound = std::ranges::any_of(
      offer.slots, [&](const Slot& slot) { return slot.receive_task_id == receive_task_id; });
  // A second bind of the same receive changes nothing.
  if (bound) return;
  // Matching is by file name only, taking the first free slot: two offered files both named a.txt
  // bind to the first and then the second slot, in receive order.
  auto slot = std::ranges::find_if(offer.slots, [&](const Slot& candidate) {
    return !candidate.receive_task_id && candidate.file.file_name == request.file_name;
  });
  if (slot == offer.slots.end()) {
    KIVO_WARN(kLogTarget, "received clipboard file transfer did not match offer manifest",
              log::field("recv_task_id", receive_task_id),
              log::field("peer_send_task_id", request.task_id), log::field("token", claim.token));
    return;
  }
  // The peer's send task id is kept as well, so a completion can be matched by either side's id.
  slot->receive_task_id = receive_task_id;
  slot->peer_send_task_id = request.task_id;
}

void FileClipboard::receive_finished(const Call& call,
                                     const files::FileTransferCompleted& completed) {
  // The claim record is dropped on every completion, whether it succeeded or not.
  const bool claimed = claimed_receives_.erase(completed.task_id) > 0;
  // A success without a path cannot be placed, so it neither fills a slot nor is published.
  if (completed.success && !completed.file_path) {
    KIVO_WARN(kLogTarget, "clipboard staged receive completed without file path",
              log::field("task_id", completed.task_id));
    return;
  }
  for (auto it = offers_.begin(); it != offers_.end(); ++it) {
    Offer& offer = it->second;
    // A slot matches by this agent's receive task id or by the peer's send task id.
    auto slot = std::ranges::find_if(offer.slots, [&](const Slot& candidate) {
      return candidate.receive_task_id == completed.task_id ||
             (completed.peer_task_id && candidate.peer_send_task_id == completed.peer_task_id);
    });
    if (slot == offer.slots.end()) continue;
    if (completed.success) {
      slot->final_path = std::filesystem::path(*completed.file_path);
    } else {
      // The peer may send the file again under the same intent.
      slot->receive_task_id.reset();
      slot->peer_send_task_id.reset();
    }
    // A closed offer only waits for its receives: when none is still running, it goes with its
    // folder; the loop returns right after, so the erased entry is not walked further.
    if (offer.closed) {
      if (!has_running_receive(call.manager, offer)) remove_offer(call.manager, it->first);
    } else if (!offer.published && all_files_landed(offer)) {
      publish(offer, call.report, call.clipboard, /*retry=*/false);
      remove_pending_offers(call.manager);
    }
    // A task id fills at most one slot of one offer.
    return;
  }
  // A claimed receive that no slot holds is published as a single path.
  if (claimed && completed.success) {
    publish_unbound(*completed.file_path, completed.task_id, call.clipboard);
  }
}

bool FileClipboard::has_running_receive(const files::FileTransferManager& manager,
                                        const Offer& offer) {
  // A receive counts as running while its slot is bound, not yet landed and the manager still
  // knows the task; a task the manager dropped no longer counts.
  return std::ranges::any_of(offer.slots, [&](const Slot& slot) {
    return slot.receive_task_id && !slot.final_path &&
           manager.receive_task_exists(offer.route, *slot.receive_task_id);
  });
}

// An offer with no slots counts as landed.
bool FileClipboard::all_files_landed(const Offer& offer) {
  return std::ranges::all_of(offer.slots,
                             [](const Slot& slot) { return slot.final_path.has_value(); });
}

void FileClipboard::forget_route(files::FileTransferManager& manager, std::uint64_t route_id) {
  std::vector<Key> removed;
  for (auto& [key, offer] : offers_) {
    // Every lease of the route matches, not only the caller's.
    if (std::get<0>(key) != route_id) continue;
    revoke_intent(manager, offer);
    // Published offers stay, closed, for retirement to remove; all others go at once with their
    // staging folders.
    if (offer.published) {
      offer.closed = true;
    } else {
      removed.push_back(key);
    }
  }
  for (const Key& key : removed) remove_offer(manager, key);
}

}  // namespace kivo::agent
