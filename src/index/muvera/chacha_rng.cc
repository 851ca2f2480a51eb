/*
 * Expands a 64-bit seed into a key and the key into a stream of 32-bit words, from which wider
 * integers, unit doubles and normal samples are built. The constructor fills only the key; the
 * first draw finds the block used up and has `refill` compute sixteen words. The draws share one
 * stream, so the order and mix of calls decide the values a caller gets.
 */
#include "index/muvera/chacha_rng.h"

#include <cmath>
#include <numbers>

namespace tarndb {
namespace {

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void quarter_round(std::array<uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 16);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 12);
  s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 8);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 7);
}

}  // namespace

ChaChaRng::ChaChaRng(uint64_t seed) {
  uint64_t state = seed;
  for (uint32_t& word : key_) {
    state = state * 6364136223846793005ULL + 11634580027462260723ULL;
    const uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    const int rot = static_cast<int>(state >> 59);
    // The mask covers a rotation of 0: shifting by 32 would be undefined, while 32 & 31 shifts by
    // 0 and leaves the word unchanged.
    word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }
}

void ChaChaRng::refill() {
  std::array<uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                                    key_[0],    key_[1],    key_[2],    key_[3],
                                    key_[4],    key_[5],    key_[6],    key_[7],
                                    static_cast<uint32_t>(counter_),
                                    static_cast<uint32_t>(counter_ >> 32), 0, 0};
  block_ = input;
  // Each pass mixes the four columns and then the four diagonals, which is two rounds, so six
  // passes make the 12.
  for (int round = 0; round < 12; round += 2) {
    quarter_round(block_, 0, 4, 8, 12);
    quarter_round(block_, 1, 5, 9, 13);
    quarter_round(block_, 2, 6, 10, 14);
    quarter_round(block_, 3, 7, 11, 15);
    quarter_round(block_, 0, 5, 10, 15);
    quarter_round(block_, 1, 6, 11, 12);
    quarter_round(block_, 2, 7, 8, 13);
    quarter_round(block_, 3, 4, 9, 14);
  }
  for (size_t i = 0; i < 16; ++i) block_[i] += input[i];
  ++counter_;
  used_ = 0;
}

uint32_t ChaChaRng::next_u32() {
  if (used_ == 16) refill();
  return block_[used_++];
}

uint64_t ChaChaRng::next_u64() {
  // Separate statements fix which word is drawn first; within one expression the order of the two
  // calls would be unspecified.
  const uint64_t low = next_u32();
  const uint64_t high = next_u32();
  return low | (high << 32);
}

double ChaChaRng::next_unit() {
  // Dropping 11 bits leaves 53, which a double holds exactly, so the largest result is 1 - 2^-53
  // and rounding never gives 1.
  return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

float ChaChaRng::next_normal() {
  if (has_spare_) {
    has_spare_ = false;
    return static_cast<float>(spare_);
  }
  // 1 - u lies in (0, 1], so the logarithm is finite.
  const double u1 = 1.0 - next_unit();
  const double u2 = next_unit();
  const double radius = std::sqrt(-2.0 * std::log(u1));
  const double angle = 2.0 * std::numbers::pi * u2;
  spare_ = radius * std::sin(angle);
  has_spare_ = true;
  return static_cast<float>(radius * std::cos(angle));
}

}  // namespace tarndb
