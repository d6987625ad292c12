/*
 * Turns errors into the status report's failure records and stores a media thread's write failure
 * as the last media error, stamped with the current time.
 */
#include "capture/media_diagnostics.hpp"

#include <chrono>
#include <utility>

#include "kivo/core/clock.hpp"

namespace kivo::agent {

protocol::CaptureErrorRecord capture_error_record(std::string domain, const KivoError& error,
                                                  std::uint64_t observed_unix_ms) {
  std::int64_t code = 0;
  // Only an I/O error that carries an OS error code reports it; every other error reports code 0.
  if (error.kind() == KivoError::Kind::kIo && error.os_error()) code = *error.os_error();
  return protocol::CaptureErrorRecord{.domain = std::move(domain),
                                      .code = code,
                                      .detail = error.display(),
                                      .observed_unix_ms = observed_unix_ms};
}

void record_media_error(MediaDiagnostics& diagnostics, const KivoError& error) {
  diagnostics.last_error.record(capture_error_record("media", error, unix_ms_now()));
}

}  // namespace kivo::agent
