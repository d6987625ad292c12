// XcursorClient: a client of a test's X server that shows windows with
// cursors of a cursor theme and moves the pointer over them. Xlib stays in
// its own file: its macros (None, Bool) break GoogleTest's headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kivo/cursor/cursor_source.hpp"

namespace kivo::x11::testing {

class XcursorClient {
 public:
  XcursorClient(const std::string& display_name, const std::string& theme, int size);
  ~XcursorClient();
  XcursorClient(const XcursorClient&) = delete;
  XcursorClient& operator=(const XcursorClient&) = delete;

  bool connected() const { return display_ != nullptr; }
  void close();

  // A 100x100 window at (x, 0) showing the theme's cursor `name` as
  // libXcursor loads it by name.
  std::uint32_t window_with_named_cursor(const std::string& name, int x);
  // The same picture made from the theme's images, so the cursor has no name.
  std::uint32_t window_with_unnamed_cursor(const std::string& name, int x);
  // Moves the pointer into the window and waits for the server to have done so.
  void point_at(std::uint32_t window);

 private:
  std::uint32_t window_with(unsigned long cursor, int x);

  void* display_ = nullptr;
  std::string theme_;
  int size_ = 0;
};

// The first picture of the theme's cursor `name`; empty when the theme lacks it.
std::optional<cursor::CursorImage> theme_picture(const std::string& name, const std::string& theme,
                                                 int size);

}  // namespace kivo::x11::testing
