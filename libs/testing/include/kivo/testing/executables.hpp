// Finding the programs a test drives (Xvfb, pulseaudio, xclip) on PATH, so
// that a test can skip when one is not installed instead of failing.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace kivo::testing {

// The full path of `name` on PATH (or the usual folders when PATH is not
// set); empty when it is nowhere.
inline std::string find_executable(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string candidate(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (candidate.empty()) continue;
    candidate.append("/").append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace kivo::testing
