/*
 * Reads XQF bytes into a header and a move tree, and writes a ChessInfo back as an XQF file. The
 * reader derives its keys from the header, places the 32 pieces, unscrambles everything behind the
 * header and then follows the records in file order, where two flag bits per record say whether a
 * continuation and a sibling follow. The writer lays down the same pre-order sequence from the
 * moves' id links, so the flags it sets and the stack the reader keeps must agree. Cell strings of
 * 90 characters, top row first, are the common form between FEN text and piece slots in both
 * directions.
 */
#include "records/file_xqf.h"

#include <algorithm>
#include <array>

#include "records/move_tree.h"
#include "records/result_text.h"

namespace zentho::records {

namespace {

// Reads four bytes, lowest first. It does no bounds check, so callers test that at + 4 stays
// inside the span.
std::uint32_t u32le(ByteSpan b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The arithmetic runs in unsigned and only the low eight bits are kept. A zero `prev` gives zero
// whatever the seed is.
std::uint8_t key_step(std::uint8_t seed, std::uint8_t prev) {
  unsigned s = seed;
  return static_cast<std::uint8_t>(((s * s) * 54u + 221u) * prev);
}

std::string_view trim_ascii_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// A byte-order mark decides before GBK is considered, and the decoder gets only the bytes behind
// the mark. Empty input matches no mark and goes to decode_gbk.
std::string decode_bom_or_gbk(ByteSpan b) {
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return decode_utf8_lossy(b.subspan(3));
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return decode_utf16(b.subspan(2), true);
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return decode_utf16(b.subspan(2), false);
  return decode_gbk(b);
}

// The first byte is the length in bytes, not characters. A length that runs past the end gives an
// empty text instead of a shortened one; a text ending exactly at the last byte is accepted.
std::string read_pascal_string(ByteSpan bytes, std::size_t offset) {
  if (offset >= bytes.size()) return {};
  std::size_t n = bytes[offset];
  if (n == 0 || offset + 1 + n > bytes.size()) return {};
  return decode_bom_or_gbk(bytes.subspan(offset + 1, n));
}

// Ranks count from the bottom while cells start at the top row, so the rank is turned over: "h2"
// gives (9 - 2) * 9 + 7 = 70.
std::optional<std::size_t> square_index(std::string_view p) {
  if (p.size() != 2 || p[0] < 'a' || p[0] > 'i' || p[1] < '0' || p[1] > '9') return std::nullopt;
  return static_cast<std::size_t>(9 - (p[1] - '0')) * 9 + static_cast<std::size_t>(p[0] - 'a');
}

// The result is not forced to 90 cells. A side field passed along stays behind the cells, so
// callers bound their index. "9/4k4" puts the king at index 13, row 1 and column 4.
std::string expand_fen_cells(std::string_view fen) {
  std::string out;
  out.reserve(96);
  for (char c : fen) {
    if (c == '/') continue;
    if (c >= '1' && c <= '9') {
      out.append(static_cast<std::size_t>(c - '0'), '*');
      continue;
    }
    if (c == 'H') c = 'N';
    else if (c == 'E') c = 'B';
    else if (c == 'h') c = 'n';
    else if (c == 'e') c = 'b';
    out.push_back(c);
  }
  return out;
}

// Cells beyond the end of a short input count as empty, so the result has ten full rows in any
// case. The row "**p*****P" becomes "2p5P".
std::string cells_to_fen(std::string_view cells) {
  std::string out;
  for (std::size_t row = 0; row < 10; ++row) {
    if (row) out.push_back('/');
    // Starts anew in each row, so a run never crosses a "/" and never exceeds 9, which keeps it a
    // single digit.
    int run = 0;
    for (std::size_t col = 0; col < 9; ++col) {
      std::size_t i = row * 9 + col;
      char c = i < cells.size() ? cells[i] : '*';
      if (c == '*') {
        ++run;
        continue;
      }
      if (run) out.push_back(static_cast<char>('0' + run));
      run = 0;
      out.push_back(c);
    }
    if (run) out.push_back(static_cast<char>('0' + run));
  }
  return out;
}

// Only a short header is an error. Damage in the records ends the walk early and the tree built so
// far is returned.
Result<XqfGame> parse_xqf_bytes(ByteSpan b) {
  if (b.size() < XQF_HEADER_SIZE) return Err{"XQF 文件不完整：不足 1024 字节"};
  XqfGame game;
  XqfHeader& h = game.header;
  h.title = read_pascal_string(b, 80);
  h.event = read_pascal_string(b, 208);
  h.date = read_pascal_string(b, 272);
  h.site = read_pascal_string(b, 288);
  h.red_player = read_pascal_string(b, 304);
  h.black_player = read_pascal_string(b, 320);
  h.time_control = read_pascal_string(b, 336);
  h.red_time = read_pascal_string(b, 400);
  h.black_time = read_pascal_string(b, 416);
  h.author = read_pascal_string(b, 480);
  h.result_code = b[51];
  h.game_type = b[64];

  const std::uint8_t version = b[2];
  const bool scrambled = version >= 11;
  std::uint8_t square_key = 0, from_key = 0, to_key = 0;
  std::uint32_t comment_key = 0;
  std::array<std::uint8_t, 32> body_key{};
  if (scrambled) {
    // The three keys form a chain: each one is the `prev` of the next, so their order cannot
    // change.
    square_key = key_step(b[13], b[13]);
    from_key = key_step(b[14], square_key);
    to_key = key_step(b[15], from_key);
    // Lies between 767 and 32766. It is subtracted from stored comment lengths, not from comment
    // text.
    comment_key = ((static_cast<std::uint32_t>(b[12]) * 256u + b[13]) % 32000u) + 767u;
    std::uint8_t k[4] = {static_cast<std::uint8_t>((b[12] & b[3]) | b[8]),
                         static_cast<std::uint8_t>((b[13] & b[3]) | b[9]),
                         static_cast<std::uint8_t>((b[14] & b[3]) | b[10]),
                         static_cast<std::uint8_t>((b[15] & b[3]) | b[11])};
    // Byte i of the key text is masked with k[i % 4]; the resulting 32 bytes repeat over the whole
    // body.
    for (std::size_t i = 0; i < 32; ++i)
      body_key[i] = static_cast<std::uint8_t>(XQF_KEY_TEXT[i]) & k[i % 4];
  }

  std::string cells(90, '*');
  for (std::size_t i = 0; i < 32; ++i) {
    // The cast makes the subtraction wrap modulo 256, as the key may be larger than the stored
    // byte.
    std::uint8_t s = scrambled ? static_cast<std::uint8_t>(b[16 + i] - square_key) : b[16 + i];
    // Version 11 stores the squares in slot order (its real files only decode that way);
    // the slot rotation starts with version 12.
    std::size_t slot = version >= 12 ? (square_key + 1u + i) % 32u : i;
    // A square byte is file * 10 + rank, with rank 0 at the bottom: 40 gives cell (9 - 0) * 9 + 4
    // = 85. Values from 90 up mean the piece is not on the board.
    if (s < 90) cells[(9 - s % 10) * 9 + s / 10] = PIECE_SLOT_LETTERS[slot];
  }
  std::string fen = cells_to_fen(cells) + (b[50] == 1 ? " b" : " w");
  game.tree = GameTree(fen);
  GameTree& tree = game.tree;

  std::vector<std::uint8_t> body(b.begin() + XQF_HEADER_SIZE, b.end());
  // Key positions count from the first byte after the header, not from the start of the file.
  if (scrambled)
    for (std::size_t k = 0; k < body.size(); ++k)
      body[k] = static_cast<std::uint8_t>(body[k] - body_key[k % 32]);
  ByteSpan bd(body);
  const std::size_t len = bd.size();

  std::size_t pos = 0;
  NodeIndex cur = GameTree::root();
  // Holds one parent for each variation still to come: the node to return to when the line being
  // read ends.
  std::vector<NodeIndex> stack;
  // A record needs at least its two square bytes and its flags. The size test stops the tree from
  // growing far past kMaxGameNodes.
  while (pos + 2 < len && tree.size() <= kMaxGameNodes) {
    std::uint8_t flags = bd[pos + 2];
    bool cont, var;
    std::uint64_t n = 0, rec;
    // Before version 11 the halves of the flag byte carry the two marks and every record has a
    // length field, so it takes at least 8 bytes. Later versions have a length field only when bit
    // 0x20 is set, and 4 bytes otherwise.
    if (!scrambled) {
      cont = (flags & 0xF0) != 0;
      var = (flags & 0x0F) != 0;
      n = pos + 8 <= len ? u32le(bd, pos + 4) : 0;
      rec = 8 + n;
    } else {
      cont = (flags & 0x80) != 0;
      var = (flags & 0x40) != 0;
      if (flags & 0x20) {
        std::uint32_t raw = pos + 8 <= len ? u32le(bd, pos + 4) : 0;
        // The difference wraps in 32 bits, so a stored value below the key becomes a huge length.
        // The comment is then skipped and the record size test below ends the walk. `n` has 64
        // bits so that adding it to `pos` cannot overflow.
        n = static_cast<std::uint32_t>(raw - comment_key);
        rec = 8 + n;
      } else {
        rec = 4;
      }
    }
    std::optional<std::string> comment;
    if (n != 0 && pos + 8 + n <= len) comment = decode_bom_or_gbk(bd.subspan(pos + 8, n));

    // The first record stands for the start position: its comment goes to the root and its square
    // bytes are not read as a move.
    if (pos == 0) {
      if (comment && !comment->empty()) tree[GameTree::root()].comment = std::move(comment);
      if (!cont) break;
    } else {
      // Undoes the key and the fixed offset, wrapping at 256. With zero keys the bytes 96 and 74
      // give 72 and 42, the move "h2e2".
      auto from = static_cast<std::uint8_t>(bd[pos] - from_key - 24);
      auto to = static_cast<std::uint8_t>(bd[pos + 1] - to_key - 32);
      std::string text;
      text.push_back(static_cast<char>('a' + from / 10));
      text.push_back(static_cast<char>('0' + from % 10));
      text.push_back(static_cast<char>('a' + to / 10));
      text.push_back(static_cast<char>('0' + to % 10));
      NodeIndex node = tree.add_child(cur, comment ? std::move(comment) : std::string(), std::move(text));
      // With both marks set the continuation comes first, so the parent is kept for the sibling
      // that follows the whole subtree. With only the sibling mark `cur` stays, as the next record
      // hangs on the same parent. With neither, the line is over and the latest waiting parent
      // takes over.
      if (cont) {
        if (var) stack.push_back(cur);
        cur = node;
      } else if (!var) {
        if (stack.empty()) break;
        cur = stack.back();
        stack.pop_back();
      }
    }
    // `pos` is below `len` here, so the difference cannot wrap. A record ending exactly at the end
    // is accepted and the loop condition stops the walk.
    if (rec > len - pos) break;
    pos += static_cast<std::size_t>(rec);
  }

  // The colour of the piece on the first move's starting square overrides the side byte of the
  // header. An empty square counts as red to move, and a square off the board leaves the header's
  // side in place.
  if (tree.has_children(GameTree::root())) {
    const auto& first = tree[tree[GameTree::root()].first_child];
    auto idx = square_index(std::string_view(*first.move_text).substr(0, 2));
    if (idx) {
      std::string& rf = tree[GameTree::root()].fen;
      std::string placement = rf.substr(0, rf.find(' '));
      std::string ex = expand_fen_cells(rf);
      char c = *idx < ex.size() ? ex[*idx] : '*';
      bool black = c >= 'a' && c <= 'z';
      rf = placement + (black ? " b" : " w");
    }
  }
  return game;
}

// Result codes outside 1 to 3 read as "*", and a game type of 4 or more leaves the nature unset.
ChessInfo chess_info_from_xqf(const XqfHeader& h, std::vector<Move> moves) {
  ChessInfo info;
  info.title = h.title;
  info.event = h.event;
  info.date = h.date;
  info.site = h.site;
  info.red_player = h.red_player;
  info.black_player = h.black_player;
  info.time_control = h.time_control;
  info.red_time = h.red_time;
  info.black_time = h.black_time;
  info.author = h.author;
  switch (h.result_code) {
    case 1: info.result = "1-0"; break;
    case 2: info.result = "0-1"; break;
    case 3: info.result = "1/2-1/2"; break;
    default: info.result = "*";
  }
  static const char* const kTypes[] = {"全局", "布局", "中局", "残局"};
  if (h.game_type < 4) info.chess_nature = kTypes[h.game_type];
  info.moves = std::move(moves);
  info.position = 0;
  return info;
}

// ---- writer ----

void put_pascal_string(std::vector<std::uint8_t>& buffer, std::size_t offset, std::string_view text,
                       std::size_t width) {
  // One byte of the width goes to the length, and that byte can express at most 255, so the width
  // must not exceed 256.
  std::size_t limit = width > 0 ? width - 1 : 0;
  std::string kept;
  for (auto& ch : encode_gbk_chars(text)) {
    // Stops at the first character that does not fit, even if a later, shorter one would, so the
    // kept text is a true beginning of the original. A width of 16 holds seven two-byte
    // characters.
    if (kept.size() + ch.size() > limit) break;
    kept += ch;
  }
  std::size_t need = offset + 1 + kept.size();
  if (buffer.size() < need) buffer.resize(need, 0);
  buffer[offset] = static_cast<std::uint8_t>(kept.size());
  std::copy(kept.begin(), kept.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset + 1));
}

namespace {

// One leading "+" is accepted, but a "+" alone is an invalid digit. Testing the range after each
// digit keeps `v` small however long the text is.
Result<std::uint8_t> parse_u8_part(std::string_view s, const char* which) {
  std::string prefix = std::string("Failed to parse ") + which + ": ";
  if (s.empty()) return Err{prefix + "cannot parse integer from empty string"};
  std::string_view digits = s;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return Err{prefix + "invalid digit found in string"};
  }
  // Digits are taken from the left and the first fault met is the one reported, so "300x"
  // is too large while "30x0" has an invalid digit.
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err{prefix + "invalid digit found in string"};
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return Err{prefix + "number too large to fit in target type"};
  }
  return static_cast<std::uint8_t>(v);
}

}  // namespace

// Exactly one comma is required and blanks are not skipped. The range goes up to 255, so callers
// check the board limits themselves.
Result<std::pair<std::uint8_t, std::uint8_t>> parse_xy(std::string_view text) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos)
    return Err{"Invalid coordinate format"};
  auto x = parse_u8_part(text.substr(0, comma), "x");
  if (!x) return std::move(x).take_error();
  auto y = parse_u8_part(text.substr(comma + 1), "y");
  if (!y) return std::move(y).take_error();
  return std::pair{*x, *y};
}

// Walks the tree with an explicit stack, so long games do not deepen the call stack. `start` must
// be a valid index. On an error the records written before it remain in the buffer.
Status write_xqf_moves(const std::vector<Move>& moves, std::size_t start, bool has_sibling,
                       std::vector<std::uint8_t>& buffer, std::size_t& pos) {
  MoveIndex index(moves);
  std::vector<bool> claimed(moves.size(), false);
  // Keeps a link that leads back to the start from writing it a second time.
  claimed[start] = true;
  struct Item {
    std::size_t move;
    bool sibling;
  };
  std::vector<Item> stack{{start, has_sibling}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const Move& m = moves[it.move];

    // Continuations written below this record: existing ids not already written elsewhere.
    std::vector<std::size_t> kids;
    for (const auto& id : next_ids(m)) {
      std::size_t k = index.find(id);
      if (k == kNoMove || claimed[k]) continue;
      // Claimed when listed, not when written: the flags of this record and of its children depend
      // on the final list, so no other record may take a child away later. This also ends cycles
      // of ids.
      claimed[k] = true;
      kids.push_back(k);
    }

    // Reserves more than the 4 bytes of a plain record, so a few zero bytes can follow the last
    // one. The reader does not take them for records, because the last record has neither flag and
    // no parent is waiting.
    if (buffer.size() < pos + 9) buffer.resize(pos + 9, 0);
    if (!m.from.empty() && !m.to.empty()) {
      auto f = parse_xy(m.from);
      if (!f) return std::move(f).take_error();
      auto t = parse_xy(m.to);
      if (!t) return std::move(t).take_error();
      if (f->first > 8 || f->second > 9 || t->first > 8 || t->second > 9)
        return Err{"Invalid move_str format"};
      // Move texts count rows from the top, the file format from the bottom. "7,7" to "4,7"
      // becomes 70 + 2 + 24 = 96 and 40 + 2 + 32 = 74.
      buffer[pos] = static_cast<std::uint8_t>(f->first * 10 + (9 - f->second) + 24);
      buffer[pos + 1] = static_cast<std::uint8_t>(t->first * 10 + (9 - t->second) + 32);
    } else {
      // A move without both points, such as the root, gets these two letters in place of squares.
      buffer[pos] = 'X';
      buffer[pos + 1] = 'Q';
    }
    std::uint8_t flags = 0;
    if (!kids.empty()) flags |= 0x80;
    if (it.sibling) flags |= 0x40;
    std::size_t rec = 4;
    if (!m.note.empty()) {
      flags |= 0x20;
      std::string enc = encode_gbk(m.note);
      std::size_t n = enc.size();
      if (buffer.size() < pos + n + 9) buffer.resize(pos + n + 9, 0);
      // 767 is the comment key that the reader derives when header bytes 12 and 13 are zero. A
      // note of 10 bytes is stored as 777, the bytes 9, 3, 0, 0.
      std::uint32_t stored = static_cast<std::uint32_t>(n + 767);
      for (int k = 0; k < 4; ++k) buffer[pos + 4 + k] = static_cast<std::uint8_t>(stored >> (8 * k));
      std::copy(enc.begin(), enc.end(), buffer.begin() + static_cast<std::ptrdiff_t>(pos + 8));
      rec = 8 + n;
    }
    buffer[pos + 2] = flags;
    buffer[pos + 3] = 0;
    pos += rec;

    // Pushed last to first, so the first child is popped next and its whole subtree is written
    // before the second. Every child but the last carries the sibling mark.
    for (std::size_t k = kids.size(); k-- > 0;) stack.push_back(Item{kids[k], k + 1 < kids.size()});
  }
  return ok_status();
}

namespace {

// XQF has four types here, so composed problems share code 3 with endgames and an unknown nature
// becomes 0.
std::uint8_t xqf_game_type(std::string_view nature) {
  nature = trim_unicode(nature);
  for (auto t : {"布局", "开局", "开局库"})
    if (nature == t) return 1;
  if (nature == "中局") return 2;
  for (auto t : {"残局", "残局教案", "残局教学", "排局", "排局创作"})
    if (nature == t) return 3;
  return 0;
}

}  // namespace

std::optional<std::string> piece_slot_refusal(std::string_view placement, std::string_view format) {
  placement = trim_ascii_ws(placement);
  // The side field has to go: behind a short placement its "b" would be counted as a black
  // elephant.
  placement = placement.substr(0, placement.find_first_of(" \t"));
  const std::string cells = expand_fen_cells(placement);
  std::array<int, 128> count{};
  for (std::size_t c = 0; c < 90 && c < cells.size(); ++c)
    if (static_cast<unsigned char>(cells[c]) < 128) ++count[static_cast<unsigned char>(cells[c])];
  // Runs in step with kNames, and its order decides which surplus is reported first.
  static constexpr std::string_view kLetters = "KABNRCPkabnrcp";
  static constexpr const char* kNames[] = {"红帅", "红仕", "红相", "红马", "红车", "红炮", "红兵",
                                           "黑将", "黑士", "黑象", "黑马", "黑车", "黑炮", "黑卒"};
  for (std::size_t k = 0; k < kLetters.size(); ++k) {
    const char l = kLetters[k];
    // The limit comes from the slot table itself: "R" occurs twice there, so a third red chariot
    // is refused.
    const auto limit = static_cast<int>(std::count(PIECE_SLOT_LETTERS.begin(), PIECE_SLOT_LETTERS.end(), l));
    const int n = count[static_cast<unsigned char>(l)];
    if (n > limit)
      return "局面里有 " + std::to_string(n) + " 个" + kNames[k] + "，" + std::string(format) + " 棋谱每方最多只能记 " +
             std::to_string(limit) + " 个，无法保存；请改存为 zt 或 PGN 格式";
  }
  return std::nullopt;
}

// Header texts come first, then the position, then the records, which are appended behind the 1024
// header bytes. Bytes that are not set keep their zero fill, including those the reader makes its
// keys from.
Result<std::vector<std::uint8_t>> chess_info_to_xqf_bytes(const ChessInfo& info) {
  std::vector<std::uint8_t> buf(XQF_HEADER_SIZE, 0);
  buf[0] = 'X';
  buf[1] = 'Q';
  buf[2] = 18;
  put_pascal_string(buf, 80, info.title, 128);
  put_pascal_string(buf, 208, info.event, 64);
  put_pascal_string(buf, 272, info.date, 16);
  put_pascal_string(buf, 288, info.site, 16);
  put_pascal_string(buf, 304, info.red_player, 16);
  put_pascal_string(buf, 320, info.black_player, 16);
  put_pascal_string(buf, 400, info.red_time, 16);
  put_pascal_string(buf, 416, info.black_time, 16);
  put_pascal_string(buf, 464, "", 16);
  put_pascal_string(buf, 480, info.author, 16);
  buf[64] = xqf_game_type(info.chess_nature);
  ParsedResult res = parse_result_text(info.result);
  buf[51] = res.recognised && res.code <= 3 ? res.code : 0;

  std::size_t root = info.moves.size();
  for (std::size_t i = 0; i < info.moves.size(); ++i)
    if (info.moves[i].id == kRootMoveId) {
      root = i;
      break;
    }
  // Without a root move there is neither a position nor a record to write, so the header is the
  // whole result.
  if (root == info.moves.size()) return buf;
  const Move& r = info.moves[root];

  // Fields are split at blanks, so blanks before the placement are no field of their own.
  std::string_view fen = trim_ascii_ws(r.fen);
  auto sp = fen.find_first_of(" \t");
  std::string_view placement = fen.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : fen.substr(sp);
  rest = trim_ascii_ws(rest);
  std::string_view side_field = rest.substr(0, rest.find_first_of(" \t"));
  buf[50] = side_field == "b" ? 1 : 0;

  // Must come before the slots are filled: a surplus piece would find no free slot below and be
  // dropped without a word.
  if (auto refusal = piece_slot_refusal(placement, "XQF")) return Err{*refusal};
  std::string cells = expand_fen_cells(placement);
  std::array<std::uint8_t, 32> square;
  // 90 is the first value that is no square, so the reader skips slots that stay unused.
  square.fill(90);
  std::array<bool, 32> used{};
  for (std::size_t c = 0; c < 90 && c < cells.size(); ++c) {
    char l = cells[c];
    if (l == '*') continue;
    for (std::size_t s = 0; s < 32; ++s)
      if (!used[s] && PIECE_SLOT_LETTERS[s] == l) {
        used[s] = true;
        square[s] = static_cast<std::uint8_t>((c % 9) * 10 + (9 - c / 9));
        break;
      }
  }
  // The counterpart of the reader's rotation for version 12 and later with a zero square key: byte
  // 16 holds slot 1 and byte 47 holds slot 0.
  for (std::size_t i = 0; i < 32; ++i) buf[16 + i] = square[(i + 1) % 32];

  std::size_t pos = XQF_HEADER_SIZE;
  auto st = write_xqf_moves(info.moves, root, false, buf, pos);
  if (!st) return std::move(st).take_error();
  return buf;
}

}  // namespace zentho::records
