// SipHash-1-3 (one compression round, three finalisation rounds): a keyed
// 64-bit hash of short byte strings. Names derived from it are stable across
// runs and builds, which a per-process std::hash is not.
#pragma once

#include <cstdint>
#include <span>

namespace kivo {

struct SipHashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, SipHashKey key = {});

}  // namespace kivo
