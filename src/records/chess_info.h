#pragma once
// The game record: header texts plus the whole move tree as a flat list of moves linked by
// their ids. Every record format is read into a ChessInfo and written from one; the front end
// receives it as JSON or in the positional MessagePack form (game_msgpack.h).

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zentho::records {

// Continuations of a move: one id, or a list of ids whose first is the main line.
using Next = std::variant<std::string, std::vector<std::string>>;

// One node of the move tree. `from`/`to` are "x,y" points (x 0-8 from the left, y 0-9 from
// black's back rank), empty for the root; `piece` is a side letter w/b plus a piece letter;
// `fen` is the position after the move (for the root: the start position).
struct Move {
  std::string id;
  std::string from;
  std::string to;
  std::string piece;
  std::string notation;
  std::string note;
  std::string fen;
  std::optional<Next> next;  // absent: the line ends here

  bool operator==(const Move&) const = default;
};

inline constexpr std::string_view kRootMoveId = "root";

// Result code used by the formats and the game index.
enum class GameResult : std::uint8_t { Unknown = 0, RedWins = 1, BlackWins = 2, Draw = 3 };

// The game record. Field order is the declaration order of the positional forms.
struct ChessInfo {
  std::string title;
  std::vector<Move> moves;
  std::string ecco;
  std::string chess_nature;
  std::string author;
  std::string result;
  std::string red_player;
  std::string black_player;
  std::string red_team;
  std::string black_team;
  std::string red_time;
  std::string black_time;
  std::string event;
  std::string site;
  std::string category;
  std::string date;
  std::string round;
  std::string table;
  std::string referee;
  std::string time_control;
  std::string recorder;
  std::uint8_t position = 0;  // 1: shown from black's side

  bool operator==(const ChessInfo&) const = default;
};

inline constexpr std::size_t kChessInfoFieldCount = 22;
inline constexpr std::size_t kMoveFieldCount = 8;
inline constexpr std::string_view kDefaultTitle = "默认名称";

// The given moves, title "默认名称", every other text empty, position 0.
ChessInfo new_chess_info(std::vector<Move> moves);
// Deep copy (the record owns all its values, so this is a plain copy).
ChessInfo clone_chess_info(const ChessInfo& info);

// ---- Next helpers -------------------------------------------------------------------------

// The ids of a move's continuations, main line first; empty when there is none.
std::span<const std::string> next_ids(const Move& move);
// The form the readers write: absent for no id, one id alone, a list for two or more.
std::optional<Next> make_next(std::vector<std::string> ids);

// ---- Result codes --------------------------------------------------------------------------

// "1-0", "0-1", "1/2-1/2"; "*" for an unknown result.
std::string_view game_result_text(GameResult result);
// A code 0-3 as GameResult; anything else is Unknown.
GameResult game_result_from_code(std::uint8_t code);

// ---- JSON ----------------------------------------------------------------------------------

// Strict reading of a game the front end sent (object or positional array form). The error
// text is the reader's description of the first fault, for example
//   "missing field `position`", "invalid type: null, expected a string",
//   "invalid value: integer `256`, expected u8",
//   "invalid length 21, expected struct ChessInfo with 22 elements",
//   "data did not match any variant of untagged enum Next".
// Callers at the command boundary put "invalid args `<key>` for command `<name>`: " before it.
Result<ChessInfo> chess_info_from_json(const nlohmann::json& value);
// One move in object or array form, same rules.
Result<Move> move_from_json(const nlohmann::json& value);

// The system's JSON form: all 22 keys in declaration order, moves with all 8 keys, `next` as
// null, a string or an array of strings.
nlohmann::ordered_json chess_info_to_json(const ChessInfo& info);
nlohmann::ordered_json move_to_json(const Move& move);

}  // namespace zentho::records
