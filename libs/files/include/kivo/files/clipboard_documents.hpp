// The shapes of the file clipboard's documents with the peer. Keys and
// reading rules as in transfer_documents.hpp; "token" also reads as
// "offerId"/"offer_id" where the field says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kivo/core/json_codec.hpp"

namespace kivo::files {

// One entry of an offer. Only the name, size and folder flag are always present. Defaulted
// equality compares every member in declaration order, so two entries differing only in local_path
// are unequal.
struct FileClipboardFile {
  std::string file_name;
  std::uint64_t file_size = 0;
  std::optional<std::string> relative_path;
  bool is_directory = false;
  std::optional<std::string> file_icon_png_base64;
  std::optional<std::string> local_path;
  friend bool operator==(const FileClipboardFile&, const FileClipboardFile&) = default;
};

// FILE_CLIPBOARD_OFFER: files on offer.
struct FileClipboardOffer {
  // The default is the wire type text, so a default-built offer already carries its kind. Equality
  // also compares it.
  std::string type = "FILE_CLIPBOARD_OFFER";
  // Read from "token", "offerId" or "offer_id" (see the Record below).
  std::string token;
  std::vector<FileClipboardFile> files;
  std::optional<std::string> session_id;
  friend bool operator==(const FileClipboardOffer&, const FileClipboardOffer&) = default;
};

// FILE_CLIPBOARD_PASTE_ARM.
struct FileClipboardArm {
  // Arm and Consumed have the same two members. Only the type text tells them apart.
  std::string type = "FILE_CLIPBOARD_PASTE_ARM";
  std::string token;
  friend bool operator==(const FileClipboardArm&, const FileClipboardArm&) = default;
};

// FILE_CLIPBOARD_CONSUMED.
struct FileClipboardConsumed {
  std::string type = "FILE_CLIPBOARD_CONSUMED";
  std::string token;
  friend bool operator==(const FileClipboardConsumed&, const FileClipboardConsumed&) = default;
};

// FILE_CLIPBOARD_LOCAL_AVAILABLE: files that landed locally.
struct FileClipboardLocalAvailable {
  std::string type = "FILE_CLIPBOARD_LOCAL_AVAILABLE";
  std::string token;
  // Plain texts, unlike the offer's structured FileClipboardFile entries.
  std::vector<std::string> files;
  friend bool operator==(const FileClipboardLocalAvailable&,
                         const FileClipboardLocalAvailable&) = default;
};

// FILE_CLIPBOARD_PASTE_REQUEST: paste the offer into a destination.
struct FileClipboardPasteRequest {
  std::string type = "FILE_CLIPBOARD_PASTE_REQUEST";
  std::string token;
  // Both optional. An absent value reads as an empty optional rather than an error.
  std::optional<std::string> receiver_intent;
  std::optional<std::string> dest_directory;
  friend bool operator==(const FileClipboardPasteRequest&,
                         const FileClipboardPasteRequest&) = default;
};

}  // namespace kivo::files

namespace kivo::json {

// Maps JSON keys to members. Each field names its camelCase key, and each alias is another key
// read into the same member.
template <>
struct Record<files::FileClipboardFile> {
  using T = files::FileClipboardFile;
  static constexpr std::string_view name = "FileClipboardFile";
  // Every multi-word key of a file entry also reads in snake_case, so "fileName" and "file_name"
  // both fill file_name.
  static constexpr auto fields = std::make_tuple(
      field("fileName", &T::file_name).alias("file_name"),
      field("fileSize", &T::file_size).alias("file_size"),
      field("relativePath", &T::relative_path).alias("relative_path").omit(Omit::kNever),
      field("isDirectory", &T::is_directory).alias("is_directory"),
      field("fileIconPngBase64", &T::file_icon_png_base64)
          .alias("file_icon_png_base64")
          .omit(Omit::kNever),
      field("localPath", &T::local_path).alias("local_path").omit(Omit::kNever));
};

template <>
struct Record<files::FileClipboardOffer> {
  using T = files::FileClipboardOffer;
  static constexpr std::string_view name = "FileClipboardOffer";
  // Only the offer and the paste request read the token under "offerId"/"offer_id". Arm, Consumed
  // and LocalAvailable accept "token" alone.
  static constexpr auto fields = std::make_tuple(
      field("type", &T::type), field("token", &T::token).alias("offerId").alias("offer_id"),
      field("files", &T::files),
      field("sessionId", &T::session_id).alias("session_id").omit(Omit::kNever));
};

template <>
struct Record<files::FileClipboardArm> {
  using T = files::FileClipboardArm;
  static constexpr std::string_view name = "FileClipboardArm";
  // No aliases, so a document that names its token "offerId" does not fill token here.
  static constexpr auto fields =
      std::make_tuple(field("type", &T::type), field("token", &T::token));
};

template <>
struct Record<files::FileClipboardConsumed> {
  using T = files::FileClipboardConsumed;
  static constexpr std::string_view name = "FileClipboardConsumed";
  static constexpr auto fields =
      std::make_tuple(field("type", &T::type), field("token", &T::token));
};

template <>
struct Record<files::FileClipboardLocalAvailable> {
  using T = files::FileClipboardLocalAvailable;
  static constexpr std::string_view name = "FileClipboardLocalAvailable";
  // The files list has no alias. Only the key "files" fills it.
  static constexpr auto fields = std::make_tuple(field("type", &T::type), field("token", &T::token),
                                                 field("files", &T::files));
};

template <>
struct Record<files::FileClipboardPasteRequest> {
  using T = files::FileClipboardPasteRequest;
  static constexpr std::string_view name = "FileClipboardPasteRequest";
  // Both optional fields also read from their snake_case keys. The token aliases match the
  // offer's, so a paste request can echo the offer's own key.
  static constexpr auto fields = std::make_tuple(
      field("type", &T::type), field("token", &T::token).alias("offerId").alias("offer_id"),
      field("receiverIntent", &T::receiver_intent).alias("receiver_intent").omit(Omit::kNever),
      field("destDirectory", &T::dest_directory).alias("dest_directory").omit(Omit::kNever));
};

}  // namespace kivo::json
