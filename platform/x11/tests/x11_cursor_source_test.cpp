/*
 * Tests X11CursorSource against an Xvfb server. An XcursorClient maps windows with theme cursors
 * and warps the pointer onto each one; the test then polls source.current() until the expected
 * image appears and checks what a CursorReporter publishes for it. Cursors are recognised by their
 * libXcursor name, or by their pixels when the name has been stripped. A core font glyph made
 * outside any theme is published as "default". The last test stops and restarts the server to
 * check the source's error messages and its reconnection.
 */
#include "kivo/x11/x11_cursor_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kivo/core/clock.hpp"
#include "kivo/cursor/cursor_reporter.hpp"
#include "kivo/testing/eventually.hpp"
#include "kivo/testing/xvfb_server.hpp"
#include "kivo/x11/testing/xcursor_client.hpp"

namespace kivo::x11 {
namespace {

using kivo::testing::eventually;
using kivo::testing::XvfbServer;
using testing::theme_picture;
using testing::XcursorClient;

// Every test is skipped when theme_picture finds no xterm cursor in this theme.
const std::string kTheme = "DMZ-White";
// The same size goes to the client, to the source's options and to theme_picture, so the pixels
// they load can be compared directly.
constexpr int kSize = 24;

class X11CursorSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when Xvfb or the theme is missing; both are checked before the
    // server is started.
    if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    if (!theme_picture("xterm", kTheme, kSize)) {
      GTEST_SKIP() << "the " << kTheme << " cursor theme is missing";
    }
    ASSERT_TRUE(server_.start()) << server_.last_error();
    // The client is made after start(), because its constructor connects to the server's display
    // at once.
    client_ = std::make_unique<XcursorClient>(server_.display_name(), kTheme, kSize);
    ASSERT_TRUE(client_->connected());
  }

  X11CursorOptions options() const {
    // The theme and size match the client's, so the source loads the same pictures the client
    // shows and can match them by pixels.
    return X11CursorOptions{.display_name = server_.display_name(), .theme = kTheme, .size = kSize};
  }

  // Waits until the source shows a cursor for which `shown` holds.
  template <class Condition>
  static bool shows(X11CursorSource& source, Condition shown) {
    return eventually([&] {
      Result<cursor::CursorImage> current = source.current();
      // A failed current() counts as not yet shown, and thanks to short-circuiting `shown` never
      // sees an error.
      return current && shown(*current);
    });
  }

  static auto named(std::string name) {
    // The name is captured by value, so the predicate does not depend on the caller's string.
    return [name](const cursor::CursorImage& image) { return image.name == name; };
  }

  XvfbServer server_;
  std::unique_ptr<XcursorClient> client_;
};

TEST_F(X11CursorSourceTest, RecognisesThemeCursorsByTheirNames) {
  // Windows at x = 0 and x = 200, each 100 wide, do not overlap, so the pointer is over exactly
  // one of them.
  const std::uint32_t text = client_->window_with_named_cursor("xterm", 0);
  const std::uint32_t hand = client_->window_with_named_cursor("hand2", 200);
  auto source = std::make_shared<X11CursorSource>(options());
  cursor::CursorReporter reporter(source, Clock::system());

  client_->point_at(text);
  ASSERT_TRUE(shows(*source, named("xterm")));
  // The xterm cursor is published as "text"; the value passed to tick comes back as the
  // publication's second field.
  EXPECT_EQ(reporter.tick(3), (cursor::CursorPublication{"text", 3}));

  client_->point_at(hand);
  ASSERT_TRUE(shows(*source, named("hand2")));
  // hand2 is published as "pointer".
  EXPECT_EQ(reporter.tick(3), (cursor::CursorPublication{"pointer", 3}));
}

TEST_F(X11CursorSourceTest, RecognisesUnnamedThemeCursorsByTheirPixels) {
  // Reference pictures loaded straight from the theme, at the size the client uses.
  const std::optional<cursor::CursorImage> xterm = theme_picture("xterm", kTheme, kSize);
  const std::optional<cursor::CursorImage> hand = theme_picture("hand2", kTheme, kSize);
  ASSERT_TRUE(xterm && hand);
  const std::uint32_t text = client_->window_with_unnamed_cursor("xterm", 0);
  const std::uint32_t pointer = client_->window_with_unnamed_cursor("hand2", 200);
  // A window id of 0 would mean the theme had no images for that name.
  ASSERT_NE(text, 0u);
  ASSERT_NE(pointer, 0u);
  auto source = std::make_shared<X11CursorSource>(options());
  cursor::CursorReporter reporter(source, Clock::system());

  client_->point_at(text);
  ASSERT_TRUE(shows(
      *source, [&](const cursor::CursorImage& image) { return image.pixels == xterm->pixels; }));
  // The source sees no name here, so the "text" publication below can come only from matching the
  // pixels.
  EXPECT_EQ(source->current()->name, "");
  EXPECT_EQ(reporter.tick(0), (cursor::CursorPublication{"text", 0}));

  client_->point_at(pointer);
  ASSERT_TRUE(shows(
      *source, [&](const cursor::CursorImage& image) { return image.pixels == hand->pixels; }));
  // The hand picture is likewise published as "pointer" without its name.
  EXPECT_EQ(reporter.tick(0), (cursor::CursorPublication{"pointer", 0}));
}

struct XcbDisconnect {
  // Disconnects when the unique_ptr goes out of scope, including on an early ASSERT return.
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// A glyph of the core cursor font (made over xcb, so that no theme replaces
// it) has neither a name nor a picture of the theme.
TEST_F(X11CursorSourceTest, ReportsACoreFontGlyphAsDefault) {
  auto source = std::make_shared<X11CursorSource>(options());
  cursor::CursorReporter reporter(source, Clock::system());
  // The server's own first cursor, a glyph too.
  Result<cursor::CursorImage> before = source->current();
  // before's pixels are kept to tell the new glyph apart from this first cursor, since neither has
  // a name.
  ASSERT_TRUE(before);

  std::unique_ptr<xcb_connection_t, XcbDisconnect> owned(
      xcb_connect(server_.display_name().c_str(), nullptr));
  xcb_connection_t* xcb = owned.get();
  ASSERT_EQ(xcb_connection_has_error(xcb), 0);
  const xcb_font_t font = xcb_generate_id(xcb);
  const std::string font_name = "cursor";
  // Opens the server's core "cursor" font under an id chosen by the client.
  xcb_open_font(xcb, font, static_cast<std::uint16_t>(font_name.size()), font_name.c_str());
  const xcb_cursor_t glyph = xcb_generate_id(xcb);
  constexpr std::uint16_t kXtermGlyph = 152;  // XC_xterm
  // The mask is taken from the next glyph, 153; the foreground is black (0, 0, 0) and the
  // background white (0xffff in each channel).
  xcb_create_glyph_cursor(xcb, glyph, font, font, kXtermGlyph, kXtermGlyph + 1, 0, 0, 0, 0xffff,
                          0xffff, 0xffff);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data;
  const xcb_window_t window = xcb_generate_id(xcb);
  const std::uint32_t values[] = {glyph};
  xcb_create_window(xcb, XCB_COPY_FROM_PARENT, window, screen->root, 400, 0, 100, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_CURSOR, values);
  xcb_map_window(xcb, window);
  xcb_warp_pointer(xcb, XCB_NONE, window, 0, 0, 0, 0, 50, 50);
  // A get_input_focus round trip flushes and waits until the server has processed every earlier
  // request, as XSync does; the reply is freed unread.
  std::free(xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));

  ASSERT_TRUE(shows(*source, [&](const cursor::CursorImage& image) {
    // Both conditions are needed, because the server's first cursor is also nameless and must not
    // satisfy the wait.
    return image.name.empty() && image.pixels != before->pixels;
  }));
  // The glyph matches no theme cursor and is published as "default".
  EXPECT_EQ(reporter.tick(0), (cursor::CursorPublication{"default", 0}));
  ASSERT_TRUE(reporter.previous());
  // The reporter keeps cursor::Unknown as its previous value for this cursor.
  EXPECT_TRUE(std::holds_alternative<cursor::Unknown>(*reporter.previous()));
}

TEST_F(X11CursorSourceTest, FailsWithoutAServerAndConnectsAgainWhenItIsBack) {
  X11CursorSource source(options());
  // The first call connects and succeeds while the server is running.
  ASSERT_TRUE(source.current());

  client_->close();
  server_.stop();
  // The request on the old connection fails, then the new connection.
  Result<cursor::CursorImage> lost = source.current();
  ASSERT_FALSE(lost);
  // The first failure comes from reading on the dead connection.
  EXPECT_EQ(lost.error().display(), "io error: cannot read the X cursor image");
  lost = source.current();
  ASSERT_FALSE(lost);
  // The second call tries a new connection; only the prefix carrying the display name is compared.
  EXPECT_THAT(lost.error().display(),
              ::testing::StartsWith("io error: cannot connect to X display " +
                                    server_.display_name() + ": "));

  ASSERT_TRUE(server_.start()) << server_.last_error();
  // After the restart, the next call reconnects and reads a cursor again.
  EXPECT_TRUE(source.current());
}

}  // namespace
}  // namespace kivo::x11
