/*
 * Removes leftover part files, named as looks_like_part_file describes, from a folder tree. sweep
 * reads one folder, deletes matching regular files and collects subfolder names. Once the read is
 * done, it descends into each subfolder, up to kMaxDepth levels below the root.
 */
#include "kivo/files/part_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "beneath.hpp"

namespace kivo::files {
namespace {

constexpr int kMaxDepth = 66;
constexpr std::string_view kSuffix = ".part";
constexpr std::size_t kRandomDigits = 16;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Sweeps one folder; `folder` is borrowed. Answers -errno when the folder
// cannot be read.
long sweep(int folder, int depth) {
  // fdopendir would take ownership of the descriptor and closedir would close it, so a duplicate
  // is used to leave the caller's descriptor open.
  int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return -errno;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  if (!dir) {
    int error = errno;
    ::close(copy);
    return -error;
  }
  long removed = 0;
  std::vector<std::string> folders;
  while (const dirent* item = ::readdir(dir.get())) {
    std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Names that vanish or cannot be looked at are skipped; links are seen as links and never
    // followed.
    if (::fstatat(folder, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.emplace_back(name);
    } else if (S_ISREG(st.st_mode) && looks_like_part_file(name) &&
               ::unlinkat(folder, item->d_name, 0) == 0) {
      ++removed;
    }
  }
  // At depth 66, files are still swept but subfolders are not entered.
  if (depth >= kMaxDepth) return removed;
  for (const std::string& name : folders) {
    UniqueFd below(detail::open_beneath(folder, name.c_str(), O_RDONLY | O_DIRECTORY));
    if (!below) continue;
    long count = sweep(below.get(), depth + 1);
    // A subfolder that cannot be read returns a negative value, which is dropped; only the root's
    // failure reaches sweep_part_files.
    if (count > 0) removed += count;
  }
  return removed;
}

}  // namespace

bool looks_like_part_file(std::string_view name) {
  // "." + at least one byte of the name + "." + 16 digits + ".part"
  if (name.size() < 2 + 1 + kRandomDigits + kSuffix.size() || name.front() != '.' ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  std::string_view digits =
      name.substr(name.size() - kSuffix.size() - kRandomDigits, kRandomDigits);
  if (name[name.size() - kSuffix.size() - kRandomDigits - 1] != '.') return false;
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

FileResult<std::size_t> sweep_part_files(int root) {
  long removed = sweep(root, 0);
  if (removed < 0) return io_failure(static_cast<int>(-removed));
  return static_cast<std::size_t>(removed);
}

}  // namespace kivo::files
