// Targets of a picked-up piece on the front end's piece list.

#include <cstdlib>
#include <string>

#include "records/chess_rules.h"

namespace zentho::records {

namespace {

struct ListPiece {
  char side;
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
  if (p.x >= 9 || p.y >= 10 || p.piece_type.size() != 1 || !valid_letter(p.piece_type[0]) ||
      p.square.size() != 1)
    return std::nullopt;
  return ListPiece{p.square[0], p.piece_type[0], p.x, p.y};
}

const ListPiece* piece_at(const std::vector<ListPiece>& list, int x, int y) {
  for (const ListPiece& p : list)
    if (p.x == x && p.y == y) return &p;
  return nullptr;
}

// Pieces strictly between two points of one column or row.
int count_between(const std::vector<ListPiece>& list, int ax, int ay, int bx, int by) {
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

bool attacks_king(const std::vector<ListPiece>& list, const ListPiece& a, int kx, int ky) {
  const int dx = kx - a.x;
  const int dy = ky - a.y;
  const int adx = std::abs(dx);
  const int ady = std::abs(dy);
  const bool black = a.side == 'b';
  switch (a.letter) {
    case 'k':
    case 'r':
      if (dx == 0 && dy == 0) return false;
      return (dx == 0 || dy == 0) && count_between(list, a.x, a.y, kx, ky) == 0;
    case 'n': {
      if (!((adx == 2 && ady == 1) || (adx == 1 && ady == 2))) return false;
      const int lx = adx == 2 ? a.x + dx / 2 : a.x;
      const int ly = ady == 2 ? a.y + dy / 2 : a.y;
      return piece_at(list, lx, ly) == nullptr;
    }
    case 'c':
      if ((dx != 0 && dy != 0) || adx + ady <= 1) return false;
      return count_between(list, a.x, a.y, kx, ky) == 1;
    case 'p':
      if (!black) {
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
  ChessPieceInfo out;
  auto read_u8 = [](const nlohmann::json& j, const char* key, std::uint8_t& dst) -> std::optional<std::string> {
    if (!j.is_number_integer()) return std::string("`") + key + "` must be an integer 0..255";
    if (j.is_number_unsigned()) {
      const auto n = j.get<std::uint64_t>();
      if (n > 255) return std::string("`") + key + "` must be an integer 0..255";
      dst = static_cast<std::uint8_t>(n);
      return std::nullopt;
    }
    const auto n = j.get<std::int64_t>();
    if (n < 0 || n > 255) return std::string("`") + key + "` must be an integer 0..255";
    dst = static_cast<std::uint8_t>(n);
    return std::nullopt;
  };
  auto read_char = [](const nlohmann::json& j, const char* key, std::string& dst) -> std::optional<std::string> {
    if (!j.is_string()) return std::string("`") + key + "` must be a one-character string";
    const auto& s = j.get_ref<const std::string&>();
    // Exactly one UTF-8 encoded character.
    std::size_t len = 0;
    if (!s.empty()) {
      const auto b = static_cast<unsigned char>(s[0]);
      len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    }
    if (len == 0 || s.size() != len) return std::string("`") + key + "` must be a one-character string";
    dst = s;
    return std::nullopt;
  };
  const nlohmann::json* fields[4];
  if (v.is_object()) {
    static constexpr const char* KEYS[4] = {"x", "y", "square", "piece_type"};
    for (int i = 0; i < 4; ++i) {
      auto it = v.find(KEYS[i]);
      if (it == v.end()) return Err{std::string("missing field `") + KEYS[i] + "`"};
      fields[i] = &*it;
    }
  } else if (v.is_array()) {
    if (v.size() != 4) return Err{"expected an array of 4 elements"};
    for (int i = 0; i < 4; ++i) fields[i] = &v[static_cast<std::size_t>(i)];
  } else {
    return Err{"expected a piece object"};
  }
  if (auto e = read_u8(*fields[0], "x", out.x)) return Err{*e};
  if (auto e = read_u8(*fields[1], "y", out.y)) return Err{*e};
  if (auto e = read_char(*fields[2], "square", out.square)) return Err{*e};
  if (auto e = read_char(*fields[3], "piece_type", out.piece_type)) return Err{*e};
  return out;
}

Result<nlohmann::json> get_point_and_eats(const std::vector<ChessPieceInfo>& pieces,
                                          const ChessPieceInfo& selected) {
  std::vector<ListPiece> list;
  list.reserve(pieces.size());
  for (const ChessPieceInfo& p : pieces)
    if (auto lp = to_list_piece(p)) list.push_back(*lp);
  const auto sel_opt = to_list_piece(selected);
  if (!sel_opt) return Err{"Invalid selected piece"};
  const ListPiece sel = *sel_opt;
  const char own = sel.side;
  const bool red = own == 'w';
  const char king_side = red ? 'w' : 'b';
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
    if (king) {
      bool checked = false;
      for (const ListPiece& p : after)
        if (p.side != own && attacks_king(after, p, king->x, king->y)) {
          checked = true;
          break;
        }
      if (checked) continue;
    }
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
