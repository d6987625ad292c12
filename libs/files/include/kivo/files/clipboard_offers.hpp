// The file clipboard's offers: the checks an offer of the peer's copied
// files must pass, the private staging folder its files are received in,
// and the manifest the receive intent holds them to.
//
// Thread safety: free functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "kivo/core/result.hpp"
#include "kivo/files/clipboard_documents.hpp"
#include "kivo/files/transfer_manager.hpp"

namespace kivo::files {

inline constexpr std::size_t kMaxClipboardOfferFiles = 128;
inline constexpr std::uint64_t kMaxClipboardOfferBytes = 10ULL * 1024 * 1024 * 1024;

// Refusals, in the order checked, each InvalidMessage with "invalid file
// transfer message: " and the text: "expected FILE_CLIPBOARD_OFFER",
// "FILE_CLIPBOARD_OFFER missing token", "FILE_CLIPBOARD_OFFER missing
// files", "FILE_CLIPBOARD_OFFER contains too many files" (over 128); then
// per file "FILE_CLIPBOARD_OFFER contains unsafe file name", a folder
// (Unsupported "file.clipboard_directory"), "FILE_CLIPBOARD_OFFER contains
// unsafe relativePath", "... contains nested relativePath", "...
// relativePath must match top-level fileName", "... contains duplicate
// files", "... total size overflow", "... total size exceeds receiver
// limit" (over 10 GiB).
Result<void> check_clipboard_offer(const FileClipboardOffer& offer);

// `received_root`/.file-clipboard-staging/<16 hex digits>: SipHash-1-3 with
// the zero key over the route id and the lease (8 bytes each, little
// endian), the token's bytes and 0xFF. The same offer always stages in the
// same folder.
std::filesystem::path clipboard_staging_folder(const std::filesystem::path& received_root,
                                               std::uint64_t route_id, std::uint64_t lease,
                                               std::string_view token);

// One unused slot per offered file, in offer order.
std::vector<ManifestSlot> offer_manifest(const FileClipboardOffer& offer);

}  // namespace kivo::files
