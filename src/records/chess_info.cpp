/*
 * Builds game records and converts them to and from JSON. Reading turns each object key or array
 * position into a field index, and that index picks the reader: plain text, the move list, a
 * move's `next`, or the byte `position`. The field readers hand back an empty optional on success,
 * and the first error travels up unchanged through the move list to the two public readers, which
 * drop the half-filled record. Writing uses the same key table, so field order has to agree
 * between the tables, the index switches and the positional form.
 */
#include "records/chess_info.h"

#include <array>

#include "records/json_wording.h"

namespace zentho::records {

using nlohmann::json;

ChessInfo new_chess_info(std::vector<Move> moves) {
  ChessInfo info;
  info.title = std::string(kDefaultTitle);
  info.moves = std::move(moves);
  return info;
}

ChessInfo clone_chess_info(const ChessInfo& info) { return info; }

// The span points into `move` itself, a lone string being seen as a range of one. It dangles once
// the move is destroyed or its `next` is reassigned.
std::span<const std::string> next_ids(const Move& move) {
  if (!move.next) return {};
  if (const auto* one = std::get_if<std::string>(&*move.next)) return {one, 1};
  const auto& list = std::get<std::vector<std::string>>(*move.next);
  return {list.data(), list.size()};
}

std::optional<Next> make_next(std::vector<std::string> ids) {
  if (ids.empty()) return std::nullopt;
  if (ids.size() == 1) return Next{std::move(ids.front())};
  return Next{std::move(ids)};
}

std::string_view game_result_text(GameResult result) {
  switch (result) {
    case GameResult::RedWins: return "1-0";
    case GameResult::BlackWins: return "0-1";
    case GameResult::Draw: return "1/2-1/2";
    default: return "*";
  }
}

// 3 is the value of Draw, the highest enumerator, so the cast yields a named result for each code
// it lets through.
GameResult game_result_from_code(std::uint8_t code) {
  return code <= 3 ? static_cast<GameResult>(code) : GameResult::Unknown;
}

// ---- strict JSON reading ----------------------------------------------------------------
//
// The texts follow the usual wording of typed JSON decoders ("invalid type: {found},
// expected {what}"), which the front end shows unchanged.

namespace {

// Limits only the memory taken ahead: a longer list is still read in full, with the vector growing
// as needed.
constexpr std::size_t kMaxMovesReserved = 5242;  // about 1 MiB of records ahead

Err invalid_type(const json& v, std::string_view expected) { return Err{json_invalid_type(v, expected)}; }
Err invalid_length(std::size_t n, std::string_view expected) { return Err{json_invalid_length(n, expected)}; }
Err missing_field(std::string_view key) { return Err{json_missing_field(key)}; }
Err no_next_variant() { return Err{"data did not match any variant of untagged enum Next"}; }

// Reads a text field; returns an empty optional on success, the error otherwise.
std::optional<Err> read_text(const json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get_ref<const std::string&>();
  return std::nullopt;
}

// 0 to 255 is accepted. 256 and -1 fail as invalid values, while 1.0 or "1" fails as an invalid
// type because no conversion is tried.
std::optional<Err> read_u8(const json& v, std::uint8_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 255) return Err{json_invalid_value(v, "u8")};
    out = static_cast<std::uint8_t>(n);
    return std::nullopt;
  }
  // is_number_integer also holds for unsigned numbers; those have returned above, so this branch
  // sees signed ones, such as a negative number in parsed text.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > 255) return Err{json_invalid_value(v, "u8")};
    out = static_cast<std::uint8_t>(n);
    return std::nullopt;
  }
  return invalid_type(v, "u8");
}

// null gives the same absent `next` as a missing key in the object form.
std::optional<Err> read_next(const json& v, std::optional<Next>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (v.is_string()) {
    out = Next{v.get_ref<const std::string&>()};
    return std::nullopt;
  }
  if (v.is_array()) {
    std::vector<std::string> ids;
    ids.reserve(std::min<std::size_t>(v.size(), 4096));
    for (const auto& e : v) {
      if (!e.is_string()) return no_next_variant();
      ids.push_back(e.get_ref<const std::string&>());
    }
    // The list is kept as sent, without going through make_next: ["a"] stays a list of one and
    // compares unequal to the plain string "a", and [] stays a present but empty list.
    out = Next{std::move(ids)};
    return std::nullopt;
  }
  return no_next_variant();
}

// ---- Move ----

enum MoveField { kId, kFrom, kTo, kPiece, kNotation, kNote, kFen, kNext };
// Must stay in MoveField order, since move_key returns a position in this table and the callers
// use it as a MoveField. The array form takes its element order from it too.
constexpr std::array<std::string_view, kMoveFieldCount> kMoveKeys = {
    "id", "from", "to", "piece", "notation", "note", "fen", "next"};

// Null for `next`, which is not a text; read_move_field therefore has to branch on kNext before it
// dereferences the result.
std::string* move_text(Move& m, std::size_t f) {
  switch (f) {
    case kId: return &m.id;
    case kFrom: return &m.from;
    case kTo: return &m.to;
    case kPiece: return &m.piece;
    case kNotation: return &m.notation;
    case kNote: return &m.note;
    case kFen: return &m.fen;
    default: return nullptr;
  }
}

int move_key(std::string_view key) {
  for (std::size_t i = 0; i < kMoveKeys.size(); ++i)
    if (kMoveKeys[i] == key) return static_cast<int>(i);
  return -1;
}

std::optional<Err> read_move_field(const json& v, Move& m, std::size_t f) {
  if (f == kNext) return read_next(v, m.next);
  return read_text(v, *move_text(m, f));
}

Result<Move> read_move(const json& v) {
  Move m;
  if (v.is_object()) {
    std::array<bool, kMoveFieldCount> seen{};
    // nlohmann's default object iterates in sorted key order, so with several bad values the one
    // reported is first by key name (`fen` before `id`), not first in the text.
    for (auto it = v.begin(); it != v.end(); ++it) {
      int f = move_key(it.key());
      // Unknown keys are ignored, whatever their value.
      if (f < 0) continue;
      seen[f] = true;
      if (auto e = read_move_field(it.value(), m, static_cast<std::size_t>(f))) return std::move(*e);
    }
    // Runs after the values are read, so a wrong type is reported ahead of a missing key. Missing
    // keys are then named in declaration order.
    for (std::size_t f = 0; f < kMoveFieldCount; ++f)
      if (!seen[f] && f != kNote && f != kNext) return missing_field(kMoveKeys[f]);
    return m;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t f = 0; f < kMoveFieldCount; ++f) {
      if (f >= n) {
        if (f == kNote) continue;  // may be left out; `fen` then names the length
        // `next` may be absent from an object but not from an array: seven elements fail here with
        // length 7. With five, `note` is skipped and the error says 6.
        return invalid_length(f, "struct Move with 8 elements");
      }
      if (auto e = read_move_field(v[f], m, f)) return std::move(*e);
    }
    // Checked last, so a bad value among the first eight elements is reported before the excess
    // length.
    if (n > kMoveFieldCount) return invalid_length(n, "fewer elements in array");
    return m;
  }
  return invalid_type(v, "struct Move");
}

std::optional<Err> read_moves(const json& v, std::vector<Move>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(std::min(v.size(), kMaxMovesReserved));
  for (const auto& e : v) {
    auto m = read_move(e);
    if (!m) return std::move(m).take_error();
    out.push_back(std::move(m).value());
  }
  return std::nullopt;
}

// ---- ChessInfo ----

constexpr std::size_t kMovesField = 1, kNatureField = 3, kPositionField = 21;
// The index here is also the case number in info_text and the value of kMovesField, kNatureField
// and kPositionField; inserting or moving a key means changing them all.
constexpr std::array<std::string_view, kChessInfoFieldCount> kInfoKeys = {
    "title",    "moves",    "ecco",       "chess_nature", "author",       "result",
    "red_player", "black_player", "red_team", "black_team", "red_time",   "black_time",
    "event",    "site",     "category",   "date",         "round",        "table",
    "referee",  "time_control", "recorder", "position"};

std::string* info_text(ChessInfo& g, std::size_t f) {
  switch (f) {
    case 0: return &g.title;
    case 2: return &g.ecco;
    case 3: return &g.chess_nature;
    case 4: return &g.author;
    case 5: return &g.result;
    case 6: return &g.red_player;
    case 7: return &g.black_player;
    case 8: return &g.red_team;
    case 9: return &g.black_team;
    case 10: return &g.red_time;
    case 11: return &g.black_time;
    case 12: return &g.event;
    case 13: return &g.site;
    case 14: return &g.category;
    case 15: return &g.date;
    case 16: return &g.round;
    case 17: return &g.table;
    case 18: return &g.referee;
    case 19: return &g.time_control;
    case 20: return &g.recorder;
    default: return nullptr;
  }
}

int info_key(std::string_view key) {
  for (std::size_t i = 0; i < kInfoKeys.size(); ++i)
    if (kInfoKeys[i] == key) return static_cast<int>(i);
  return -1;
}

// `moves` and `position` must be handled first: info_text returns null for both.
std::optional<Err> read_info_field(const json& v, ChessInfo& g, std::size_t f) {
  if (f == kMovesField) return read_moves(v, g.moves);
  if (f == kPositionField) return read_u8(v, g.position);
  return read_text(v, *info_text(g, f));
}

// These two may be left out and then stay empty. `position` is required in spite of its
// initialiser in the struct.
bool has_default(std::size_t f) { return f == kMovesField || f == kNatureField; }

}  // namespace

Result<Move> move_from_json(const json& value) { return read_move(value); }

Result<ChessInfo> chess_info_from_json(const json& v) {
  ChessInfo g;
  if (v.is_object()) {
    std::array<bool, kChessInfoFieldCount> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      int f = info_key(it.key());
      if (f < 0) continue;
      seen[f] = true;
      if (auto e = read_info_field(it.value(), g, static_cast<std::size_t>(f))) return std::move(*e);
    }
    for (std::size_t f = 0; f < kChessInfoFieldCount; ++f)
      if (!seen[f] && !has_default(f)) return missing_field(kInfoKeys[f]);
    return g;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t f = 0; f < kChessInfoFieldCount; ++f) {
      if (f >= n) {
        // Skipping does not make a short array valid, as `position` comes last and has no default.
        // One element skips `moves` and fails at `ecco` with length 2; 21 elements fail with
        // length 21.
        if (has_default(f)) continue;
        return invalid_length(f, "struct ChessInfo with 22 elements");
      }
      if (auto e = read_info_field(v[f], g, f)) return std::move(*e);
    }
    if (n > kChessInfoFieldCount) return invalid_length(n, "fewer elements in array");
    return g;
  }
  return invalid_type(v, "struct ChessInfo");
}

// ---- JSON writing ----

nlohmann::ordered_json move_to_json(const Move& m) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // output.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = m.id;
  o["from"] = m.from;
  o["to"] = m.to;
  o["piece"] = m.piece;
  o["notation"] = m.notation;
  o["note"] = m.note;
  o["fen"] = m.fen;
  if (!m.next) {
    // Written as an explicit null so that the key is present in each move.
    o["next"] = nullptr;
  } else if (const auto* one = std::get_if<std::string>(&*m.next)) {
    o["next"] = *one;
  } else {
    o["next"] = std::get<std::vector<std::string>>(*m.next);
  }
  return o;
}

nlohmann::ordered_json chess_info_to_json(const ChessInfo& g) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["title"] = g.title;
  auto moves = nlohmann::ordered_json::array();
  for (const auto& m : g.moves) moves.push_back(move_to_json(m));
  o["moves"] = std::move(moves);
  // Indices 2 to 20 are the texts between `moves` and `position`, for which info_text is non-null.
  // The const_cast only lets the reader's accessor be reused; the record is not modified.
  for (std::size_t f = 2; f < kPositionField; ++f)
    o[std::string(kInfoKeys[f])] = *info_text(const_cast<ChessInfo&>(g), f);
  o["position"] = g.position;
  return o;
}

}  // namespace zentho::records
