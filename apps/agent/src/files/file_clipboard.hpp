// FileClipboard: files the user copied on the peer's side, pasted here.
//
// The peer offers its copied files (FILE_CLIPBOARD_OFFER); the offer is
// checked, a private staging folder and a receive intent held to the offer's
// manifest are made for it, and the peer is asked at once to send the files
// (FILE_CLIPBOARD_PASTE_REQUEST naming the intent). Each incoming transfer
// addressed to the intent is bound to its line of the offer; once every
// offered file has landed, their top-level items go on the desktop's
// clipboard as file URLs and the service hears
// "file.clipboard_local_available". A later offer of the same route and
// lease supersedes the earlier one. A publication the clipboard has not
// referred to for 60 s is retired with its staged files. The peer's other
// file clipboard documents are checked and reported as events.
//
// What is kept safe:
// - only a receive addressed to an offer's intent is ever published; an
//   ordinary received file never touches the clipboard;
// - an empty list of files is never written (it would clear the user's
//   clipboard): an offer whose files all went elsewhere is removed instead;
// - a superseded offer's staging folder waits for its running receives, and
//   a published one stays while the clipboard may refer to its files;
// - staging folders are made 0700 by the safe walk and removed relative to
//   folder handles, never through a link.
//
// Pasteboard failures go to the clipboard's health record; publication is
// retried by the maintenance tick. Log target: kivo_file_clipboard.
//
// Owned by DesktopFiles; every method runs with the AgentState lock held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "clipboard/clipboard_feature.hpp"
#include "files/file_follow_ups.hpp"
#include "kivo/clipboard/pasteboard.hpp"
#include "kivo/core/clock.hpp"
#include "kivo/core/json_value.hpp"
#include "kivo/core/result.hpp"
#include "kivo/files/clipboard_documents.hpp"
#include "kivo/files/control_type.hpp"
#include "kivo/files/transfer_manager.hpp"

namespace kivo::agent {

// How long a publication may go unreferenced by the clipboard.
inline constexpr std::chrono::seconds kClipboardPublicationRetirement{60};

namespace file_event {
inline constexpr std::string_view kClipboardOffer = "file.clipboard_offer";
inline constexpr std::string_view kClipboardPasteArm = "file.clipboard_paste_arm";
inline constexpr std::string_view kClipboardPasteRequest = "file.clipboard_paste_request";
inline constexpr std::string_view kClipboardConsumed = "file.clipboard_consumed";
inline constexpr std::string_view kClipboardLocalAvailable = "file.clipboard_local_available";
}  // namespace file_event

struct FileClipboardPorts {
  std::shared_ptr<clipboard::Pasteboard> pasteboard;  // required
  std::shared_ptr<const Clock> clock;                 // required
  std::filesystem::path received_root;
  std::optional<std::filesystem::path> home;
};

class FileClipboard {
 public:
  // What one call works with.
  struct Call {
    files::FileTransferManager& manager;
    const files::AuthorizedRoute& route;
    FileFollowUps& report;
    ClipboardFeature& clipboard;
  };

  // An incoming request addressed to an offer's intent.
  struct Claim {
    std::string token;
    std::filesystem::path folder;  // approved for the intent: staging or the Desktop
  };

  explicit FileClipboard(FileClipboardPorts ports);

  // A FILE_CLIPBOARD_* document of the peer; `kind` is one of the five.
  Result<json::Value> handle(const Call& call, files::FileControlType::Kind kind,
                             const json::Value& document);

  // Before the manager sees an incoming request: the offer whose intent its
  // "destDirectory" names, if any (the first request of an offer may move
  // its target to the Desktop).
  std::optional<Claim> claim_request(const Call& call, const files::FileTransferRequest& request);
  // The claimed request was accepted as `receive_task_id`.
  void bind(const Call& call, const Claim& claim, const files::FileTransferRequest& request,
            const std::string& receive_task_id);
  // Every completion of a receive of the route.
  void receive_finished(const Call& call, const files::FileTransferCompleted& completed);

  // Retries publications the clipboard refused, removes superseded offers
  // whose receives have ended and retires publications the clipboard no
  // longer refers to. Follow-ups go to `out`, on the offer's route.
  void maintenance_tick(files::FileTransferManager& manager, ClipboardFeature& clipboard,
                        AgentMessages& out);

  // The route ended: its intents are revoked and its offers that never
  // reached the clipboard are removed with their staging folders.
  void forget_route(files::FileTransferManager& manager, std::uint64_t route_id);

  // The agent stops: the files it published leave the clipboard with it
  // (the selection is its window's), so every offer goes with its folder.
  void shut_down(files::FileTransferManager& manager);

  std::size_t offer_count() const { return offers_.size(); }

 private:
  struct Slot {
    files::FileClipboardFile file;
    std::optional<std::string> receive_task_id;
    std::optional<std::string> peer_send_task_id;
    std::optional<std::filesystem::path> final_path;
  };
  struct Offer {
    std::string token;
    std::uint64_t route_id = 0;
    files::AuthorizedRoute route;
    std::string intent;
    std::filesystem::path staging;
    std::filesystem::path target;  // staging, or the Desktop after the switch
    std::vector<Slot> slots;
    Clock::time_point created;
    bool paste_requested = false;
    bool consumed = false;
    bool published = false;
    bool closed = false;
  };
  // (route id, lease, token)
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::string>;
  struct Publication {
    std::vector<std::string> paths;
    std::uint64_t change_count = 0;
    std::optional<Clock::time_point> unreferenced_since;
  };

  Result<json::Value> offer(const Call& call, const json::Value& document);
  Result<json::Value> paste_arm(const Call& call, const json::Value& document);
  Result<json::Value> paste_request(const Call& call, const json::Value& document);
  Result<json::Value> consumed(const Call& call, const json::Value& document);
  Result<json::Value> local_available(const Call& call, const json::Value& document);

  Key key_of(const Call& call, const std::string& token) const;
  // Whether a receive bound to the offer is still running.
  static bool has_running_receive(const files::FileTransferManager& manager, const Offer& offer);
  static bool all_files_landed(const Offer& offer);
  void supersede_others(const Call& call, const std::string& token);
  void try_desktop_switch(const Call& call, Offer& offer);

  // Writes the offer's staged top-level items to the clipboard; false when
  // the clipboard refused (retried by the tick).
  bool publish(Offer& offer, FileFollowUps& report, ClipboardFeature& clipboard, bool retry);
  void publish_unbound(const std::filesystem::path& path, const std::string& task_id,
                       ClipboardFeature& clipboard);
  void retire_unreferenced(files::FileTransferManager& manager, ClipboardFeature& clipboard);
  void retire(files::FileTransferManager& manager, const Publication& publication);

  void remove_offer(files::FileTransferManager& manager, const Key& key);
  // Removes the offers queued while the table was being walked.
  void remove_pending_offers(files::FileTransferManager& manager);
  static void revoke_intent(files::FileTransferManager& manager, const Offer& offer);
  void remove_staged(const std::filesystem::path& path) const;
  bool below_staging_root(const std::filesystem::path& path) const;

  std::shared_ptr<clipboard::Pasteboard> pasteboard_;
  std::shared_ptr<const Clock> clock_;
  std::filesystem::path received_root_;
  std::optional<std::filesystem::path> home_;
  std::map<Key, Offer> offers_;
  // Receives addressed to an offer's intent, by receive task id: only these
  // are ever published.
  std::set<std::string> claimed_receives_;
  std::vector<Publication> publications_;
  std::vector<Key> remove_offer_later_;
};

}  // namespace kivo::agent
