// X11CursorSource: the pointer's cursor through the XFixes extension
// (picture, hotspot and the name it was created under) and the cursor
// theme's pictures through libXcursor.
//
// The theme and its size are the desktop's (XCURSOR_THEME, XCURSOR_SIZE, the
// Xcursor.theme and Xcursor.size resources, as libXcursor reads them) unless
// the options name them; reload_theme reads them again.
//
// One connection, opened at the first call and again after the server went
// away. current() fails with Io "cannot connect to X display ..." without a
// server, Unsupported "X cursor extension (XFixes)" without the extension,
// and Io "cannot read the X cursor image" when the request fails. Called
// from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/cursor/cursor_source.hpp"

namespace kivo::x11 {

struct X11CursorOptions {
  // As in $DISPLAY; empty: $DISPLAY.
  std::string display_name;
  // The cursor theme; empty: the desktop's.
  std::string theme;
  // The nominal cursor size in pixels; 0: the desktop's.
  int size = 0;
};

class X11CursorSource final : public cursor::CursorSource {
 public:
  explicit X11CursorSource(X11CursorOptions options);
  ~X11CursorSource() override;
  X11CursorSource(const X11CursorSource&) = delete;
  X11CursorSource& operator=(const X11CursorSource&) = delete;

  Result<cursor::CursorImage> current() override;
  void reload_theme() override;
  std::vector<cursor::CursorImage> theme_images(std::string_view name) override;

 private:
  struct Connection;
  Result<Connection*> connection();

  X11CursorOptions options_;
  std::unique_ptr<Connection> connection_;
  // The theme in use (empty: libXcursor's default) and its size, once read.
  std::string theme_;
  int size_ = 0;
  bool theme_read_ = false;
};

}  // namespace kivo::x11
