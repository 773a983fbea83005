#pragma once
// GIF animations of a game to record files: every frame recognised by the piece detector,
// the move between two frames read from the difference of their boards, one record per GIF
// written beside it.

#include "common/result.h"
#include "files/game_index.h"
#include "records/chess_info.h"
#include "recognition/model_runtime.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zentho::recognition {

struct GifLimits {
  std::uint64_t max_file_bytes = 256ull << 20;
  std::uint64_t max_canvas_bytes = 64ull << 20;  // width × height × 4 of one frame
  std::size_t max_frames = 2000;
};

// The main line of the placements (one per frame). The side to move of position i ≥ 1 is the
// opponent of the piece that made move i; position 0 takes the colour of the piece making
// move 1 (red for a single frame).
Result<std::vector<records::Move>> build_game_from_fens(const std::vector<std::string>& placements);

// The command's body: nothing, or the text that stopped it. Every written record is handed to
// the index update, also when a later GIF stopped the command.
Status gif_to_chess(const std::vector<std::string>& files, const std::string& target_type, RecognizerState& state,
                    files::GameIndex& index, const GifLimits& limits = {});

}  // namespace zentho::recognition
