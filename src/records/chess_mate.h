#pragma once
// Forced-mate search and the mate_check report.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "records/chess_board.h"
#include "records/chess_rules.h"

namespace zentho::records {

inline constexpr std::uint32_t MATE_NODE_BUDGET = 2'000'000;

// Depth-first forced-mate search. `counter` is the node counter shared by all
// iterations of one request. Subtrees met again within a call are answered from a
// table that also holds their node counts, so answers, counts and the point where
// the budget runs out are those of the search without it.
std::optional<MoveList> search_forced_mate(const Board& board, std::uint8_t depth,
                                           bool mating_side_to_move, bool quiet_ok_here,
                                           bool checks_only, std::uint32_t& counter);

// Body of mate_check: {fen, side, in_check, checkmate, stalemate, dead,
// legal_moves, legal_move_count, mate_in, solution}.
Result<nlohmann::ordered_json> mate_check_report(const std::string& fen,
                                         const std::optional<std::string>& side,
                                         std::optional<std::uint8_t> max_moves, bool exact);

}  // namespace zentho::records
