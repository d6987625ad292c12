/*
 * Waits on the shared OneShot until the deadline. A wait that ends without a value is reported as
 * "<label> timed out", a delivered error as "<label> failed", and success otherwise.
 */
#include "completion_cell.hpp"

#include <fmt/format.h>

namespace kivo::capture {

Result<void> CompletionCell::wait(const Clock& clock, Clock::duration timeout,
                                  std::string_view label) const {
  std::optional<std::optional<StreamError>> error;
  if (shot_->wait_until(clock, clock.now() + timeout, error) !=
      OneShot<std::optional<StreamError>>::Wait::kValue) {
    return fail(KivoError::invalid_message(fmt::format("{} timed out", label)));
  }
  // The outer optional is set once a value came. The inner optional holds the platform's error, if
  // any.
  if (*error) return fail(KivoError::invalid_message(fmt::format("{} failed", label)));
  return ok();
}

}  // namespace kivo::capture
