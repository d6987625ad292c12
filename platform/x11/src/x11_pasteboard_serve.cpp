// Answering other clients' requests for the content we own, and sending
// long answers in INCR pieces.
#include <algorithm>
#include <limits>

#include "x11_pasteboard_worker.hpp"

namespace kivo::x11 {
namespace {

// INCR answers in flight at once; a client that opens more gets refusals.
constexpr std::size_t kMaxTransfers = 16;
// A requestor that stops taking pieces for this long is given up.
constexpr auto kTransferIdle = std::chrono::seconds(10);

}  // namespace

void PasteboardWorker::serve(const xcb_selection_request_event_t& request) {
  // Clients older than ICCCM 2 name no property: the target is the property.
  const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
  const bool answered = answer(request, property);
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = answered ? property : XCB_NONE;
  xcb_send_event(c(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&notify));
  xcb_flush(c());
}

bool PasteboardWorker::answer(const xcb_selection_request_event_t& request, xcb_atom_t property) {
  if (!content_ || request.owner != owner_window_ || request.selection != atoms_.clipboard) {
    return false;
  }
  // A request from before we owned the selection is not for this content.
  if (request.time != XCB_CURRENT_TIME && owned_since_ != XCB_CURRENT_TIME &&
      request.time < owned_since_) {
    return false;
  }
  if (request.target == atoms_.targets) {
    const std::vector<xcb_atom_t> targets = offered_targets(*content_, atoms_);
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(targets.size()), targets.data());
    return true;
  }
  if (request.target == atoms_.timestamp) {
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER,
                        32, 1, &owned_since_);
    return true;
  }
  const std::optional<std::span<const std::uint8_t>> data =
      content_for_target(*content_, atoms_, request.target);
  if (!data) return false;
  if (data->size() <= incr_piece_bytes_) {
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                        static_cast<std::uint32_t>(data->size()), data->data());
    return true;
  }
  if (transfers_.size() >= kMaxTransfers) return false;
  // The requestor's deletions of the property pace the pieces.
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c(), request.requestor, XCB_CW_EVENT_MASK, &events);
  const auto announced = static_cast<std::uint32_t>(
      std::min<std::size_t>(data->size(), std::numeric_limits<std::uint32_t>::max()));
  xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, property, atoms_.incr, 32, 1,
                      &announced);
  transfers_.push_back(OutgoingTransfer{request.requestor, property, request.target, content_,
                                        *data, 0, false, clock_->now()});
  return true;
}

void PasteboardWorker::continue_transfer(const xcb_property_notify_event_t& notify) {
  if (notify.state != XCB_PROPERTY_DELETE) return;
  const auto transfer =
      std::find_if(transfers_.begin(), transfers_.end(), [&](const OutgoingTransfer& candidate) {
        return candidate.requestor == notify.window && candidate.property == notify.atom;
      });
  if (transfer == transfers_.end()) return;
  if (transfer->finished) {
    transfers_.erase(transfer);
    return;
  }
  const std::size_t piece = std::min(incr_piece_bytes_, transfer->data.size() - transfer->offset);
  // An empty piece ends the transfer.
  xcb_change_property(c(), XCB_PROP_MODE_REPLACE, transfer->requestor, transfer->property,
                      transfer->type, 8, static_cast<std::uint32_t>(piece),
                      transfer->data.data() + transfer->offset);
  transfer->offset += piece;
  transfer->finished = piece == 0;
  transfer->last_activity = clock_->now();
  xcb_flush(c());
}

void PasteboardWorker::expire_transfers() {
  const Clock::time_point now = clock_->now();
  std::erase_if(transfers_, [&](const OutgoingTransfer& transfer) {
    return now - transfer.last_activity > kTransferIdle;
  });
}

}  // namespace kivo::x11
