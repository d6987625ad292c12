/*
 * Lists one folder below a root: list_safe_directory resolves the path, reads the folder's names
 * through the resolved descriptor and turns each into an entry with describe_listing_entry, which
 * drops anything but regular files and folders. Entries carry a lowercase key from
 * listing_sort_key and end up folders first, each group ordered by key. Paths are joined from the
 * resolved components, so they are relative to the root.
 */
#include "kivo/files/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "kivo/files/safe_names.hpp"
#include "kivo/files/safe_paths.hpp"
#include "listing_entry.hpp"

namespace kivo::files {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct Keyed {
  std::string key;
  FileListEntry entry;
};

std::string join(const std::vector<std::string>& components) {
  std::string out;
  for (const std::string& component : components) {
    if (!out.empty()) out += '/';
    out += component;
  }
  return out;
}

}  // namespace

namespace detail {

FileResult<std::optional<FileListEntry>> describe_listing_entry(int folder, std::string_view name,
                                                                std::string_view listed_path) {
  const std::string c_name(name);
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a link describe itself, so links are neither files nor folders here
  // and are left out.
  if (::fstatat(folder, c_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Removed or renamed since the folder was read: not part of it any more.
    if (errno == ENOENT) return std::optional<FileListEntry>();
    return io_failure(errno);
  }
  const bool is_directory = S_ISDIR(st.st_mode);
  if (!is_directory && !S_ISREG(st.st_mode)) return std::optional<FileListEntry>();

  FileListEntry entry;
  entry.name = lossy_utf8(name);
  entry.path = listed_path.empty() ? entry.name : std::string(listed_path) + "/" + entry.name;
  entry.is_directory = is_directory;
  // Folders report size 0. A negative st_size is clamped to 0 before the unsigned cast, and so is
  // a negative modification time below.
  entry.size = is_directory || st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  entry.modified_time = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  if (!is_directory) entry.extension = file_extension(name);
  return std::optional<FileListEntry>(std::move(entry));
}

}  // namespace detail

std::string listing_sort_key(std::string_view name) {
  std::string text = lossy_utf8(name);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string key;
  unicode.toUTF8String(key);
  return key;
}

FileResult<DirectoryListing> list_safe_directory(const std::filesystem::path& root,
                                                 std::string_view path) {
  FileResult<SafeLocation> location = resolve_below_root(root, path, PathUse::kListing);
  if (!location) return fail(std::move(location).error());
  DirectoryListing listing;
  listing.path = lossy_utf8(join(location->components));

  const int folder = location->folder.get();
  // fdopendir takes over the descriptor released from the location, and closedir closes it.
  // `folder` keeps the raw number for fstatat. If fdopendir fails, nothing owns the descriptor
  // yet, so it is closed by hand.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(location->folder.release()));
  if (!dir) {
    int error = errno;
    ::close(folder);
    return io_failure(error);
  }

  std::vector<Keyed> keyed;
  // Stops after kMaxListingEntries listed entries and leaves the rest of the folder out; skipped
  // names do not count toward the limit.
  while (keyed.size() < kMaxListingEntries) {
    // errno is cleared because readdir returns null both at the end and on error; only errno tells
    // the two apart.
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (item == nullptr) {
      if (errno != 0) return io_failure(errno);
      break;
    }
    std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    FileResult<std::optional<FileListEntry>> entry =
        detail::describe_listing_entry(folder, name, listing.path);
    if (!entry) return fail(std::move(entry).error());
    if (!*entry) continue;
    keyed.push_back({listing_sort_key(name), std::move(**entry)});
  }

  // Stable sort, folders first and then by key; names with equal keys, such as "A.txt" and
  // "a.txt", keep the order readdir gave.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.is_directory != b.entry.is_directory) return a.entry.is_directory;
    return a.key < b.key;
  });
  listing.entries.reserve(keyed.size());
  for (Keyed& item : keyed) listing.entries.push_back(std::move(item.entry));
  return listing;
}

}  // namespace kivo::files
