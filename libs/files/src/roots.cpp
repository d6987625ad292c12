/*
 * Works out the folders used for received files: a staging folder under the system temporary
 * directory, and the Desktop under the user's home for remote drops.
 */
#include "kivo/files/roots.hpp"

#include <cstdlib>
#include <memory>
#include <system_error>

namespace kivo::files {

std::filesystem::path default_received_root() {
  std::error_code error;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (error) temporary = "/tmp";
  // realpath resolves links in the temporary path, since open_root refuses any symlink component
  // in a root.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(temporary.c_str(), nullptr),
                                                       &std::free);
  if (resolved) temporary = resolved.get();
  return temporary / "kivo-clipboard";
}

std::optional<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  std::filesystem::path path(home);
  // A relative HOME is treated the same as an unset one.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

FileResult<std::filesystem::path> remote_drop_received_root(
    const std::optional<std::filesystem::path>& home) {
  if (!home || !home->is_absolute()) {
    return invalid("remote drop Desktop receive directory is unavailable");
  }
  return *home / "Desktop";
}

}  // namespace kivo::files
