/*
 * Maps between clipboard content and X11 selection targets. It interns the atoms naming each
 * format, lists the targets offered for served content, and picks the bytes to send for a
 * requested target. It also turns text read from other owners into UTF-8: Latin-1 STRING, and HTML
 * marked as UTF-16. content_for_target and offered_targets group atoms the same way, so each
 * listed target other than TARGETS and TIMESTAMP has bytes to serve.
 */
#include "x11_pasteboard_targets.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "kivo/clipboard/clipboard_formats.hpp"
#include "kivo/clipboard/file_urls.hpp"
#include "x11_screen_source_xcb.hpp"

namespace kivo::x11 {
namespace {

// The span views the string's own storage and is valid only while that string lives unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Both file-list encodings are built once, so each request only hands out views of existing
// strings.
ServedContent served_files(std::vector<std::string> absolute_paths) {
  ServedContent served;
  served.uri_list = clipboard::uri_list(absolute_paths);
  served.gnome_copied_files = clipboard::gnome_copied_files(absolute_paths);
  served.files = std::move(absolute_paths);
  return served;
}

// All fourteen requests are sent before any reply is read, so the lookup waits on the server
// roughly once instead of fourteen times.
std::optional<PasteboardAtoms> intern_pasteboard_atoms(xcb_connection_t* connection) {
  PasteboardAtoms atoms;
  const std::array<std::pair<std::string_view, xcb_atom_t*>, 14> names{{
      {"CLIPBOARD", &atoms.clipboard},
      {"TARGETS", &atoms.targets},
      {"TIMESTAMP", &atoms.timestamp},
      {"INCR", &atoms.incr},
      {"UTF8_STRING", &atoms.utf8_string},
      {"text/plain;charset=utf-8", &atoms.text_plain_utf8},
      {"image/png", &atoms.png},
      {"text/rtf", &atoms.text_rtf},
      {"application/rtf", &atoms.application_rtf},
      {"text/html", &atoms.html},
      {"text/uri-list", &atoms.uri_list},
      {"x-special/gnome-copied-files", &atoms.gnome_copied_files},
      {"KIVO_CLIPBOARD_TRANSFER", &atoms.transfer_property},
      {"KIVO_CLIPBOARD_TIME", &atoms.time_property},
  }};
  std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    cookies[i] = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(names[i].first.size()),
                                 names[i].first.data());
  }
  bool complete = true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookies[i], nullptr));
    // The loop continues rather than returning early, so every reply is still collected; any
    // missing atom makes the result empty.
    if (!reply || reply->atom == XCB_NONE) {
      complete = false;
      continue;
    }
    *names[i].second = reply->atom;
  }
  if (!complete) return std::nullopt;
  return atoms;
}

std::optional<std::span<const std::uint8_t>> content_for_target(const ServedContent& served,
                                                                const PasteboardAtoms& atoms,
                                                                xcb_atom_t target) {
  if (target == XCB_NONE) return std::nullopt;
  // The file-list forms are served only when files are set.
  if (!served.files.empty()) {
    if (target == atoms.uri_list) return bytes_of(served.uri_list);
    if (target == atoms.gnome_copied_files) return bytes_of(served.gnome_copied_files);
  }
  const clipboard::PasteboardContent& content = served.content;
  // Both text targets give the same UTF-8 bytes.
  if (content.text && (target == atoms.utf8_string || target == atoms.text_plain_utf8)) {
    return bytes_of(*content.text);
  }
  if (content.png && target == atoms.png) return std::span<const std::uint8_t>(*content.png);
  if (content.rtf && (target == atoms.text_rtf || target == atoms.application_rtf)) {
    return std::span<const std::uint8_t>(*content.rtf);
  }
  if (content.html && target == atoms.html) return std::span<const std::uint8_t>(*content.html);
  return std::nullopt;
}

std::vector<xcb_atom_t> offered_targets(const ServedContent& served, const PasteboardAtoms& atoms) {
  // TARGETS and TIMESTAMP lead every list because they are answered for any content.
  std::vector<xcb_atom_t> targets{atoms.targets, atoms.timestamp};
  if (!served.files.empty()) {
    targets.push_back(atoms.uri_list);
    targets.push_back(atoms.gnome_copied_files);
  }
  const clipboard::PasteboardContent& content = served.content;
  if (content.text) {
    targets.push_back(atoms.utf8_string);
    targets.push_back(atoms.text_plain_utf8);
  }
  if (content.png) targets.push_back(atoms.png);
  if (content.rtf) {
    targets.push_back(atoms.text_rtf);
    targets.push_back(atoms.application_rtf);
  }
  if (content.html) targets.push_back(atoms.html);
  return targets;
}

// Counts the four content types that are set, from 0 to 4.
std::size_t present_types(const clipboard::PasteboardContent& content) {
  return (content.text ? 1u : 0u) + (content.png ? 1u : 0u) + (content.rtf ? 1u : 0u) +
         (content.html ? 1u : 0u);
}

// Each Latin-1 byte is the Unicode code point of the same value. Bytes below 0x80 are copied;
// higher ones become two bytes, so 0xE9 becomes 0xC3 0xA9.
std::string latin1_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const std::uint8_t byte : bytes) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      text.push_back(static_cast<char>(0xc0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
    }
  }
  return text;
}

// Only HTML starting with FF FE (little-endian) or FE FF (big-endian) is converted. The mark is
// stripped, big-endian pairs are swapped, and the units are decoded; if decoding fails, the input
// is returned unchanged.
clipboard::Bytes html_as_utf8(clipboard::Bytes html) {
  if (html.size() < 2) return html;
  const bool little = html[0] == 0xff && html[1] == 0xfe;
  const bool big = html[0] == 0xfe && html[1] == 0xff;
  if (!little && !big) return html;
  clipboard::Bytes units(html.begin() + 2, html.end());
  if (big) {
    for (std::size_t i = 0; i + 1 < units.size(); i += 2) std::swap(units[i], units[i + 1]);
  }
  auto text = clipboard::decode_cf_unicodetext(units);
  if (!text) return html;
  return clipboard::Bytes(text->begin(), text->end());
}

}  // namespace kivo::x11
