/*
 * Tests the per-process selection rules, the hex id text, icon PNG encoding and the whole list
 * build against FakeWindowSystem. The helper window() makes a normal-layer, regular window named
 * "app<pid>" with a 100x100 size unless given another; ids() reduces a selection to its chosen ids
 * for comparison. Icons are checked by decoding the PNG with libpng's simplified API.
 */
#include "kivo/windows/alt_tab.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "kivo/windows/icon_png.hpp"
#include "kivo/windows/testing/fake_window_system.hpp"

namespace kivo::windows {
namespace {

using ::testing::ElementsAre;

DesktopWindow window(std::uint32_t id, std::int32_t pid, std::string title, double width = 100,
                     double height = 100) {
  DesktopWindow out;
  out.id = id;
  out.process_id = pid;
  out.title = std::move(title);
  out.application_name = "app" + std::to_string(pid);
  out.width = width;
  out.height = height;
  return out;
}

std::vector<std::uint32_t> ids(const AltTabSelection& selection) {
  std::vector<std::uint32_t> out;
  for (const auto& chosen : selection.chosen) out.push_back(chosen.id);
  return out;
}

TEST(AltTabSelection, OneWindowPerApplicationByTheSwitchersPreference) {
  // Three windows of one application: minimised with a title, active on
  // screen without one, large with a title. The active one is listed, under
  // the application's name.
  DesktopWindow minimised = window(1, 10, "Notes");
  DesktopWindow active = window(2, 10, "  ");
  // Only active and on_screen together set active_on_screen; with one of them alone this window
  // would lose to the large titled one.
  active.active = active.on_screen = true;
  DesktopWindow large = window(3, 10, "Big", 2000, 2000);
  // Window 2 beats window 1 on active_on_screen and keeps its place against window 3, although 3
  // has a title and 4,000,000 of area.
  AltTabSelection selection = select_alt_tab_windows({minimised, active, large});
  ASSERT_THAT(ids(selection), ElementsAre(2u));
  // Its own title is blank, so display_title falls back to application_name, "app10".
  EXPECT_EQ(display_title(selection.chosen[0]), "app10");

  struct Case {
    std::string name;
    std::vector<DesktopWindow> windows;
    std::vector<std::uint32_t> chosen;
  };
  // Each case runs alone: in "own title beats a larger one" an area of 810,000 loses to 10,000
  // because the title rule comes first; in "bad sizes" -5x10 and NaN both give 0 while 1x1 gives
  // 1.
  const std::vector<Case> cases{
      {"larger wins", {window(1, 10, "a", 10, 10), window(2, 10, "b", 20, 20)}, {2}},
      {"equal area keeps the earlier", {window(1, 10, "a"), window(2, 10, "b")}, {1}},
      {"own title beats a larger one", {window(1, 10, "a"), window(2, 10, "", 900, 900)}, {1}},
      {"bad sizes count as no area",
       {window(1, 10, "a", -5, 10), window(2, 10, "b", std::nan(""), 10), window(3, 10, "c", 1, 1)},
       {3}},
      {"first appearance order",
       {window(1, 20, "a"), window(2, 10, "b"), window(3, 20, "c")},
       {1, 2}},
      {"no process or no title at all",
       {window(1, 0, "a"),
        [] {
          // A blank own title and a blank application_name leave no display title, so this window
          // is skipped; the first one has pid 0.
          DesktopWindow w = window(2, 10, "");
          w.application_name = " ";
          return w;
        }()},
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(select_alt_tab_windows(c.windows)), c.chosen) << c.name;
  }
}

TEST(AltTabSelection, SystemWindowsAndBackgroundApplicationsAreCountedAndLeftOut) {
  DesktopWindow dock = window(1, 10, "Dock");
  dock.normal_layer = false;
  DesktopWindow background = window(2, 11, "Agent");
  background.regular_application = false;
  std::vector<DesktopWindow> windows{dock, background};
  // 25 regular processes after the two filtered ones; the cap keeps the first 20, ids 100 to 119.
  for (std::int32_t pid = 100; pid < 125; ++pid) {
    windows.push_back(window(static_cast<std::uint32_t>(pid), pid, "w"));
  }
  const AltTabSelection selection = select_alt_tab_windows(windows);
  EXPECT_EQ(selection.system_layer_filtered, 1u);
  EXPECT_EQ(selection.activation_policy_filtered, 1u);
  ASSERT_EQ(selection.chosen.size(), kMaxAltTabApps);
  EXPECT_EQ(selection.chosen.front().id, 100u);
  EXPECT_EQ(selection.chosen.back().id, 119u);
}

TEST(AltTabList, HwndIsLowerCaseHex) {
  EXPECT_EQ(hwnd_text(6703), "1a2f");
  EXPECT_EQ(hwnd_text(10), "a");
}

// Decodes a PNG: width, height and RGBA bytes.
struct Decoded {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  std::vector<std::uint8_t> rgba;
};
// Returns a zero-sized Decoded when the bytes are not a readable PNG, so an empty icon_png result
// fails the size assertions instead of reading past the end.
Decoded decode(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  // Makes libpng convert any stored format to 8-bit RGBA, so bytes compare as R, G, B, A.
  image.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE depends on the format, so this must follow the line above.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.width = image.width;
  out.height = image.height;
  return out;
}

TEST(AltTabIcons, IconsAre64SquarePngsOfTheirColours) {
  // A 128x32 icon checks non-square scaling: both sides become 64; each pixel is alpha 0x80, red
  // 0xFF, green 0x20, blue 0x10.
  WindowIcon icon{
      .width = 128, .height = 32, .pixels = std::vector<std::uint32_t>(128 * 32, 0x80FF2010)};
  const Decoded decoded = decode(icon_png(icon));
  ASSERT_EQ(decoded.width, 64u);
  ASSERT_EQ(decoded.height, 64u);
  // The colour survives the box filter's fixed-point rounding within 3.
  const std::uint8_t expected[] = {0xFF, 0x20, 0x10, 0x80};
  // Compares the first and the last pixel, four bytes each.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(decoded.rgba[i], expected[i], 3) << i;
    EXPECT_NEAR(decoded.rgba[decoded.rgba.size() - 4 + i], expected[i], 3) << i;
  }

  // A 2x2 size with three pixels, and a zero-sized icon, both give no PNG.
  EXPECT_TRUE(icon_png(WindowIcon{.width = 2, .height = 2, .pixels = {1, 2, 3}}).empty());
  EXPECT_TRUE(icon_png(WindowIcon{}).empty());
}

TEST(AltTabList, BuildsTitlesIdsAndIconsFromTheWindowSystem) {
  kivo::testing::FakeWindowSystem system;
  // Id 6703 is "1a2f" in hex; window 10 has no icons entry, so icon() returns nothing for it.
  system.list = {window(6703, 10, "Editor"), window(10, 11, "Terminal")};
  system.icons[6703] =
      WindowIcon{.width = 16, .height = 16, .pixels = std::vector<std::uint32_t>(256, 0xFF0000FF)};
  auto apps = build_alt_tab_list(system);
  ASSERT_TRUE(apps.has_value());
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0].title, "Editor");
  EXPECT_EQ((*apps)[0].hwnd, "1a2f");
  EXPECT_EQ((*apps)[0].icon_png_base64.rfind("iVBORw0KGgo", 0), 0u);  // the PNG signature
  EXPECT_EQ((*apps)[1].icon_png_base64, "");  // no icon: empty, not an error

  // With the list unavailable, the fake's error reaches the caller as a failed Result.
  system.unavailable = true;
  EXPECT_FALSE(build_alt_tab_list(system).has_value());
}

}  // namespace
}  // namespace kivo::windows
