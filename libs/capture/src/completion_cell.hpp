// One platform completion awaited with a bound: a OneShot of the
// completion's error, with the handler to give the platform.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "kivo/capture/screen_source.hpp"
#include "kivo/core/clock.hpp"
#include "kivo/core/one_shot.hpp"
#include "kivo/core/result.hpp"

namespace kivo::capture {

class CompletionCell {
 public:
  // The handler to give the platform; only its first call counts.
  Completion handler() const {
    return [shot = shot_](std::optional<StreamError> error) { shot->send(std::move(error)); };
  }

  // Success once the handler reported success; "<label> failed" for an
  // error, "<label> timed out" when nothing came within `timeout`.
  Result<void> wait(const Clock& clock, Clock::duration timeout, std::string_view label) const;

 private:
  std::shared_ptr<OneShot<std::optional<StreamError>>> shot_ =
      std::make_shared<OneShot<std::optional<StreamError>>>();
};

}  // namespace kivo::capture
