#pragma once
// Helpers of the binary record format tests: file reading, main lines, generated games, and
// byte-level builders of CBR records and CBL libraries.

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "records/chess_info.h"

namespace zentho::records::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file_bytes(const std::filesystem::path& path);
std::filesystem::path fixture(const std::string& relative);

// Notations of the main line from "root".
std::vector<std::string> main_line_notations(const std::vector<Move>& moves);
// Every line from the root to a leaf, as notations.
std::vector<std::vector<std::string>> all_lines(const std::vector<Move>& moves);

// A game of legal moves from the start position (or `fen`) with variations and notes; every
// move has from, to, piece, notation and fen filled. Ids are "root" and "g<n>".
ChessInfo generated_game(std::mt19937_64& rng, std::size_t main_plies, std::size_t variations,
                         const std::string& fen = {});

// Canonical shape of a game's tree for comparisons: pre-order list of
// "depth|from|to|note|fen|children".
std::vector<std::string> tree_signature(const std::vector<Move>& moves);

// ---- byte builders ----
void put_u16(Bytes& b, std::size_t at, std::uint16_t v);
void put_u32(Bytes& b, std::size_t at, std::uint32_t v);
void append_u32(Bytes& b, std::uint32_t v);
// UTF-8 -> UTF-16LE bytes (no terminator).
Bytes utf16le(const std::string& utf8);
void put_utf16(Bytes& b, std::size_t at, const std::string& utf8);

struct CbrMoveRecord {
  std::uint8_t flags = 0;
  std::uint8_t from = 0;
  std::uint8_t to = 0;
  std::string comment;  // written (UTF-16LE) when flags has bit 2
};
// A CBR record: version 1 or 2, the given title, board (FEN placement), side and records.
Bytes build_cbr(int version, const std::string& title, const std::string& placement, bool black_to_move,
                const std::vector<CbrMoveRecord>& records, std::uint8_t result = 0);

struct ClassicEntry {
  std::uint32_t flags = 2;
  std::int32_t sort_key = 0;
  std::uint32_t blocks = 1;
  std::string guid;  // textual, e.g. "{00112233-4455-6677-8899-AABBCCDDEEFF}"
  Bytes record;      // the CBR record (its bytes 20..35 are set from the guid)
};
Bytes build_classic_cbl(const std::vector<std::string>& info, const std::vector<ClassicEntry>& entries);
// Binary layout of a textual GUID.
Bytes guid_binary(const std::string& guid);

struct CompactMove {
  std::uint16_t parent;
  std::uint8_t from;  // column << 4 | row
  std::uint8_t to;
  std::uint8_t n12;   // notation indices
  std::uint8_t n34;
  std::string comment;  // GBK bytes of the comment line
};
struct CompactRecord {
  std::uint8_t squares[32] = {};
  std::uint32_t kind = 1;
  std::string event, title, site, date, red, black, author, recorder, opening_comment;
  std::uint32_t base = 1;
  std::uint32_t result = 4;
  std::uint8_t side = 1;
  std::vector<CompactMove> moves;
  int extra_line_ends = 0;  // CR LF pairs added (positive) or removed (negative)
};
// Squares of the standard start position in slot order.
void start_squares(std::uint8_t (&squares)[32]);
Bytes build_compact_record(const CompactRecord& r);
// compression 0 = stored, 1 = zlib; `declared` overrides the length field when non-zero.
Bytes build_v21_cbl(const std::vector<std::string>& info7, const std::vector<Bytes>& records,
                    std::uint32_t compression, std::uint32_t declared = 0, std::size_t extra_data = 0);

}  // namespace zentho::records::testing
