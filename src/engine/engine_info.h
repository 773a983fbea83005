#pragma once
// Engine "info" lines: the analysis record, win numbers, and the three engine events.

#include "common/host.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zentho::engine {

// Centipawns from red's side, or a mate text from red's side ("3步杀", "被3步杀").
using Score = std::variant<std::int32_t, std::string>;

inline bool is_mate_score(const Score& s) { return std::holds_alternative<std::string>(s); }
nlohmann::json score_to_json(const Score& s);

struct AnalysisInfo {
  std::optional<std::int32_t> depth;
  std::optional<Score> red_score;
  bool mate = false;
  std::optional<std::string> time;
  std::vector<std::string> details;
  std::string move_str;
  std::vector<std::string> pv_moves;
  std::optional<std::uint8_t> multipv;
  std::string show_type = "analysis";
};

struct WdlState {
  std::int32_t red = 0;
  bool red_valid = false;
  std::int32_t black = 0;
  bool black_valid = false;
};

// Decimal digits with one optional sign, within the signed 32-bit range.
std::optional<std::int32_t> parse_i32_token(std::string_view token);

// The line split at runs of white space.
std::vector<std::string_view> split_tokens(std::string_view line);

AnalysisInfo parse_info_line(std::string_view fen, std::string_view line, std::string_view side);
void read_wdl_tokens(const std::vector<std::string_view>& tokens, std::string_view side,
                     WdlState& state);

// The keys in the order depth, redScore, mate, time, details, moveStr, pvMoves, multipv, showType.
nlohmann::ordered_json analysis_info_to_json(const AnalysisInfo& info);

// What the events copy from the request.
struct EventTags {
  std::optional<std::string> board_id;
  std::optional<std::string> request_id;
  std::string fen;
};

// Sends with the payload's key order kept (EventSink::emit_all_ordered).
void emit_json_event(EventSink& sink, const std::string& event, const nlohmann::ordered_json& payload);
void emit_engine_started(EventSink& sink, const EventTags& tags, std::uint8_t multi_pv);
void emit_engine_message(EventSink& sink, const EventTags& tags, const AnalysisInfo& info);
void emit_engine_message_batch(EventSink& sink, const EventTags& tags,
                               const std::vector<AnalysisInfo>& batch);
void emit_analysis_bestmove(EventSink& sink, const EventTags& tags, const std::string& bestmove);
void emit_analysis_score(EventSink& sink, const EventTags& tags, const Score& score,
                         std::int32_t red, std::int32_t black, bool mate);

}  // namespace zentho::engine
