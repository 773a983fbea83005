/*
 * Decodes a CBR record image, either alone through parse_cbr_bytes or as a block inside a classic
 * CBL library. Byte 19 selects version 1 or 2, and with it the field offsets, the place of the
 * board and the way squares are coded. parse_cbr_header and parse_cbr_moves read the same bytes
 * independently, so a caller can list headers without building trees. chess_info_from_header later
 * joins a header with a flat list of moves.
 */
#include "records/file_cbr.h"

#include "records/chess_util.h"
#include "records/file_xqf.h"

namespace zentho::records {

// `width` is in bytes. Reading stops at a zero unit, at the width or at the end of the data, so an
// offset past the end gives an empty string.
std::string read_utf16_field(ByteSpan b, std::size_t offset, std::size_t width) {
  std::string out;
  std::size_t units = width / 2;
  char32_t pending_high = 0;
  for (std::size_t k = 0; k < units; ++k) {
    std::size_t at = offset + 2 * k;
    if (at >= b.size() || b.size() - at < 2) break;
    char32_t u = static_cast<char32_t>(b[at] | (b[at + 1] << 8));
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF) {
      pending_high = u;  // an earlier unpaired high surrogate is dropped
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A low surrogate with no high one
      // before it adds nothing.
      if (pending_high) append_utf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (u - 0xDC00));
      pending_high = 0;
      continue;
    }
    pending_high = 0;
    append_utf8(out, u);
  }
  return out;
}

std::string read_cbr_ecco(ByteSpan b, std::size_t offset) {
  if (b.size() < offset + 3) return {};
  std::string text = decode_utf8_lossy(b.subspan(offset, 3));
  return extract_ecco_code(text);
}

namespace {

// Byte offsets within the record; the initialisers below are positional, so the order of the
// members matters.
struct Layout {
  std::size_t title, event, round, category, table, date, site, red_player, red_team, red_time,
      black_player, black_team, black_time, referee, recorder, author, ecco, result;
};

// The zeros stand for referee and recorder, which parse_cbr_header does not read in version 1.
constexpr Layout kV1{52, 564, 628, 692, 724, 756, 820, 948, 1012, 1076, 1172, 1236, 1300, 0, 0, 1524, 1780, 1820};
// Against version 1 the offsets up to black_time are 128 higher, and those from author on 256
// higher.
constexpr Layout kV2{180, 692, 756, 820, 852, 884, 948, 1076, 1140, 1204, 1300, 1364, 1428, 1524, 1588, 1780, 2036, 2076};

// Codes 17 to 23 are the red pieces and 33 to 39 the black ones in the same order: 21 gives 'K',
// 37 gives 'k'. Other codes below 40 count as an empty cell.
char board_letter(std::uint8_t code) {
  if (code >= 40) return '.';
  static const char red[] = "RNBAKCP";
  if (code >= 17 && code <= 23) return red[code - 17];
  if (code >= 33 && code <= 39) return static_cast<char>(red[code - 33] + ('a' - 'A'));
  return '*';
}

std::uint32_t u32le(ByteSpan b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Cells run row by row from the top while ranks count from the bottom: 0 is "a9", 85 is "e0".
// Needs cell < 90.
std::string cell_name(std::uint8_t cell) {
  std::string s;
  s.push_back(static_cast<char>('a' + cell % 9));
  s.push_back(static_cast<char>('0' + (9 - cell / 9)));
  return s;
}

}  // namespace

// An unknown version gives a blank header rather than an error. Fields past the end of a short
// record come out empty, and the result becomes "*".
GameHeader parse_cbr_header(ByteSpan b) {
  GameHeader h;
  if (b.size() < 20 || (b[19] != 1 && b[19] != 2)) return h;
  bool v2 = b[19] == 2;
  const Layout& L = v2 ? kV2 : kV1;
  h.title = read_utf16_field(b, L.title, 128);
  h.event = read_utf16_field(b, L.event, 64);
  h.round = read_utf16_field(b, L.round, 64);
  h.category = read_utf16_field(b, L.category, 32);
  h.table = read_utf16_field(b, L.table, 32);
  h.date = read_utf16_field(b, L.date, 64);
  h.site = read_utf16_field(b, L.site, 64);
  h.red_player = read_utf16_field(b, L.red_player, 64);
  h.red_team = read_utf16_field(b, L.red_team, 64);
  h.red_time = read_utf16_field(b, L.red_time, 64);
  h.black_player = read_utf16_field(b, L.black_player, 64);
  h.black_team = read_utf16_field(b, L.black_team, 64);
  h.black_time = read_utf16_field(b, L.black_time, 64);
  if (v2) {
    h.referee = read_utf16_field(b, L.referee, 64);
    h.recorder = read_utf16_field(b, L.recorder, 64);
  }
  h.author = read_utf16_field(b, L.author, 64);
  h.ecco = read_cbr_ecco(b, L.ecco);
  if (L.result < b.size()) {
    switch (b[L.result]) {
      case 1: h.result = "1-0"; break;
      case 2: h.result = "0-1"; break;
      case 3: h.result = "1/2-1/2"; break;
      default: h.result = "*";
    }
  } else {
    h.result = "*";
  }
  return h;
}

// Fails if the version is unknown or the board is cut off. Damage in the moves merely ends the
// reading, and the tree built so far is returned.
std::optional<GameTree> parse_cbr_moves(ByteSpan b) {
  if (b.size() < 20 || (b[19] != 1 && b[19] != 2)) return std::nullopt;
  bool v2 = b[19] == 2;
  std::size_t base = v2 ? 256 : 0;
  if (b.size() < base + 1864 + 90) return std::nullopt;
  std::string cells(90, '*');
  for (std::size_t i = 0; i < 90; ++i) cells[i] = board_letter(b[base + 1864 + i]);
  GameTree tree(cells_to_fen(cells) + (b[base + 1856] == 2 ? " b" : " w"));

  const std::size_t len = b.size();
  std::size_t pos = base + 1958;
  NodeIndex cur = GameTree::root();
  std::vector<NodeIndex> stack;
  while (pos + 3 < len && tree.size() <= kMaxGameNodes) {
    std::uint8_t flags = b[pos];
    // Bit 1 ends the line, bit 2 says another move from the same position comes later, and bit 4
    // says a comment length and text follow the 4 fixed bytes.
    if (flags > 7) break;
    std::string comment;
    std::size_t rec = 4;
    if (flags & 4) {
      if (pos + 7 >= len) break;
      std::size_t n = u32le(b, pos + 4);
      std::size_t remain = len - (pos + 8);
      // A length beyond the data is cut to what is left, which makes this the last record read.
      if (n > remain) n = remain;
      comment = read_utf16_field(b.subspan(pos + 8, n), 0, n);
      rec = 8 + n;
    }
    std::uint8_t fb = b[pos + 2], tb = b[pos + 3];
    // Equal squares mark the comment of the start position, not a move; a second such record stops
    // the reading.
    if (fb == tb) {
      if (tree[GameTree::root()].comment) break;
      tree[GameTree::root()].comment = std::move(comment);
      if (flags & 1) break;
    } else {
      std::string text;
      if (!v2) {
        // Version 1 packs column and row into nibbles with rows from the top: 0x77 is first "h7",
        // then flipped to "h2". A row above 9 makes the text longer than 4 characters and skips
        // the flip.
        text.push_back(static_cast<char>('a' + fb / 16));
        text += std::to_string(fb % 16);
        text.push_back(static_cast<char>('a' + tb / 16));
        text += std::to_string(tb % 16);
        if (text.size() == 4) {
          text[1] = static_cast<char>('0' + (9 - (text[1] - '0')));
          text[3] = static_cast<char>('0' + (9 - (text[3] - '0')));
        }
      } else {
        if (fb >= 90 || tb >= 90) break;
        text = cell_name(fb) + cell_name(tb);
      }
      NodeIndex node = tree.add_child(cur, std::move(comment), std::move(text));
      if (!(flags & 1)) {
        // The parent is saved, not the new node, because the later variation hangs from the
        // parent. With flags 0, 2, 1, 1 for moves A, B, C, D, A is pushed at B and popped after C,
        // so D becomes a sibling of B. A move with both bits leaves `cur` alone, and the next
        // record is its sibling.
        if (flags & 2) stack.push_back(cur);
        cur = node;
      } else if (!(flags & 2)) {
        if (stack.empty()) {
          cur = GameTree::root();
        } else {
          cur = stack.back();
          stack.pop_back();
        }
      }
    }
    pos += rec;
    if (pos >= len) break;
  }

  // The colour of the piece on the first move's start square overrides the side to move stored in
  // the record. A lower-case letter means black; an empty cell falls to white.
  if (tree.has_children(GameTree::root())) {
    const auto& first = tree[tree[GameTree::root()].first_child];
    auto idx = square_index(std::string_view(*first.move_text).substr(0, 2));
    if (idx) {
      std::string& rf = tree[GameTree::root()].fen;
      std::string ex = expand_fen_cells(rf);
      char c = *idx < ex.size() ? ex[*idx] : '*';
      bool black = c >= 'a' && c <= 'z';
      rf = rf.substr(0, rf.find(' ')) + (black ? " b" : " w");
    }
  }
  return tree;
}

std::optional<CbrGame> parse_cbr_bytes(ByteSpan b) {
  if (b.size() < 20 || (b[19] != 1 && b[19] != 2)) return std::nullopt;
  // 1954 is 1864 + 90, the end of the board in version 1; version 2 adds 256.
  if (b.size() < (b[19] == 1 ? 1954u : 2210u)) return std::nullopt;
  CbrGame g{parse_cbr_header(b), GameTree()};
  auto tree = parse_cbr_moves(b);
  if (!tree) return std::nullopt;
  g.tree = std::move(*tree);
  return g;
}

// The header's initial_comment is not carried over: for compact games load_cbl_entry_game has
// already put it in the note of the root move.
ChessInfo chess_info_from_header(const GameHeader& h, std::vector<Move> moves) {
  ChessInfo info;
  info.title = h.title;
  info.moves = std::move(moves);
  info.ecco = h.ecco;
  info.chess_nature = h.chess_nature;
  info.author = h.author;
  info.result = h.result;
  info.red_player = h.red_player;
  info.black_player = h.black_player;
  info.red_team = h.red_team;
  info.black_team = h.black_team;
  info.red_time = h.red_time;
  info.black_time = h.black_time;
  info.event = h.event;
  info.site = h.site;
  info.category = h.category;
  info.date = h.date;
  info.round = h.round;
  info.table = h.table;
  info.referee = h.referee;
  info.recorder = h.recorder;
  info.position = 0;
  return info;
}

}  // namespace zentho::records
