/*
 * Converts games between ChessInfo and the zt record, a flat list of nodes linked by index, and
 * between that record and Zstandard-packed bytes. Saving goes from chess_info_to_zt through
 * encode_zt_plain and zstd_compress to the file; loading goes back through zstd_decompress and
 * decode_zt_v1, and zt_nodes_to_moves then replays the moves on a board to restore FEN and
 * notation. The plain form has no field names, so the encoder and the decoder must handle the
 * fields in exactly the same order. Links between nodes are taken as read by the decoder and
 * sorted out by walk_zt, which both the labelling and the replay use.
 */
#include "records/file_zt.h"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "records/ecco.h"
#include "records/game_node.h"
#include "records/move_id.h"
#include "records/result_text.h"

namespace zentho::records {

namespace {

const std::string_view kStartFen = START_FEN;

// A text of blanks alone counts as missing. Any other text is kept as it is, with its outer
// blanks.
std::optional<std::string> option_text(std::string_view text) {
  if (trim_unicode(text).empty()) return std::nullopt;
  return std::string(text);
}

// Turns "x,y" with single digits into 9 * y + x. The two digit characters add 10 * 48 = 480, and
// 32 more makes 512, which vanishes in eight bits: "4,7" gives 579, stored as 67. A text shorter
// than three characters gives 0.
std::uint8_t point_code(std::string_view s) {
  if (s.size() < 3) return 0;
  return static_cast<std::uint8_t>(9u * static_cast<std::uint8_t>(s[2]) + static_cast<std::uint8_t>(s[0]) + 32u);
}

// ---- positional writer ----
struct Writer {
  // Held by reference, so the vector must outlive the Writer. Numbers are split by shifts, lowest
  // byte first, and thus come out the same on every machine.
  std::vector<std::uint8_t>& out;
  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) { for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
  void u32(std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
  void u64(std::uint64_t v) { for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
  void text(const std::string& s) {
    // The length counts bytes and takes eight of them; no terminator follows the text.
    u64(s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  void opt(const std::optional<std::string>& s) {
    if (!s) return u8(0);
    u8(1);
    text(*s);
  }
};

// ---- positional reader ----
struct Fault {
  // The detail that decode_zt_v1 puts behind its own message.
  std::string what;
};

// The first fault sticks: from then on every read returns zero, false or an empty value and `pos`
// stands still. A caller may therefore read a whole row of fields and look at `fault` once at the
// end, but loops should test it to stop early.
struct Reader {
  ByteSpan in;
  std::size_t pos = 0;
  std::optional<Fault> fault;

  // `pos` only moves after a length check, so it never passes the end and the difference cannot
  // wrap.
  std::size_t remaining() const { return in.size() - pos; }
  bool need(std::size_t n) {
    if (fault) return false;
    if (remaining() < n) {
      fault = Fault{"unexpected end of input"};
      return false;
    }
    return true;
  }
  std::uint64_t le(std::size_t n) {
    if (!need(n)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(in[pos + i]) << (8 * i);
    pos += n;
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
  std::uint64_t u64() { return le(8); }
  // Element count of a list; never larger than what remains.
  std::size_t count() {
    // Compared as a 64-bit number before it is narrowed. Every list element takes at least one
    // byte, so a larger count cannot be genuine.
    std::uint64_t n = u64();
    if (fault) return 0;
    if (n > remaining()) {
      fault = Fault{"unexpected end of input"};
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
  std::string text() {
    std::uint64_t n = u64();
    if (fault) return {};
    if (n > remaining()) {
      fault = Fault{"unexpected end of input"};
      return {};
    }
    ByteSpan bytes = in.subspan(pos, static_cast<std::size_t>(n));
    // Checked before `pos` moves, so the position in the message is the first byte of the text,
    // behind its length.
    if (!is_valid_utf8(bytes)) {
      fault = Fault{"invalid utf-8 sequence in text at byte " + std::to_string(pos)};
      return {};
    }
    pos += static_cast<std::size_t>(n);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // False means either "no value" or a fault, so callers that must tell them apart look at
  // `fault`.
  bool tag() {
    std::uint8_t t = u8();
    if (fault) return false;
    if (t > 1) {
      fault = Fault{"invalid value " + std::to_string(t) + " for an option tag at byte " + std::to_string(pos - 1) +
                    ", expected 0 or 1"};
      return false;
    }
    return t == 1;
  }
  std::optional<std::string> opt_text() {
    if (!tag()) return std::nullopt;
    auto s = text();
    if (fault) return std::nullopt;
    return s;
  }
};

// Reads year, month and day from the text's digit groups (separated by anything else: - . /
// 年 月 日, blanks), or from one group of 8, 6 or 4 digits (YYYYMMDD, YYYYMM, YYYY); missing parts
// are 0 and groups after the day (a time of day) are left aside. A text without a four-digit
// year, or whose month or day is out of range, holds no date: 0, as a text without digits.
std::uint64_t structured_date(std::string_view date) {
  // Views into `date`, one for each unbroken run of digits.
  std::vector<std::string_view> groups;
  std::size_t i = 0;
  while (i < date.size()) {
    if (date[i] < '0' || date[i] > '9') {
      ++i;
      continue;
    }
    std::size_t s = i;
    while (i < date.size() && date[i] >= '0' && date[i] <= '9') ++i;
    groups.push_back(date.substr(s, i - s));
  }
  if (groups.empty()) return 0;
  std::string_view y, m, d;
  if (groups.size() == 1) {
    std::string_view g = groups[0];
    if (g.size() == 8) y = g.substr(0, 4), m = g.substr(4, 2), d = g.substr(6, 2);
    else if (g.size() == 6) y = g.substr(0, 4), m = g.substr(4, 2);
    else if (g.size() == 4) y = g;
    else return 0;
  } else {
    // Two or more groups are taken as year, month and day in that order: "2024-3-5" gives
    // 20240305, and "2024-3" gives 20240300.
    y = groups[0];
    m = groups[1];
    if (groups.size() >= 3) d = groups[2];
  }
  // Tests the written length, so "24-3-5" holds no date.
  if (y.size() != 4) return 0;
  // Value of a digit group of at most a few significant digits; nothing when larger.
  auto num = [](std::string_view g) -> std::optional<std::uint64_t> {
    while (g.size() > 1 && g.front() == '0') g.remove_prefix(1);
    // Measured after leading zeros are gone, so "0003" is 3. Four digits at most keep the sum
    // below from overflowing.
    if (g.size() > 4) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : g) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
  };
  auto Y = num(y);
  std::optional<std::uint64_t> M = m.empty() ? std::optional<std::uint64_t>(0) : num(m);
  std::optional<std::uint64_t> D = d.empty() ? std::optional<std::uint64_t>(0) : num(d);
  if (!Y || !M || !D) return 0;
  // Only a month that was written is tested: a missing one stays 0 and is valid, while "2024-00"
  // holds no date.
  if (!m.empty() && (*M < 1 || *M > 12)) return 0;
  if (!d.empty() && (*D < 1 || *D > 31)) return 0;
  return *Y * 10000 + *M * 100 + *D;
}

}  // namespace

// ---- header codes ----

std::uint8_t zt_result_code(std::string_view r) {
  // The text must match exactly, blanks included. Everything else, a running game too, is 0.
  if (r == "1-0" || r == "红胜") return 1;
  if (r == "0-1" || r == "黑胜") return 2;
  if (r == "1/2-1/2" || r == "和棋") return 3;
  return 0;
}

std::uint64_t zt_date_number(std::string_view date) { return structured_date(date); }

// An unknown nature gives nothing rather than 0, because 0 is the code of a full game. Composed
// problems have a code of their own here.
std::optional<std::uint8_t> zt_kind_code(std::string_view nature) {
  nature = trim_unicode(nature);
  for (auto t : {"全局", "实战对局", "比赛对局"})
    if (nature == t) return 0;
  for (auto t : {"布局", "开局", "开局库"})
    if (nature == t) return 1;
  if (nature == "中局") return 2;
  for (auto t : {"残局", "残局教案", "残局教学"})
    if (nature == t) return 3;
  for (auto t : {"排局", "排局创作"})
    if (nature == t) return 4;
  return std::nullopt;
}

std::optional<std::uint16_t> zt_ecco_number(std::string_view ecco) {
  ecco = trim_unicode(ecco);
  // One "+" is dropped; if nothing follows it there is no number.
  if (!ecco.empty() && ecco[0] == '+') ecco.remove_prefix(1);
  if (ecco.empty()) return std::nullopt;
  // Leading zeros are allowed ("00123" is 123); stop as soon as the value leaves 16 bits.
  std::uint32_t v = 0;
  for (char c : ecco) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so `v` stays far below the 32-bit limit for a text of any length.
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// ---- building the record ----

ZtV1 chess_info_to_zt(ChessInfo info) {
  // Has to run before the ecco text and number are taken from `info`, and before `map` takes views
  // of the move ids.
  fill_ecco(info);
  ZtV1 z;
  std::vector<Move>& moves = info.moves;
  // The keys are views into the moves' ids, so the moves must stay untouched until the walk is
  // done. When an id occurs twice, the later move is the one found.
  std::unordered_map<std::string_view, std::size_t> map;
  map.reserve(moves.size());
  for (std::size_t i = 0; i < moves.size(); ++i) map[moves[i].id] = i;

  std::vector<bool> note_taken(moves.size(), false), next_taken(moves.size(), false);
  std::optional<std::size_t> root;
  if (auto it = map.find(kRootMoveId); it != map.end()) {
    root = it->second;
    // With the root gone from the map, a link that leads back to it finds nothing and is skipped.
    map.erase(it);
  }
  if (root) {
    std::string_view fen = trim_unicode(moves[*root].fen);
    // The standard start position is left out, as is an empty one; zt_nodes_to_moves puts
    // START_FEN in its place.
    if (!fen.empty() && fen != kStartFen) z.initial_fen = std::string(fen);
  }
  ZtNodeV1 n0;
  n0.parent = kZtNoParent;
  if (root) n0.note = option_text(moves[*root].note);
  // Node 0 exists even when the game has no root move; the stack then stays empty and it is the
  // only node.
  z.nodes.push_back(std::move(n0));

  struct Pending {
    std::uint32_t parent;
    std::string_view id;
  };
  std::vector<Pending> stack;
  auto push_next = [&](std::size_t move, std::uint32_t parent) {
    auto ids = next_ids(moves[move]);
    // Pushed last to first, so the ids are popped in list order and each line is finished before
    // the next variation starts.
    for (std::size_t k = ids.size(); k-- > 0;) stack.push_back(Pending{parent, ids[k]});
  };
  if (root) {
    push_next(*root, 0);
    next_taken[*root] = true;
  }
  while (!stack.empty()) {
    Pending p = stack.back();
    stack.pop_back();
    auto it = map.find(p.id);
    // An id that belongs to no move is skipped without an error.
    if (it == map.end()) continue;
    std::size_t mi = it->second;
    const Move& m = moves[mi];
    // The node's index is settled before it is added, so a parent always has a smaller index than
    // its children.
    auto n = static_cast<std::uint32_t>(z.nodes.size());
    ZtNodeV1 node;
    node.from = point_code(m.from);
    node.to = point_code(m.to);
    node.parent = p.parent;
    // A move that several lists name gets a node at each place, but its note and continuations go
    // only to the first one reached. Since each move's list is pushed once, the walk ends even
    // when the ids form a loop.
    if (!note_taken[mi]) {
      node.note = option_text(m.note);
      note_taken[mi] = true;
    }
    z.nodes.push_back(std::move(node));
    // Goes through the index, as adding the node may have moved the whole vector.
    z.nodes[p.parent].children.push_back(n);
    if (!next_taken[mi]) {
      next_taken[mi] = true;
      push_next(mi, n);
    }
  }

  z.title = std::move(info.title);
  z.red_player = option_text(info.red_player);
  z.black_player = option_text(info.black_player);
  z.red_team = option_text(info.red_team);
  z.black_team = option_text(info.black_team);
  z.result = zt_result_code(info.result);
  z.red_time = option_text(info.red_time);
  z.black_time = option_text(info.black_time);
  z.event = option_text(info.event);
  z.site = option_text(info.site);
  // The record keeps only the number, so a text without a valid date is stored as 0.
  z.date = zt_date_number(info.date);
  z.round = option_text(info.round);
  z.table = option_text(info.table);
  z.referee = option_text(info.referee);
  z.time_control = option_text(info.time_control);
  z.recorder = option_text(info.recorder);
  z.author = option_text(info.author);
  z.ecco = option_text(info.ecco);
  z.kind = zt_kind_code(info.chess_nature);
  z.ecco_number = zt_ecco_number(info.ecco);
  z.position = info.position;
  z.version = 1;
  return z;
}

void write_option_text(const std::optional<std::string>& text, std::vector<std::uint8_t>& out) {
  Writer{out}.opt(text);
}

// A change in the order or width of a field here needs the same change in decode_zt_v1. A node
// without children or note takes 1 + 1 + 4 + 8 + 1 = 15 bytes, and each child adds four.
std::vector<std::uint8_t> encode_zt_plain(const ZtV1& z) {
  std::vector<std::uint8_t> out;
  out.reserve(64 + z.nodes.size() * 16);
  Writer w{out};
  w.u16(z.version);
  w.text(z.title);
  w.opt(z.initial_fen);
  w.u64(z.nodes.size());
  for (const auto& n : z.nodes) {
    w.u8(n.from);
    w.u8(n.to);
    w.u32(n.parent);
    w.u64(n.children.size());
    for (auto c : n.children) w.u32(c);
    w.opt(n.note);
  }
  w.opt(z.red_player);
  w.opt(z.black_player);
  w.opt(z.red_team);
  w.opt(z.black_team);
  w.u8(z.result);
  w.opt(z.red_time);
  w.opt(z.black_time);
  w.opt(z.event);
  w.opt(z.site);
  w.u64(z.date);
  w.opt(z.round);
  w.opt(z.table);
  w.opt(z.referee);
  w.opt(z.time_control);
  w.opt(z.recorder);
  w.opt(z.author);
  w.opt(z.ecco);
  // Written like an optional text: a byte 1 and the value, or a single byte 0.
  if (z.kind) {
    w.u8(1);
    w.u8(*z.kind);
  } else {
    w.u8(0);
  }
  if (z.ecco_number) {
    w.u8(1);
    w.u16(*z.ecco_number);
  } else {
    w.u8(0);
  }
  w.u8(z.position);
  return out;
}

// An empty result stands for failure. It cannot be mistaken for data, since a Zstandard frame is
// never empty.
std::vector<std::uint8_t> encode_zt_bytes(const ZtV1& z) {
  auto plain = encode_zt_plain(z);
  auto packed = zstd_compress(ByteSpan(plain), 3);
  // Compressing in memory does not fail short of an internal fault of the compressor.
  if (!packed) return {};
  return std::move(*packed);
}

// Takes over an open file: from here on it is closed on every path, so the caller must not use or
// close it again.
Status save_zt_file(std::FILE* file, ChessInfo info) {
  if (!file) return Err{std::strerror(EBADF)};
  auto bytes = encode_zt_bytes(chess_info_to_zt(std::move(info)));
  if (bytes.empty()) {
    std::fclose(file);
    return Err{"Zstd 压缩失败"};
  }
  // Cleared so that a value left by an earlier call is not reported as the cause; EIO stands in
  // when the library sets none.
  errno = 0;
  std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
  int werr = written == bytes.size() ? 0 : (errno ? errno : EIO);
  int ferr = 0;
  if (!werr && std::fflush(file) != 0) ferr = errno ? errno : EIO;
  // Closed even after a failed write. Its result counts too, because closing can reveal that data
  // did not reach the file.
  int cerr = std::fclose(file) != 0 ? (errno ? errno : EIO) : 0;
  // The earliest error wins, as the later ones are often just its consequences.
  int e = werr ? werr : ferr ? ferr : cerr;
  if (e) return Err{std::strerror(e)};
  return ok_status();
}

Result<std::vector<std::uint8_t>> zstd_compress(ByteSpan data, int level) {
  // The bound covers the worst case, so one call is enough and the buffer is then cut to the real
  // size.
  std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
  std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) return Err{"Zstd 压缩失败"};
  out.resize(n);
  return out;
}

// Unpacks as a stream into a buffer that grows by need, so the memory used follows the data
// actually produced and never exceeds `limit` + 1 bytes of output. `limit` must leave room for
// that one extra byte.
Result<std::vector<std::uint8_t>> zstd_decompress(ByteSpan data, std::size_t limit) {
  struct DCtxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
  };
  // One context per thread is kept and used again, which saves setting it up for every file.
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return Err{"Allocation error"};
  // Clears whatever an earlier call left behind, for example when it stopped on an error in the
  // middle of a frame.
  ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only);
  std::vector<std::uint8_t> out;
  // No input gives no output and no error; decode_zt_v1 then reports that the data is too short.
  if (data.empty()) return out;
  std::size_t guess = data.size() * 4 + 256;
  unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  // The size named in the frame only sets the first buffer, and only while it is plausible for the
  // input. For 1000 packed bytes it is accepted up to 68096; above that the start is 4256 bytes.
  // One byte more than the declared size leaves room over when the frame ends.
  if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN && declared <= limit &&
      declared <= data.size() * 64 + 4096)
    guess = static_cast<std::size_t>(declared) + 1;
  out.resize(std::min(guess, limit + 1));
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t produced = 0;
  std::size_t ret = 1;
  while (true) {
    // Doubles up to `limit` + 1. If even that buffer is full, the output is over the limit.
    if (produced == out.size()) {
      if (out.size() > limit) return Err{"decompressed data exceeds the limit of " + std::to_string(limit) + " bytes"};
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    ret = ZSTD_decompressStream(ctx.get(), &ob, &in);
    produced = ob.pos;
    if (ZSTD_isError(ret)) return Err{ZSTD_getErrorName(ret)};
    if (produced > limit) return Err{"decompressed data exceeds the limit of " + std::to_string(limit) + " bytes"};
    // Used-up input alone does not end the loop: when the buffer is full, the decoder may still
    // hold output.
    if (in.pos == in.size && produced < out.size()) break;
  }
  // The decoder returns 0 only when a frame is complete and all of it has been handed out.
  if (ret != 0) return Err{"incomplete frame: the data ends inside a Zstandard frame"};
  out.resize(produced);
  return out;
}

// ---- reading ----

std::size_t zt_inflate_limit(std::size_t compressed) {
  // Compares by division first, so the multiplication is only done when it cannot overflow. The
  // clamp gives small files the floor and holds large ones to the maximum.
  std::size_t cap = compressed > kZtMaxDecompressed / kZtInflateRatio ? kZtMaxDecompressed : compressed * kZtInflateRatio;
  return std::clamp(cap, kZtInflateFloor, kZtMaxDecompressed);
}

// The output limit grows with the packed size, so a small file cannot claim the full maximum.
Result<ZtV1> decode_zt_bytes(ByteSpan bytes) {
  auto plain = zstd_decompress(bytes, zt_inflate_limit(bytes.size()));
  if (!plain) return Err{"Zt 解压失败: " + plain.error()};
  return decode_zt_v1(ByteSpan(*plain));
}

// Reads the fields in the order encode_zt_plain writes them. Child indexes, parents and squares
// are stored unchecked; walk_zt leaves out what does not fit. Bytes after the position byte are
// not looked at.
Result<ZtV1> decode_zt_v1(ByteSpan data) {
  if (data.size() < 2) return Err{"Zt 数据过短，无法读取版本号"};
  // Looked at before the Reader starts, so another version gets its own message instead of a fault
  // in some later field. The Reader then reads these two bytes again.
  std::uint16_t version = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  if (version != 1)
    return Err{"不支持的 ZT 棋谱版本: " + std::to_string(version) + "（当前最高 1）"};
  Reader r{data, 0, std::nullopt};
  ZtV1 z;
  z.version = r.u16();
  z.title = r.text();
  z.initial_fen = r.opt_text();
  std::size_t count = r.count();
  if (!r.fault && count > kMaxGameNodes)
    r.fault = Fault{"node count " + std::to_string(count) + " exceeds the limit of " + std::to_string(kMaxGameNodes)};
  // Each node takes at least 15 bytes.
  z.nodes.reserve(std::min(count, r.remaining() / 15 + 1));
  for (std::size_t i = 0; i < count && !r.fault; ++i) {
    ZtNodeV1 n;
    n.from = r.u8();
    n.to = r.u8();
    n.parent = r.u32();
    std::size_t kids = r.count();
    // Four bytes for each child: a large count reserves no more than the remaining data could
    // fill.
    n.children.reserve(std::min(kids, r.remaining() / 4));
    for (std::size_t k = 0; k < kids && !r.fault; ++k) n.children.push_back(r.u32());
    n.note = r.opt_text();
    // A node cut short by a fault is not added.
    if (r.fault) break;
    z.nodes.push_back(std::move(n));
  }
  z.red_player = r.opt_text();
  z.black_player = r.opt_text();
  z.red_team = r.opt_text();
  z.black_team = r.opt_text();
  z.result = r.u8();
  z.red_time = r.opt_text();
  z.black_time = r.opt_text();
  z.event = r.opt_text();
  z.site = r.opt_text();
  z.date = r.u64();
  z.round = r.opt_text();
  z.table = r.opt_text();
  z.referee = r.opt_text();
  z.time_control = r.opt_text();
  z.recorder = r.opt_text();
  z.author = r.opt_text();
  z.ecco = r.opt_text();
  if (r.tag()) z.kind = r.u8();
  if (r.tag()) z.ecco_number = r.u16();
  z.position = r.u8();
  // The only check after the node list. It suffices because the first fault is kept and later
  // reads do nothing.
  if (r.fault) return Err{"解析 Zt V1 失败: " + r.fault->what};
  return z;
}

ChessInfo zt_header_to_chess_info(const ZtV1& z, std::vector<Move> moves) {
  ChessInfo info;
  auto txt = [](const std::optional<std::string>& s) { return s ? *s : std::string(); };
  info.title = z.title;
  info.moves = std::move(moves);
  // The text wins over the number, which serves only when the text is missing or blank.
  if (z.ecco && !trim_unicode(*z.ecco).empty())
    info.ecco = *z.ecco;
  else if (z.ecco_number)
    info.ecco = std::to_string(*z.ecco_number);
  static const char* const kKinds[] = {"全局", "布局", "中局", "残局", "排局"};
  // A code above 4 has no name and leaves the nature unset.
  if (z.kind && *z.kind <= 4) info.chess_nature = kKinds[*z.kind];
  info.author = txt(z.author);
  info.result = std::string(game_result_text(game_result_from_code(z.result)));
  info.red_player = txt(z.red_player);
  info.black_player = txt(z.black_player);
  info.red_team = txt(z.red_team);
  info.black_team = txt(z.black_team);
  info.red_time = txt(z.red_time);
  info.black_time = txt(z.black_time);
  info.event = txt(z.event);
  info.site = txt(z.site);
  // 0 means no date and leaves the text empty. Otherwise the number is taken apart again: 20240305
  // becomes "2024-03-05".
  if (z.date != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02llu", static_cast<unsigned long long>(z.date / 10000),
                  static_cast<unsigned long long>(z.date / 100 % 100), static_cast<unsigned long long>(z.date % 100));
    info.date = buf;
  }
  info.round = txt(z.round);
  info.table = txt(z.table);
  info.referee = txt(z.referee);
  info.time_control = txt(z.time_control);
  info.recorder = txt(z.recorder);
  info.position = z.position;
  return info;
}

// ---- record to moves ----

namespace {

// Board index of a square code (code rows count from black's back rank).
int board_index(std::uint8_t code) { return (9 - code / 9) * 9 + code % 9; }

// The way back from point_code: 67 becomes "4,7".
std::string point_text(std::uint8_t code) {
  return std::to_string(code % 9) + "," + std::to_string(code / 9);
}

// Pre-order walk from node 0 with children in list order, as a recursive descent makes it: a
// child is taken when the walk reaches it, unless its index is out of range, it is node 0, it
// was reached before, or its squares lie off the board (it is then left out with its subtree).
// Every children entry is looked at once and a frame is kept only for a reached node whose
// list still has entries to look at, so a record that lists one child millions of times costs
// a scan of the list, not a million pending entries.
// `visit(node, parent, ply, state)` is called for every reached node, node 0 first with parent
// kZtNoParent; `state` comes in as the parent's state after its own visit (the root's given
// one for node 0) and the visit turns it into the node's.
template <class State, class Visit>
void walk_zt(const ZtV1& z, State root, Visit&& visit) {
  const std::size_t n = z.nodes.size();
  if (n == 0) return;
  std::vector<bool> seen(n, false);
  struct Frame {
    std::uint32_t node;
    std::size_t ply;
    std::size_t next;  // next entry of the node's children list to look at
    State state;
  };
  seen[0] = true;
  visit(std::uint32_t{0}, kZtNoParent, std::size_t{0}, root);
  std::vector<Frame> frames;
  frames.push_back(Frame{0, 0, 0, std::move(root)});
  while (!frames.empty()) {
    Frame& f = frames.back();
    const auto& kids = z.nodes[f.node].children;
    std::uint32_t c = kZtNoParent;
    while (f.next < kids.size()) {
      std::uint32_t k = kids[f.next++];
      if (k >= n || k == 0 || seen[k]) continue;
      // Marked before the squares are tested, so a node off the board is turned away once and not
      // looked at again from another list.
      seen[k] = true;
      if (z.nodes[k].from >= 90 || z.nodes[k].to >= 90) continue;
      c = k;
      break;
    }
    if (c == kZtNoParent) {
      frames.pop_back();
      continue;
    }
    // Copied out because the pop below destroys the frame `f` refers to.
    const std::uint32_t parent = f.node;
    const std::size_t ply = f.ply + 1;
    // The state is copied only while the parent still has entries to look at; for the last one it
    // is moved, which makes a line without variations free of copies.
    State state = f.next < kids.size() ? f.state : std::move(f.state);
    // A node whose list is used up needs no frame while its last child is walked.
    if (f.next >= kids.size()) frames.pop_back();
    visit(c, parent, ply, state);
    // Pushed after the visit, so the frame holds the state the visit left and hands it to the
    // children.
    frames.push_back(Frame{c, ply, 0, std::move(state)});
  }
}

// For walks that need only the order and the ply.
struct NoState {};

// Gives every node the walk reaches an id; the others keep an empty one. The plain form joins ply
// and index, so node 17 at ply 3 is "3.17" and the same record gets the same ids each time. The
// random form picks the length of its ids by the node count.
std::vector<std::string> label_nodes(const ZtV1& z, bool random) {
  std::vector<std::string> ids(z.nodes.size());
  std::mt19937_64 rng;
  std::size_t len = 0;
  if (random) {
    rng = new_move_id_rng();
    len = fresh_id_length(z.nodes.size());
  }
  walk_zt(z, NoState{}, [&](std::uint32_t node, std::uint32_t, std::size_t ply, NoState&) {
    if (node == 0) {
      ids[0] = std::string(kRootMoveId);
      return;
    }
    ids[node] = random ? ply_move_id(static_cast<long long>(ply), rng, len)
                       : std::to_string(ply) + "." + std::to_string(node);
  });
  return ids;
}

const char* const kRedNum[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
const char* const kBlackNum[] = {"０", "１", "２", "３", "４", "５", "６", "７", "８", "９"};
// Both name tables are indexed by piece type; entry 0, the empty point, is an empty text that adds
// nothing to the notation.
const char* const kRedName[] = {"", "帅", "仕", "相", "马", "车", "炮", "兵"};
const char* const kBlackName[] = {"", "将", "士", "象", "马", "车", "炮", "卒"};

}  // namespace

std::vector<std::string> label_zt_nodes(const ZtV1& z) { return label_nodes(z, false); }
std::vector<std::string> label_zt_nodes_random(const ZtV1& z) { return label_nodes(z, true); }

// `b` must be the board before the move. At most four characters of three bytes are written, so
// `buf` needs 12 bytes, and no terminator is added. The red cannon going from index 25 to 22 on
// the start board gives 炮二平五.
std::size_t board_move_notation_text(const Board& b, int f, int t, char* buf) {
  PieceCode p = b[f];
  bool red = piece_color(p) == RED;
  PieceCode type = piece_type(p);
  int ff = f % 9, fr = f / 9, tf = t % 9, tr = t / 9;
  std::size_t n = 0;
  // Every part is one three-byte character or nothing (the name of an empty point).
  auto put = [&](const char* part) {
    if (part[0] == 0) return;
    std::memcpy(buf + n, part, 3);
    n += 3;
  };
  // Each side counts files from its own right: column 7 is 二 for red and ８ for black.
  auto file_num = [&](int x) { return red ? kRedNum[9 - x] : kBlackNum[x + 1]; };
  const char* name = red ? kRedName[type] : kBlackName[type];

  // `m` counts the equal pieces on the starting file, this one included; `ahead` counts those
  // nearer to the opponent, which is a higher row for red and a lower one for black.
  int m = 0, ahead = 0;
  for (int r = 0; r < 10; ++r) {
    if (b[r * 9 + ff] != p) continue;
    ++m;
    if (red ? r > fr : r < fr) ++ahead;
  }
  bool multi_kind = type == HORSE || type == CHARIOT || type == CANNON || type == SOLDIER;
  if (multi_kind && m >= 2) {
    // The front and rear pieces get their own words and the middle one of three gets 中. With four
    // or more on the file the inner ones are numbered from the front: the second of four is 二, for
    // black as well.
    if (ahead == 0) put("前");
    else if (ahead == m - 1) put("后");
    else if (m == 3) put("中");
    else put(kRedNum[std::min(ahead + 1, 9)]);
    bool soldier_files = false;
    if (type == SOLDIER) {
      int files = 0;
      for (int x = 0; x < 9; ++x) {
        int cnt = 0;
        for (int r = 0; r < 10; ++r)
          if (b[r * 9 + x] == p) ++cnt;
        if (cnt >= 2) ++files;
      }
      // When soldiers are doubled on more than one file, front or rear alone is ambiguous, so the
      // file number takes the place of the name: 前七 for a red pair in column 2.
      soldier_files = files > 1;
    }
    put(soldier_files ? file_num(ff) : name);
  } else {
    put(name);
    put(file_num(ff));
  }
  const bool level = tr == fr;
  put(level ? "平" : (red ? tr > fr : tr < fr) ? "进" : "退");
  bool straight = type == KING || type == CHARIOT || type == CANNON || type == SOLDIER;
  // Pieces that move along the file give the number of steps when they advance or retreat. Horses,
  // elephants and advisors give the file they land on, as does every sideways move: 马二进三 goes from
  // column 7 to column 6.
  if (straight && !level) {
    const int d = tr > fr ? tr - fr : fr - tr;
    put(red ? kRedNum[d] : kBlackNum[d]);
  } else {
    put(file_num(tf));
  }
  return n;
}

std::string board_move_notation(const Board& b, int f, int t) {
  char buf[kBoardNotationRoom];
  // The arguments are evaluated before the string is built, so the buffer is filled by then, and
  // the returned length bounds the copy.
  return std::string(buf, board_move_notation_text(b, f, t, buf));
}

// Replays the tree from the start position and then links the moves by id. `ids` runs parallel to
// the nodes; an index beyond its end gives an empty id.
ChessInfo zt_nodes_to_moves(const ZtV1& z, const std::vector<std::string>& ids) {
  Board start;
  bool have = false;
  if (z.initial_fen) {
    if (auto b = parse_fen_board(*z.initial_fen)) start = *b, have = true;
  }
  if (!have) {
    // Used when the record names no position and also when the one it names cannot be read.
    if (auto b = parse_fen_board(START_FEN)) start = *b;
  }
  const std::size_t n = z.nodes.size();
  // A slot stays empty for a node the walk does not reach, and such a node is missing from the
  // result.
  std::vector<std::optional<Move>> slots(n);
  // The node through which the walk arrived. It is used in place of the parent stored in the
  // record, which need not agree with the children lists.
  std::vector<std::uint32_t> via(n, kZtNoParent);
  auto id_of = [&](std::uint32_t k) -> const std::string& {
    static const std::string empty;
    return k < ids.size() ? ids[k] : empty;
  };

  // The walk carries each pending node's board after its move, so memory stays bounded by
  // the open branches rather than by the length of the game.
  walk_zt(z, start, [&](std::uint32_t k, std::uint32_t parent, std::size_t, Board& board) {
    const ZtNodeV1& node = z.nodes[k];
    via[k] = parent;
    Move m;
    m.id = id_of(k);
    m.note = node.note.value_or(std::string());
    if (k == 0) {
      m.fen = board_to_fen(board);
    } else {
      int f = board_index(node.from), t = board_index(node.to);
      PieceCode p = board[f];
      m.piece = piece_code_text(p);
      // Notation needs the piece still on its starting point, so it is made before the board
      // changes. A move from an empty point gets no notation.
      if (p != 0) m.notation = board_move_notation(board, f, t);
      board[t] = p;
      board[f] = 0;
      // Must come before the FEN is written, which then shows the position after the move with the
      // other side to play.
      board.flip_side();
      m.fen = board_to_fen(board);
      m.from = point_text(node.from);
      m.to = point_text(node.to);
    }
    slots[k] = std::move(m);
  });
  // Continuations: the children each node actually reached, in list order.
  // A child reached through k is listed once, however often k's list names it.
  std::vector<bool> listed(n, false);
  for (std::size_t k = 0; k < n; ++k) {
    if (!slots[k]) continue;
    std::vector<std::string> next;
    for (auto c : z.nodes[k].children) {
      // Keeps only children reached from this very node. With the list 3, 3, 5, where 5 was
      // reached from another node, only 3 is linked.
      if (c >= n || via[c] != k || !slots[c] || listed[c]) continue;
      listed[c] = true;
      next.push_back(slots[c]->id);
    }
    slots[k]->next = make_next(std::move(next));
  }
  std::vector<Move> moves;
  moves.reserve(n);
  // The moves come out in node order, so the root is first.
  for (auto& s : slots)
    if (s) moves.push_back(std::move(*s));
  return zt_header_to_chess_info(z, std::move(moves));
}

ChessInfo zt_to_chess_info(const ZtV1& z) { return zt_nodes_to_moves(z, label_zt_nodes(z)); }
// Random labels instead of the repeatable ones, for moves whose ids should not coincide with those
// of another game.
ChessInfo zt_to_chess_info_fresh_ids(const ZtV1& z) { return zt_nodes_to_moves(z, label_zt_nodes_random(z)); }

}  // namespace zentho::records
