#pragma once
// Random move ids: the ply, a full stop and random base-62 characters.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace zentho::records {

inline constexpr std::string_view kMoveIdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The 64-bit Mersenne Twister of the standard library (std::mt19937_64: the same numbers for
// every seed), with its state renewed without a branch per word: the low bit that picks the
// twist's constant is random, so a branch on it was mispredicted every other word, and renewing
// the state took most of the time of a move id. The readers draw their ids from it.
class MoveIdRng {
 public:
  using result_type = std::uint64_t;
  static constexpr std::size_t kStateSize = 312;
  static constexpr result_type default_seed = 5489u;

  MoveIdRng() { seed(default_seed); }
  explicit MoveIdRng(result_type value) { seed(value); }
  void seed(result_type value);
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  result_type operator()() {
    if (next_ >= kStateSize) renew();
    result_type z = state_[next_++];
    z ^= (z >> 29) & 0x5555555555555555ULL;
    z ^= (z << 17) & 0x71D67FFFEDA60000ULL;
    z ^= (z << 37) & 0xFFF7EEE000000000ULL;
    return z ^ (z >> 43);
  }

 private:
  void renew();
  result_type state_[kStateSize];
  std::size_t next_ = kStateSize;
};

// 7 random characters of the alphabet; a fresh generator per call.
std::string random_move_id();

// A generator seeded from the clock (and a per-process counter, so that two seeds taken in
// the same clock tick still differ).
std::mt19937_64 new_move_id_rng();
// `count` characters of the alphabet drawn from `rng`.
std::string random_id_chars(std::mt19937_64& rng, std::size_t count);
// "<ply>.<count random characters>" written in one go (the readers' ids); the same draws as
// random_id_chars. For the standard generator and the readers' own (the same numbers).
template <class Rng>
std::string ply_move_id(long long ply, Rng& rng, std::size_t count);
// The same id written into `out` (a move's own field, so no id is made and then copied).
template <class Rng>
void write_ply_move_id(std::string& out, long long ply, Rng& rng, std::size_t count);
// The same id written into `buf` (room for 21 + count characters); its length.
template <class Rng>
std::size_t write_ply_id_text(char* buf, long long ply, Rng& rng, std::size_t count);
// This thread's generator, seeded like new_move_id_rng on first use: the readers draw their
// ids from it instead of seeding a generator for every game they read.
MoveIdRng& thread_move_id_rng();
// Length of the random suffix for a game of `node_count` nodes: 4, 6, 7 or 8.
std::size_t fresh_id_length(std::size_t node_count);

}  // namespace zentho::records
