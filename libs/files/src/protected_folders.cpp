/*
 * Classifies a path as desktop, documents, downloads or other by its first component, after
 * removing a leading home folder, and builds a fault code from that word.
 */
#include "kivo/files/protected_folders.hpp"

#include <filesystem>
#include <vector>

#include "kivo/core/ascii_text.hpp"

namespace kivo::files {
namespace {

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& part : std::filesystem::path(path)) {
    const std::string& text = part.native();
    if (text.empty() || text == "/" || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

}  // namespace

std::string_view protected_folder_word(std::string_view path,
                                       const std::optional<std::string>& home) {
  std::string expanded(path);
  const bool has_home = home && !home->empty();
  // With home "/home/u", "~/Documents/a.txt" becomes "/home/u/Documents/a.txt". It splits into
  // four parts, is stripped to "Documents" and "a.txt", and is classified as documents.
  if (has_home && expanded.starts_with("~/")) expanded = *home + expanded.substr(1);
  std::vector<std::string> parts = components(expanded);
  if (has_home && !expanded.empty() && expanded.front() == '/') {
    std::vector<std::string> home_parts = components(*home);
    // Strips only when the path is strictly longer than home, so home itself keeps "home" and "u"
    // as parts and classifies as other.
    if (parts.size() > home_parts.size() &&
        std::equal(home_parts.begin(), home_parts.end(), parts.begin())) {
      parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(home_parts.size()));
    }
  }
  // A relative path is classified by its own first part, so "Downloads/x" is downloads even
  // without a home.
  if (parts.empty()) return "other";
  if (ascii_equal_ignoring_case(parts.front(), "Desktop")) return "desktop";
  if (ascii_equal_ignoring_case(parts.front(), "Documents")) return "documents";
  if (ascii_equal_ignoring_case(parts.front(), "Downloads")) return "downloads";
  return "other";
}

std::string protected_folder_fault_code(std::string_view path,
                                        const std::optional<std::string>& home) {
  return "file.protected_folder_access_denied." + std::string(protected_folder_word(path, home));
}

}  // namespace kivo::files
