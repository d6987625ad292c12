/*
 * Limits what one peer may have in flight. enforce_peer_quota caps the task count and the summed
 * sizes, and check_free_space keeps a reserve free on the target volume.
 */
#include "kivo/files/receive_quota.hpp"

#include <sys/statvfs.h>

#include <cerrno>

namespace kivo::files {

FileResult<void> enforce_peer_quota(std::span<const std::uint64_t> existing_sizes,
                                    std::uint64_t new_file_size) {
  // The count check uses >= because the new file would add one more task.
  if (existing_sizes.size() >= kMaxTasksPerPeer || new_file_size > kPeerQuotaBytes) {
    return fail(FileTransferError::quota_exceeded());
  }
  std::uint64_t total = new_file_size;
  for (std::uint64_t size : existing_sizes) {
    // An overflowing sum is treated as over quota rather than wrapping around.
    if (__builtin_add_overflow(total, size, &total) || total > kPeerQuotaBytes) {
      return fail(FileTransferError::quota_exceeded());
    }
  }
  return {};
}

bool leaves_free_space(std::uint64_t available_bytes, std::uint64_t file_size) {
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(file_size, kFreeSpaceReserveBytes, &needed)) return false;
  return available_bytes >= needed;
}

FileResult<void> check_free_space(int folder, std::uint64_t file_size) {
  struct statvfs volume {};
  if (::fstatvfs(folder, &volume) != 0) return io_failure(errno);
  std::uint64_t available = 0;
  // f_frsize times f_bavail is the space unprivileged writers may use; an overflow saturates to
  // UINT64_MAX.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(volume.f_frsize),
                             static_cast<std::uint64_t>(volume.f_bavail), &available)) {
    available = UINT64_MAX;
  }
  if (!leaves_free_space(available, file_size)) return fail(FileTransferError::quota_exceeded());
  return {};
}

}  // namespace kivo::files
