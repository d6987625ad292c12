// FakeCursorSource: a cursor and a theme held in memory. The test sets what
// current() answers (a picture or a failure) and which pictures the theme
// has for a name; calls are counted. Safe for concurrent use, so a test can
// change the cursor while an observer thread looks at it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/core/result.hpp"
#include "kivo/cursor/cursor_source.hpp"

namespace kivo::cursor::testing {

// A width × height picture whose pixels all hold `fill`, hotspot at 0,0.
CursorImage solid_image(std::uint32_t width, std::uint32_t height, std::uint32_t fill,
                        std::string name = {});

class FakeCursorSource final : public CursorSource {
 public:
  // What current() answers from now on (initially Unsupported "cursor").
  void set_current(Result<CursorImage> current);
  // The theme's pictures for `name`; an empty list removes the name.
  void set_theme_images(std::string name, std::vector<CursorImage> images);

  std::uint64_t current_calls() const;
  std::uint64_t theme_reloads() const;
  // theme_images calls for `name`.
  std::uint64_t theme_calls(std::string_view name) const;

  Result<CursorImage> current() override;
  void reload_theme() override;
  std::vector<CursorImage> theme_images(std::string_view name) override;

 private:
  mutable std::mutex mutex_;
  Result<CursorImage> current_ = fail(KivoError::unsupported("cursor"));
  std::map<std::string, std::vector<CursorImage>, std::less<>> theme_;
  std::uint64_t current_calls_ = 0;
  std::uint64_t theme_reloads_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> theme_calls_;
};

}  // namespace kivo::cursor::testing
