#pragma once
// Batch analysis into eval.db: the engine loop over a list of positions on the engine slot,
// its "position_build" progress, the cancel flag, and the bodies of position_analyze,
// position_build_paths and position_import_kill_fens.

#include "common/host.h"
#include "common/result.h"
#include "engine/position_db.h"
#include "engine/request.h"
#include "records/chess_info.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentho::engine {

inline constexpr const char* kBatchBusyText = "引擎正忙（可能正在手动分析），请稍后再试";
inline constexpr const char* kBatchNoEngineText = "引擎未初始化（请先在设置里选择引擎）";

struct EvalRow {
  std::string fen;
  std::int16_t cp = 0;
  std::uint8_t depth = 0;
  std::string best;
};

struct EvalOutcome {
  std::vector<EvalRow> rows;
  std::uint64_t analyzed = 0;
  std::uint64_t failed = 0;
  std::uint8_t depth_min = 0;
  std::uint8_t depth_max = 0;
  bool cancelled = false;
  bool budget_exhausted = false;
};

struct EvalParams {
  std::uint8_t depth = 20;
  std::chrono::milliseconds per_position{8000};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string label;
  bool mate_mode = false;
  std::uint8_t mate_moves = 0;
  // Wait for the engine's answer to "stop" before a position counts as ended.
  std::chrono::milliseconds stop_wait{700};
};

// POSITION_BUILD_CANCEL.
std::atomic<bool>& position_build_cancel_flag();

void emit_position_build_progress(EventSink& sink, const std::string& phase, std::uint64_t current,
                                  std::uint64_t total, const std::string& message);

// 2: not a board with both kings; 1: the side to move has no legal move; 0: it has one.
int fen_has_no_legal_move(std::string_view fen);

// The score of one info line of a batch search, when the line gives one.
struct InfoScore {
  std::optional<int> depth;
  std::optional<int> score;
  bool ignored = false;
};
InfoScore scan_batch_info(std::string_view line, bool black_to_move);

// The FEN as the engine may receive it: validated, its tokens joined by single blanks.
Result<std::string> engine_fen_text(std::string_view fen);

Result<EvalOutcome> engine_eval_positions(EngineService& service, EventSink& sink,
                                          const std::vector<std::string>& fens, const EvalParams& params);

struct BatchEnv {
  EngineService* service = nullptr;
  EventSink* sink = nullptr;
  PositionDbSlot* db = nullptr;
};

// position_analyze {fens, depth, budgetMs, perPosMs}.
Result<nlohmann::ordered_json> position_analyze(const BatchEnv& env, const std::vector<std::string>& fens,
                                                std::optional<std::uint8_t> depth, std::optional<std::uint64_t> budget_ms,
                                                std::optional<std::uint64_t> per_pos_ms);

// The game paths below the arguments (folders walked, ztl libraries expanded), each once.
std::vector<std::string> build_paths_task(const std::vector<std::string>& paths);
// The distinct positions of a game's move tree, depth first with the last branch first.
std::vector<std::string> game_tree_fens(const records::ChessInfo& game);

// position_build_paths {paths, depth, perPosMs}.
Result<nlohmann::ordered_json> position_build_paths(const BatchEnv& env, const std::vector<std::string>& paths,
                                                    std::optional<std::uint8_t> depth,
                                                    std::optional<std::uint64_t> per_pos_ms);

struct MatePuzzle {
  std::string fen;
  std::uint8_t n = 0;
};
struct KillFenRead {
  std::vector<MatePuzzle> puzzles;
  std::uint64_t lines = 0;
  std::uint64_t bad = 0;
  std::vector<std::string> errors;
};
std::uint8_t default_mate_moves(std::optional<std::uint8_t> mate_moves);
KillFenRead kill_fen_import_task(const std::vector<std::string>& paths, std::uint8_t default_n);

// position_import_kill_fens {paths, mateMoves}.
Result<nlohmann::ordered_json> position_import_kill_fens(const BatchEnv& env, const std::vector<std::string>& paths,
                                                         std::optional<std::uint8_t> mate_moves);

}  // namespace zentho::engine
