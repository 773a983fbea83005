#include "records/move_id.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>

namespace zentho::records {

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t clock_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t new_move_id_seed() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return splitmix64(clock_nanos() ^ splitmix64(n));
}

}  // namespace

std::mt19937_64 new_move_id_rng() { return std::mt19937_64(new_move_id_seed()); }

void MoveIdRng::seed(result_type value) {
  state_[0] = value;
  for (std::size_t i = 1; i < kStateSize; ++i)
    state_[i] = 6364136223846793005ULL * (state_[i - 1] ^ (state_[i - 1] >> 62)) + i;
  next_ = kStateSize;
}

void MoveIdRng::renew() {
  constexpr std::size_t kShift = 156;
  constexpr result_type kUpper = ~result_type{0} << 31, kLower = ~kUpper, kTwist = 0xB5026F5AA96619E9ULL;
  // The twist's constant taken by a mask of the word's low bit, not a branch on it.
  const auto mixed = [&](result_type high, result_type low, result_type shifted) {
    const result_type y = (high & kUpper) | (low & kLower);
    return shifted ^ (y >> 1) ^ (kTwist & (result_type{0} - (low & 1u)));
  };
  std::size_t i = 0;
  for (; i < kStateSize - kShift; ++i) state_[i] = mixed(state_[i], state_[i + 1], state_[i + kShift]);
  for (; i < kStateSize - 1; ++i) state_[i] = mixed(state_[i], state_[i + 1], state_[i + kShift - kStateSize]);
  state_[kStateSize - 1] = mixed(state_[kStateSize - 1], state_[0], state_[kShift - 1]);
  next_ = 0;
}

namespace {

// Ten base-62 characters from each 64-bit draw (62^10 < 2^64; the bias of the remainder is
// below one part in 10^6), so a move id costs one draw instead of one per character; they are
// taken two at a time (one division by 62^2 and a table of the 3,844 pairs), least significant
// first, as one at a time would.
struct IdPairs {
  char pairs[62 * 62][2];
  constexpr IdPairs() : pairs() {
    for (std::size_t i = 0; i < 62 * 62; ++i) {
      pairs[i][0] = kMoveIdAlphabet[i % 62];
      pairs[i][1] = kMoveIdAlphabet[i / 62];
    }
  }
};
constexpr IdPairs kIdPairs;

template <class Rng>
void write_id_chars(Rng& rng, char* out, std::size_t count) {
  constexpr std::uint64_t kBase = kMoveIdAlphabet.size();
  constexpr std::uint64_t kPair = kBase * kBase;
  if (count == 7) {
    // The usual length (games of up to 50,000 moves), written out: three pairs and one more.
    const std::uint64_t bits = rng();
    const std::uint64_t q1 = bits / kPair, q2 = bits / (kPair * kPair), q3 = bits / (kPair * kPair * kPair);
    std::memcpy(out, kIdPairs.pairs[bits - q1 * kPair], 2);
    std::memcpy(out + 2, kIdPairs.pairs[q1 - q2 * kPair], 2);
    std::memcpy(out + 4, kIdPairs.pairs[q2 - q3 * kPair], 2);
    out[6] = kMoveIdAlphabet[q3 % kBase];
    return;
  }
  std::size_t i = 0;
  while (i < count) {
    const std::uint64_t bits = rng();
    const std::size_t take = std::min<std::size_t>(10, count - i);
    // The draw divided by each power of 62^2 at once (independent multiplications by the
    // compiler's constants) instead of a chain of divisions that wait on each other; the same
    // digits as dividing step by step.
    const std::uint64_t q[6] = {bits,
                                bits / kPair,
                                bits / (kPair * kPair),
                                bits / (kPair * kPair * kPair),
                                bits / (kPair * kPair * kPair * kPair),
                                bits / (kPair * kPair * kPair * kPair * kPair)};
    std::size_t k = 0;
    for (; k + 2 <= take; k += 2) std::memcpy(out + i + k, kIdPairs.pairs[q[k / 2] - q[k / 2 + 1] * kPair], 2);
    if (k < take) out[i + k] = kMoveIdAlphabet[q[k / 2] % kBase];
    i += take;
  }
}

}  // namespace

std::string random_id_chars(std::mt19937_64& rng, std::size_t count) {
  std::string out(count, ' ');
  write_id_chars(rng, out.data(), count);
  return out;
}

template <class Rng>
std::size_t write_ply_id_text(char* buf, long long ply, Rng& rng, std::size_t count) {
  auto [end, ec] = std::to_chars(buf, buf + 20, ply);
  const std::size_t n = ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0;
  buf[n] = '.';
  write_id_chars(rng, buf + n + 1, count);
  return n + 1 + count;
}

// Made as a new string: assigning into an empty one costs more.
template <class Rng>
std::string ply_move_id(long long ply, Rng& rng, std::size_t count) {
  char small[40];
  if (count > sizeof small - 21) {
    std::string out;
    write_ply_move_id(out, ply, rng, count);
    return out;
  }
  return std::string(small, write_ply_id_text(small, ply, rng, count));
}

template <class Rng>
void write_ply_move_id(std::string& out, long long ply, Rng& rng, std::size_t count) {
  char small[40];
  char* buf = small;
  std::string large;
  if (count > sizeof small - 21) {
    large.resize(count + 21);
    buf = large.data();
  }
  out.assign(buf, write_ply_id_text(buf, ply, rng, count));
}

template std::size_t write_ply_id_text(char*, long long, std::mt19937_64&, std::size_t);
template std::size_t write_ply_id_text(char*, long long, MoveIdRng&, std::size_t);
template std::string ply_move_id(long long, std::mt19937_64&, std::size_t);
template std::string ply_move_id(long long, MoveIdRng&, std::size_t);
template void write_ply_move_id(std::string&, long long, std::mt19937_64&, std::size_t);
template void write_ply_move_id(std::string&, long long, MoveIdRng&, std::size_t);

MoveIdRng& thread_move_id_rng() {
  thread_local MoveIdRng rng(new_move_id_seed());
  return rng;
}

std::string random_move_id() {
  auto rng = new_move_id_rng();
  return random_id_chars(rng, 7);
}

std::size_t fresh_id_length(std::size_t node_count) {
  if (node_count <= 200) return 4;
  if (node_count <= 1000) return 6;
  if (node_count <= 50000) return 7;
  return 8;
}

}  // namespace zentho::records
