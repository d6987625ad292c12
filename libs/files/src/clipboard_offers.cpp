/*
 * Checks incoming FILE_CLIPBOARD_OFFER messages, derives a per-offer staging folder, and turns an
 * offer's files into manifest slots. check_clipboard_offer refuses blank, dotted, nested,
 * duplicate, directory and oversized entries. clipboard_staging_folder hashes route id, lease and
 * token into the folder name.
 */
#include "kivo/files/clipboard_offers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "kivo/core/siphash.hpp"
#include "kivo/core/utf8.hpp"

namespace kivo::files {
namespace {

Unexpected<KivoError> refuse(std::string_view text) {
  return fail_as_kivo(FileTransferError::invalid_message(std::string(text)));
}

// The explicit length of 3 puts the NUL byte into the searched set along with both slashes.
bool unsafe_name(std::string_view name) {
  return is_blank(name) || name == "." || name == ".." ||
         name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

// An absent or empty path passes. Backslashes are turned into '/' first, so "a\\b" is refused as
// nested just like "a/b".
Result<void> check_relative_path(const FileClipboardFile& file) {
  if (!file.relative_path || file.relative_path->empty()) return ok();
  std::string path = *file.relative_path;
  if (path.find('\0') != std::string::npos) {
    return refuse("FILE_CLIPBOARD_OFFER contains unsafe relativePath");
  }
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.starts_with('/') || path == "." || path == ".." || path.find('/') != std::string::npos) {
    return refuse("FILE_CLIPBOARD_OFFER contains nested relativePath");
  }
  // Only top-level entries are accepted: a file named "x.txt" may carry relativePath "x.txt" and
  // nothing else.
  if (path != file.file_name) {
    return refuse("FILE_CLIPBOARD_OFFER relativePath must match top-level fileName");
  }
  return ok();
}

// Writes the value as 8 bytes, least significant first.
void append_le64(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Result<void> check_clipboard_offer(const FileClipboardOffer& offer) {
  if (offer.type != "FILE_CLIPBOARD_OFFER") return refuse("expected FILE_CLIPBOARD_OFFER");
  if (is_blank(offer.token)) return refuse("FILE_CLIPBOARD_OFFER missing token");
  if (offer.files.empty()) return refuse("FILE_CLIPBOARD_OFFER missing files");
  if (offer.files.size() > kMaxClipboardOfferFiles) {
    return refuse("FILE_CLIPBOARD_OFFER contains too many files");
  }
  // The views point into offer's own strings and are valid only during this call.
  std::set<std::string_view> names;
  std::uint64_t total = 0;
  for (const FileClipboardFile& file : offer.files) {
    if (unsafe_name(file.file_name))
      return refuse("FILE_CLIPBOARD_OFFER contains unsafe file name");
    // Directories give an unsupported error rather than an invalid-message error.
    if (file.is_directory) return fail(KivoError::unsupported("file.clipboard_directory"));
    KIVO_TRY(check_relative_path(file));
    if (!names.insert(file.file_name).second) {
      return refuse("FILE_CLIPBOARD_OFFER contains duplicate files");
    }
    // Checked before adding: with total at max - 10, a file of 11 bytes is refused instead of
    // wrapping.
    if (file.file_size > std::numeric_limits<std::uint64_t>::max() - total) {
      return refuse("FILE_CLIPBOARD_OFFER total size overflow");
    }
    total += file.file_size;
    // The running total is checked after each file, so the first file that pushes it past the
    // limit ends the check.
    if (total > kMaxClipboardOfferBytes) {
      return refuse("FILE_CLIPBOARD_OFFER total size exceeds receiver limit");
    }
  }
  return ok();
}

std::filesystem::path clipboard_staging_folder(const std::filesystem::path& received_root,
                                               std::uint64_t route_id, std::uint64_t lease,
                                               std::string_view token) {
  std::vector<std::uint8_t> bytes;
  // The buffer holds 17 bytes plus the token: two 8-byte numbers and one trailing 0xff byte.
  bytes.reserve(17 + token.size());
  append_le64(bytes, route_id);
  append_le64(bytes, lease);
  bytes.insert(bytes.end(), token.begin(), token.end());
  bytes.push_back(0xff);
  // The hash is printed as 16 zero-padded hex digits; a hash of 0x1a gives "000000000000001a".
  return received_root / ".file-clipboard-staging" / fmt::format("{:016x}", siphash13(bytes));
}

std::vector<ManifestSlot> offer_manifest(const FileClipboardOffer& offer) {
  std::vector<ManifestSlot> manifest;
  manifest.reserve(offer.files.size());
  for (const FileClipboardFile& file : offer.files) {
    manifest.push_back(ManifestSlot{.file_name = file.file_name,
                                    .file_size = file.file_size,
                                    .relative_path = file.relative_path,
                                    .used = false});
  }
  return manifest;
}

}  // namespace kivo::files
