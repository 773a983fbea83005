// Targets of a picked-up piece on the front end's piece list.

#include <cstdlib>
#include <string>

#include "records/chess_rules.h"
#include "records/json_wording.h"

namespace zentho::records {

namespace {

struct ListPiece {
  std::string side;  // the piece's `square` text, one character
  char letter;
  int x;
  int y;
};

bool valid_letter(char c) {
  switch (c) {
    case 'A': case 'B': case 'C': case 'K': case 'N': case 'P': case 'R':
    case 'a': case 'b': case 'c': case 'k': case 'n': case 'p': case 'r':
      return true;
    default:
      return false;
  }
}

std::optional<ListPiece> to_list_piece(const ChessPieceInfo& p) {
  // x and y are unsigned, so the upper bounds alone keep a piece within columns 0-8 and rows 0-9.
  if (p.x >= 9 || p.y >= 10 || p.piece_type.size() != 1 || !valid_letter(p.piece_type[0]))
    return std::nullopt;
  return ListPiece{p.square, p.piece_type[0], p.x, p.y};
}

const ListPiece* piece_at(const std::vector<ListPiece>& list, int x, int y) {
  for (const ListPiece& p : list)
    if (p.x == x && p.y == y) return &p;
  return nullptr;
}

// Pieces strictly between two points of one column or row.
int count_between(const std::vector<ListPiece>& list, int ax, int ay, int bx, int by) {
  // Neither end point is counted. Points that share neither column nor row give 0, just like a
  // clear line, so callers must test the alignment themselves.
  int n = 0;
  for (const ListPiece& p : list) {
    if (ax == bx && p.x == ax) {
      if ((p.y > ay && p.y < by) || (p.y > by && p.y < ay)) ++n;
    } else if (ay == by && p.y == ay) {
      if ((p.x > ax && p.x < bx) || (p.x > bx && p.x < ax)) ++n;
    }
  }
  return n;
}

// Tells whether `a` could capture on (kx, ky), with `list` supplying the blockers. It tests one
// attacker against one point instead of generating the attacker's moves.
bool attacks_king(const std::vector<ListPiece>& list, const ListPiece& a, int kx, int ky) {
  const int dx = kx - a.x;
  const int dy = ky - a.y;
  const int adx = std::abs(dx);
  const int ady = std::abs(dy);
  const bool black = a.side == "b";
  switch (a.letter) {
    case 'k':
    case 'r':
      if (dx == 0 && dy == 0) return false;
      // A king attacks like a rook along an open line, which is how two kings facing each other on
      // a bare column count as check.
      return (dx == 0 || dy == 0) && count_between(list, a.x, a.y, kx, ky) == 0;
    case 'n': {
      if (!((adx == 2 && ady == 1) || (adx == 1 && ady == 2))) return false;
      // The blocking point lies next to the knight on its long axis: from (2, 2) to a king on (4,
      // 3), dx is 2 and the leg is (3, 2). A piece of either side there stops the attack.
      const int lx = adx == 2 ? a.x + dx / 2 : a.x;
      const int ly = ady == 2 ? a.y + dy / 2 : a.y;
      return piece_at(list, lx, ly) == nullptr;
    }
    case 'c':
      if ((dx != 0 && dy != 0) || adx + ady <= 1) return false;
      return count_between(list, a.x, a.y, kx, ky) == 1;
    case 'p':
      if (!black) {
        // This side advances towards row 0, so its pawn on (4, 3) attacks (4, 2). Sideways attacks
        // start past the river, on rows 0-4; the black case below mirrors this on rows 5-9.
        if (a.x == kx && a.y == ky + 1) return true;
        return a.y < 5 && a.y == ky && adx == 1;
      }
      if (a.x == kx && a.y == ky - 1) return true;
      return a.y >= 5 && a.y == ky && adx == 1;
    case 'a':
      return adx == 1 && ady == 1 && kx >= 3 && kx <= 5 && (black ? ky < 3 : ky >= 7);
    case 'b':
      if (adx != 2 || ady != 2) return false;
      if (piece_at(list, a.x + dx / 2, a.y + dy / 2)) return false;
      return black ? (ky < 5 && a.y < 5) : (ky >= 5 && a.y >= 5);
    default:
      return false;
  }
}

}  // namespace

Result<ChessPieceInfo> chess_piece_info_from_json(const nlohmann::json& v) {
  // The wording of the usual typed decoders, as for every other argument.
  auto read_u8 = [](const nlohmann::json& j, std::uint8_t& dst) -> std::optional<std::string> {
    if (j.is_number_unsigned() || j.is_number_integer()) {
      // An unsigned value is compared as uint64_t, because a huge one read as int64_t could turn
      // negative. 255 passes, 256 and -1 are invalid values, and 3.0, being a float, is an invalid
      // type.
      const bool fits = j.is_number_unsigned() ? j.get<std::uint64_t>() <= 255
                                               : (j.get<std::int64_t>() >= 0 && j.get<std::int64_t>() <= 255);
      if (!fits) return json_invalid_value(j, "u8");
      dst = static_cast<std::uint8_t>(j.get<std::int64_t>());
      return std::nullopt;
    }
    return json_invalid_type(j, "u8");
  };
  auto read_char = [](const nlohmann::json& j, std::string& dst) -> std::optional<std::string> {
    if (!j.is_string()) return json_invalid_type(j, "a character");
    const auto& s = j.get_ref<const std::string&>();
    // Exactly one UTF-8 encoded character.
    std::size_t len = 0;
    if (!s.empty()) {
      const auto b = static_cast<unsigned char>(s[0]);
      // The lead byte fixes the length the whole text must have: "w" gives 1, a Chinese character
      // such as 红 gives 3. An empty text or a leading continuation byte leaves 0 and is refused.
      len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    }
    if (len == 0 || s.size() != len) return json_invalid_value(j, "a character");
    dst = s;
    return std::nullopt;
  };
  static constexpr const char* KEYS[4] = {"x", "y", "square", "piece_type"};
  ChessPieceInfo out;
  auto read_field = [&](int i, const nlohmann::json& j) -> std::optional<std::string> {
    switch (i) {
      case 0: return read_u8(j, out.x);
      case 1: return read_u8(j, out.y);
      case 2: return read_char(j, out.square);
      default: return read_char(j, out.piece_type);
    }
  };
  if (v.is_object()) {
    // Values in the order of the object's keys, then the first missing key.
    bool seen[4] = {};
    // nlohmann::json sorts object keys by default, so a bad piece_type is reported before a bad x
    // whatever the input order. Unknown keys match nothing and are ignored.
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (int i = 0; i < 4; ++i) {
        if (it.key() != KEYS[i]) continue;
        seen[i] = true;
        if (auto e = read_field(i, it.value())) return Err{*e};
      }
    }
    for (int i = 0; i < 4; ++i)
      if (!seen[i]) return Err{json_missing_field(KEYS[i])};
    return out;
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < 4; ++i) {
      // The length is checked as the elements are read: [1, 2] first validates both numbers and
      // then reports length 2. A bad value among the first four is reported before any surplus.
      if (i >= v.size()) return Err{json_invalid_length(i, "struct ChessPieceInfo with 4 elements")};
      if (auto e = read_field(static_cast<int>(i), v[i])) return Err{*e};
    }
    if (v.size() > 4) return Err{json_invalid_length(v.size(), "fewer elements in array")};
    return out;
  }
  return Err{json_invalid_type(v, "struct ChessPieceInfo")};
}

// Collects candidate points by the piece's movement pattern, then tries each on a copy of the
// board and drops those that leave the mover's king attacked. Candidates may include points held
// by the mover's own side until the last step sorts them out. Malformed entries in `pieces` are
// skipped, while a malformed `selected` is an error.
Result<nlohmann::json> get_point_and_eats(const std::vector<ChessPieceInfo>& pieces,
                                          const ChessPieceInfo& selected) {
  std::vector<ListPiece> list;
  list.reserve(pieces.size());
  for (const ChessPieceInfo& p : pieces)
    if (auto lp = to_list_piece(p)) list.push_back(*lp);
  const auto sel_opt = to_list_piece(selected);
  if (!sel_opt) return Err{"Invalid selected piece"};
  const ListPiece sel = *sel_opt;
  const std::string& own = sel.side;
  const bool red = own == "w";
  const std::string_view king_side = red ? "w" : "b";
  const int x = sel.x;
  const int y = sel.y;

  auto on_board = [](int cx, int cy) { return cx >= 0 && cx <= 8 && cy >= 0 && cy <= 9; };
  auto in_palace_rows = [red](int cy) { return red ? (cy >= 7 && cy <= 9) : (cy >= 0 && cy <= 2); };
  auto in_own_half = [red](int cy) { return red ? (cy >= 5 && cy <= 9) : (cy >= 0 && cy <= 4); };

  std::vector<std::pair<int, int>> cands;
  auto ray_moves = [&](bool cannon) {
    static constexpr int DIRS[4][2] = {{0, 1}, {0, -1}, {1, 0}, {-1, 0}};
    for (const auto& d : DIRS) {
      int cx = x + d[0], cy = y + d[1];
      bool screened = false;
      for (; on_board(cx, cy); cx += d[0], cy += d[1]) {
        const ListPiece* p = piece_at(list, cx, cy);
        if (!p) {
          if (!screened) cands.emplace_back(cx, cy);
          continue;
        }
        // The first piece a cannon meets is only its screen. From (1, 7), with foreign pieces on
        // (1, 2) and (1, 0), the ray towards row 0 offers rows 6 to 3, passes (1, 2), ignores the
        // empty (1, 1) and takes (1, 0).
        if (!cannon || screened) {
          if (p->side != own) cands.emplace_back(cx, cy);
          break;
        }
        screened = true;
      }
    }
  };

  switch (sel.letter) {
    case 'a': {
      static constexpr int S[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
      for (const auto& s : S) {
        const int cx = x + s[0], cy = y + s[1];
        if (cx >= 3 && cx <= 5 && in_palace_rows(cy)) cands.emplace_back(cx, cy);
      }
      break;
    }
    case 'b': {
      static constexpr int S[4][2] = {{2, 2}, {2, -2}, {-2, 2}, {-2, -2}};
      for (const auto& s : S) {
        const int cx = x + s[0], cy = y + s[1];
        if (on_board(cx, cy) && in_own_half(cy) && !piece_at(list, x + s[0] / 2, y + s[1] / 2))
          cands.emplace_back(cx, cy);
      }
      break;
    }
    case 'k': {
      static constexpr int S[4][2] = {{0, 1}, {0, -1}, {1, 0}, {-1, 0}};
      for (const auto& s : S) {
        const int cx = x + s[0], cy = y + s[1];
        if (cx < 3 || cx > 5 || !in_palace_rows(cy)) continue;
        bool ok = true;
        for (const ListPiece& p : list) {
          // `list` still shows the king on its old point, where it can count as a piece in between
          // when it steps straight back. The check on `after` below catches that case.
          if (p.letter == 'k' && p.side != own && p.x == cx && count_between(list, cx, cy, p.x, p.y) == 0) {
            ok = false;
            break;
          }
        }
        if (ok) cands.emplace_back(cx, cy);
      }
      break;
    }
    case 'n': {
      static constexpr int S[8][2] = {{-2, -1}, {-2, 1}, {2, -1}, {2, 1}, {-1, -2}, {1, -2}, {-1, 2}, {1, 2}};
      for (const auto& s : S) {
        const int cx = x + s[0], cy = y + s[1];
        if (!on_board(cx, cy)) continue;
        const int lx = std::abs(s[0]) == 2 ? x + s[0] / 2 : x;
        const int ly = std::abs(s[1]) == 2 ? y + s[1] / 2 : y;
        if (!piece_at(list, lx, ly)) cands.emplace_back(cx, cy);
      }
      break;
    }
    case 'r':
      ray_moves(false);
      break;
    case 'c':
      ray_moves(true);
      break;
    case 'p': {
      const int ay = red ? y - 1 : y + 1;
      if (on_board(x, ay)) cands.emplace_back(x, ay);
      const bool crossed = red ? y < 5 : y >= 5;
      if (crossed) {
        if (x > 0) cands.emplace_back(x - 1, y);
        if (x < 8) cands.emplace_back(x + 1, y);
      }
      break;
    }
    default:
      break;
  }

  nlohmann::json eats = nlohmann::json::array();
  nlohmann::json points = nlohmann::json::array();
  std::vector<ListPiece> after;
  for (const auto& [cx, cy] : cands) {
    after.clear();
    // Plays the move on the copy: the origin is emptied, a foreign piece on the target goes and
    // the mover is added there. The king is looked up afterwards, so that its own move is judged
    // at the new point.
    for (const ListPiece& p : list) {
      if (p.x == x && p.y == y) continue;
      if (p.x == cx && p.y == cy && p.side != own) continue;
      after.push_back(p);
    }
    after.push_back(ListPiece{sel.side, sel.letter, cx, cy});
    const ListPiece* king = nullptr;
    for (const ListPiece& p : after)
      if (p.letter == 'k' && p.side == king_side) {
        king = &p;
        break;
      }
    // Without a king of the mover's side there is nothing to protect, and the candidate stays.
    if (king) {
      bool checked = false;
      for (const ListPiece& p : after)
        if (p.side != own && attacks_king(after, p, king->x, king->y)) {
          checked = true;
          break;
        }
      if (checked) continue;
    }
    // Looked up in the position before the move, since in `after` the mover itself holds the
    // point. An own piece there puts the target in neither list.
    const ListPiece* there = piece_at(list, cx, cy);
    const std::string text = std::to_string(cx) + "," + std::to_string(cy);
    if (!there)
      points.push_back(text);
    else if (there->side != own)
      eats.push_back(text);
  }
  return nlohmann::json{{"eats", std::move(eats)}, {"points", std::move(points)}};
}

}  // namespace zentho::records
