/*
 * Builds the inputs and comparison values for tests of binary game records. One group flattens a
 * move tree into notations or signature strings, and generated_game plays random legal moves to
 * produce such a tree. The other group writes records and libraries byte by byte: the small put
 * and append helpers store integers with the low byte first, and the text helpers produce UTF-16LE
 * or length-prefixed GBK. Finished records from build_cbr can go into build_classic_cbl through
 * its entries, and those from build_compact_record into build_v21_cbl.
 */
#include "records/support/binfmt_support.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "records/chess_board.h"
#include "records/chess_rules.h"
#include "records/file_zt.h"
#include "records/legacy_text.h"
#include "records/move_tree.h"

namespace zentho::records::testing {

Bytes read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path fixture(const std::string& relative) {
  return std::filesystem::path(ZENTHO_FIXTURES_DIR) / relative;
}

std::vector<std::string> main_line_notations(const std::vector<Move>& moves) {
  MoveIndex index(moves);
  std::vector<std::string> out;
  auto line = main_line(moves, index);
  // Starts at 1 because the first entry is the root position, which no move led to. An empty line
  // gives an empty result.
  for (std::size_t i = 1; i < line.size(); ++i) out.push_back(moves[line[i]].notation);
  return out;
}

std::vector<std::vector<std::string>> all_lines(const std::vector<Move>& moves) {
  MoveIndex index(moves);
  std::vector<std::vector<std::string>> lines;
  std::vector<std::string> path;
  walk_move_tree(moves, index, [&](const MoveVisit& v) {
    // Works because the walk is in pre-order: going from a leaf at depth 3 to a sibling at depth 2
    // cuts the path to two entries, and the last one is then overwritten. The entries before it
    // still belong to the shared ancestors.
    path.resize(v.depth);  // the moves of depth 1..depth
    if (v.depth > 0) path.back() = moves[v.index].notation;
    if (v.depth > 0 && next_ids(moves[v.index]).empty()) lines.push_back(path);
    return true;
  });
  return lines;
}

std::vector<std::string> tree_signature(const std::vector<Move>& moves) {
  MoveIndex index(moves);
  std::vector<std::string> out;
  walk_move_tree(moves, index, [&](const MoveVisit& v) {
    const Move& m = moves[v.index];
    // Ids are left out, so two trees that differ just in how their moves are named compare equal.
    // The child count comes from the listed ids, not from the moves visited.
    out.push_back(std::to_string(v.depth) + "|" + m.from + "|" + m.to + "|" + m.note + "|" + m.fen + "|" +
                  std::to_string(next_ids(m).size()));
    return true;
  });
  return out;
}

namespace {

// Column, then row counted from the other end: square 0 gives "0,9" and square 70 gives "7,2".
std::string xy(int sq) { return std::to_string(sq % 9) + "," + std::to_string(9 - sq / 9); }

const char* const kNotes[] = {"好棋", "a note", "黑方失先。", "红方\n换行", "注释 with 空格 ", "（变着）"};

}  // namespace

ChessInfo generated_game(std::mt19937_64& rng, std::size_t main_plies, std::size_t variations,
                         const std::string& fen) {
  ChessInfo info;
  info.title = "生成对局";
  info.red_player = "红方";
  info.black_player = "黑方";
  info.event = "测试赛";
  info.result = "1-0";
  info.chess_nature = "全局";
  std::string start_fen = fen.empty() ? std::string(START_FEN) : fen;
  Move root;
  root.id = "root";
  root.fen = start_fen;
  root.note = "开局说明";
  info.moves.push_back(root);
  // Runs parallel to info.moves: kids[i] holds the child ids of move i. It starts with one empty
  // list for the root.
  std::vector<std::vector<std::string>> kids(1);
  std::size_t counter = 0;
  // Plays up to plies random moves on from the given move. It stops early, without an error, when
  // the position cannot be parsed, has no legal move, or has each legal move as a child already.
  auto extend = [&](std::size_t from_index, std::size_t plies) {
    std::size_t cur = from_index;
    for (std::size_t i = 0; i < plies; ++i) {
      // The board is read back from the stored FEN, which lets a variation start at whatever move
      // was picked.
      auto board = parse_fen_board(info.moves[cur].fen);
      if (!board) return;
      auto legal = legal_moves(*board);
      if (legal.empty()) return;
      // avoid repeating an existing continuation
      std::vector<BoardMove> fresh;
      for (auto mv : legal) {
        bool dup = false;
        for (const auto& kid : kids[cur])
          for (const auto& m : info.moves)
            if (m.id == kid && m.from == xy(mv.first) && m.to == xy(mv.second)) dup = true;
        if (!dup) fresh.push_back(mv);
      }
      if (fresh.empty()) return;
      auto mv = fresh[rng() % fresh.size()];
      Move m;
      m.id = "g" + std::to_string(++counter);
      m.from = xy(mv.first);
      m.to = xy(mv.second);
      m.piece = piece_code_text((*board)[mv.first]);
      m.notation = board_move_notation(*board, mv.first, mv.second);
      m.fen = board_to_fen(board_after_move(*board, mv));
      if (rng() % 4 == 0) m.note = kNotes[rng() % std::size(kNotes)];
      kids[cur].push_back(m.id);
      info.moves.push_back(m);
      // Must follow each push to info.moves, or the two lists would no longer share indices.
      kids.emplace_back();
      cur = info.moves.size() - 1;
    }
  };
  // The main line goes first so that its moves are the first children; variations are appended
  // behind them. A variation that starts at a leaf has nothing to branch from and lengthens that
  // line instead.
  extend(0, main_plies);
  for (std::size_t v = 0; v < variations; ++v) {
    std::size_t at = rng() % info.moves.size();
    extend(at, 1 + rng() % 4);
  }
  // Links are written last, because later variations can still add children to earlier moves.
  for (std::size_t i = 0; i < info.moves.size(); ++i) info.moves[i].next = make_next(kids[i]);
  return info;
}

void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  // Grows the buffer with zeros when the field ends past it, but never shortens it.
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void append_u32(Bytes& b, std::uint32_t v) { put_u32(b, b.size(), v); }

Bytes utf16le(const std::string& utf8) {
  Bytes out;
  ByteSpan s = as_bytes(utf8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t c = s[i];
    int n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes. For 和, E5 92 8C, this leaves 5, and the loop below builds 0x548C, stored
    // as 8C 54. The input must be well-formed UTF-8, as the lead byte alone decides how many bytes
    // are read.
    c &= n == 0 ? 0x7F : (0x3F >> n);
    for (int k = 1; k <= n; ++k) c = (c << 6) | (s[i + k] & 0x3F);
    i += n + 1;
    auto unit = [&](std::uint32_t u) {
      out.push_back(static_cast<std::uint8_t>(u));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    // Code points above 0xFFFF need a surrogate pair: U+1F600 becomes D83D DE00.
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

void put_utf16(Bytes& b, std::size_t at, const std::string& utf8) {
  Bytes u = utf16le(utf8);
  if (b.size() < at + u.size()) b.resize(at + u.size());
  std::copy(u.begin(), u.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

Bytes build_cbr(int version, const std::string& title, const std::string& placement, bool black_to_move,
                const std::vector<CbrMoveRecord>& records, std::uint8_t result) {
  // Version 2 moves the result, side and board fields up by 256 bytes, but the title has its own
  // offset and does not follow this shift.
  std::size_t base = version == 2 ? 256 : 0;
  Bytes b(base + 1958, 0);
  const char magic[] = "CCBridge Record";
  // Copies 16 bytes: the 15 characters and their terminating zero.
  std::copy(magic, magic + 16, b.begin());
  b[19] = static_cast<std::uint8_t>(version);
  put_utf16(b, version == 2 ? 180 : 52, title);
  b[version == 2 ? 2076 : 1820] = result;
  b[base + 1856] = black_to_move ? 2 : 1;
  std::string cells = placement;
  std::string ex;
  for (char c : cells) {
    if (c == '/') continue;
    if (c >= '1' && c <= '9') ex.append(static_cast<std::size_t>(c - '0'), '*');
    else ex.push_back(c);
  }
  const std::string letters = "RNBAKCP";
  for (std::size_t i = 0; i < 90 && i < ex.size(); ++i) {
    char c = ex[i];
    std::uint8_t code = 0;
    auto p = letters.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    // Upper case counts from 17 and lower case from 33, in the order of letters: R is 17, P is 23
    // and k is 37. Blank squares and unknown letters stay 0.
    if (c != '*' && p != std::string::npos) code = static_cast<std::uint8_t>((std::isupper(static_cast<unsigned char>(c)) ? 17 : 33) + p);
    b[base + 1864 + i] = code;
  }
  for (const auto& r : records) {
    b.push_back(r.flags);
    b.push_back(0);
    b.push_back(r.from);
    b.push_back(r.to);
    // Without this bit the record ends after four bytes, with no length field. The length written
    // counts bytes, not characters.
    if (r.flags & 4) {
      Bytes u = utf16le(r.comment);
      append_u32(b, static_cast<std::uint32_t>(u.size()));
      b.insert(b.end(), u.begin(), u.end());
    }
  }
  return b;
}

Bytes guid_binary(const std::string& guid) {
  std::string hex;
  for (char c : guid)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
  Bytes v(16);
  for (std::size_t i = 0; i < 16; ++i) v[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  // The first three groups are stored with the low byte first and the last eight bytes as written,
  // so 00112233-4455-6677 becomes 33 22 11 00 55 44 77 66.
  std::reverse(v.begin(), v.begin() + 4);
  std::reverse(v.begin() + 4, v.begin() + 6);
  std::reverse(v.begin() + 6, v.begin() + 8);
  return v;
}

Bytes build_classic_cbl(const std::vector<std::string>& info, const std::vector<ClassicEntry>& entries) {
  // Room for the header and one 276-byte index entry per record. The record blocks are appended
  // behind it in the same order, so a record's position follows from the block counts before it.
  Bytes b(66624 + 276 * entries.size(), 0);
  const char magic[] = "CCBridgeLibrary";
  std::copy(magic, magic + 15, b.begin());
  put_u32(b, 60, static_cast<std::uint32_t>(entries.size()));
  const std::size_t offs[7] = {64, 576, 832, 896, 960, 1024, 1088};
  for (std::size_t i = 0; i < info.size() && i < 7; ++i) put_utf16(b, offs[i], info[i]);
  for (std::size_t e = 0; e < entries.size(); ++e) {
    std::size_t at = 66624 + 276 * e;
    const auto& en = entries[e];
    put_u32(b, at, en.flags);
    put_u32(b, at + 4, static_cast<std::uint32_t>(en.sort_key));
    put_u32(b, at + 8, en.blocks);
    // Holds the full record size even when the blocks are too few to store it.
    put_u32(b, at + 12, static_cast<std::uint32_t>(en.record.size()));
    if (!en.guid.empty()) put_utf16(b, at + 20, en.guid);
  }
  for (const auto& en : entries) {
    Bytes rec = en.record;
    // The guid fills bytes 20 to 35, so a shorter record is left as it is.
    if (!en.guid.empty() && rec.size() >= 36) {
      Bytes g = guid_binary(en.guid);
      std::copy(g.begin(), g.end(), rec.begin() + 20);
    }
    std::size_t span = static_cast<std::size_t>(en.blocks) * 4096;
    rec.resize(std::max(span, rec.size()), 0);
    // Forces the exact block size: with one block, a 5000-byte record is cut to 4096 bytes and a
    // short one is padded with zeros.
    rec.resize(span);
    b.insert(b.end(), rec.begin(), rec.end());
  }
  return b;
}

void start_squares(std::uint8_t (&sq)[32]) {
  // columns of the back rank pieces in slot order R N B A K A B N R, cannons b and h, soldiers
  const int back[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // A square is packed as column + 1 in the high four bits and row + 1 in the low four. The first
  // slot of side 0 is 0x1A (column 0, row 9) and that of side 1 is 0x11.
  for (int side = 0; side < 2; ++side) {
    int base = side * 16;
    int back_row = side == 0 ? 9 : 0, cannon_row = side == 0 ? 7 : 2, soldier_row = side == 0 ? 6 : 3;
    for (int i = 0; i < 9; ++i) sq[base + i] = static_cast<std::uint8_t>(((back[i] + 1) << 4) | (back_row + 1));
    sq[base + 9] = static_cast<std::uint8_t>((2 << 4) | (cannon_row + 1));
    sq[base + 10] = static_cast<std::uint8_t>((8 << 4) | (cannon_row + 1));
    for (int k = 0; k < 5; ++k) sq[base + 11 + k] = static_cast<std::uint8_t>(((2 * k + 1) << 4) | (soldier_row + 1));
  }
}

namespace {
void append_text(Bytes& b, const std::string& utf8) {
  std::string g = encode_gbk(utf8);
  // The length is taken after conversion, as GBK bytes: 和棋 is written as 4 followed by four bytes.
  append_u32(b, static_cast<std::uint32_t>(g.size()));
  b.insert(b.end(), g.begin(), g.end());
}
}  // namespace

Bytes build_compact_record(const CompactRecord& r) {
  // Four bytes for the total length, filled in at the end, then the 32 squares. The fields after
  // that have no fixed offsets, so the order of the appends is the layout.
  Bytes b(36, 0);
  std::copy(std::begin(r.squares), std::end(r.squares), b.begin() + 4);
  append_u32(b, r.kind);
  append_text(b, r.event);
  append_u32(b, r.base);
  append_text(b, r.title);
  append_u32(b, 0);  // block
  append_u32(b, 0);  // block
  append_text(b, r.site);
  append_text(b, r.date);
  append_text(b, r.red);
  append_text(b, r.black);
  append_u32(b, r.result);
  append_text(b, r.author);
  append_u32(b, 0);
  append_text(b, r.recorder);
  append_u32(b, 0);
  append_text(b, r.opening_comment);
  b.push_back(r.side);
  b.resize(b.size() + 38, 0);
  append_u32(b, static_cast<std::uint32_t>(r.moves.size()));
  for (const auto& m : r.moves) {
    b.push_back(static_cast<std::uint8_t>(m.parent));
    b.push_back(static_cast<std::uint8_t>(m.parent >> 8));
    b.push_back(m.from);
    b.push_back(m.to);
    b.push_back(m.n12);
    b.push_back(m.n34);
  }
  // One line per move, adjusted by extra_line_ends. With three moves and -1, two lines are written
  // and the third comment is lost; with +1, an empty line follows.
  int lines = static_cast<int>(r.moves.size()) + r.extra_line_ends;
  for (int i = 0; i < lines; ++i) {
    if (i < static_cast<int>(r.moves.size())) {
      std::string g = encode_gbk(r.moves[static_cast<std::size_t>(i)].comment);
      b.insert(b.end(), g.begin(), g.end());
    }
    b.push_back(0x0D);
    b.push_back(0x0A);
  }
  put_u32(b, 0, static_cast<std::uint32_t>(b.size()));
  return b;
}

Bytes build_v21_cbl(const std::vector<std::string>& info7, const std::vector<Bytes>& records,
                    std::uint32_t compression, std::uint32_t declared, std::size_t extra_data) {
  Bytes data;
  auto info = [&](std::size_t i) { return i < info7.size() ? info7[i] : std::string(); };
  append_text(data, info(0));
  append_text(data, info(1));
  append_u32(data, 0);
  append_text(data, info(2));
  append_text(data, info(3));
  for (int f = 4; f <= 5; ++f) {
    std::string g = encode_gbk(info(static_cast<std::size_t>(f)));
    // These two fields have no length prefix and take exactly 19 bytes, cut or padded with zeros.
    g.resize(19, '\0');
    data.insert(data.end(), g.begin(), g.end());
  }
  append_u32(data, static_cast<std::uint32_t>(records.size()));
  append_text(data, info(6));
  for (const auto& r : records) data.insert(data.end(), r.begin(), r.end());
  // The padding becomes part of the data, so it is compressed with it and counted in the default
  // length below.
  data.resize(data.size() + extra_data, 0);
  Bytes b = {'C', 'C', 'B', 'r', 'i', 'd', 'g', 'e'};
  append_u32(b, 21);
  append_u32(b, compression);
  // This is the size before compression. A non-zero declared replaces it without touching the
  // data, which lets a test state a wrong length.
  append_u32(b, declared ? declared : static_cast<std::uint32_t>(data.size()));
  if (compression == 0) {
    b.insert(b.end(), data.begin(), data.end());
  } else {
    // The bound is the worst case needed for the output buffer. compress2 then changes len to the
    // bytes really written, and the buffer is cut to that.
    uLongf len = compressBound(static_cast<uLong>(data.size()));
    Bytes z(len);
    compress2(z.data(), &len, data.data(), static_cast<uLong>(data.size()), 6);
    z.resize(len);
    b.insert(b.end(), z.begin(), z.end());
  }
  return b;
}

}  // namespace zentho::records::testing
