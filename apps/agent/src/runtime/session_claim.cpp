/*
 * Polls the claim source until two complete samples agree, pausing on the injected clock between
 * samples and logging each sample and the outcome.
 */
#include "runtime/session_claim.hpp"

#include <array>
#include <thread>

#include "kivo/core/log.hpp"

namespace kivo::agent {
namespace {

constexpr std::size_t kMaxSamples = 8;
// The wait after sample number 1..7.
constexpr std::array<std::chrono::milliseconds, kMaxSamples - 1> kWaits{
    std::chrono::milliseconds{250}, std::chrono::milliseconds{500}, std::chrono::milliseconds{750},
    std::chrono::milliseconds{750}, std::chrono::milliseconds{750}, std::chrono::milliseconds{750},
    std::chrono::milliseconds{750}};

void log_resolved(SessionClaim claim, bool fallback_unknown) {
  KIVO_DEBUG("kivo_agent", "agent session claim resolved",
             log::field("final_on_console", tri_state_text(claim.on_console)),
             log::field("final_login_done", tri_state_text(claim.login_done)),
             log::field("fallback_unknown", fallback_unknown));
}

}  // namespace

std::string_view tri_state_text(std::optional<bool> value) {
  if (!value) return "unknown";
  return *value ? "true" : "false";
}

SessionClaim sample_session_claim(SessionClaimSource& source, const Clock& clock) {
  std::optional<SessionClaim> previous;
  for (std::size_t attempt = 0; attempt < kMaxSamples; ++attempt) {
    // The first sample is taken at once; each later sample waits the entry before it in kWaits.
    if (attempt > 0) clock.sleep_for(kWaits[attempt - 1]);
    const std::optional<SessionClaim> sampled = source.sample();
    // An empty sample means there is no session, so polling stops with an unknown result even if
    // an earlier sample was complete.
    if (!sampled) break;
    const SessionClaim claim = *sampled;
    KIVO_DEBUG("kivo_agent", "agent session claim sample", log::field("attempt", attempt),
               log::field("claim_on_console", tri_state_text(claim.on_console)),
               log::field("claim_login_done", tri_state_text(claim.login_done)),
               log::field("complete", claim.complete()));
    // Example: {unknown, true}, {true, true}, {true, true} resolves on the third sample after 750
    // ms of waiting.
    if (claim.complete() && previous == claim) {
      log_resolved(claim, false);
      return claim;
    }
    previous = claim;
  }
  log_resolved(SessionClaim{}, true);
  return SessionClaim{};
}

}  // namespace kivo::agent
