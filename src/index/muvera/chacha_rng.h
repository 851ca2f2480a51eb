// ChaChaRng: the ChaCha stream cipher with 12 rounds used as a deterministic random source, and
// the standard-normal samples drawn from it. The encoder's matrices are drawn from it, so the
// same seed gives the same numbers in every run and on every machine: persisted encodings
// depend on that.
//
// Thread safety: a generator is a plain value; use one per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarndb {

class ChaChaRng {
 public:
  //! The 256-bit key comes from `seed` by eight PCG32 steps (state = state * 6364136223846793005
  //! + 11634580027462260723; word = xorshifted output rotated by the state's top five bits);
  //! block counter and stream start at zero.
  explicit ChaChaRng(uint64_t seed);

  //! The next 32 bits of the key stream.
  uint32_t next_u32();
  //! The next 64 bits (two words, the first one low).
  uint64_t next_u64();
  //! A uniform double in [0, 1) with 53 random bits.
  double next_unit();
  //! A standard-normal sample (mean 0, variance 1) by the Box-Muller transform; the second value
  //! of each pair is kept for the next call.
  float next_normal();

 private:
  void refill();

  std::array<uint32_t, 8> key_{};
  uint64_t counter_ = 0;
  std::array<uint32_t, 16> block_{};
  size_t used_ = 16;
  bool has_spare_ = false;
  double spare_ = 0.0;
};

}  // namespace tarndb
