#pragma once
// XQF game records: the reader of every version (11 and later descrambled) and the writer of
// version 18 with zero keys, plus the FEN cell helpers shared by the CBR and CBL readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "records/chess_info.h"
#include "records/game_node.h"
#include "records/legacy_text.h"

namespace zentho::records {

// Piece slots of the 32 square bytes: red then black, chariot, horse, elephant, advisor,
// king, advisor, elephant, horse, chariot, two cannons, five soldiers.
inline constexpr std::string_view PIECE_SLOT_LETTERS = "RNBAKABNRCCPPPPPrnbakabnrccppppp";
// The key text of the scrambled versions.
inline constexpr std::string_view XQF_KEY_TEXT = "[(C) Copyright Mr. Dong Shiwei.]";
inline constexpr std::size_t XQF_HEADER_SIZE = 1024;

struct XqfHeader {
  std::string title;
  std::string event;
  std::string date;
  std::string site;
  std::string red_player;
  std::string black_player;
  std::string time_control;
  std::string red_time;
  std::string black_time;
  std::string author;
  std::uint8_t result_code = 0;
  std::uint8_t game_type = 0;
};

struct XqfGame {
  XqfHeader header;
  GameTree tree;
};

// Header and move tree of one file; fails only on input shorter than 1024 bytes.
Result<XqfGame> parse_xqf_bytes(ByteSpan bytes);
ChessInfo chess_info_from_xqf(const XqfHeader& header, std::vector<Move> moves);

// One length-prefixed header text at `offset` (empty when it runs past the end).
std::string read_pascal_string(ByteSpan bytes, std::size_t offset);
// UTF-8 / UTF-16LE / UTF-16BE by byte-order mark, otherwise GBK; never fails.
std::string decode_bom_or_gbk(ByteSpan bytes);

// "a0".."i9" -> FEN cell index (9 - rank) * 9 + file; none otherwise.
std::optional<std::size_t> square_index(std::string_view point);
// A FEN placement as cells: "*" for empty, H/E read as N/B; "/" removed, the rest kept.
std::string expand_fen_cells(std::string_view fen);
// 90 cells ("*" empty) as a FEN placement without side field.
std::string cells_to_fen(std::string_view cells);

// ---- writer ----

// GBK-encodes the text and writes at most width - 1 bytes of it, never half a character,
// after a length byte at `offset`; grows the buffer when needed.
void put_pascal_string(std::vector<std::uint8_t>& buffer, std::size_t offset,
                       std::string_view text, std::size_t width);
// "x,y" -> (x, y), each 0..255 with an optional leading "+".
Result<std::pair<std::uint8_t, std::uint8_t>> parse_xy(std::string_view text);
// Writes the records of `moves[start]` and everything below it at `pos`, advancing `pos`.
Status write_xqf_moves(const std::vector<Move>& moves, std::size_t start, bool has_sibling,
                       std::vector<std::uint8_t>& buffer, std::size_t& pos);
// The whole file (version 18, zero keys); a start position the slots cannot hold is refused
// with piece_slot_refusal's text.
Result<std::vector<std::uint8_t>> chess_info_to_xqf_bytes(const ChessInfo& info);

// Formats that keep the start position in the 32 slots above (XQF, DhtmlXQ's binit) hold at
// most one king, two advisors, elephants, horses, chariots and cannons and five soldiers a
// side. The refusal text for the first kind of piece a placement has more of (`format` names
// the format in it); nothing when every piece has its slot.
std::optional<std::string> piece_slot_refusal(std::string_view placement, std::string_view format);

}  // namespace zentho::records
