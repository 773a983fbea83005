#pragma once
// A game's move list from one line of text: a FEN, the word moves and
// coordinate moves ("<placement> <side> moves h2e2 h9g7").

#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/chess_info.h"

namespace zentho::records {

// The root record and one record per move along a single main line.
// Errors: "无moves类型Fen码得不到棋步！" (no "moves" in the text) and
// "数据错误！" (a move word that is not a coordinate move, that starts from an
// empty point or that ends where it starts).
Result<std::vector<Move>> parse_fen_moves_text(std::string_view text);

}  // namespace zentho::records
