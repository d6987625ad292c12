/*
 * Checks single file names and path components, finds extensions, and turns raw bytes into valid
 * UTF-8 text for display.
 */
#include "kivo/files/safe_names.hpp"

#include "kivo/core/utf8.hpp"

namespace kivo::files {

namespace {
constexpr std::size_t kMaxNameBytes = 255;
}  // namespace

FileResult<void> validate_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return invalid("unsafe file name");
  }
  if (name.size() > kMaxNameBytes) return invalid("file name too long");
  return {};
}

FileResult<void> check_path_component(std::string_view component) {
  // Unlike file names, components may hold a backslash; path_components_below_root passes parts
  // that are already split at "/".
  if (component.empty() || component == "." || component == ".." ||
      component.find('\0') != std::string_view::npos || component.size() > kMaxNameBytes) {
    return invalid("unsafe path component");
  }
  return {};
}

std::string file_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // A leading dot is not taken as an extension: ".profile" gives "", while "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view extension = name.substr(dot + 1);
  if (!is_utf8(extension)) return {};
  return std::string(extension);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::optional<Utf8Error> bad = find_utf8_error(bytes);
    if (!bad) {
      out.append(bytes);
      break;
    }
    // Valid bytes before the error are kept and the bad sequence is replaced by the replacement
    // bytes, so the output is always valid UTF-8.
    out.append(bytes.substr(0, bad->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // An incomplete sequence at the end is one replacement for all of it.
    std::size_t skip = bad->error_len ? *bad->error_len : bytes.size() - bad->valid_up_to;
    bytes.remove_prefix(bad->valid_up_to + skip);
  }
  return out;
}

}  // namespace kivo::files
