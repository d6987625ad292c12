// The product picture for hosts that draw pixmaps: a blue disc with a white
// ring, drawn once per size at start-up rather than shipped as a file.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "status_item_impl.hpp"

namespace kivo::dbus {
namespace {

// ARGB32 in network byte order, as the item's pixmaps are read.
std::vector<std::uint8_t> draw_icon(int size) {
  const auto side = static_cast<std::size_t>(size);
  std::vector<std::uint8_t> pixels(side * side * 4);
  const double centre = (size - 1) / 2.0;
  const double outer = size / 2.0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double distance = std::hypot(x - centre, y - centre);
      // Coverage of the disc's edge, for a smooth outline.
      const double coverage = std::clamp(outer - distance, 0.0, 1.0);
      const bool ring = distance > outer * 0.45 && distance < outer * 0.65;
      const std::array<std::uint8_t, 4> argb =
          ring ? std::array<std::uint8_t, 4>{0, 0xFF, 0xFF, 0xFF}
               : std::array<std::uint8_t, 4>{0, 0x1E, 0x6F, 0xE8};
      std::uint8_t* p =
          &pixels[(static_cast<std::size_t>(y) * side + static_cast<std::size_t>(x)) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(coverage * 255));
      p[1] = argb[1];
      p[2] = argb[2];
      p[3] = argb[3];
    }
  }
  return pixels;
}

}  // namespace

int append_product_icon(sd_bus_message* reply) {
  static const std::array<int, 3> kSizes{22, 32, 64};
  static const std::array<std::vector<std::uint8_t>, 3> kIcons{draw_icon(22), draw_icon(32),
                                                               draw_icon(64)};
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  for (std::size_t i = 0; r >= 0 && i < kSizes.size(); ++i) {
    r = sd_bus_message_open_container(reply, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(reply, "ii", kSizes[i], kSizes[i]);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', kIcons[i].data(), kIcons[i].size());
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

}  // namespace kivo::dbus
