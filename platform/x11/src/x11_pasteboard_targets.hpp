// The atoms the X11 pasteboard speaks and how its content maps onto
// selection targets, both ways. Used on the pasteboard's thread only.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo/clipboard/pasteboard.hpp"

namespace kivo::x11 {

struct PasteboardAtoms {
  xcb_atom_t clipboard = XCB_NONE;
  xcb_atom_t targets = XCB_NONE;
  xcb_atom_t timestamp = XCB_NONE;
  xcb_atom_t incr = XCB_NONE;
  xcb_atom_t utf8_string = XCB_NONE;
  xcb_atom_t text_plain_utf8 = XCB_NONE;  // text/plain;charset=utf-8
  xcb_atom_t png = XCB_NONE;              // image/png
  xcb_atom_t text_rtf = XCB_NONE;
  xcb_atom_t application_rtf = XCB_NONE;
  xcb_atom_t html = XCB_NONE;                // text/html
  xcb_atom_t uri_list = XCB_NONE;            // text/uri-list
  xcb_atom_t gnome_copied_files = XCB_NONE;  // x-special/gnome-copied-files
  // The property our conversions land in, and the one a write appends to
  // in order to learn the server's time.
  xcb_atom_t transfer_property = XCB_NONE;
  xcb_atom_t time_property = XCB_NONE;
};

// What we serve while we own CLIPBOARD: the content written, or local
// files with their URL lists in the two forms the targets carry.
struct ServedContent {
  clipboard::PasteboardContent content;
  std::vector<std::string> files;
  std::string uri_list;
  std::string gnome_copied_files;
};

ServedContent served_files(std::vector<std::string> absolute_paths);

// Interns every atom in one round trip; empty when the server refuses one.
std::optional<PasteboardAtoms> intern_pasteboard_atoms(xcb_connection_t* connection);

// The bytes `served` offers for `target`; empty for a target it lacks.
std::optional<std::span<const std::uint8_t>> content_for_target(const ServedContent& served,
                                                                const PasteboardAtoms& atoms,
                                                                xcb_atom_t target);

// TARGETS, TIMESTAMP and every data target `served` offers.
std::vector<xcb_atom_t> offered_targets(const ServedContent& served, const PasteboardAtoms& atoms);

// The types of `content` present: how many write() reports.
std::size_t present_types(const clipboard::PasteboardContent& content);

// Text from a STRING target: Latin-1 as UTF-8.
std::string latin1_to_utf8(std::span<const std::uint8_t> bytes);

// HTML as UTF-8: UTF-16 with a byte order mark (as some browsers offer it)
// is converted; anything else, or UTF-16 that does not decode, is kept as
// it is.
clipboard::Bytes html_as_utf8(clipboard::Bytes html);

}  // namespace kivo::x11
