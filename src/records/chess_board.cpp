#include "records/chess_board.h"

#include <cstring>

namespace zentho::records {

namespace {

// Length of the whitespace character at text[i], or 0.
std::size_t whitespace_len(std::string_view t, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(t[i]);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 < 0x80) return 0;
  const std::size_t left = t.size() - i;
  if (b0 == 0xC2 && left >= 2) {
    const auto b1 = static_cast<unsigned char>(t[i + 1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (left < 3) return 0;
  const auto b1 = static_cast<unsigned char>(t[i + 1]);
  const auto b2 = static_cast<unsigned char>(t[i + 2]);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE2) {
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;                                        // U+2000..200A, 2028, 2029, 202F
    return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;         // U+205F
  }
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

constexpr PieceCode letter_code(char ch) {
  switch (ch) {
    case 'K': return RED | KING;
    case 'A': return RED | ADVISOR;
    case 'B': return RED | ELEPHANT;
    case 'N': return RED | HORSE;
    case 'R': return RED | CHARIOT;
    case 'C': return RED | CANNON;
    case 'P': return RED | SOLDIER;
    case 'k': return BLACK | KING;
    case 'a': return BLACK | ADVISOR;
    case 'b': return BLACK | ELEPHANT;
    case 'n': return BLACK | HORSE;
    case 'r': return BLACK | CHARIOT;
    case 'c': return BLACK | CANNON;
    case 'p': return BLACK | SOLDIER;
    default: return 0;
  }
}

struct ZobristTable {
  std::uint64_t keys[14][90];
  std::uint64_t side;
  // The key of each cell value by its low four bits (the type and the red bit are all the
  // hash looks at); 0 for a value without a type, so empty cells add nothing.
  std::uint64_t by_code[16][90];
  ZobristTable() {
    std::uint64_t x = 0x123456789abcdef0ULL;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    for (auto& row : keys)
      for (auto& k : row) k = next();
    side = next();
    for (int c = 0; c < 16; ++c)
      for (int i = 0; i < 90; ++i) {
        const int t = c & TYPE_MASK;
        const int colour = (c & RED) ? 0 : 1;
        by_code[c][i] = t ? keys[colour * 7 + t - 1][i] : 0;
      }
  }
};

const ZobristTable& zobrist_keys() {
  static const ZobristTable table;  // ZOBRIST_KEYS, built once on first use
  return table;
}

}  // namespace

std::vector<std::string_view> split_unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (i < text.size()) {
    const std::size_t ws = whitespace_len(text, i);
    if (ws) {
      if (in_word) words.push_back(text.substr(start, i - start));
      in_word = false;
      i += ws;
    } else {
      if (!in_word) start = i;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

namespace {

// The next word of the text at or after `i` (empty when there is none); `i` moves past it.
std::string_view next_word(std::string_view t, std::size_t& i) {
  while (i < t.size()) {
    const std::size_t ws = whitespace_len(t, i);
    if (!ws) break;
    i += ws;
  }
  const std::size_t start = i;
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c > 0x20 && c < 0x80) ++i;  // the usual case: a visible ASCII character
    else if (whitespace_len(t, i)) break;
    else ++i;
  }
  return t.substr(start, i - start);
}

}  // namespace

namespace {

// What a byte of a FEN placement means: a piece code (8..23), kFenEmpty | n for n empty
// files, kFenSlash, or 0 for a byte that has no place in a placement.
constexpr std::uint8_t kFenEmpty = 0x40;
constexpr std::uint8_t kFenSlash = 0x80;
constexpr std::array<std::uint8_t, 256> fen_bytes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = letter_code(static_cast<char>(c));
  for (int d = 1; d <= 9; ++d) t[static_cast<std::size_t>('0' + d)] = static_cast<std::uint8_t>(kFenEmpty | d);
  t['/'] = kFenSlash;
  return t;
}
constexpr std::array<std::uint8_t, 256> kFenBytes = fen_bytes();

}  // namespace

std::optional<Board> parse_fen_board(std::string_view fen) {
  // The first word is the placement, read as it is found: ten ranks of nine files, top rank
  // first, split by '/'. The second word is the side to move; later words do not count.
  std::size_t at = 0;
  while (at < fen.size()) {
    const std::size_t ws = whitespace_len(fen, at);
    if (!ws) break;
    at += ws;
  }
  Board board;
  int row = 0;
  int file = 0;
  bool any = false;
  for (; at < fen.size(); ++at) {
    const std::uint8_t t = kFenBytes[static_cast<unsigned char>(fen[at])];
    if (!t) {
      if (whitespace_len(fen, at)) break;  // the end of the placement
      return std::nullopt;
    }
    any = true;
    if (t == kFenSlash) {
      if (file != 9 || ++row >= 10) return std::nullopt;
      file = 0;
    } else if (t & kFenEmpty) {
      file += t & 15;
      if (file > 9) return std::nullopt;
    } else {
      if (file >= 9) return std::nullopt;
      board[(9 - row) * 9 + file] = t;
      ++file;
    }
  }
  if (!any || file != 9 || row != 9) return std::nullopt;
  const std::string_view side_word = next_word(fen, at);
  if (side_word.size() != 1) return std::nullopt;
  switch (side_word[0]) {
    case 'w': case 'W': case 'r': case 'R': board.set_side(RED); break;
    case 'b': case 'B': board.set_side(BLACK); break;
    default: return std::nullopt;
  }
  return board;
}

std::string board_to_fen(const Board& board) {
  static constexpr char LETTERS[] = "?KABNRCP";
  std::string out;
  out.reserve(64);
  for (int rank = 9; rank >= 0; --rank) {
    int empty = 0;
    for (int file = 0; file < 9; ++file) {
      const PieceCode c = board[rank * 9 + file];
      if (c == 0) {
        ++empty;
        continue;
      }
      if (empty) out.push_back(static_cast<char>('0' + empty));
      empty = 0;
      char letter = LETTERS[piece_type(c)];
      if (piece_color(c) != RED && letter != '?') letter = static_cast<char>(letter - 'A' + 'a');
      out.push_back(letter);
    }
    if (empty) out.push_back(static_cast<char>('0' + empty));
    if (rank) out.push_back('/');
  }
  out += board.side() == RED ? " w" : " b";
  return out;
}

std::string piece_code_text(PieceCode code) {
  static constexpr char LETTERS[] = "?kabnrcp";
  std::string out(2, ' ');
  out[0] = piece_color(code) == RED ? 'w' : 'b';
  out[1] = LETTERS[piece_type(code)];
  return out;
}

std::uint64_t board_zobrist_hash(const Board& board) {
  const ZobristTable& z = zobrist_keys();
  std::uint64_t h = 0;
  // Eight cells at a time, so runs of empty cells cost one test.
  int i = 0;
  for (; i + 8 <= BOARD_CELLS; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, board.cells.data() + i, sizeof word);
    if (!word) continue;
    for (int j = i; j < i + 8; ++j) h ^= z.by_code[board[j] & 15][j];
  }
  for (; i < BOARD_CELLS; ++i) h ^= z.by_code[board[i] & 15][i];
  if (board.side() == BLACK) h ^= z.side;
  return h;
}

std::uint64_t zobrist_side_key() { return zobrist_keys().side; }

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  for (const auto w : split_unicode_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

std::optional<Board> board_with_both_kings(std::string_view fen) {
  auto board = parse_fen_board(fen);
  if (!board) return std::nullopt;
  const auto* cells = board->cells.data();
  if (!std::memchr(cells, RED_KING, BOARD_CELLS) || !std::memchr(cells, BLACK_KING, BOARD_CELLS))
    return std::nullopt;
  return board;
}

}  // namespace zentho::records
