/*
 * Converts between absolute paths and file URLs, and between path lists and two text forms: a URI
 * list of CR LF terminated lines, and a "copy" line followed by one URL per line. Encoding
 * percent-escapes every byte outside an unreserved set plus '/', using uppercase hex. Decoding
 * accepts only the file scheme with an empty or "localhost" host, and drops any query or fragment.
 * For anything it refuses it returns an empty string, and the list readers skip that line.
 */
#include "kivo/clipboard/file_urls.hpp"

#include <optional>

namespace kivo::clipboard {
namespace {

constexpr std::string_view kScheme = "file:";
constexpr char kHex[] = "0123456789ABCDEF";

// '/' stays literal so path separators survive. Every other byte outside this set is escaped,
// including each byte of a multi-byte UTF-8 character.
bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Returns nullopt for a '%' that is not followed by two hex digits. Hex digits of either case are
// accepted.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // Example: for "%2", i is 0 and the size is 2, so 2 >= 2 refuses it. "%20" has size 3, so both
    // digits exist and it decodes to a space.
    if (i + 2 >= text.size()) return std::nullopt;
    const auto high = hex_value(text[i + 1]);
    const auto low = hex_value(text[i + 2]);
    if (!high || !low) return std::nullopt;
    decoded.push_back(static_cast<char>(*high * 16 + *low));
    i += 2;
  }
  return decoded;
}

// The lines of `text`, without their CR LF or LF.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> paths_of_lines(std::span<const std::string_view> lines) {
  std::vector<std::string> paths;
  for (const std::string_view line : lines) {
    // Blank lines and '#' comment lines are skipped, as is any line that path_of_file_url refuses.
    if (line.empty() || line.front() == '#') continue;
    std::string path = path_of_file_url(line);
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace

std::string file_url(std::string_view absolute_path) {
  std::string url = "file://";
  url.reserve(url.size() + absolute_path.size());
  for (const char byte : absolute_path) {
    const auto c = static_cast<unsigned char>(byte);
    if (kept_as_is(c)) {
      url.push_back(byte);
    } else {
      url.push_back('%');
      // Example: a space (0x20) becomes "%20", and byte 0xC3 becomes "%C3".
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0xf]);
    }
  }
  return url;
}

std::string path_of_file_url(std::string_view url) {
  if (url.size() < kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    // The scheme is compared without regard to case, so "FILE:" matches too.
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kScheme[i]) return {};
  }
  std::string_view rest = url.substr(kScheme.size());
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return {};
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return {};
  // A query or fragment is not part of a file's path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::optional<std::string> path = percent_decoded(rest);
  // A decoded "%00" would put a NUL inside the path, so such a URL is refused.
  if (!path || path->find('\0') != std::string::npos) return {};
  return std::move(*path);
}

std::string uri_list(std::span<const std::string> absolute_paths) {
  std::string list;
  for (const std::string& path : absolute_paths) {
    list += file_url(path);
    list += "\r\n";
  }
  return list;
}

std::string gnome_copied_files(std::span<const std::string> absolute_paths) {
  std::string text = "copy";
  for (const std::string& path : absolute_paths) {
    text += '\n';
    text += file_url(path);
  }
  return text;
}

std::vector<std::string> paths_of_uri_list(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  return paths_of_lines(lines);
}

std::vector<std::string> paths_of_gnome_copied_files(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  // The first line is the operation word that gnome_copied_files writes as "copy". It is skipped
  // whatever it says.
  if (lines.empty()) return {};
  return paths_of_lines(std::span(lines).subspan(1));
}

}  // namespace kivo::clipboard
