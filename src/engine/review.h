#pragma once
// Game review: every position of one game line gets a value from red's point of view, first
// from eval.db (read only), then from a private engine process at a fixed depth, with
// "chess-review-progress" events and a cancel switch.

#include "common/host.h"
#include "common/result.h"
#include "engine/engine_start.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentho::engine {

inline constexpr std::uint8_t kReviewDepth = 18;
inline constexpr std::size_t kReviewMaxFens = 2048;
inline constexpr std::size_t kReviewMaxFenBytes = 256;
inline constexpr const char* kReviewEvent = "chess-review-progress";
inline constexpr const char* kReviewTooManyText = "一次最多复盘 2048 个局面";
inline constexpr const char* kReviewBadFenText = "棋谱包含非法局面";
inline constexpr const char* kReviewBusyText = "已有复盘正在进行，请等待或返回后重试";
inline constexpr const char* kReviewCancelledText = "复盘已取消";

struct ReviewValue {
  std::int16_t cp = 0;
  std::uint8_t depth = 0;
  std::uint8_t src = 0;
  std::string best;
  bool cached = false;
  bool operator==(const ReviewValue&) const = default;
};
nlohmann::ordered_json review_value_to_json(const ReviewValue& v);

struct ReviewResult {
  std::vector<std::optional<ReviewValue>> values;
  std::string engine_name;
  bool cancelled = false;
  std::optional<std::string> error;
};
nlohmann::ordered_json review_result_to_json(const ReviewResult& r);

// REVIEW_BUSY, ACTIVE_REVIEW and REVIEW_CANCEL.
struct ReviewState {
  std::atomic<bool> busy{false};
  std::mutex mu;
  std::optional<std::string> active;
  std::atomic<bool> cancel{false};
};
ReviewState& review_state();

struct ReviewTiming {
  std::chrono::milliseconds search{120000};
  std::chrono::milliseconds stop_grace{2000};
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds handshake{8000};
};

struct ReviewEnv {
  std::filesystem::path db_file;  // eval.db; a missing file means no database
  KeyValueStore* store = nullptr; // store.json; null: the default engine
  // The default engine's path (an error ends the review with that text).
  std::function<Result<std::string>()> default_engine;
  EventSink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  ReviewTiming timing;
  std::uint8_t depth = kReviewDepth;  // the review always uses kReviewDepth; tests go shallower
};

// The checks of review_positions before it takes the busy flag.
Status check_review_fens(const std::vector<std::string>& fens);
// A second token "r"/"R" becomes "w"; tokens joined by single blanks.
std::string normalize_fen_side(std::string_view fen);

// One info line of a review search: (depth, score) when it is usable.
struct ReviewScore {
  int depth = 0;
  int score = 0;
};
std::optional<ReviewScore> parse_review_info(std::string_view line, bool black_to_move);

Result<ReviewResult> run_review(const ReviewEnv& env, const std::string& request_id,
                                const std::vector<std::string>& fens);

// Takes REVIEW_BUSY (else the busy text), sets ACTIVE_REVIEW and clears REVIEW_CANCEL.
Status begin_review(ReviewState& state, const std::string& request_id);
// Clears ACTIVE_REVIEW and releases REVIEW_BUSY.
void end_review(ReviewState& state);
// review_positions after its checks: takes the busy flag (or answers the busy text), runs the
// review and releases the flag and the active id on every way out.
Result<ReviewResult> review_positions(ReviewState& state, const ReviewEnv& env, const std::string& request_id,
                                      const std::vector<std::string>& fens);
// review_stop: sets the cancel flag when `request_id` is the running review's.
void review_stop(ReviewState& state, const std::string& request_id);

}  // namespace zentho::engine
