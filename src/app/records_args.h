#pragma once
// Decoding of the game-record arguments of commands.
#include "app/dispatcher.h"
#include "records/chess_info.h"

namespace zentho::app {

template <>
struct ArgDecoder<records::ChessInfo> {
  static Result<records::ChessInfo> decode(const Json& v) { return records::chess_info_from_json(v); }
};

}  // namespace zentho::app
