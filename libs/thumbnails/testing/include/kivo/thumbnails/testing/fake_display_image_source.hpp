// A DisplayImageSource for tests: each display shows a solid colour of a
// given size, fails, or shows nothing; a capture can be made to run a hook
// first (to change the world while the capture is in progress).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <variant>

#include "kivo/thumbnails/display_image_source.hpp"

namespace kivo::thumbnails {

class FakeDisplayImageSource final : public DisplayImageSource {
 public:
  struct Solid {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bgrx = 0;  // the pixel as a little-endian word: 0x00RRGGBB
  };
  struct Failure {
    std::string text;
  };
  struct Nothing {};
  using Display = std::variant<Solid, Failure, Nothing>;

  // An image of `width` x `height` pixels of one colour.
  static DisplayImage solid_image(std::uint32_t width, std::uint32_t height, std::uint32_t bgrx);

  void set_display(std::uint32_t display_id, Display display);
  // Runs before every capture, on the capturing thread.
  void set_before_capture(std::function<void(std::uint32_t display_id)> hook);
  std::size_t captures() const;

  Result<std::optional<DisplayImage>> capture_display(std::uint32_t display_id) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Display> displays_;
  std::function<void(std::uint32_t)> before_capture_;
  std::size_t captures_ = 0;
};

}  // namespace kivo::thumbnails
