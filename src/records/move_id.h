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

// 7 random characters of the alphabet; a fresh generator per call.
std::string random_move_id();

// A generator seeded from the clock (and a per-process counter, so that two seeds taken in
// the same clock tick still differ).
std::mt19937_64 new_move_id_rng();
// `count` characters of the alphabet drawn from `rng`.
std::string random_id_chars(std::mt19937_64& rng, std::size_t count);
// "<ply>.<count random characters>" written in one go (the readers' ids); the same draws as
// random_id_chars.
std::string ply_move_id(long long ply, std::mt19937_64& rng, std::size_t count);
// The same id written into `out` (a move's own field, so no id is made and then copied).
void write_ply_move_id(std::string& out, long long ply, std::mt19937_64& rng, std::size_t count);
// The same id written into `buf` (room for 21 + count characters); its length.
std::size_t write_ply_id_text(char* buf, long long ply, std::mt19937_64& rng, std::size_t count);
// This thread's generator, seeded like new_move_id_rng on first use: the readers draw their
// ids from it instead of seeding a generator for every game they read.
std::mt19937_64& thread_move_id_rng();
// Length of the random suffix for a game of `node_count` nodes: 4, 6, 7 or 8.
std::size_t fresh_id_length(std::size_t node_count);

}  // namespace zentho::records
