// The alt-tab list from the built agent on a private X server. The test plays
// the window manager: it keeps _NET_CLIENT_LIST on the root window and makes
// the clients with their EWMH properties (name, process, icon, type).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent_session.hpp"
#include "kivo/testing/xvfb_server.hpp"

namespace kivo::agent::e2e {
namespace {

namespace msg = protocol::agent_msg;
using ::testing::UnorderedElementsAre;

// A connection that makes windows and sets their properties.
class FakeWindowManager {
 public:
  // screen_number_ is declared before connection_, so it is already 0 when xcb_connect writes the
  // display's screen number into it.
  explicit FakeWindowManager(const std::string& display)
      : connection_(xcb_connect(display.c_str(), &screen_number_)) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    // Steps the iterator forward to the screen the display named, whose root window holds the
    // client list.
    for (int i = 0; i < screen_number_; ++i) xcb_screen_next(&screens);
    root_ = screens.data->root;
  }
  ~FakeWindowManager() { xcb_disconnect(connection_); }

  // Interns the name and creates the atom if it does not exist yet. It returns XCB_ATOM_NONE when
  // no reply comes.
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }

  template <class T>
  void set(xcb_window_t window, const char* property, xcb_atom_t type, std::uint8_t format,
           const std::vector<T>& values) {
    // `format` is the bits per item (8 or 32), and the count passed is in items, not bytes.
    // Replace mode overwrites any earlier value.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom(property), type, format,
                        static_cast<std::uint32_t>(values.size()), values.data());
  }

  // A mapped top-level window of `pid` titled `title`, with a solid icon
  // when `icon` is not 0.
  xcb_window_t client(std::uint32_t pid, const std::string& title, std::uint16_t size,
                      std::uint32_t icon) {
    const xcb_window_t window = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, size, size, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    set(window, "_NET_WM_NAME", atom("UTF8_STRING"), 8,
        std::vector<char>(title.begin(), title.end()));
    set(window, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, std::vector<std::uint32_t>{pid});
    // WM_CLASS is two NUL-terminated strings, the instance name then the class name. The explicit
    // length 8 keeps the embedded NULs.
    const std::string wm_class = std::string("app\0App\0", 8);
    set(window, "WM_CLASS", XCB_ATOM_STRING, 8,
        std::vector<char>(wm_class.begin(), wm_class.end()));
    if (icon != 0) {
      // _NET_WM_ICON holds the width and height, then width × height ARGB pixels: 16, 16, then 256
      // copies of the colour.
      std::vector<std::uint32_t> data{16, 16};
      data.insert(data.end(), 256, icon);
      set(window, "_NET_WM_ICON", XCB_ATOM_CARDINAL, 32, data);
    }
    xcb_map_window(connection_, window);
    // Kept in creation order for publish(), which includes docks too.
    clients_.push_back(window);
    return window;
  }

  // A dock (not an application window) of `pid`.
  xcb_window_t dock(std::uint32_t pid) {
    // A 30-pixel window titled "Panel" with no icon. Only its window type marks it as a dock.
    const xcb_window_t window = client(pid, "Panel", 30, 0);
    set(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32,
        std::vector<xcb_atom_t>{atom("_NET_WM_WINDOW_TYPE_DOCK")});
    return window;
  }

  // Must run after all clients exist: the agent reads this root-window list to find them.
  void publish() {
    set(root_, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW, 32, clients_);
    // A round trip: everything above has reached the server.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

 private:
  int screen_number_ = 0;
  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
  std::vector<xcb_window_t> clients_;
};

// The size of a PNG in Base64, or 0 when it does not decode.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& base64) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int count = 0;
  // Each character adds 6 bits. Whenever 8 or more are pending, the top 8 become a byte, so four
  // characters give three bytes. Stale high bits in `bits` are never read.
  for (char c : base64) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<std::uint32_t>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Only the PNG header is read, which is enough for its size. An unreadable image yields {0, 0}.
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {0, 0};
  std::pair<std::uint32_t, std::uint32_t> size{image.width, image.height};
  png_image_free(&image);
  return size;
}

TEST(AltTabE2eTest, ListsEachApplicationOnceWithItsIcon) {
  if (!kivo::testing::XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
  kivo::testing::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.start()) << xvfb.last_error();
  FakeWindowManager manager(xvfb.display_name());
  // Two live processes own the windows: this test and the X server.
  const auto test_pid = static_cast<std::uint32_t>(::getpid());
  const auto server_pid = static_cast<std::uint32_t>(xvfb.pid());
  // Both editors belong to the test process and have the same icon, but differ in size: 100 and
  // 400 pixels.
  manager.client(test_pid, "Small editor", 100, 0xFFFF0000);
  const xcb_window_t large = manager.client(test_pid, "Large editor", 400, 0xFFFF0000);
  manager.client(server_pid, "Terminal", 200, 0);
  manager.dock(server_pid);
  manager.publish();

  AgentSession session;
  // start() returns an empty string on success, or else what failed.
  ASSERT_EQ(session.start({.display = xvfb.display_name(),
                           .environment = {},
                           .on_media_frame = {},
                           .on_document = {}}),
            "");
  // The list is requested on route 9, so a host route with that id must be in place first.
  ASSERT_TRUE(session.command(protocol::ReplaceRoutes{1, {host_route(9)}}));
  auto reply = session.command(protocol::ListAltTabWindows{9});
  ASSERT_TRUE(reply && reply->envelope);
  const auto* list = std::get_if<msg::AltTabList>(&reply->envelope->message);
  ASSERT_NE(list, nullptr) << reply->raw;

  std::vector<std::string> titles;
  for (const auto& app : list->apps) titles.push_back(app.title);
  // One entry per process: the larger editor stands for the test process, the terminal stands for
  // the server, and the dock is left out.
  EXPECT_THAT(titles, UnorderedElementsAre("Large editor", "Terminal"));
  for (const auto& app : list->apps) {
    if (app.title == "Large editor") {
      // The window id as lowercase hex with no prefix.
      EXPECT_EQ(app.hwnd, fmt::format("{:x}", large));
      // The 16×16 icon comes back as a 64×64 PNG.
      EXPECT_EQ(png_size(app.icon_png_base64), (std::pair<std::uint32_t, std::uint32_t>{64, 64}));
    } else {
      // A window without _NET_WM_ICON gives an empty icon string.
      EXPECT_EQ(app.icon_png_base64, "");
    }
  }
  EXPECT_EQ(session.quit(), 0);
}

}  // namespace
}  // namespace kivo::agent::e2e
