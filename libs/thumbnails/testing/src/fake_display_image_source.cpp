/*
 * Implements the test display source. One mutex guards the display table, the hook and the capture
 * count. capture_display copies what it needs under the lock, then runs the hook and builds the
 * answer outside it, so the hook may call back into the source. An id with no entry fails.
 */
#include "kivo/thumbnails/testing/fake_display_image_source.hpp"

#include <fmt/format.h>

namespace kivo::thumbnails {

DisplayImage FakeDisplayImageSource::solid_image(std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t bgrx) {
  // Rows are packed, so the stride is exactly width * 4: a 2x1 image gets stride 8 and 8 bytes.
  DisplayImage image{width, height, width * 4, {}};
  image.pixels.resize(std::size_t{image.stride} * height);
  // Each pixel takes B, G and R from the low, middle and high bytes of bgrx, plus an opaque alpha
  // of 0xff.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = static_cast<std::uint8_t>(bgrx);
    image.pixels[i + 1] = static_cast<std::uint8_t>(bgrx >> 8);
    image.pixels[i + 2] = static_cast<std::uint8_t>(bgrx >> 16);
    image.pixels[i + 3] = 0xff;
  }
  return image;
}

void FakeDisplayImageSource::set_display(std::uint32_t display_id, Display display) {
  std::lock_guard lock(mutex_);
  displays_[display_id] = std::move(display);
}

void FakeDisplayImageSource::set_before_capture(std::function<void(std::uint32_t)> hook) {
  std::lock_guard lock(mutex_);
  before_capture_ = std::move(hook);
}

std::size_t FakeDisplayImageSource::captures() const {
  std::lock_guard lock(mutex_);
  return captures_;
}

Result<std::optional<DisplayImage>> FakeDisplayImageSource::capture_display(
    std::uint32_t display_id) {
  std::function<void(std::uint32_t)> hook;
  // This is the answer for an id that was never set: a failure that names the id.
  Display display = Failure{fmt::format("display {} not found", display_id)};
  {
    std::lock_guard lock(mutex_);
    // Counted before the lookup, so captures of unknown or failing displays count too.
    ++captures_;
    hook = before_capture_;
    if (auto found = displays_.find(display_id); found != displays_.end()) display = found->second;
  }
  // The lock is not held here, so a hook that calls set_display or captures does not deadlock on
  // the mutex.
  if (hook) hook(display_id);
  if (const auto* failure = std::get_if<Failure>(&display)) {
    return fail(KivoError::invalid_message(failure->text));
  }
  // Nothing is a success that carries no image.
  if (std::holds_alternative<Nothing>(display)) return std::optional<DisplayImage>();
  const auto& solid = std::get<Solid>(display);
  return std::optional(solid_image(solid.width, solid.height, solid.bgrx));
}

}  // namespace kivo::thumbnails
