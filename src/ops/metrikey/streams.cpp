/*
 * Turns a text key into a reproducible Xoshiro256++ stream. key_hash folds the key's bytes into a
 * 64-bit seed, stream_from_seed expands that seed into four state words, and key_stream in the
 * header XORs a tweak in between. compact_layer_key derives per-layer keys, and
 * random_unit_vector_f32 draws a normalised vector whose sum order lane8_dot fixes.
 */
#include "ops/metrikey/streams.hpp"

#include <cmath>

namespace qv::metrikey {

std::uint64_t key_hash(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

void remainder_by_zero() { panic("attempt to calculate the remainder with a divisor of zero"); }

KeyStream stream_from_seed(std::uint64_t seed) {
  // PCG32 output function over an LCG with this increment fills 32 bytes.
  std::uint64_t st = seed;
  std::uint32_t o[8];
  bool any = false;
  for (auto& out : o) {
    st = st * 0x5851f42d4c957f2dULL + 0xa17654e46fbe17f3ULL;
    const auto x = static_cast<std::uint32_t>(((st >> 18) ^ st) >> 27);
    const auto r = static_cast<unsigned>(st >> 59);
    // Masking with 31 keeps the left shift below 32: for r = 0 it becomes x << 0 rather than the
    // undefined x << 32.
    out = (x >> r) | (x << ((32 - r) & 31));
    // Xoshiro256++ cannot leave an all-zero state, so the flag records whether any output word was
    // nonzero.
    any = any || out != 0;
  }
  // All-zero output: the SplitMix64 expansion of 0 instead.
  if (!any)
    return {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL};
  // Word k takes o[2k] as its low half and o[2k+1] as its high half.
  const auto word = [&](int k) { return std::uint64_t{o[2 * k]} | (std::uint64_t{o[2 * k + 1]} << 32); };
  return {word(0), word(1), word(2), word(3)};
}

std::string compact_layer_key(std::string_view master_key, std::uint64_t i) {
  std::string key(master_key);
  key += '#';
  key += std::to_string(i);
  return key;
}

void random_unit_vector_f32(std::size_t n, KeyStream& stream, float* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const float u = stream.next_unit_f32();
    out[i] = (u + u) - 1.0f;
  }
  const float s = lane8_dot(out, out, n);
  const float root = std::sqrt(s);
  // A zero-length draw divides by 1e-6 rather than by zero.
  const float nu = root >= 1e-6f ? root : 1e-6f;
  for (std::size_t i = 0; i < n; ++i) out[i] = out[i] / nu;
}

}  // namespace qv::metrikey
