/*
 * Deletes a file or a whole folder tree at an absolute path without following symbolic links,
 * working through directory descriptors rather than full path strings. remove_tree opens the
 * parent through the approved-root walker and checks the target with a no-follow stat. It then
 * either unlinks the target or hands it to remove_folder_at, which recurses depth-first and
 * removes each folder once it is empty. A target that vanishes along the way counts as already
 * removed.
 */
#include "kivo/files/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "kivo/files/safe_paths.hpp"

namespace kivo::files {
namespace {

// Nesting limit; a deeper tree makes remove_folder_at give up with ELOOP.
constexpr int kMaxDepth = 64;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Empties the folder `name` in `parent`, then removes it; 0 or an errno.
int remove_folder_at(int parent, const std::string& name, int depth) {
  // Depth 0 is the folder named to remove_tree, so at most 65 nested levels are opened.
  if (depth > kMaxDepth) return ELOOP;
  // O_NOFOLLOW makes a name that became a symlink after the listing fail to open instead of being
  // entered.
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  // The whole listing is gathered before anything is removed, so removals do not disturb the open
  // readdir stream; the bool marks sub-folders.
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view entry(item->d_name);
    if (entry == "." || entry == "..") continue;
    struct stat st {};
    if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    entries.emplace_back(std::string(entry), S_ISDIR(st.st_mode));
  }
  // ENOENT is tolerated, so an entry removed by someone else in the meantime does not stop the
  // walk.
  for (const auto& [entry, folder] : entries) {
    const int error = folder ? remove_folder_at(fd, entry, depth + 1)
                             : (::unlinkat(fd, entry.c_str(), 0) == 0 ? 0 : errno);
    if (error != 0 && error != ENOENT) return error;
  }
  // Closes the folder's own descriptor before the folder itself is removed from its parent.
  dir.reset();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

FileResult<RemovedEntry> remove_tree(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // A trailing slash leaves an empty filename, so "/a/b/" is refused rather than treated as
  // "/a/b".
  if (!path.is_absolute() || name.empty() || name == "." || name == "..") {
    return invalid("unsafe approved root component");
  }
  auto parent = open_existing_approved_root_dir(path.parent_path());
  if (!parent) {
    // A missing parent folder means there is nothing to remove.
    if (parent.error().os_error() == ENOENT) return RemovedEntry::kNothing;
    return fail(std::move(parent).error());
  }
  struct stat st {};
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return RemovedEntry::kNothing;
    return io_failure(errno);
  }
  // Under AT_SYMLINK_NOFOLLOW a symlink is not a folder, so the link itself is unlinked and its
  // target is left alone.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return io_failure(errno);
    }
    return RemovedEntry::kFile;
  }
  if (const int error = remove_folder_at(parent->get(), name, 0); error != 0) {
    return io_failure(error);
  }
  return RemovedEntry::kFolder;
}

}  // namespace kivo::files
