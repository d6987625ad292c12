// Whole frames onto a stream socket, with a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "kivo/core/result.hpp"

namespace kivo::standin::detail {

// Writes every byte unless the socket stays full for `timeout` or fails.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes,
                       std::chrono::milliseconds timeout);

}  // namespace kivo::standin::detail
