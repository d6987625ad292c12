/*
 * Makes the PNG icon of a recent-history menu entry. It uses the peer's screenshot when its base64
 * text passes checked_history_picture and decodes, and otherwise a placeholder drawn for the kind
 * that placeholder_for_os picks from the item's os text. Either picture is scaled or drawn at the
 * size fit_history_picture gives inside its 64 by 32 box, then encoded as PNG. Canvas paints
 * clipped rectangles straight into the RGBA buffer that placeholder_picture allocates.
 */
#include "kivo/status_menu/history_icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "kivo/image/codecs.hpp"
#include "kivo/image/scale.hpp"
#include "kivo/status_menu/history_picture.hpp"

namespace kivo::status_menu {
namespace {

using Colour = std::array<std::uint8_t, 4>;

// Only the ratio of these sides matters, since fit_history_picture scales the shape into its box.
struct PlaceholderShape {
  double width;
  double height;
};

// For kGeneric, 750 × 366 has an aspect of about 2.05; 32 × 2.05 exceeds 64, so the fit is 64 ×
// 31.2, drawn as 64 × 31 pixels.
PlaceholderShape shape_of(HistoryPlaceholder placeholder) {
  switch (placeholder) {
    case HistoryPlaceholder::kWindows:
      return {1920, 1080};
    case HistoryPlaceholder::kMacOs:
      return {956, 492};
    case HistoryPlaceholder::kGeneric:
      break;
  }
  return {750, 366};
}

// Rounds to the nearest pixel and never below one, so a very thin fit still yields a non-empty
// picture.
std::uint32_t pixels_of(double points) {
  return static_cast<std::uint32_t>(std::max(1.0, std::round(points)));
}

class Canvas {
 public:
  explicit Canvas(image::RgbaPicture& picture) : picture_(picture) {}

  // Clips the rectangle to the picture, so parts left of or above zero, or past the right or
  // bottom edge, are skipped; pixels are four bytes each, row by row, and the buffer must hold
  // width × height × 4 bytes.
  void fill(std::int64_t left, std::int64_t top, std::int64_t width, std::int64_t height,
            const Colour& colour) {
    const std::int64_t right = std::min<std::int64_t>(left + width, picture_.width);
    const std::int64_t bottom = std::min<std::int64_t>(top + height, picture_.height);
    for (std::int64_t y = std::max<std::int64_t>(top, 0); y < bottom; ++y) {
      for (std::int64_t x = std::max<std::int64_t>(left, 0); x < right; ++x) {
        const auto at = static_cast<std::size_t>((y * picture_.width + x) * 4);
        std::copy(colour.begin(), colour.end(), picture_.pixels.data() + at);
      }
    }
  }

  // Four one-pixel edges; the corners are painted twice.
  void frame(std::int64_t left, std::int64_t top, std::int64_t width, std::int64_t height,
             const Colour& colour) {
    fill(left, top, width, 1, colour);
    fill(left, top + height - 1, width, 1, colour);
    fill(left, top, 1, height, colour);
    fill(left + width - 1, top, 1, height, colour);
  }

 private:
  image::RgbaPicture& picture_;
};

// Empty when there is no screenshot, when the check fails or when the decoder returns nothing; the
// check's format chooses the decoder, and the pixel limit is passed to it as well.
std::optional<image::RgbaPicture> decoded_screenshot(const HistoryMenuItem& item) {
  if (!item.screenshot) return std::nullopt;
  std::optional<HistoryPicture> checked = checked_history_picture(*item.screenshot);
  if (!checked) return std::nullopt;
  return checked->format == HistoryPicture::Format::kPng
             ? image::decode_png(checked->bytes, kMaxScreenshotPixels)
             : image::decode_jpeg(checked->bytes, kMaxScreenshotPixels);
}

}  // namespace

image::RgbaPicture placeholder_picture(HistoryPlaceholder placeholder, std::uint32_t width,
                                       std::uint32_t height) {
  image::RgbaPicture picture{.width = width, .height = height, .pixels = {}};
  // Sized in 64 bits before Canvas writes to it, as fill requires.
  picture.pixels.resize(std::uint64_t{width} * height * 4);
  Canvas canvas(picture);
  const std::int64_t w = width;
  const std::int64_t h = height;
  switch (placeholder) {
    case HistoryPlaceholder::kWindows: {
      // Four panes on blue.
      canvas.fill(0, 0, w, h, {0x00, 0x78, 0xD4, 0xFF});
      // A pane is a quarter of the height, at least one pixel; two panes and a one-pixel gap are
      // centred, e.g. at 57 × 32: pane 8, left (57 − 17) / 2 = 20, top (32 − 17) / 2 = 7.
      const std::int64_t pane = std::max<std::int64_t>(h / 4, 1);
      const std::int64_t left = (w - 2 * pane - 1) / 2;
      const std::int64_t top = (h - 2 * pane - 1) / 2;
      for (const std::int64_t dx : {std::int64_t{0}, pane + 1}) {
        for (const std::int64_t dy : {std::int64_t{0}, pane + 1}) {
          canvas.fill(left + dx, top + dy, pane, pane, {0xF3, 0xF9, 0xFF, 0xFF});
        }
      }
      break;
    }
    case HistoryPlaceholder::kMacOs:
      // A light desktop under a menu bar.
      canvas.fill(0, 0, w, h, {0xC9, 0xD6, 0xEA, 0xFF});
      // The bar is a tenth of the height, at least one row.
      canvas.fill(0, 0, w, std::max<std::int64_t>(h / 10, 1), {0xF5, 0xF5, 0xF7, 0xFF});
      break;
    case HistoryPlaceholder::kGeneric:
      // A screen's outline on slate.
      canvas.fill(0, 0, w, h, {0x2E, 0x34, 0x40, 0xFF});
      // The outline is drawn only when both sides exceed 8 pixels: half the size, inset a quarter
      // from each edge.
      if (w > 8 && h > 8) canvas.frame(w / 4, h / 4, w / 2, h / 2, {0xD8, 0xDE, 0xE9, 0xFF});
      break;
  }
  return picture;
}

std::vector<std::uint8_t> history_icon_png(const HistoryMenuItem& item) {
  if (std::optional<image::RgbaPicture> screenshot = decoded_screenshot(item)) {
    // The decoded picture's own size drives the fit, so the icon keeps the screenshot's aspect.
    const PictureSize size = fit_history_picture(screenshot->width, screenshot->height);
    return image::encode_png(
        image::scale_picture(*screenshot, pixels_of(size.width), pixels_of(size.height)));
  }
  const HistoryPlaceholder placeholder = placeholder_for_os(item.os);
  const PlaceholderShape shape = shape_of(placeholder);
  const PictureSize size = fit_history_picture(shape.width, shape.height);
  return image::encode_png(
      placeholder_picture(placeholder, pixels_of(size.width), pixels_of(size.height)));
}

}  // namespace kivo::status_menu
