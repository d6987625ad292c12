#include "beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kivo::files::detail {
namespace {

std::atomic<bool> openat2_missing{false};

int retry_open(auto&& open) {
  for (;;) {
    int fd = open();
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

}  // namespace

void prefer_openat2(bool prefer) {
  openat2_missing.store(!prefer, std::memory_order_relaxed);
}

int open_beneath(int folder, const char* name, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    // Without O_NOFOLLOW: with it, a link opened with O_DIRECTORY is ENOTDIR
    // here too; RESOLVE_NO_SYMLINKS refuses a link in the last place as well.
    open_how how{};
    how.flags = static_cast<__u64>(static_cast<unsigned>(flags));
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = retry_open(
        [&] { return static_cast<int>(::syscall(SYS_openat2, folder, name, &how, sizeof how)); });
    // Seccomp filters that do not know openat2 answer EPERM or ENOSYS.
    if (fd != -ENOSYS && fd != -EPERM) return fd;
    openat2_missing.store(true, std::memory_order_relaxed);
  }
  flags |= O_NOFOLLOW;
  int fd = retry_open([&] { return ::openat(folder, name, flags, mode); });
  if (fd == -ENOTDIR || fd == -ELOOP) {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return -ELOOP;
    }
  }
  return fd;
}

}  // namespace kivo::files::detail
