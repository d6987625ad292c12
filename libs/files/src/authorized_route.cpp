/*
 * A route counts as authorized only when its peer id holds non-blank text and its lease is
 * nonzero.
 */
#include "kivo/files/authorized_route.hpp"

#include "kivo/core/utf8.hpp"

namespace kivo::files {

FileResult<void> AuthorizedRoute::check() const {
  if (trim_unicode_white_space(peer_id).empty() || lease == 0) {
    return fail(FileTransferError::route_not_authorized());
  }
  return {};
}

}  // namespace kivo::files
