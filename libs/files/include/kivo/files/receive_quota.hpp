// The limits on what one peer (one peer id and lease) may have in flight,
// and the free space a received file must leave on its volume. Every sum is
// checked: sizes come from the peer and may be as large as 2^64-1.
//
// Refusals are FileTransferError::QuotaExceeded ("file transfer quota
// exceeded"). Pure functions, except check_free_space which asks the file
// system; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kivo/files/file_transfer_error.hpp"

namespace kivo::files {

inline constexpr std::size_t kMaxTasksPerPeer = 128;               // send and receive together
inline constexpr std::uint64_t kPeerQuotaBytes = 10737418240;      // 10 GiB
inline constexpr std::uint64_t kFreeSpaceReserveBytes = 67108864;  // 64 MiB

// `existing_sizes`: the file sizes of the peer's current send and receive
// tasks. Refused when a new task would be the 129th, when the new file alone
// is over the total, or when the sum would pass it (or would not fit 64 bits).
FileResult<void> enforce_peer_quota(std::span<const std::uint64_t> existing_sizes,
                                    std::uint64_t new_file_size);

// Whether `available_bytes` hold the file plus the 64 MiB reserve.
bool leaves_free_space(std::uint64_t available_bytes, std::uint64_t file_size);

// The volume of `folder` must have the file's size plus 64 MiB available
// (fragment size times available fragments, by fstatvfs); Io when it cannot
// be asked.
FileResult<void> check_free_space(int folder, std::uint64_t file_size);

}  // namespace kivo::files
