#pragma once
// The zt record: the system's own single-game format, one Zstandard frame holding a compact
// positional encoding of the game header and the shape of its move tree. The same bytes are
// the game blobs of a ztl library.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "records/chess_board.h"
#include "records/chess_info.h"
#include "records/legacy_text.h"

namespace zentho::records {

inline constexpr std::uint32_t kZtNoParent = 0xFFFFFFFFu;
// Largest decompressed zt record we accept (a game of millions of plies stays far below).
inline constexpr std::size_t kZtMaxDecompressed = 256u * 1024u * 1024u;
// A record inflates to at most this many times its compressed size, and always to
// kZtInflateFloor bytes (a quarter of a million nodes): real records stay far below, and a
// few kilobytes that claim hundreds of megabytes are refused as soon as they pass the cap.
inline constexpr std::size_t kZtInflateRatio = 1024;
inline constexpr std::size_t kZtInflateFloor = 4u << 20;
// The largest inflated size accepted for `compressed` bytes of a record.
std::size_t zt_inflate_limit(std::size_t compressed);

struct ZtNodeV1 {
  std::uint8_t from = 0;
  std::uint8_t to = 0;
  std::uint32_t parent = kZtNoParent;
  std::vector<std::uint32_t> children;
  std::optional<std::string> note;
  bool operator==(const ZtNodeV1&) const = default;
};

struct ZtV1 {
  std::uint16_t version = 1;
  std::string title;
  std::optional<std::string> initial_fen;
  std::vector<ZtNodeV1> nodes;
  std::optional<std::string> red_player;
  std::optional<std::string> black_player;
  std::optional<std::string> red_team;
  std::optional<std::string> black_team;
  std::uint8_t result = 0;
  std::optional<std::string> red_time;
  std::optional<std::string> black_time;
  std::optional<std::string> event;
  std::optional<std::string> site;
  std::uint64_t date = 0;
  std::optional<std::string> round;
  std::optional<std::string> table;
  std::optional<std::string> referee;
  std::optional<std::string> time_control;
  std::optional<std::string> recorder;
  std::optional<std::string> author;
  std::optional<std::string> ecco;
  std::optional<std::uint8_t> kind;
  std::optional<std::uint16_t> ecco_number;
  std::uint8_t position = 0;
  bool operator==(const ZtV1&) const = default;
};

// ---- writing ----
// Fills the opening code, then builds the record; the given game is consumed.
ZtV1 chess_info_to_zt(ChessInfo info);
std::vector<std::uint8_t> encode_zt_bytes(const ZtV1& record);
void write_option_text(const std::optional<std::string>& text, std::vector<std::uint8_t>& out);
// Builds, encodes and writes the game; the stream is closed on every way out.
Status save_zt_file(std::FILE* file, ChessInfo info);

// Result code, date number, kind code and ecco number as the writer derives them.
std::uint8_t zt_result_code(std::string_view result);
std::uint64_t zt_date_number(std::string_view date);
std::optional<std::uint8_t> zt_kind_code(std::string_view chess_nature);
std::optional<std::uint16_t> zt_ecco_number(std::string_view ecco);

// One Zstandard frame at level 3 (fails only on an internal fault of the compressor).
Result<std::vector<std::uint8_t>> zstd_compress(ByteSpan data, int level = 3);
// Whole input as Zstandard data, output capped at `limit` bytes. The error is the
// decompressor's text.
Result<std::vector<std::uint8_t>> zstd_decompress(ByteSpan data,
                                                  std::size_t limit = kZtMaxDecompressed);

// ---- reading ----
Result<ZtV1> decode_zt_bytes(ByteSpan bytes);
Result<ZtV1> decode_zt_v1(ByteSpan decompressed);
ChessInfo zt_header_to_chess_info(const ZtV1& record, std::vector<Move> moves);

// ---- record to moves ----
ChessInfo zt_to_chess_info(const ZtV1& record);             // ids "ply.index"
ChessInfo zt_to_chess_info_fresh_ids(const ZtV1& record);   // ids "ply.random"
std::vector<std::string> label_zt_nodes(const ZtV1& record);
std::vector<std::string> label_zt_nodes_random(const ZtV1& record);
ChessInfo zt_nodes_to_moves(const ZtV1& record, const std::vector<std::string>& ids);

// Chinese notation of the move from -> to on `board` (the position before the move).
std::string board_move_notation(const Board& board, int from, int to);
// The same text written into `buf` (kBoardNotationRoom bytes); its length.
inline constexpr std::size_t kBoardNotationRoom = 16;
std::size_t board_move_notation_text(const Board& board, int from, int to, char* buf);

}  // namespace zentho::records
