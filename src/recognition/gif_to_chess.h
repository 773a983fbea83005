#pragma once
// GIF animations of a game to record files: every frame recognised by the piece detector,
// the move between two frames read from the difference of their boards, one record per GIF
// written beside it.

#include "common/result.h"
#include "files/game_index.h"
#include "records/chess_board.h"
#include "records/chess_info.h"
#include "recognition/model_runtime.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zentho::recognition {

struct GifLimits {
  std::uint64_t max_file_bytes = 256ull << 20;
  std::uint64_t max_canvas_bytes = 64ull << 20;  // width × height × 4 of one frame
  std::size_t max_frames = 2000;
  std::chrono::milliseconds max_time{std::chrono::minutes(5)};  // recognising the frames of one GIF
};

// What the detector read in one frame: the board (red to move) and the score of each point,
// both by board index (rank × 9 + file); 0 where nothing was read.
struct FrameReading {
  records::Board board;
  std::array<float, 90> scores{};
};

// The main line of the frames. The position of frame 0 is taken as read; every later frame
// is the position after one legal move of the side to move (either side for the first move):
// the move whose position agrees best with the frame's reading, weighed by its scores, so a
// point or two read wrong do not stop the game. A frame that no single move explains (more
// points wrong, a tie between two moves, or no better than no move at all) fails with its
// number, "第 N 帧：" counting frames from 1. The side to move of position i ≥ 1 is the
// opponent of the piece that made move i; position 0 takes the colour of the piece making
// move 1 (red for a single frame).
Result<std::vector<records::Move>> build_game_from_readings(const std::vector<FrameReading>& frames);
// The same for placements read with full confidence.
Result<std::vector<records::Move>> build_game_from_fens(const std::vector<std::string>& placements);

// Stops every conversion running now before its next frame ("第 N 帧：已取消"); the records
// written before stay. Conversions started afterwards are not affected.
void cancel_gif_conversions();

// The command's body: nothing, or the text that stopped it. Every written record is handed to
// the index update, also when a later GIF stopped the command.
Status gif_to_chess(const std::vector<std::string>& files, const std::string& target_type, RecognizerState& state,
                    files::GameIndex& index, const GifLimits& limits = {});

}  // namespace zentho::recognition
