/*
 * Turns an engine's text lines into analysis records and sends them to the host as JSON events. A
 * line is split into tokens, fields are found by keyword, and scores are turned to red's side
 * using the side to move. The moves after "pv" are replayed on a copy of the position to give each
 * its Chinese notation. Number parsers return nothing on bad input, so a damaged field is left
 * unset while the rest of the line is still read. The emit functions add the request's tags where
 * the event carries them and share one sending path that lets no exception out.
 */
#include "engine/engine_info.h"

#include "records/chess_util.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zentho::engine {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Centipawns become a JSON number and a mate text a JSON string, so a reader can tell them apart
// by type.
json score_to_json(const Score& s) {
  if (const auto* cp = std::get_if<std::int32_t>(&s)) return *cp;
  return std::get<std::string>(s);
}

std::optional<std::int32_t> parse_i32_token(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool neg = false;
  std::size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // The bound is 2147483648, one above the maximum, so that "-2147483648" gets through; the
    // check after the sign is applied rejects "+2147483648". Stopping here also keeps a long run
    // of digits from overflowing the 64-bit value.
    if (v > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

namespace {

// Unicode white space at `i`: its byte length, or 0.
std::size_t space_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  // Bytes past the end read as 0, so a sequence cut short never indexes outside the view.
  auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// The whole token must be digits after an optional "+": "007" gives 7, while "256", "-1" and "3a"
// give nothing.
std::optional<std::uint8_t> parse_u8_token(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;  // leading zeros are fine, larger values are not
  }
  return static_cast<std::uint8_t>(v);
}

std::optional<double> parse_float_token(std::string_view t) {
  bool plus = !t.empty() && t[0] == '+';
  if (plus) t.remove_prefix(1);
  // one sign at most
  if (t.empty() || t[0] == '+' || (plus && t[0] == '-')) return std::nullopt;
  double v = 0;
  // from_chars takes a leading "-" but no "+", which is why the plus is removed by hand above. It
  // must also use up the whole token, so "12ms" is refused.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::size_t> find_token(const std::vector<std::string_view>& tokens,
                                      std::string_view word) {
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (tokens[i] == word) return i;
  return std::nullopt;
}

void print_diagnostic(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// The tokens are views into `line`, so the text behind it must outlive them. Leading, trailing and
// repeated white space gives no empty tokens.
std::vector<std::string_view> split_tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, n = line.size();
  while (i < n) {
    std::size_t sl;
    while (i < n && (sl = space_len(line, i)) > 0) i += sl;
    if (i >= n) break;
    std::size_t start = i;
    while (i < n && space_len(line, i) == 0) ++i;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

// `fen` must be the position the search started from, because the "pv" moves are replayed from it,
// and `side` is the side to move there.
AnalysisInfo parse_info_line(std::string_view fen, std::string_view line, std::string_view side) {
  AnalysisInfo info;
  auto tokens = split_tokens(line);
  // A keyword that is the last token has no value and counts as missing.
  auto after = [&](std::string_view word) -> std::optional<std::string_view> {
    auto i = find_token(tokens, word);
    if (!i || *i + 1 >= tokens.size()) return std::nullopt;
    return tokens[*i + 1];
  };
  if (auto t = after("depth")) info.depth = parse_i32_token(*t);
  if (auto t = after("time")) {
    // Milliseconds become seconds with one decimal, so 1500 gives "1.5秒".
    if (auto v = parse_float_token(*t)) info.time = fmt::format("{:.1f}秒", *v / 1000.0);
  }
  if (auto t = after("multipv")) info.multipv = parse_u8_token(*t);
  if (auto i = find_token(tokens, "score"); i && *i + 2 < tokens.size()) {
    std::string_view kind = tokens[*i + 1];
    if (auto v = parse_i32_token(tokens[*i + 2])) {
      if (kind == "mate") {
        // Widened to 64 bits before negating, because the lowest 32-bit value has no positive
        // counterpart.
        std::int64_t n = *v < 0 ? -static_cast<std::int64_t>(*v) : *v;
        // The engine scores for the side to move. With "w", mate 3 gives "3步杀" and mate -3 gives
        // "被3步杀"; with "b" the two swap. Mate 0 counts against the side to move, so "w" gives
        // "被0步杀".
        bool red_mates = (*v > 0 && side == "w") || (*v <= 0 && side != "w");
        info.red_score = Score(red_mates ? fmt::format("{}步杀", n) : fmt::format("被{}步杀", n));
      } else {
        // Any kind other than "mate" is read as centipawns: 35 with black to move is stored as
        // -35.
        std::int64_t cp = side == "b" ? -static_cast<std::int64_t>(*v) : *v;
        // -INT32_MIN does not fit; keep the nearest value
        if (cp > std::numeric_limits<std::int32_t>::max()) cp = std::numeric_limits<std::int32_t>::max();
        info.red_score = Score(static_cast<std::int32_t>(cp));
      }
      info.mate = is_mate_score(*info.red_score);
    }
  }
  if (auto i = find_token(tokens, "pv")) {
    // Everything after "pv" to the end of the line is taken as moves.
    std::vector<std::string_view> pv(tokens.begin() + static_cast<long>(*i) + 1, tokens.end());
    if (!pv.empty()) info.move_str = std::string(pv[0]);
    // The first two moves are kept as the engine wrote them, even if the replay below skips them.
    for (std::size_t k = 0; k < pv.size() && k < 2; ++k) info.pv_moves.emplace_back(pv[k]);
    if (!pv.empty()) {
      auto pieces = records::fen_to_pieces(fen);
      for (auto tok : pv) {
        // Only four-character coordinate moves on the board are read; others give nothing.
        if (tok.size() != 4) continue;
        auto mv = records::parse_iccs_move(tok);
        if (!mv) continue;
        if (mv->from_file < U'a' || mv->from_file > U'i' || mv->to_file < U'a' || mv->to_file > U'i' ||
            mv->from_rank > 9 || mv->to_rank > 9)
          continue;
        // Columns count from file a, and rows count down from rank 9: file h, rank 2 becomes
        // column 7, row 7.
        auto fc = static_cast<std::uint8_t>(mv->from_file - U'a');
        auto tc = static_cast<std::uint8_t>(mv->to_file - U'a');
        auto fr = static_cast<std::uint8_t>(9 - mv->from_rank);
        auto tr = static_cast<std::uint8_t>(9 - mv->to_rank);
        // The notation is made before the move is applied, since it describes the board as it
        // stood then. `pieces` must therefore follow the line move by move.
        if (auto text = records::chinese_move_notation(fc, fr, tc, tr, pieces)) info.details.push_back(*text);
        std::optional<std::size_t> from_i, to_i;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
          if (pieces[k].column == fc && pieces[k].row == fr && !from_i) from_i = k;
          else if (pieces[k].column == tc && pieces[k].row == tr && !to_i) to_i = k;
        }
        // With no piece on the start square the board stays unchanged, and the following moves are
        // read against it as it is.
        if (!from_i) {
          print_diagnostic(fmt::format("出现bug: 没有找到棋子({}, {})", fc, fr));
          continue;
        }
        if (to_i) {
          records::remove_piece_at(pieces, *to_i);
          // Removing the captured piece shifts the later ones down by one: with the capture at
          // index 4, a mover at index 9 is now at 8.
          if (*to_i < *from_i) --*from_i;
        }
        records::set_piece_point(pieces[*from_i], tc, tr);
      }
    }
  }
  return info;
}

// Reads by position, not keyword. In "info depth 20 seldepth 30 multipv 1 score cp 35 wdl 400 500
// 100", token 11 is 400 and token 13 is 100, so red gets 400 with white to move and 100 with "b".
// A shorter line leaves the state untouched; an unreadable token clears the valid flag but keeps
// the old number.
void read_wdl_tokens(const std::vector<std::string_view>& tokens, std::string_view side,
                     WdlState& state) {
  std::size_t red_pos = side == "b" ? 13 : 11;
  std::size_t black_pos = side == "b" ? 11 : 13;
  if (red_pos < tokens.size()) {
    auto v = parse_i32_token(tokens[red_pos]);
    state.red_valid = v.has_value();
    if (v) state.red = *v;
  }
  if (black_pos < tokens.size()) {
    auto v = parse_i32_token(tokens[black_pos]);
    state.black_valid = v.has_value();
    if (v) state.black = *v;
  }
}

// Unset values are written as null rather than left out, so a reader finds the same keys in each
// record.
ojson analysis_info_to_json(const AnalysisInfo& info) {
  // The record's keys in their fixed order.
  ojson j = ojson::object();
  j["depth"] = info.depth ? ojson(*info.depth) : ojson(nullptr);
  j["redScore"] = info.red_score ? ojson(score_to_json(*info.red_score)) : ojson(nullptr);
  j["mate"] = info.mate;
  j["time"] = info.time ? ojson(*info.time) : ojson(nullptr);
  j["details"] = info.details;
  j["moveStr"] = info.move_str;
  j["pvMoves"] = info.pv_moves;
  j["multipv"] = info.multipv ? ojson(*info.multipv) : ojson(nullptr);
  j["showType"] = info.show_type;
  return j;
}

namespace {
ojson opt_text(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }
// Every engine event lists its keys as the events are described: the request's tags, then data.
ojson tagged(const EventTags& tags, ojson data) {
  ojson j = ojson::object();
  j["boardId"] = opt_text(tags.board_id);
  j["requestId"] = opt_text(tags.request_id);
  j["fen"] = tags.fen;
  j["data"] = std::move(data);
  return j;
}
}  // namespace

// The catch covers whatever the sink throws, so a failed event cannot break off the caller's work.
void emit_json_event(EventSink& sink, const std::string& event, const ojson& payload) {
  try {
    sink.emit_all_ordered(event, payload);
  } catch (...) {
    // a failure to send is ignored
  }
}

// Carries only the request id, without the board id and FEN that the other events get from
// `tagged`.
void emit_engine_started(EventSink& sink, const EventTags& tags, std::uint8_t multi_pv) {
  ojson j = ojson::object();
  j["requestId"] = opt_text(tags.request_id);
  j["multiPv"] = multi_pv;
  emit_json_event(sink, "engine_started", j);
}

void emit_engine_message(EventSink& sink, const EventTags& tags, const AnalysisInfo& info) {
  emit_json_event(sink, "engine_message", tagged(tags, analysis_info_to_json(info)));
}

// Uses the same event name as a single record but puts an array in "data", so the receiver must
// check the type. An empty batch sends an empty array.
void emit_engine_message_batch(EventSink& sink, const EventTags& tags,
                               const std::vector<AnalysisInfo>& batch) {
  ojson list = ojson::array();
  for (const auto& i : batch) list.push_back(analysis_info_to_json(i));
  emit_json_event(sink, "engine_message", tagged(tags, std::move(list)));
}

void emit_analysis_bestmove(EventSink& sink, const EventTags& tags, const std::string& bestmove) {
  ojson data = ojson::object();
  data["moveStr"] = bestmove;
  data["showType"] = "analysis";
  emit_json_event(sink, "engine_message", tagged(tags, std::move(data)));
}

// `mate` is sent as given; nothing here checks it against the type of `score`.
void emit_analysis_score(EventSink& sink, const EventTags& tags, const Score& score,
                         std::int32_t red, std::int32_t black, bool mate) {
  ojson data = ojson::object();
  data["score"] = ojson(score_to_json(score));
  data["red"] = red;
  data["black"] = black;
  data["mate"] = mate;
  emit_json_event(sink, "analysis_score", tagged(tags, std::move(data)));
}

}  // namespace zentho::engine
