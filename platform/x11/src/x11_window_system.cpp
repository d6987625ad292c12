/*
 * Answers window queries for the agent from EWMH and ICCCM properties, opening a new X connection
 * and interning the EWMH atoms on every call. `windows` fails only when the connection, the atoms
 * or the client list cannot be had; each per-window helper returns an empty string, empty list or
 * 0 when its property is missing, so one bare window does not fail the listing. `icon` keeps the
 * largest icon a window offers. `unminimize_windows` asks the window manager to activate each
 * hidden client window owned by one process.
 */
#include "kivo/x11/x11_window_system.hpp"

#include <signal.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "kivo/core/log.hpp"
#include "x11_screen_source_xcb.hpp"

namespace kivo::x11 {
namespace {

constexpr std::string_view kLogTarget = "kivo_agent";

// A connection with its EWMH atoms.
struct Ewmh {
  XcbConnection connection;
  xcb_ewmh_connection_t atoms{};
  int screen = 0;
  // Set only once the atom replies have been collected, so a failed setup never wipes atoms that
  // were not filled in.
  bool ready = false;
  // The wipe runs in the destructor body, before the members are destroyed, so the connection is
  // still open while the atoms are freed.
  ~Ewmh() {
    if (ready) xcb_ewmh_connection_wipe(&atoms);
  }
};

Result<std::unique_ptr<Ewmh>> connect_ewmh(const std::string& display_name) {
  auto ewmh = std::make_unique<Ewmh>();
  auto connection = connect_display(display_name, &ewmh->screen);
  if (!connection) return fail(connection.error());
  ewmh->connection = std::move(*connection);
  // This sends the intern requests for all EWMH atoms; the call below gathers their replies, and 0
  // means the setup failed.
  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(ewmh->connection.get(), &ewmh->atoms);
  if (xcb_ewmh_init_atoms_replies(&ewmh->atoms, cookies, nullptr) == 0) {
    return fail(KivoError::unsupported("window list"));
  }
  ewmh->ready = true;
  return ewmh;
}

std::vector<xcb_window_t> client_list(Ewmh& ewmh) {
  xcb_ewmh_get_windows_reply_t reply{};
  if (xcb_ewmh_get_client_list_reply(
          &ewmh.atoms, xcb_ewmh_get_client_list(&ewmh.atoms, ewmh.screen), &reply, nullptr) == 0) {
    // A missing or unreadable `_NET_CLIENT_LIST` gives an empty list rather than an error.
    return {};
  }
  // The ids are copied out before the wipe frees the reply's storage.
  std::vector<xcb_window_t> windows(reply.windows, reply.windows + reply.windows_len);
  xcb_ewmh_get_windows_reply_wipe(&reply);
  return windows;
}

std::string title_of(Ewmh& ewmh, xcb_window_t window) {
  xcb_ewmh_get_utf8_strings_reply_t name{};
  // The UTF-8 `_NET_WM_NAME` is preferred; ICCCM `WM_NAME` is the fallback, and an empty title
  // results when neither can be read.
  if (xcb_ewmh_get_wm_name_reply(&ewmh.atoms, xcb_ewmh_get_wm_name(&ewmh.atoms, window), &name,
                                 nullptr) != 0) {
    // The string is built from the explicit length, as the property data need not end in a NUL.
    std::string text(name.strings, name.strings_len);
    xcb_ewmh_get_utf8_strings_reply_wipe(&name);
    return text;
  }
  xcb_icccm_get_text_property_reply_t legacy{};
  if (xcb_icccm_get_wm_name_reply(ewmh.connection.get(),
                                  xcb_icccm_get_wm_name(ewmh.connection.get(), window), &legacy,
                                  nullptr) != 0) {
    std::string text(legacy.name, legacy.name_len);
    xcb_icccm_get_text_property_reply_wipe(&legacy);
    return text;
  }
  return {};
}

std::string application_of(Ewmh& ewmh, xcb_window_t window) {
  xcb_icccm_get_wm_class_reply_t wm_class{};
  if (xcb_icccm_get_wm_class_reply(ewmh.connection.get(),
                                   xcb_icccm_get_wm_class(ewmh.connection.get(), window), &wm_class,
                                   nullptr) != 0) {
    // `WM_CLASS` holds an instance name and a class name; only the class is kept, and an empty
    // string stands in when it is null.
    std::string name = wm_class.class_name != nullptr ? wm_class.class_name : "";
    xcb_icccm_get_wm_class_reply_wipe(&wm_class);
    return name;
  }
  return {};
}

std::vector<xcb_atom_t> atoms_of(xcb_ewmh_get_atoms_reply_t& reply) {
  std::vector<xcb_atom_t> atoms(reply.atoms, reply.atoms + reply.atoms_len);
  xcb_ewmh_get_atoms_reply_wipe(&reply);
  return atoms;
}

std::vector<xcb_atom_t> window_types(Ewmh& ewmh, xcb_window_t window) {
  xcb_ewmh_get_atoms_reply_t reply{};
  if (xcb_ewmh_get_wm_window_type_reply(
          &ewmh.atoms, xcb_ewmh_get_wm_window_type(&ewmh.atoms, window), &reply, nullptr) == 0) {
    return {};
  }
  return atoms_of(reply);
}

std::vector<xcb_atom_t> window_states(Ewmh& ewmh, xcb_window_t window) {
  xcb_ewmh_get_atoms_reply_t reply{};
  if (xcb_ewmh_get_wm_state_reply(&ewmh.atoms, xcb_ewmh_get_wm_state(&ewmh.atoms, window), &reply,
                                  nullptr) == 0) {
    return {};
  }
  return atoms_of(reply);
}

bool contains(const std::vector<xcb_atom_t>& atoms, xcb_atom_t atom) {
  return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

std::int32_t process_of(Ewmh& ewmh, xcb_window_t window) {
  std::uint32_t pid = 0;
  if (xcb_ewmh_get_wm_pid_reply(&ewmh.atoms, xcb_ewmh_get_wm_pid(&ewmh.atoms, window), &pid,
                                nullptr) == 0) {
    return 0;
  }
  // A pid above the largest positive 32-bit signed value cannot fit in the signed field and is
  // reported as 0, the same as no pid.
  return pid > 0x7fffffffu ? 0 : static_cast<std::int32_t>(pid);
}

bool process_alive(std::int32_t pid) {
  // Signal 0 only checks that the process exists; EPERM means it exists but belongs to another
  // user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

X11WindowSystem::X11WindowSystem(std::string display_name)
    : display_name_(std::move(display_name)) {}

Result<std::vector<windows::DesktopWindow>> X11WindowSystem::windows() {
  auto ewmh = connect_ewmh(display_name_);
  if (!ewmh) return fail(ewmh.error());
  Ewmh& e = **ewmh;
  xcb_get_property_cookie_t list_cookie = xcb_ewmh_get_client_list(&e.atoms, e.screen);
  xcb_ewmh_get_windows_reply_t probe{};
  // The list is read once here so that a window manager without `_NET_CLIENT_LIST` fails the call;
  // `client_list` below would silently give an empty list.
  if (xcb_ewmh_get_client_list_reply(&e.atoms, list_cookie, &probe, nullptr) == 0) {
    return fail(KivoError::unsupported("window list"));
  }
  xcb_ewmh_get_windows_reply_wipe(&probe);

  // The reply is ignored on failure, leaving `active` as none, so no entry is marked active.
  xcb_window_t active = XCB_WINDOW_NONE;
  (void)xcb_ewmh_get_active_window_reply(&e.atoms, xcb_ewmh_get_active_window(&e.atoms, e.screen),
                                         &active, nullptr);

  std::vector<windows::DesktopWindow> out;
  for (xcb_window_t window : client_list(e)) {
    windows::DesktopWindow entry;
    entry.id = window;
    entry.title = title_of(e, window);
    entry.process_id = process_of(e, window);
    entry.application_name = application_of(e, window);
    const std::vector<xcb_atom_t> types = window_types(e, window);
    // A window with no `_NET_WM_WINDOW_TYPE` counts as normal, like one typed normal or dialog.
    entry.normal_layer = types.empty() || contains(types, e.atoms._NET_WM_WINDOW_TYPE_NORMAL) ||
                         contains(types, e.atoms._NET_WM_WINDOW_TYPE_DIALOG);
    const std::vector<xcb_atom_t> states = window_states(e, window);
    // A regular application needs no skip-taskbar state, a known pid and a process that still
    // exists.
    entry.regular_application = !contains(states, e.atoms._NET_WM_STATE_SKIP_TASKBAR) &&
                                entry.process_id > 0 && process_alive(entry.process_id);
    entry.active = window == active;
    XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        e.connection.get(), xcb_get_window_attributes(e.connection.get(), window), nullptr));
    // A window counts as on screen only when it is viewable and not in the hidden (minimized)
    // state.
    entry.on_screen = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                      !contains(states, e.atoms._NET_WM_STATE_HIDDEN);
    XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(
        e.connection.get(), xcb_get_geometry(e.connection.get(), window), nullptr));
    // Width and height keep their defaults when the geometry request fails.
    if (geometry) {
      entry.width = geometry->width;
      entry.height = geometry->height;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<windows::WindowIcon> X11WindowSystem::icon(std::uint32_t window_id) {
  auto ewmh = connect_ewmh(display_name_);
  if (!ewmh) return std::nullopt;
  Ewmh& e = **ewmh;
  xcb_ewmh_get_wm_icon_reply_t reply{};
  if (xcb_ewmh_get_wm_icon_reply(&e.atoms, xcb_ewmh_get_wm_icon(&e.atoms, window_id), &reply,
                                 nullptr) == 0) {
    return std::nullopt;
  }
  // The largest of the sizes the window offers.
  std::optional<windows::WindowIcon> best;
  // The iterator walks the entries packed into `_NET_WM_ICON`, each a width, a height and its
  // pixels; `rem` counts the entries left.
  for (xcb_ewmh_wm_icon_iterator_t it = xcb_ewmh_get_wm_icon_iterator(&reply); it.rem > 0;
       xcb_ewmh_get_wm_icon_next(&it)) {
    // The product is taken in 64 bits so that large dimensions cannot overflow.
    const std::uint64_t pixels = std::uint64_t{it.width} * it.height;
    // Only a strictly larger icon replaces the current one, so ties keep the first; for example,
    // icons of 16x16, 48x48 and 32x32 yield 48x48.
    if (pixels == 0 || (best && pixels <= std::uint64_t{best->width} * best->height)) continue;
    best = windows::WindowIcon{.width = it.width,
                               .height = it.height,
                               .pixels = std::vector<std::uint32_t>(it.data, it.data + pixels)};
  }
  // The pixels were copied into `best`, so the reply can be freed here.
  xcb_ewmh_get_wm_icon_reply_wipe(&reply);
  return best;
}

bool X11WindowSystem::unminimize_windows(std::int32_t process_id) {
  auto ewmh = connect_ewmh(display_name_);
  if (!ewmh) {
    KIVO_INFO(kLogTarget, "failed to reach the window manager for unminimize",
              log::field("process_id", process_id), log::field("error", ewmh.error()));
    return false;
  }
  Ewmh& e = **ewmh;
  std::size_t window_count = 0;
  std::size_t minimized_count = 0;
  std::size_t raised_count = 0;
  for (xcb_window_t window : client_list(e)) {
    // A `process_id` of 0 also matches windows that report no pid, because `process_of` returns 0
    // for them.
    if (process_of(e, window) != process_id) continue;
    ++window_count;
    // Only windows in the hidden state are sent an activation request; visible ones are counted
    // and skipped.
    if (!contains(window_states(e, window), e.atoms._NET_WM_STATE_HIDDEN)) continue;
    ++minimized_count;
    // Source indication 2: a pager, which window managers obey without
    // focus-stealing checks.
    xcb_ewmh_request_change_active_window(&e.atoms, e.screen, window,
                                          XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
                                          XCB_WINDOW_NONE);
    // This counts requests sent, not confirmed raises, since no reply is awaited.
    ++raised_count;
  }
  // The activation requests are only queued until this flush, and the connection closes when the
  // function returns.
  xcb_flush(e.connection.get());
  KIVO_INFO(kLogTarget, "unminimize window pass finished", log::field("process_id", process_id),
            log::field("window_count", window_count),
            log::field("minimized_count", minimized_count),
            log::field("raised_count", raised_count));
  return raised_count > 0;
}

}  // namespace kivo::x11
