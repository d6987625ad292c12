/*
 * Opens and walks folders below approved roots by descriptor, refusing ".." and symbolic links,
 * and turns caller-supplied paths into checked components. open_root walks an absolute or relative
 * root one component at a time and can create each one as it goes. open_private_root adds an
 * ownership and permission check on top. path_components_below_root trims and splits a path,
 * strips an absolute root prefix and enforces limits. resolve_below_root combines it with the
 * private root and walk_folders to yield the folder descriptor and final name for an operation.
 */
#include "kivo/files/safe_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "beneath.hpp"
#include "kivo/core/utf8.hpp"
#include "kivo/files/safe_names.hpp"

namespace kivo::files {
namespace {

// An operation path may have one more component than a listing path, because its final component
// is the name being acted on.
constexpr std::size_t kMaxOperationComponents = 65;
constexpr std::size_t kMaxListingComponents = 64;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY;

// Splits at "/", dropping empty and "." components.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t slash = text.find('/');
    std::string_view part = text.substr(0, slash);
    // Empty and "." parts are dropped, so "a//./b/" gives {"a", "b"}; a leading "/" leaves no
    // part, and callers check for it separately.
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  // Text that is not UTF-8 falls back to trimming ASCII white space only.
  if (is_utf8(text)) return trim_unicode_white_space(text);
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

enum class Create : std::uint8_t { kNo, kYes };

FileResult<UniqueFd> open_root(const std::filesystem::path& path, Create create) {
  const std::string& text = path.native();
  std::vector<std::string_view> parts = split(text);
  for (std::string_view part : parts) {
    // Checked before any filesystem call, because a NUL would silently cut the C string passed to
    // lstat or mkdirat.
    if (part.find('\0') != std::string_view::npos) return invalid("path component contains NUL");
    if (part == "..") return invalid("unsafe approved root component");
  }
  // Relative roots are resolved from the current directory.
  const bool absolute = !text.empty() && text.front() == '/';

  // A first look by name, for the clearer refusal; the walk below is what
  // actually guarantees that no link is followed.
  std::string prefix = absolute ? "" : ".";
  for (std::string_view part : parts) {
    prefix.append("/").append(part);
    struct stat st {};
    // The check stops at the first missing component, since nothing below it can exist to be a
    // link.
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return io_failure(errno);
    }
    if (S_ISLNK(st.st_mode)) return invalid("staging root is a symlink");
  }

  // Each step below opens one component relative to the descriptor of the step before, never by
  // its full path.
  UniqueFd folder(::open(absolute ? "/" : ".", kFolderFlags | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return io_failure(errno);
  for (std::string_view part : parts) {
    std::string name(part);
    // With kYes each missing component is created with mode 0700; an existing one is accepted as
    // it is, and its mode is not checked here.
    if (create == Create::kYes && ::mkdirat(folder.get(), name.c_str(), 0700) != 0 &&
        errno != EEXIST) {
      return io_failure(errno);
    }
    int error = 0;
    UniqueFd next = detail::open_beneath_fd(folder.get(), name.c_str(), kFolderFlags, error);
    if (!next) {
      // ELOOP is how a symlink component shows up in this walk, so it gets the same refusal as the
      // lstat pass.
      if (error == ELOOP) return invalid("staging root is a symlink");
      return io_failure(error);
    }
    folder = std::move(next);
  }
  return folder;
}

}  // namespace

FileResult<UniqueFd> open_safe_root(const std::filesystem::path& path) {
  return open_root(path, Create::kYes);
}

FileResult<UniqueFd> open_existing_approved_root_dir(const std::filesystem::path& path) {
  return open_root(path, Create::kNo);
}

FileResult<UniqueFd> open_private_root(const std::filesystem::path& path) {
  FileResult<UniqueFd> root = open_safe_root(path);
  if (!root) return root;
  struct stat st {};
  if (::fstat(root->get(), &st) != 0) return io_failure(errno);
  // The root must belong to the effective user and have no group or other permission bits: mode
  // 0700 passes, 0750 fails.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return invalid("received root is not private to this user");
  }
  return root;
}

FileResult<std::vector<std::string>> path_components_below_root(const std::filesystem::path& root,
                                                                std::string_view path,
                                                                PathUse use) {
  const bool operation = use == PathUse::kOperation;
  std::string_view trimmed = trim(path);
  // An empty path is allowed for listings, where it yields no components and so means the root
  // folder itself.
  if (trimmed.empty() && operation) return invalid("empty file operation path");

  std::vector<std::string_view> parts;
  if (!trimmed.empty() && trimmed.front() == '/') {
    // For an absolute path, the root's own components are matched as a prefix and removed; root
    // "/home/u/recv" with path "/home/u/recv/a/b" gives {"a", "b"}.
    std::vector<std::string_view> root_parts = split(root.native());
    parts = split(trimmed);
    for (const auto* list : {&root_parts, &parts}) {
      for (std::string_view part : *list) {
        if (part == "..") return invalid("unsafe absolute path component");
      }
    }
    // The root must be absolute and the path strictly longer than it, so a path that names the
    // root itself is refused.
    const bool below = !root.native().empty() && root.native().front() == '/' &&
                       parts.size() > root_parts.size() &&
                       std::equal(root_parts.begin(), root_parts.end(), parts.begin());
    if (!below) return invalid("absolute file operation path is outside approved root");
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
  } else {
    parts = split(trimmed);
    for (std::string_view part : parts) {
      if (part == "..") return invalid("unsafe file operation path component");
    }
  }

  std::vector<std::string> components;
  for (std::string_view part : parts) {
    // Each remaining part still goes through the shared component checks, including NUL and the
    // 255-byte limit.
    FileResult<void> checked = check_path_component(part);
    if (!checked) return fail(std::move(checked).error());
    components.emplace_back(part);
  }
  if (operation) {
    if (components.empty()) return invalid("file operation path must name a file");
    if (components.size() > kMaxOperationComponents) {
      return invalid("too many file operation path components");
    }
  } else if (components.size() > kMaxListingComponents) {
    return invalid("too many directory components");
  }
  return components;
}

FileResult<SafeLocation> resolve_below_root(const std::filesystem::path& root,
                                            std::string_view path, PathUse use) {
  FileResult<std::vector<std::string>> components = path_components_below_root(root, path, use);
  if (!components) return fail(std::move(components).error());
  FileResult<UniqueFd> root_folder = open_private_root(root);
  if (!root_folder) return fail(std::move(root_folder).error());

  SafeLocation location;
  location.components = std::move(*components);
  // full_path joins the root with the checked components: root "/r" with {"d", "f.txt"} gives
  // "/r/d/f.txt".
  location.full_path = root;
  for (const std::string& component : location.components) location.full_path /= component;
  std::span<const std::string> folders(location.components);
  // For operations the last component becomes the name and only the folders above it are walked; a
  // listing walks all of them.
  if (use == PathUse::kOperation) {
    location.name = location.components.back();
    folders = folders.first(folders.size() - 1);
  }
  FileResult<UniqueFd> folder = walk_folders(root_folder->get(), folders);
  if (!folder) return fail(std::move(folder).error());
  location.folder = std::move(*folder);
  return location;
}

FileResult<UniqueFd> walk_folders(int from, std::span<const std::string> components) {
  // The caller's descriptor is duplicated, so the returned one can be owned and closed on its own;
  // with no components, the duplicate itself is returned.
  UniqueFd folder(::fcntl(from, F_DUPFD_CLOEXEC, 0));
  if (!folder) return io_failure(errno);
  for (const std::string& component : components) {
    int error = 0;
    UniqueFd next = detail::open_beneath_fd(folder.get(), component.c_str(), kFolderFlags, error);
    if (!next) return io_failure(error);
    folder = std::move(next);
  }
  return folder;
}

FileResult<UniqueFd> open_or_create_folder(int from, const std::string& name) {
  // EEXIST is accepted, and the open that follows decides whether the existing entry is usable as
  // a folder.
  if (::mkdirat(from, name.c_str(), 0700) != 0 && errno != EEXIST) return io_failure(errno);
  int error = 0;
  UniqueFd folder = detail::open_beneath_fd(from, name.c_str(), kFolderFlags, error);
  if (!folder) return io_failure(error);
  return folder;
}

}  // namespace kivo::files
