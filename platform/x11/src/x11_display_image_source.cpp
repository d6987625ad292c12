/*
 * Captures one display for thumbnails on a connection opened and closed within capture_display: it
 * looks up the display's area of the root window, clips it to the root, reads it with a single
 * Z-pixmap GetImage and copies the rows out only for depth 24 or 32 stored at 32 bits per pixel.
 */
#include "kivo/x11/x11_display_image_source.hpp"

#include <fmt/format.h>

#include <cstring>

#include "x11_screen_source_xcb.hpp"

namespace kivo::x11 {
namespace {

// Bits per pixel of the server's pixmap format for `depth`; 0 when none.
std::uint8_t bits_per_pixel(xcb_connection_t* connection, std::uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  xcb_format_iterator_t format = xcb_setup_pixmap_formats_iterator(setup);
  // Scans the pixmap formats sent in the connection setup, so no request is made.
  for (; format.rem > 0; xcb_format_next(&format)) {
    if (format.data->depth == depth) return format.data->bits_per_pixel;
  }
  return 0;
}

}  // namespace

X11DisplayImageSource::X11DisplayImageSource(std::string display_name)
    : display_name_(std::move(display_name)) {}

Result<std::optional<thumbnails::DisplayImage>> X11DisplayImageSource::capture_display(
    std::uint32_t display_id) {
  int screen_number = 0;
  auto connection = connect_display(display_name_, &screen_number);
  if (!connection) return fail(connection.error());
  xcb_connection_t* xcb = connection->get();
  xcb_screen_t* screen = screen_of(xcb, screen_number);
  if (screen == nullptr) return fail(KivoError::invalid_message("X screen not found"));

  const std::optional<RootArea> area = display_area(xcb, screen, display_id);
  if (!area || area->empty()) {
    return fail(KivoError::invalid_message(fmt::format("display {} not found", display_id)));
  }
  // GetImage of an area reaching past the root window is answered with an error, so the area is
  // clipped first; a display wholly off the root yields an empty optional, not an error.
  const RootArea visible = intersect(*area, root_area(xcb, screen));
  if (visible.empty()) return std::optional<thumbnails::DisplayImage>();

  xcb_get_image_cookie_t cookie = xcb_get_image(
      xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(visible.x),
      static_cast<std::int16_t>(visible.y), static_cast<std::uint16_t>(visible.width),
      static_cast<std::uint16_t>(visible.height), ~0u);
  xcb_generic_error_t* error = nullptr;
  XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(xcb, cookie, &error));
  XcbReply<xcb_generic_error_t> owned_error(error);
  if (!reply) return fail(KivoError::invalid_message("X server refused GetImage"));

  const std::uint8_t bits = bits_per_pixel(xcb, reply->depth);
  // Only 32-bit pixels are copied; a 16-bit server, for example, fails here with its depth and
  // bits named in the message.
  if ((reply->depth != 24 && reply->depth != 32) || bits != 32) {
    return fail(KivoError::invalid_message(
        fmt::format("unsupported pixel format (depth {}, {} bits per pixel)", reply->depth, bits)));
  }
  thumbnails::DisplayImage image;
  image.width = static_cast<std::uint32_t>(visible.width);
  image.height = static_cast<std::uint32_t>(visible.height);
  image.stride = image.width * 4;  // 32-bit pixels are always scanline-aligned
  // For example 1920 by 1080 needs 7680-byte rows and 8,294,400 bytes; a shorter reply fails and
  // any longer data is cut off.
  const std::size_t expected = std::size_t{image.stride} * image.height;
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
  if (length < expected) {
    return fail(KivoError::invalid_message("X server sent a short image"));
  }
  const std::uint8_t* data = xcb_get_image_data(reply.get());
  image.pixels.assign(data, data + expected);
  return std::optional(std::move(image));
}

}  // namespace kivo::x11
