/*
 * Turns a cursor name into its CSS keyword, and lists the theme names whose pictures each keyword
 * is recognised by. Two constant tables serve two callers: kNames answers css_for_cursor_name by a
 * linear, ASCII case-blind scan, and kCandidates, built from the small name arrays above it, is
 * what theme_candidates hands to the mapping build. Every candidate name also appears in kNames
 * with the same keyword, which the test checks, so a name read from the desktop and a picture
 * loaded under that name end at the same keyword. kNames holds more aliases than the candidates
 * do, so some names are recognised only by name and their pictures are never loaded.
 */
#include "kivo/cursor/css_names.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace kivo::cursor {
namespace {

// One row of the name table: a lower-case cursor name and the CSS keyword it is reported as.
struct NameToCss {
  // Stored lower-case so that lowering only the other side would suffice, although
  // equal_ignoring_case lowers both.
  std::string_view name;
  std::string_view css;
};

// Lower-case names. The core font's names follow what their glyphs show;
// the corners and sides of a window are the one-sided CSS resize cursors.
constexpr std::array kNames{
    // The CSS names, as themes that follow the CSS naming use them.
    NameToCss{"default", "default"},
    NameToCss{"context-menu", "context-menu"},
    NameToCss{"help", "help"},
    NameToCss{"pointer", "pointer"},
    NameToCss{"progress", "progress"},
    NameToCss{"wait", "wait"},
    NameToCss{"cell", "cell"},
    NameToCss{"crosshair", "crosshair"},
    NameToCss{"text", "text"},
    NameToCss{"vertical-text", "vertical-text"},
    NameToCss{"alias", "alias"},
    NameToCss{"copy", "copy"},
    NameToCss{"move", "move"},
    NameToCss{"no-drop", "no-drop"},
    NameToCss{"not-allowed", "not-allowed"},
    NameToCss{"grab", "grab"},
    NameToCss{"grabbing", "grabbing"},
    NameToCss{"all-scroll", "all-scroll"},
    NameToCss{"col-resize", "col-resize"},
    NameToCss{"row-resize", "row-resize"},
    NameToCss{"n-resize", "n-resize"},
    NameToCss{"e-resize", "e-resize"},
    NameToCss{"s-resize", "s-resize"},
    NameToCss{"w-resize", "w-resize"},
    NameToCss{"ne-resize", "ne-resize"},
    NameToCss{"nw-resize", "nw-resize"},
    NameToCss{"se-resize", "se-resize"},
    NameToCss{"sw-resize", "sw-resize"},
    NameToCss{"ew-resize", "ew-resize"},
    NameToCss{"ns-resize", "ns-resize"},
    NameToCss{"nesw-resize", "nesw-resize"},
    NameToCss{"nwse-resize", "nwse-resize"},
    NameToCss{"zoom-in", "zoom-in"},
    NameToCss{"zoom-out", "zoom-out"},
    // The core cursor font and the names themes give its glyphs.
    NameToCss{"left_ptr", "default"},
    NameToCss{"arrow", "default"},
    NameToCss{"top_left_arrow", "default"},
    NameToCss{"xterm", "text"},
    NameToCss{"ibeam", "text"},
    NameToCss{"hand1", "pointer"},
    NameToCss{"hand2", "pointer"},
    NameToCss{"hand", "pointer"},
    NameToCss{"pointing_hand", "pointer"},
    NameToCss{"cross", "crosshair"},
    NameToCss{"tcross", "crosshair"},
    NameToCss{"cross_reverse", "crosshair"},
    NameToCss{"diamond_cross", "crosshair"},
    NameToCss{"watch", "wait"},
    NameToCss{"left_ptr_watch", "progress"},
    NameToCss{"half-busy", "progress"},
    NameToCss{"question_arrow", "help"},
    NameToCss{"left_ptr_help", "help"},
    NameToCss{"whats_this", "help"},
    NameToCss{"fleur", "move"},
    NameToCss{"size_all", "move"},
    NameToCss{"dnd-move", "move"},
    NameToCss{"dnd-copy", "copy"},
    NameToCss{"link", "alias"},
    NameToCss{"dnd-link", "alias"},
    NameToCss{"dnd-no-drop", "no-drop"},
    NameToCss{"crossed_circle", "not-allowed"},
    NameToCss{"circle", "not-allowed"},
    NameToCss{"forbidden", "not-allowed"},
    NameToCss{"openhand", "grab"},
    NameToCss{"closedhand", "grabbing"},
    NameToCss{"fist", "grabbing"},
    NameToCss{"plus", "cell"},
    NameToCss{"sb_h_double_arrow", "ew-resize"},
    NameToCss{"h_double_arrow", "ew-resize"},
    NameToCss{"size_hor", "ew-resize"},
    NameToCss{"sb_v_double_arrow", "ns-resize"},
    NameToCss{"v_double_arrow", "ns-resize"},
    NameToCss{"double_arrow", "ns-resize"},
    NameToCss{"size_ver", "ns-resize"},
    NameToCss{"fd_double_arrow", "nwse-resize"},
    NameToCss{"size_fdiag", "nwse-resize"},
    NameToCss{"bd_double_arrow", "nesw-resize"},
    NameToCss{"size_bdiag", "nesw-resize"},
    NameToCss{"split_h", "col-resize"},
    NameToCss{"split_v", "row-resize"},
    NameToCss{"top_side", "n-resize"},
    NameToCss{"right_side", "e-resize"},
    NameToCss{"bottom_side", "s-resize"},
    NameToCss{"left_side", "w-resize"},
    NameToCss{"top_right_corner", "ne-resize"},
    NameToCss{"top_left_corner", "nw-resize"},
    NameToCss{"bottom_right_corner", "se-resize"},
    NameToCss{"bottom_left_corner", "sw-resize"},
    NameToCss{"zoom_in", "zoom-in"},
    NameToCss{"zoom_out", "zoom-out"},
};

// ASCII-only lowering: bytes outside 'A'..'Z', UTF-8 bytes included, pass through unchanged, so
// only ASCII letters are matched regardless of case.
constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares lengths first, since the three-iterator std::equal reads as many characters of b as a
// has. "XTerm" against "xterm" has 5 against 5 characters, and each pair lowers to the same
// letter, so it matches; "left_ptr " has 9 characters against 8, so it never reaches the character
// loop.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// The CSS names and the core font's: themes have either or both, and may
// draw them differently.
constexpr std::array<std::string_view, 3> kDefault{"default", "left_ptr", "arrow"};
constexpr std::array<std::string_view, 3> kText{"text", "xterm", "ibeam"};
constexpr std::array<std::string_view, 1> kVerticalText{"vertical-text"};
// "hand1" and "hand" map to pointer by name only; their pictures are not loaded, so a theme
// drawing them differently from these three is not recognised by pixels.
constexpr std::array<std::string_view, 3> kPointer{"pointer", "hand2", "pointing_hand"};
// "cross_reverse" and "diamond_cross" are pointer names for crosshair too, but are left out of the
// pictures.
constexpr std::array<std::string_view, 3> kCrosshair{"crosshair", "cross", "tcross"};
constexpr std::array<std::string_view, 2> kGrabbing{"grabbing", "closedhand"};
constexpr std::array<std::string_view, 2> kGrab{"grab", "openhand"};
constexpr std::array<std::string_view, 2> kNotAllowed{"not-allowed", "crossed_circle"};
// Only the CSS name: "dnd-no-drop" is recognised by name but never loaded as a picture.
constexpr std::array<std::string_view, 1> kNoDrop{"no-drop"};
constexpr std::array<std::string_view, 2> kEwResize{"ew-resize", "sb_h_double_arrow"};
constexpr std::array<std::string_view, 2> kNsResize{"ns-resize", "sb_v_double_arrow"};
constexpr std::array<std::string_view, 2> kNwseResize{"nwse-resize", "fd_double_arrow"};
constexpr std::array<std::string_view, 2> kNeswResize{"nesw-resize", "bd_double_arrow"};
constexpr std::array<std::string_view, 2> kNResize{"n-resize", "top_side"};
constexpr std::array<std::string_view, 2> kEResize{"e-resize", "right_side"};
constexpr std::array<std::string_view, 2> kSResize{"s-resize", "bottom_side"};
constexpr std::array<std::string_view, 2> kWResize{"w-resize", "left_side"};
constexpr std::array<std::string_view, 2> kNeResize{"ne-resize", "top_right_corner"};
constexpr std::array<std::string_view, 2> kNwResize{"nw-resize", "top_left_corner"};
constexpr std::array<std::string_view, 2> kSeResize{"se-resize", "bottom_right_corner"};
constexpr std::array<std::string_view, 2> kSwResize{"sw-resize", "bottom_left_corner"};
constexpr std::array<std::string_view, 2> kColResize{"col-resize", "split_h"};
constexpr std::array<std::string_view, 2> kRowResize{"row-resize", "split_v"};
constexpr std::array<std::string_view, 2> kMove{"move", "fleur"};
constexpr std::array<std::string_view, 2> kCopy{"copy", "dnd-copy"};
constexpr std::array<std::string_view, 2> kAlias{"alias", "link"};
constexpr std::array<std::string_view, 2> kProgress{"progress", "left_ptr_watch"};
// "watch" is loaded for wait while "left_ptr_watch" goes to progress, so a theme linking one file
// under both names makes both pictures ambiguous in the mapping.
constexpr std::array<std::string_view, 2> kWait{"wait", "watch"};
constexpr std::array<std::string_view, 2> kHelp{"help", "question_arrow"};
constexpr std::array<std::string_view, 2> kCell{"cell", "plus"};
// The keywords with one name here have no core-font name in kNames either.
constexpr std::array<std::string_view, 1> kContextMenu{"context-menu"};
constexpr std::array<std::string_view, 1> kAllScroll{"all-scroll"};
constexpr std::array<std::string_view, 1> kZoomIn{"zoom-in"};
constexpr std::array<std::string_view, 1> kZoomOut{"zoom-out"};

// The mapping build walks these rows in this order, so on a collision the earlier keyword is the
// one logged as existing_css; the entry ends up without a keyword whichever order is used.
constexpr std::array kCandidates{
    ThemeCandidate{"default", kDefault},
    ThemeCandidate{"text", kText},
    ThemeCandidate{"vertical-text", kVerticalText},
    ThemeCandidate{"pointer", kPointer},
    ThemeCandidate{"crosshair", kCrosshair},
    ThemeCandidate{"grabbing", kGrabbing},
    ThemeCandidate{"grab", kGrab},
    ThemeCandidate{"not-allowed", kNotAllowed},
    ThemeCandidate{"no-drop", kNoDrop},
    ThemeCandidate{"ew-resize", kEwResize},
    ThemeCandidate{"ns-resize", kNsResize},
    ThemeCandidate{"nwse-resize", kNwseResize},
    ThemeCandidate{"nesw-resize", kNeswResize},
    ThemeCandidate{"n-resize", kNResize},
    ThemeCandidate{"e-resize", kEResize},
    ThemeCandidate{"s-resize", kSResize},
    ThemeCandidate{"w-resize", kWResize},
    ThemeCandidate{"ne-resize", kNeResize},
    ThemeCandidate{"nw-resize", kNwResize},
    ThemeCandidate{"se-resize", kSeResize},
    ThemeCandidate{"sw-resize", kSwResize},
    ThemeCandidate{"col-resize", kColResize},
    ThemeCandidate{"row-resize", kRowResize},
    ThemeCandidate{"move", kMove},
    ThemeCandidate{"copy", kCopy},
    ThemeCandidate{"alias", kAlias},
    ThemeCandidate{"progress", kProgress},
    ThemeCandidate{"wait", kWait},
    ThemeCandidate{"help", kHelp},
    ThemeCandidate{"cell", kCell},
    ThemeCandidate{"context-menu", kContextMenu},
    ThemeCandidate{"all-scroll", kAllScroll},
    ThemeCandidate{"zoom-in", kZoomIn},
    ThemeCandidate{"zoom-out", kZoomOut},
};

}  // namespace

// Scans all rows until the first whose name equals `name` ignoring ASCII case, so each call costs
// up to one comparison per row. The result views a string literal in the table and stays valid for
// the whole program. An empty name matches no row, since every row's name is non-empty.
std::optional<std::string_view> css_for_cursor_name(std::string_view name) {
  for (const NameToCss& entry : kNames) {
    if (equal_ignoring_case(entry.name, name)) return entry.css;
  }
  return std::nullopt;
}

// The span views a namespace-scope constant array, so callers may keep it and the name spans
// inside it for the life of the program.
std::span<const ThemeCandidate> theme_candidates() {
  return kCandidates;
}

}  // namespace kivo::cursor
