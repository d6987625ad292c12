/*
 * Reads a file listing request from JSON. The record maps "path" and "sessionId" (also accepted as
 * "session_id") into raw values, and read_list_request keeps only the values that are strings.
 */
#include "kivo/files/listing_documents.hpp"

#include "kivo/files/transfer_documents.hpp"

namespace kivo::files {
namespace {

struct ListKeys {
  json::Value path;
  json::Value session_id;
};

}  // namespace
}  // namespace kivo::files

template <>
struct kivo::json::Record<kivo::files::ListKeys> {
  using T = kivo::files::ListKeys;
  static constexpr std::string_view name = "FileListRequest";
  static constexpr auto fields =
      std::make_tuple(field("path", &T::path).or_default(),
                      field("sessionId", &T::session_id).alias("session_id").or_default());
};

namespace kivo::files {

FileResult<FileListRequest> read_list_request(const json::Value& document) {
  FileResult<ListKeys> keys = read_document<ListKeys>(document);
  if (!keys) return fail(std::move(keys).error());
  FileListRequest out;
  // A value that is not a string, such as a number or null, is ignored rather than refused, and
  // the field keeps whatever FileListRequest starts with.
  if (keys->path.is_string()) out.path = keys->path.as_string();
  if (keys->session_id.is_string()) out.session_id = keys->session_id.as_string();
  return out;
}

}  // namespace kivo::files
