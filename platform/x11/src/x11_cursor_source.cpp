/*
 * Reads the pointer's cursor through XFixes and the theme's cursors through the xcursor_theme
 * helpers. connection() keeps one xcb connection, reusing it while it reports no error and
 * otherwise opening a new one and checking XFixes before storing it; current() then fetches
 * picture, hotspot and name in one request. theme_images settles the theme and size through
 * reload_theme on first use, and later calls keep them until reload_theme runs again.
 */
#include "kivo/x11/x11_cursor_source.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "kivo/core/log.hpp"
#include "x11_screen_source_xcb.hpp"
#include "xcursor_theme.hpp"

namespace kivo::x11 {
namespace {

constexpr std::string_view kLogTarget = "kivo_agent";

// libXcursor's own fallback when nothing names a size.
constexpr int kFallbackSize = 24;

}  // namespace

struct X11CursorSource::Connection {
  XcbConnection xcb;
};

X11CursorSource::X11CursorSource(X11CursorOptions options) : options_(std::move(options)) {}

X11CursorSource::~X11CursorSource() = default;

Result<X11CursorSource::Connection*> X11CursorSource::connection() {
  // A connection in an error state (the server went away) is dropped and a new one opened, so a
  // restarted server is reached at the next call.
  if (connection_ && xcb_connection_has_error(connection_->xcb.get()) == 0) {
    return connection_.get();
  }
  connection_.reset();
  int screen = 0;
  auto opened = connect_display(options_.display_name, &screen);
  if (!opened) return fail(opened.error());
  xcb_connection_t* xcb = opened->get();
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(xcb, &xcb_xfixes_id);
  if (extension == nullptr || extension->present == 0) {
    return fail(KivoError::unsupported("X cursor extension (XFixes)"));
  }
  // The server answers XFixes requests only after the client has said which
  // version it speaks; version 4 has had cursor names since 2003.
  XcbReply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
      xcb, xcb_xfixes_query_version(xcb, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
      nullptr));
  // A missing reply or a server below XFixes 2 fails as unsupported and leaves connection_ empty,
  // so the next call checks again.
  if (!version || version->major_version < 2) {
    return fail(KivoError::unsupported("X cursor extension (XFixes)"));
  }
  connection_ = std::make_unique<Connection>(Connection{std::move(*opened)});
  return connection_.get();
}

Result<cursor::CursorImage> X11CursorSource::current() {
  auto open = connection();
  if (!open) return fail(open.error());
  xcb_connection_t* xcb = (*open)->xcb.get();
  xcb_generic_error_t* error = nullptr;
  XcbReply<xcb_xfixes_get_cursor_image_and_name_reply_t> reply(
      xcb_xfixes_get_cursor_image_and_name_reply(xcb, xcb_xfixes_get_cursor_image_and_name(xcb),
                                                 &error));
  // Owned only so that it is freed; a failed request yields no reply and the fixed Io error below.
  XcbReply<xcb_generic_error_t> owned_error(error);
  if (!reply) {
    return fail(KivoError::io(IoKind::kOther, "cannot read the X cursor image"));
  }
  cursor::CursorImage image;
  image.width = reply->width;
  image.height = reply->height;
  image.hotspot_x = reply->xhot;
  image.hotspot_y = reply->yhot;
  const char* name = xcb_xfixes_get_cursor_image_and_name_name(reply.get());
  const int name_length = xcb_xfixes_get_cursor_image_and_name_name_length(reply.get());
  // An unnamed cursor leaves image.name empty.
  if (name != nullptr && name_length > 0) {
    image.name.assign(name, static_cast<std::size_t>(name_length));
  }
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_and_name_cursor_image(reply.get());
  const int count = xcb_xfixes_get_cursor_image_and_name_cursor_image_length(reply.get());
  // One 32-bit value per pixel, copied as the server sent them.
  if (pixels != nullptr && count > 0) {
    image.pixels.assign(pixels, pixels + count);
  }
  return image;
}

void X11CursorSource::reload_theme() {
  CursorThemeChoice choice{.theme = options_.theme, .size = options_.size};
  // The options win for whatever they name; the desktop is asked only for the missing part. For
  // example a theme set and size 0: the theme stays and the size comes from the desktop, or
  // becomes 24 when the desktop's setting cannot be read or gives none.
  if (choice.theme.empty() || choice.size <= 0) {
    if (std::optional<CursorThemeChoice> desktop = desktop_cursor_theme(options_.display_name)) {
      if (choice.theme.empty()) choice.theme = std::move(desktop->theme);
      if (choice.size <= 0) choice.size = desktop->size;
    } else {
      KIVO_DEBUG(kLogTarget, "cannot read the desktop's cursor theme; using the default one",
                 log::field("display", options_.display_name));
    }
  }
  theme_ = std::move(choice.theme);
  size_ = choice.size > 0 ? choice.size : kFallbackSize;
  theme_read_ = true;
}

std::vector<cursor::CursorImage> X11CursorSource::theme_images(std::string_view name) {
  if (!theme_read_) reload_theme();
  return load_theme_cursor(name, CursorThemeChoice{.theme = theme_, .size = size_});
}

}  // namespace kivo::x11
