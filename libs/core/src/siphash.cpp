/*
 * Computes SipHash-1-3: four state words seeded from the key halves, one round per 8-byte
 * little-endian word, a last word carrying the tail bytes and the length, then three finalisation
 * rounds; the result is the XOR of the four words.
 */
#include "kivo/core/siphash.hpp"

#include <bit>
#include <cstddef>

namespace kivo {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

std::uint64_t little_endian_word(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t word = 0;
  // Building the word by shifts gives the same value on any host byte order.
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
  return word;
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, SipHashKey key) {
  SipState state{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                 key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  // Example: 11 bytes give whole = 8, so one full word, then a last word with bytes 8 to 10 in its
  // low three bytes and 0x0B in its top byte; empty input gives a last word of 0.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t offset = 0; offset < whole; offset += 8) {
    state.compress(little_endian_word(bytes.data() + offset, 8));
  }
  // The last word carries the length's low byte in its top byte.
  const std::uint64_t last = little_endian_word(bytes.data() + whole, bytes.size() - whole) |
                             (std::uint64_t{bytes.size() & 0xff} << 56);
  state.compress(last);
  state.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace kivo
