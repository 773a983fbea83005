#pragma once
// CBR single-game records (versions 1 and 2), also the record image of every game of a
// classic CBL library.

#include <optional>
#include <string>
#include <vector>

#include "records/chess_info.h"
#include "records/game_node.h"
#include "records/legacy_text.h"

namespace zentho::records {

struct GameHeader {
  std::string title;
  std::string event;
  std::string round;
  std::string category;
  std::string table;
  std::string date;
  std::string site;
  std::string red_player;
  std::string red_team;
  std::string red_time;
  std::string black_player;
  std::string black_team;
  std::string black_time;
  std::string referee;
  std::string recorder;
  std::string initial_comment;
  std::string author;
  std::string result;
  std::string chess_nature;
  std::string ecco;
};

struct CbrGame {
  GameHeader header;
  GameTree tree;
};

// Header and tree; none when too short or the version byte is neither 1 nor 2.
std::optional<CbrGame> parse_cbr_bytes(ByteSpan bytes);
GameHeader parse_cbr_header(ByteSpan bytes);
std::optional<GameTree> parse_cbr_moves(ByteSpan bytes);

// Up to width / 2 UTF-16LE units from `offset`, ending at a zero unit; surrogate pairs are
// decoded, unpaired surrogates dropped.
std::string read_utf16_field(ByteSpan bytes, std::size_t offset, std::size_t width);
std::string read_cbr_ecco(ByteSpan bytes, std::size_t offset);

ChessInfo chess_info_from_header(const GameHeader& header, std::vector<Move> moves);

}  // namespace zentho::records
