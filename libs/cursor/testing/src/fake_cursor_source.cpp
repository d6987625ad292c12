/*
 * Implements the cursor port over state held in memory, with one mutex guarding every field so the
 * test thread and an observer thread may call in at once. Setters replace what current and
 * theme_images answer; each port call is counted, and theme_images counts per name asked.
 */
#include "kivo/cursor/testing/fake_cursor_source.hpp"

#include <cstddef>
#include <utility>

namespace kivo::cursor::testing {

CursorImage solid_image(std::uint32_t width, std::uint32_t height, std::uint32_t fill,
                        std::string name) {
  return CursorImage{
      .name = std::move(name),
      .width = width,
      .height = height,
      .hotspot_x = 0,
      .hotspot_y = 0,
      .pixels = std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height, fill)};
}

void FakeCursorSource::set_current(Result<CursorImage> current) {
  std::lock_guard lock(mutex_);
  current_ = std::move(current);
}

void FakeCursorSource::set_theme_images(std::string name, std::vector<CursorImage> images) {
  std::lock_guard lock(mutex_);
  // An empty list erases the name, so theme_images answers the same empty list for a removed name
  // as for one never set.
  if (images.empty()) {
    theme_.erase(name);
  } else {
    theme_[std::move(name)] = std::move(images);
  }
}

std::uint64_t FakeCursorSource::current_calls() const {
  std::lock_guard lock(mutex_);
  return current_calls_;
}

std::uint64_t FakeCursorSource::theme_reloads() const {
  std::lock_guard lock(mutex_);
  return theme_reloads_;
}

void FakeCursorSource::reload_theme() {
  std::lock_guard lock(mutex_);
  ++theme_reloads_;
}

std::uint64_t FakeCursorSource::theme_calls(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto found = theme_calls_.find(name);
  return found == theme_calls_.end() ? 0 : found->second;
}

Result<CursorImage> FakeCursorSource::current() {
  std::lock_guard lock(mutex_);
  ++current_calls_;
  // Returns a copy of the stored answer, so later set_current calls do not alter a result already
  // handed out.
  return current_;
}

std::vector<CursorImage> FakeCursorSource::theme_images(std::string_view name) {
  std::lock_guard lock(mutex_);
  // Counted before the lookup, so names the theme lacks are counted too and a test can see every
  // name a build asked for.
  ++theme_calls_[std::string(name)];
  const auto found = theme_.find(name);
  if (found == theme_.end()) return {};
  return found->second;
}

}  // namespace kivo::cursor::testing
