#include "kivo/files/task_ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace kivo::files {

std::string random_hex(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // getrandom cannot fail on a kernel that has it once its arguments are
      // right; an id that is not random would be worse than stopping.
      std::abort();
    }
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::string random_task_id(std::string_view prefix) {
  return std::string(prefix) + "_" + random_hex(16);
}

bool looks_like_receive_intent(std::string_view text) {
  constexpr std::string_view kPrefix = "intent_";
  if (text.size() != kPrefix.size() + 32 || !text.starts_with(kPrefix)) return false;
  for (char c : text.substr(kPrefix.size())) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace kivo::files
