// Reading the content of another owner of CLIPBOARD: one conversion per
// type, each bounded in time and in length, long ones in INCR pieces.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "kivo/clipboard/file_urls.hpp"
#include "x11_pasteboard_worker.hpp"

namespace kivo::x11 {
namespace {

// A TARGETS answer longer than this is not a list of targets.
constexpr std::size_t kMaxTargetsBytes = 64 * 1024;
// A read gives up after this many conversion times altogether.
constexpr int kReadConversions = 4;
// A file list longer than this is not read.
constexpr std::size_t kMaxFileListBytes = 1024 * 1024;
// Whatever the length of a property, read it in one reply.
constexpr std::uint32_t kWholeProperty = std::numeric_limits<std::uint32_t>::max() / 4;

// Masks off the top bit, which the X server sets on events delivered through SendEvent, so a
// SelectionNotify that another client sent by hand still compares equal to XCB_SELECTION_NOTIFY.
std::uint8_t response_type(const xcb_generic_event_t& event) {
  return event.response_type & 0x7f;
}

}  // namespace

// Content this worker serves is copied from content_ without asking the server. Otherwise the
// current CLIPBOARD owner is asked for TARGETS and then for each known type in turn. A type longer
// than max_type_bytes is not an error: it is left empty and its length is recorded in
// oversize_bytes.
clipboard::ClipboardResult<clipboard::PasteboardSnapshot> PasteboardWorker::read(
    std::size_t max_type_bytes) {
  clipboard::PasteboardSnapshot snapshot;
  snapshot.change_count = sync_change_count();
  // Keeps the largest length seen. For example, dropped types of 5,000,000 and 2,000,000 bytes
  // leave oversize_bytes at 5,000,000.
  const auto oversize = [&](std::uint64_t bytes) {
    snapshot.oversize_bytes = std::max(snapshot.oversize_bytes.value_or(0), bytes);
  };

  if (content_) {
    snapshot.content = content_->content;
    clipboard::PasteboardContent& own = snapshot.content;
    // A type of exactly max_type_bytes is kept; one byte more drops it and reports its size.
    const auto limit = [&](auto& type) {
      if (type && type->size() > max_type_bytes) {
        oversize(type->size());
        type.reset();
      }
    };
    limit(own.text);
    limit(own.png);
    limit(own.rtf);
    limit(own.html);
    return snapshot;
  }

  XcbReply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c(), xcb_get_selection_owner(c(), atoms_.clipboard), nullptr));
  // Without a reply or an owner, the snapshot carries only change_count and empty content, not an
  // error.
  if (!owner || owner->owner == XCB_NONE) return snapshot;

  // An owner slow on every type still holds the caller for a bounded time.
  const Clock::time_point read_deadline = clock_->now() + conversion_timeout_ * kReadConversions;
  // Each conversion gets one conversion_timeout_ but never runs past read_deadline. With a 1 s
  // timeout, a conversion starting 3.5 s into the read gets only 0.5 s.
  const auto conversion_deadline = [&] {
    return std::min(clock_->now() + conversion_timeout_, read_deadline);
  };
  const Converted listed = convert(atoms_.targets, kMaxTargetsBytes, conversion_deadline());
  // On every outcome but kData, bytes is empty, so the list starts empty. Trailing bytes short of
  // a whole atom are ignored.
  std::vector<xcb_atom_t> targets(listed.bytes.size() / sizeof(xcb_atom_t));
  // After a TARGETS timeout or oversize answer the list stays empty, so no type below is asked for
  // and the snapshot comes back empty.
  if (listed.outcome == Converted::Outcome::kData) {
    std::memcpy(targets.data(), listed.bytes.data(), targets.size() * sizeof(xcb_atom_t));
  } else if (listed.outcome == Converted::Outcome::kRefused) {
    // An owner that cannot list its targets may still have text.
    targets.push_back(atoms_.utf8_string);
  }
  const auto offered = [&](xcb_atom_t target) {
    return std::find(targets.begin(), targets.end(), target) != targets.end();
  };
  // The first of `candidates` offered that converts.
  const auto take =
      [&](std::initializer_list<xcb_atom_t> candidates) -> std::optional<clipboard::Bytes> {
    // Candidates are tried in order. A refused or timed-out one moves on to the next. An oversize
    // one ends the search, so a too-long UTF8_STRING is not fetched again as text/plain.
    for (const xcb_atom_t target : candidates) {
      if (!offered(target)) continue;
      // Checked before each conversion starts, so no conversion begins after the whole read's time
      // is spent.
      if (clock_->now() >= read_deadline) return std::nullopt;
      Converted converted = convert(target, max_type_bytes, conversion_deadline());
      if (converted.outcome == Converted::Outcome::kData) return std::move(converted.bytes);
      if (converted.outcome == Converted::Outcome::kOversize) {
        oversize(converted.oversize_bytes);
        return std::nullopt;
      }
    }
    return std::nullopt;
  };

  clipboard::PasteboardContent& content = snapshot.content;
  if (auto text = take({atoms_.utf8_string, atoms_.text_plain_utf8})) {
    content.text.emplace(text->begin(), text->end());
  } else if (!snapshot.oversize_bytes) {
    if (auto latin1 = take({XCB_ATOM_STRING})) content.text = latin1_to_utf8(*latin1);
  }
  content.png = take({atoms_.png});
  content.rtf = take({atoms_.text_rtf, atoms_.application_rtf});
  // HTML marked as UTF-16 by a byte-order mark is turned into UTF-8; any other HTML is kept as it
  // came.
  if (auto html = take({atoms_.html})) content.html = html_as_utf8(std::move(*html));
  return snapshot;
}

// Files this worker serves are returned from content_. Otherwise text/uri-list is asked for first
// and the GNOME list only after a refusal.
clipboard::ClipboardResult<std::vector<std::string>> PasteboardWorker::read_files() {
  if (content_) return content_->files;
  XcbReply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c(), xcb_get_selection_owner(c(), atoms_.clipboard), nullptr));
  if (!owner || owner->owner == XCB_NONE) return std::vector<std::string>{};
  const auto as_text = [](const clipboard::Bytes& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  // Each form is asked for directly: an owner without it refuses at once.
  const Converted listed =
      convert(atoms_.uri_list, kMaxFileListBytes, clock_->now() + conversion_timeout_);
  if (listed.outcome == Converted::Outcome::kData) {
    return clipboard::paths_of_uri_list(as_text(listed.bytes));
  }
  // A timeout or oversize answer for the URI list ends the read with no paths, so the wait is at
  // most two conversion times.
  if (listed.outcome != Converted::Outcome::kRefused) return std::vector<std::string>{};
  const Converted copied =
      convert(atoms_.gnome_copied_files, kMaxFileListBytes, clock_->now() + conversion_timeout_);
  if (copied.outcome == Converted::Outcome::kData) {
    return clipboard::paths_of_gnome_copied_files(as_text(copied.bytes));
  }
  return std::vector<std::string>{};
}

// Asks the owner to put `target` into transfer_property on requestor_, then waits until `deadline`
// for the matching SelectionNotify. The result holds data, a timeout, an oversize length, or else
// its default outcome with no bytes.
PasteboardWorker::Converted PasteboardWorker::convert(xcb_atom_t target, std::size_t max_bytes,
                                                      Clock::time_point deadline) {
  Converted result;
  const xcb_atom_t property = atoms_.transfer_property;
  xcb_convert_selection(c(), requestor_, atoms_.clipboard, target, property, XCB_CURRENT_TIME);
  const auto event = wait_for_event(
      [&](const xcb_generic_event_t& candidate) {
        if (response_type(candidate) != XCB_SELECTION_NOTIFY) return false;
        const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(candidate);
        return notify.requestor == requestor_ && notify.selection == atoms_.clipboard &&
               notify.target == target;
      },
      deadline);
  // A late answer will name the destroyed window, so the requestor check keeps it from being taken
  // for a later conversion's reply.
  if (!event) {
    replace_requestor();
    result.outcome = Converted::Outcome::kTimedOut;
    return result;
  }
  // The owner cannot convert to this target.
  if (reinterpret_cast<const xcb_selection_notify_event_t*>(event.get())->property == XCB_NONE) {
    return result;
  }

  // Its type and length first: a long one is not fetched at all.
  XcbReply<xcb_get_property_reply_t> head(xcb_get_property_reply(
      c(), xcb_get_property(c(), 0, requestor_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
      nullptr));
  if (!head || head->type == XCB_NONE) return result;
  // An INCR property holds a 32-bit length as its value. When that value is malformed, the
  // announced length stays 0.
  if (head->type == atoms_.incr) {
    std::uint64_t announced = 0;
    if (head->format == 32 && xcb_get_property_value_length(head.get()) >= 4) {
      std::uint32_t value = 0;
      std::memcpy(&value, xcb_get_property_value(head.get()), sizeof value);
      announced = value;
    }
    return receive_incr(announced, max_bytes, deadline);
  }
  // The head read returns at most 4 bytes; bytes_after holds the rest. A 10,000-byte property
  // gives 4 + 9,996 = 10,000.
  const std::uint64_t length =
      std::uint64_t{static_cast<std::uint32_t>(xcb_get_property_value_length(head.get()))} +
      head->bytes_after;
  // The unread property is deleted rather than left on the window.
  if (length > max_bytes) {
    xcb_delete_property(c(), requestor_, property);
    result.outcome = Converted::Outcome::kOversize;
    result.oversize_bytes = length;
    return result;
  }
  // Deletes the property as it is read, so the next conversion starts with none.
  XcbReply<xcb_get_property_reply_t> whole(xcb_get_property_reply(
      c(),
      xcb_get_property(c(), 1, requestor_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, kWholeProperty),
      nullptr));
  if (!whole) return result;
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(whole.get()));
  result.bytes.assign(data, data + xcb_get_property_value_length(whole.get()));
  result.type = whole->type;
  result.outcome = Converted::Outcome::kData;
  return result;
}

PasteboardWorker::Converted PasteboardWorker::receive_incr(std::uint64_t announced,
                                                           std::size_t max_bytes,
                                                           Clock::time_point deadline) {
  Converted result;
  const xcb_atom_t property = atoms_.transfer_property;
  // No piece is requested, so the owner's transfer never begins.
  if (announced > max_bytes) {
    // Not started: the owner waits in vain on a window that goes.
    replace_requestor();
    result.outcome = Converted::Outcome::kOversize;
    result.oversize_bytes = announced;
    return result;
  }
  // The announced length is only a lower bound; a liar gets no more room.
  result.bytes.reserve(static_cast<std::size_t>(announced));
  // Deleting the announcement asks for the first piece.
  xcb_delete_property(c(), requestor_, property);
  // Every piece waits against the same deadline, so the whole transfer is bounded by one
  // conversion time, not one per piece.
  for (;;) {
    const auto event = wait_for_event(
        [&](const xcb_generic_event_t& candidate) {
          if (response_type(candidate) != XCB_PROPERTY_NOTIFY) return false;
          const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(candidate);
          return notify.window == requestor_ && notify.atom == property &&
                 notify.state == XCB_PROPERTY_NEW_VALUE;
        },
        deadline);
    // Bytes gathered so far are dropped; a partial transfer is never returned as data.
    if (!event) {
      replace_requestor();
      result.bytes.clear();
      result.outcome = Converted::Outcome::kTimedOut;
      return result;
    }
    // Reading with delete asks for the next piece.
    XcbReply<xcb_get_property_reply_t> piece(
        xcb_get_property_reply(c(),
                               xcb_get_property(c(), 1, requestor_, property,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, kWholeProperty),
                               nullptr));
    // A failed read returns the default outcome with no bytes.
    if (!piece) {
      replace_requestor();
      result.bytes.clear();
      return result;
    }
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(piece.get()));
    // A zero-length piece is the end of the transfer; its type becomes the result's type.
    if (length == 0) {
      result.type = piece->type;
      result.outcome = Converted::Outcome::kData;
      return result;
    }
    // For example, with a 1,000-byte limit, 900 bytes already held and a 200-byte piece, the
    // outcome is kOversize with 1,100 bytes.
    if (result.bytes.size() + length > max_bytes) {
      replace_requestor();
      result.outcome = Converted::Outcome::kOversize;
      result.oversize_bytes = result.bytes.size() + length;
      result.bytes.clear();
      return result;
    }
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(piece.get()));
    result.bytes.insert(result.bytes.end(), data, data + length);
  }
}

// The new window asks for PropertyChange events, which receive_incr needs in order to see each
// piece arrive. Traffic still aimed at the old window no longer matches requestor_.
void PasteboardWorker::replace_requestor() {
  xcb_destroy_window(c(), requestor_);
  requestor_ = create_window(XCB_EVENT_MASK_PROPERTY_CHANGE);
}

}  // namespace kivo::x11
