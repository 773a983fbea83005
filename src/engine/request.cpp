/*
 * Turns a request about one position into a UCI dialogue with an engine process, and the engine's
 * lines into events and a JSON result. run_engine does a bounded search and run_analysis an
 * infinite one; both go through prepare_engine, which picks a process, restarts it if it has
 * ended, registers a line channel, completes the handshake and options, and builds the position
 * command. Replies reach the request through the Dispatcher and its receiver. The flags uci_ready
 * and options_sent belong to the current process, so a restart clears them under restart_mu.
 */
#include "engine/request.h"

#include "records/chess_board.h"
#include "records/chess_rules.h"
#include "records/chess_util.h"
#include "records/game_from_fen.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace zentho::engine {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

void print_line(std::FILE* f, const std::string& line) {
  // best effort: a closed or broken standard stream is ignored
  std::fputs((line + "\n").c_str(), f);
  std::fflush(f);
}

// Depends on the tokens being views into s: the result runs from the first token's first byte to
// the last token's last byte, so blanks between tokens are kept.
std::string trim_unicode(std::string_view s) {
  auto tokens = split_tokens(s);
  if (tokens.empty()) return {};
  const char* b = tokens.front().data();
  const char* e = tokens.back().data() + tokens.back().size();
  return std::string(b, static_cast<std::size_t>(e - b));
}

// Number of UTF-8 code points needed to take the first n characters.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character, for example 3 for 0xE5. The min() below
    // stops a character cut off at the end from moving i past the text.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// The next UTF-8 character at i (its bytes), advancing i.
std::string_view next_char(std::string_view s, std::size_t& i) {
  // The caller must ensure i < s.size(). The length is then at least 1, so a loop over the text
  // moves forward on each call.
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  len = std::min(len, s.size() - i);
  auto r = s.substr(i, len);
  i += len;
  return r;
}

// U+0000..U+001F, U+007F..U+009F anywhere in the text.
bool has_control_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are written in UTF-8 as C2 80 to C2 9F, so both bytes have to be looked at.
    // C2 A0, the no-break space, passes.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

std::string side_of(std::string_view fen) {
  auto t = split_tokens(fen);
  // A FEN without a side field counts as red to move.
  return t.size() >= 2 ? std::string(t[1]) : std::string("w");
}

bool starts_with_bestmove(std::string_view line) { return line.substr(0, 8) == "bestmove"; }

std::string bestmove_of(std::string_view line) {
  auto t = split_tokens(line);
  // "bestmove h2e2 ponder h9g7" gives "h2e2"; a bare "bestmove" gives an empty string, which
  // callers must expect.
  return t.size() >= 2 ? std::string(t[1]) : std::string();
}

bool contains(std::string_view line, std::string_view what) {
  return line.find(what) != std::string_view::npos;
}

}  // namespace

// ---- SendEngine --------------------------------------------------------------------------

namespace {

// Supplies the middle part of bad_type's message: the number 5 where text is expected reads
// "invalid type: integer `5`, expected a string". dump() puts strings in quotes and escapes them.
std::string json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Err bad_type(const json& v, std::string_view expected) {
  return Err{"invalid type: " + json_kind(v) + ", expected " + std::string(expected)};
}

// The value under either spelling; error when both are present.
Result<const json*> field(const json& obj, std::string_view a, std::string_view b) {
  // A null pointer in a successful result means the field is absent; callers check for an error
  // first and for null second.
  const json* found = nullptr;
  auto ia = obj.find(std::string(a));
  if (ia != obj.end()) found = &*ia;
  // An empty second name means the field has one spelling, as with "moves".
  if (!b.empty()) {
    auto ib = obj.find(std::string(b));
    if (ib != obj.end()) {
      if (found) return Err{"duplicate field `" + std::string(a) + "`"};
      found = &*ib;
    }
  }
  return found;
}

Result<std::optional<std::string>> opt_text_field(const json& obj, std::string_view a, std::string_view b) {
  auto f = field(obj, a, b);
  if (!f) return std::move(f).take_error();
  // Absent and null both become an empty optional, while an empty string stays a value.
  if (!*f || (*f)->is_null()) return std::optional<std::string>{};
  if (!(*f)->is_string()) return bad_type(**f, "a string");
  return std::optional<std::string>((*f)->get<std::string>());
}

Result<std::vector<std::string>> text_list_field(const json& obj, std::string_view a, std::string_view b) {
  auto f = field(obj, a, b);
  if (!f) return std::move(f).take_error();
  std::vector<std::string> out;
  // An absent list is an empty one, but an explicit null fails the array test below and is an
  // error.
  if (!*f) return out;
  const json& v = **f;
  if (!v.is_array()) return bad_type(v, "a sequence");
  for (const auto& e : v) {
    if (!e.is_string()) return bad_type(e, "a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// Fields are checked in the order of the code, so with several bad ones the first in this order is
// reported. Unknown keys are ignored.
Result<SendEngine> send_engine_from_json(const json& value) {
  if (!value.is_object()) return bad_type(value, "struct SendEngine");
  SendEngine r;
  auto board = opt_text_field(value, "boardId", "board_id");
  if (!board) return std::move(board).take_error();
  r.board_id = *board;
  auto req = opt_text_field(value, "requestId", "request_id");
  if (!req) return std::move(req).take_error();
  r.request_id = *req;
  {
    auto it = value.find("fen");
    // The one required field: absence has its own error, and null is reported as a wrong type.
    if (it == value.end()) return Err{"missing field `fen`"};
    if (!it->is_string()) return bad_type(*it, "a string");
    r.fen = it->get<std::string>();
  }
  if (auto it = value.find("layer"); it != value.end()) {
    const json& v = *it;
    if (v.is_number_integer() || v.is_number_unsigned()) {
      // Unsigned values are compared as unsigned, because a number above the int64 range would
      // turn negative in the other branch. So 127 and -128 pass while 128 is refused, and the
      // narrowing cast below keeps the value.
      bool in_range = v.is_number_unsigned() ? v.get<std::uint64_t>() <= 127
                                             : (v.get<std::int64_t>() >= -128 && v.get<std::int64_t>() <= 127);
      if (!in_range) return Err{"invalid value: integer `" + v.dump() + "`, expected i8"};
      r.layer = static_cast<std::int8_t>(v.get<std::int64_t>());
    } else {
      return bad_type(v, "i8");
    }
  }
  auto root = opt_text_field(value, "rootFen", "root_fen");
  if (!root) return std::move(root).take_error();
  r.root_fen = *root;
  auto moves = text_list_field(value, "moves", "");
  if (!moves) return std::move(moves).take_error();
  r.moves = std::move(moves).value();
  auto ex = text_list_field(value, "excludedMoves", "excluded_moves");
  if (!ex) return std::move(ex).take_error();
  r.excluded_moves = std::move(ex).value();
  return r;
}

// ---- processes ---------------------------------------------------------------------------

void EngineProcess::replace_live(Live live) {
  // The old record is moved out under mu_ but its input is closed after the lock is released.
  // close() may have to wait for a writer blocked on a full pipe, and mu_ must not be held for
  // that long.
  Live old;
  {
    std::lock_guard lock(mu_);
    old = std::move(live_);
    live_ = std::move(live);
  }
  if (old.input) old.input->close();
}

Status EngineProcess::write(std::string_view bytes) const {
  // The local shared_ptr keeps the input object alive if another thread replaces the process
  // during the write.
  auto input = live().input;
  if (!input) return Err{"Failed to open stdin"};
  return input->write_all(bytes);
}

namespace {

// An engine whose output has ended is as good as gone, even before it exits: under load the
// process can still be closing down when the next request comes, and that request must start
// a new one rather than wait on the closed output again.
bool live_ended(const EngineProcess::Live& live) {
  // A record without a child counts as ended, so callers may restart on true without a separate
  // check.
  return !live.child || live.child->has_ended() || (live.dispatcher && live.dispatcher->closed());
}

}  // namespace

bool engine_process_ended(EngineProcess& process) { return live_ended(process.live()); }

namespace {

// A started process with its reader thread running.
Result<EngineProcess::Live> launch(const std::string& path) {
  // A write to an engine that has died must be an error, not the end of the program.
  ignore_sigpipe();
  auto sp = spawn_piped(path);
  if (!sp) return std::move(sp).take_error();
  if (!sp->stdin_fd) {
    (void)sp->child->kill();
    return Err{"Failed to open stdin"};
  }
  if (!sp->stdout_fd) {
    (void)sp->child->kill();
    return Err{"Failed to open stdout"};
  }
  auto d = dispatcher_new();
  auto child = sp->child;
  // The reader takes over the output descriptor. If it cannot start, the child has to be killed
  // here, since the ChildProcess destructor leaves a running process alone.
  auto st = start_reader_thread(d, std::move(sp->stdout_fd), child);
  if (!st) {
    (void)child->kill();
    return std::move(st).take_error();
  }
  return EngineProcess::Live{child, std::make_shared<EngineInput>(std::move(sp->stdin_fd)), d};
}

}  // namespace

// Returns the dispatcher of a running process, starting a new one if needed. restart_mu makes this
// one restart at a time: of two requests that find the engine ended, the first launches a process
// and the second gets that same one back.
Result<std::shared_ptr<Dispatcher>> restart_engine(EngineProcess& process) {
  std::lock_guard guard(process.restart_mu);
  // A record that a start has replaced stays down; the next request uses the new one.
  if (process.retired) return Err{kOutputEndedText};
  // Another request may have restarted it meanwhile.
  auto cur = process.live();
  if (!live_ended(cur)) return cur.dispatcher;
  // live_ended can be true because the output closed while the process still runs, so the old
  // process is ended before another is launched.
  if (cur.child) (void)cur.child->kill();
  auto live = launch(process.path());
  if (!live) {
    const std::string& e = live.error();
    // These two texts are passed on unchanged; other launch errors get the restart prefix.
    if (e == "Failed to open stdin" || e == "Failed to open stdout") return Err{e};
    return Err{"引擎重启失败：" + e};
  }
  // Copied before live is moved into the record on the next line.
  auto d = live->dispatcher;
  process.replace_live(std::move(live).value());
  // Cleared after the swap and under the restart lock, so that a request still finishing its
  // handshake with the old process cannot mark the new one as prepared.
  process.uci_ready = false;
  process.options_sent = false;
  return d;
}

namespace {
// Sets a flag of the record only while `input` still belongs to its current process.
void mark_if_current(EngineProcess& process, const EngineInput* input, std::atomic<bool>& flag) {
  // restart_engine holds this lock while it swaps the process and clears the flags, so the
  // comparison and the setting cannot fall between those two steps. The input pointer serves as
  // the identity of the process.
  std::lock_guard guard(process.restart_mu);
  if (process.live().input.get() == input) flag = true;
}

Status write_to(const std::shared_ptr<EngineInput>& input, std::string_view bytes) {
  if (!input) return Err{"Failed to open stdin"};
  return input->write_all(bytes);
}
}  // namespace

namespace {
template <class T>
T clamp_to(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}
}  // namespace

// Out-of-range values are moved to the nearest bound: thread 0 is sent as 1, and multi_pv 0 as 1.
// The closing isready gets a readyok that send_engine_options does not wait for; the search loops
// pass over that line because it holds neither "nps" nor "bestmove".
std::string option_block(const EngineSettings& s) {
  // Settings come from the user's store.json: each value is kept within the range the
  // engines declare for the option, so that nothing wraps or is refused.
  return fmt::format(
      "setoption name Threads value {}\nsetoption name Hash value {}\nsetoption name Skill Level value {}\n"
      "setoption name MultiPV value {}\nisready\n",
      clamp_to<std::int64_t>(s.thread, 1, kMaxEngineThreads), clamp_to<std::int64_t>(s.hash, 1, kMaxEngineHashMb),
      clamp_to<std::int64_t>(s.level, 0, kMaxSkillLevel), std::max<unsigned>(s.multi_pv, 1u));
}

// The line includes its newline, unlike the one from analysis_go_line. A think_model other than
// the two handled here is an error, so no search starts with a guessed limit.
Result<std::string> search_go_line(const EngineSettings& s) {
  if (s.think_model == "depth")
    return fmt::format("go depth {}\n", std::min<std::uint64_t>(s.depth, kMaxSearchDepth));
  // The cap is applied to the seconds, before the multiplication: time 5 gives "go movetime 5000".
  if (s.think_model == "time") {
    // Seconds to milliseconds without wrapping, within what a 32-bit engine field holds.
    return fmt::format("go movetime {}\n", std::min<std::uint64_t>(s.time, kMaxMoveTimeMs / 1000) * 1000);
  }
  return Err{"引擎思考模式无效"};
}

// Sends "uci", waits for "uciok", sends "isready" and waits for "readyok", in that order. The
// receiver must already be registered with the dispatcher of the same process, or the answers
// would not arrive here. Other lines read meanwhile, such as the engine's option list, are
// dropped.
Status ensure_uci_ready(EngineProcess& process, LineReceiver& receiver, const Timing& timing,
                        std::shared_ptr<EngineInput> input) {
  if (process.uci_ready) return ok_status();
  if (!input) input = process.live().input;
  if (auto st = write_to(input, "uci\n"); !st) return st;
  // One deadline covers the whole wait for "uciok", so an engine that keeps printing other lines
  // cannot extend it. The wait for "readyok" below starts its timeout anew for each line.
  auto deadline = Clock::now() + timing.uci_timeout;
  std::string line;
  for (;;) {
    auto r = receiver.recv_until(deadline, line);
    if (r == RecvStatus::Timeout) return Err{std::string("引擎 UCI 初始化失败：") + kRecvTimeoutText};
    if (r == RecvStatus::Disconnected) return Err{std::string("引擎 UCI 初始化失败：") + kRecvDisconnectedText};
    if (trim_unicode(line) == "uciok") break;
  }
  if (auto st = write_to(input, "isready\n"); !st) return st;
  for (;;) {
    auto r = receiver.recv_until(Clock::now() + timing.ready_timeout, line);
    if (r == RecvStatus::Timeout) return Err{std::string("引擎就绪失败：") + kRecvTimeoutText};
    if (r == RecvStatus::Disconnected) return Err{std::string("引擎就绪失败：") + kRecvDisconnectedText};
    if (trim_unicode(line) == "readyok") {
      // Set after "readyok" and not before, so a handshake that fails midway is repeated in full
      // by the next request.
      mark_if_current(process, input.get(), process.uci_ready);
      return ok_status();
    }
  }
}

Status send_engine_options(EngineProcess& process, std::shared_ptr<EngineInput> input) {
  // Held across check, write and marking, so concurrent requests do not send the block twice.
  // mark_if_current takes restart_mu inside it; code that holds restart_mu must therefore not wait
  // for options_mu.
  std::lock_guard lock(process.options_mu);
  if (process.options_sent) return ok_status();
  if (!input) input = process.live().input;
  auto st = write_to(input, option_block(process.settings()));
  // After a failed write the flag stays false and the next request sends the options again.
  if (st) mark_if_current(process, input.get(), process.options_sent);
  return st;
}

// ---- positions ---------------------------------------------------------------------------

std::string fen_head(std::string_view fen) {
  // Fields are rejoined with single spaces, so two FENs that differ in spacing or counters compare
  // equal: "X w - - 0 1" and "X  w" both give "X w".
  auto t = split_tokens(fen);
  std::string out;
  for (std::size_t i = 0; i < t.size() && i < 2; ++i) {
    if (i) out += ' ';
    out += t[i];
  }
  return out;
}

Status validate_fen_for_engine(std::string_view fen) {
  // Nothing with line breaks or other control characters may reach the engine's input.
  if (has_control_char(fen)) return Err{"局面含有控制字符，无法分析。"};
  auto tokens = split_tokens(fen);
  if (tokens.empty() || tokens[0].empty()) return Err{"盘面为空，无法分析。"};
  if (tokens.size() < 2 || (tokens[1] != "w" && tokens[1] != "b"))
    return Err{"FEN 缺少行棋方（应为 w 或 b），无法分析。"};
  std::string_view placement = tokens[0];
  std::vector<std::string_view> rows;
  std::size_t start = 0;
  // Splits at each slash and keeps empty parts, so a doubled slash yields an empty row. Such a row
  // counts towards the ten and then fails the width test with 0 columns.
  for (;;) {
    auto slash = placement.find('/', start);
    rows.push_back(placement.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (rows.size() != 10) return Err{fmt::format("盘面格式不合法：应有 10 行，实际 {} 行。", rows.size())};
  static constexpr std::string_view kLetters = "rnbakcpRNBAKCP";
  // Indexed by the letter itself. 128 entries are enough because a letter must be in kLetters,
  // which is plain ASCII, before it is counted.
  int counts[128] = {};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    int width = 0;
    std::size_t i = 0;
    while (i < rows[r].size()) {
      // Reads a whole character, not a byte, so that the error below can quote a multi-byte one
      // intact. A digit adds that many empty points and a letter one: "4k4" is 4 + 1 + 4 = 9.
      auto ch = next_char(rows[r], i);
      if (ch.size() == 1 && ch[0] >= '0' && ch[0] <= '9') {
        width += ch[0] - '0';
      } else if (ch.size() == 1 && kLetters.find(ch[0]) != std::string_view::npos) {
        width += 1;
        counts[static_cast<unsigned char>(ch[0])]++;
      } else {
        return Err{fmt::format("盘面第 {} 行含非法字符「{}」。", r + 1, ch)};
      }
    }
    if (width != 9) return Err{fmt::format("盘面第 {} 行不是 9 列（实际 {}）。", r + 1, width)};
  }
  if (counts['K'] > 1)
    return Err{fmt::format("红方有 {} 个帅（最多 1 个），局面不合法，已拒绝发送给引擎；多半是棋图识别有误，请检查后重试。", counts['K'])};
  if (counts['k'] > 1)
    return Err{fmt::format("黑方有 {} 个将（最多 1 个），局面不合法，已拒绝发送给引擎；多半是棋图识别有误，请检查后重试。", counts['k'])};
  // One missing king is accepted here; the position is refused when both are absent.
  if (counts['K'] == 0 && counts['k'] == 0)
    return Err{"盘面上没有将/帅，局面不合法，已拒绝发送给引擎；是不是棋图没识别出来？"};
  struct Limit {
    const char* side;
    char letter;
    const char* name;
    int max;
  };
  static constexpr Limit kLimits[] = {
      {"红方", 'R', "车", 2}, {"红方", 'C', "炮", 2}, {"红方", 'N', "马", 2}, {"红方", 'A', "士", 2},
      {"红方", 'B', "象", 2}, {"红方", 'P', "兵", 5}, {"黑方", 'r', "车", 2}, {"黑方", 'c', "炮", 2},
      {"黑方", 'n', "马", 2}, {"黑方", 'a', "士", 2}, {"黑方", 'b', "象", 2}, {"黑方", 'p', "卒", 5}};
  // The first excess in table order is reported: three 'R' exceed the limit of 2 and end the check
  // before any black piece is looked at.
  for (const auto& l : kLimits) {
    int n = counts[static_cast<unsigned char>(l.letter)];
    if (n > l.max)
      return Err{fmt::format("{}有 {} 个{}（最多 {} 个），局面不合法，已拒绝发送给引擎；多半是棋图识别有误，请检查后重试。",
                             l.side, n, l.name, l.max)};
  }
  return ok_status();
}

namespace {
bool all_of_chars(std::string_view t, std::string_view allowed) {
  return !t.empty() && t.find_first_not_of(allowed) == std::string_view::npos;
}
// The fields after the side, as a FEN writes them: castling, en passant, the two counters.
bool fen_tail_field(std::size_t index, std::string_view t) {
  // The index counts from the field after the side, so 0 is the third token of the FEN. The
  // default branch serves both counters.
  switch (index) {
    case 0: return t == "-" || all_of_chars(t, "KQkq");
    case 1: return t == "-" || (t.size() == 2 && t[0] >= 'a' && t[0] <= 'i' && t[1] >= '0' && t[1] <= '9');
    // Nine digits at most keep the number, up to 999999999, within a signed 32-bit integer.
    default: return t.size() <= 9 && all_of_chars(t, "0123456789");
  }
}
}  // namespace

// Rebuilds the FEN from checked tokens instead of passing on the caller's text. "P w - - 0 1",
// with P a valid placement, stays as it is; "P w - - x 1" becomes "P w" because one bad field
// drops the whole tail, and so does a seventh token.
Result<std::string> engine_fen(std::string_view fen) {
  if (auto st = validate_fen_for_engine(fen); !st) return std::move(st).take_error();
  auto tokens = split_tokens(fen);
  std::string out = std::string(tokens[0]) + ' ' + std::string(tokens[1]);
  // The further fields only when every one has its FEN form; else placement and side alone.
  if (tokens.size() > 2 && tokens.size() <= 6) {
    bool tail = true;
    for (std::size_t i = 2; i < tokens.size() && tail; ++i) tail = fen_tail_field(i - 2, tokens[i]);
    if (tail)
      for (std::size_t i = 2; i < tokens.size(); ++i) out += ' ' + std::string(tokens[i]);
  }
  return out;
}

// Accepts exactly file a to i and rank 0 to 9, twice, such as "h2e2". The fixed shape also means
// an accepted move cannot carry a space or line break into an engine command.
bool is_coordinate_move(std::string_view m) {
  return m.size() == 4 && m[0] >= 'a' && m[0] <= 'i' && m[1] >= '0' && m[1] <= '9' && m[2] >= 'a' &&
         m[2] <= 'i' && m[3] >= '0' && m[3] <= '9';
}

namespace {

bool printable_ascii(std::string_view s) {
  // Works whether char is signed or not: bytes from 0x80 up are either negative and below the
  // space, or greater than '~'.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// The placement and side after replaying "placement side moves m1 m2 ..."; nothing when the
// replay fails.
std::optional<std::string> replay_head(std::string_view placement, std::string_view side,
                                       const std::vector<std::string>& moves) {
  std::string text = std::string(placement) + " " + std::string(side) + " moves";
  for (const auto& m : moves) text += " " + m;
  // The parser returns the positions along the line; the last one is where the moves lead.
  auto nodes = records::parse_fen_moves_text(text);
  if (!nodes || nodes->empty()) return std::nullopt;
  return fen_head(nodes->back().fen);
}

}  // namespace

// Sends the game history when it is proven to fit, and the bare position otherwise. Moves are used
// if there is a printable root FEN, each move has coordinate form, and replaying them from the
// root reaches request's position; a failure of one of these falls back to "position fen" without
// moves.
Result<std::string> build_position_command(const SendEngine& req) {
  auto fen = engine_fen(req.fen);
  if (!fen) return std::move(fen).take_error();
  std::string bare = "position fen " + *fen;
  if (req.moves.empty() || !req.root_fen || trim_unicode(*req.root_fen).empty() ||
      !printable_ascii(*req.root_fen))
    return bare;
  for (const auto& m : req.moves)
    if (!is_coordinate_move(m)) return bare;
  auto root_tokens = split_tokens(*req.root_fen);
  if (root_tokens.size() < 2) return bare;
  auto reached = replay_head(root_tokens[0], root_tokens[1], req.moves);
  // Placement and side are compared, not the counters, which may differ between the replayed
  // position and the one the caller gave.
  if (!reached || *reached != fen_head(req.fen)) return bare;
  auto root = engine_fen(*req.root_fen);
  // Here the replay has already matched, so a root position that validation refuses is an error
  // and not a reason to fall back.
  if (!root) return std::move(root).take_error();
  std::string moves;
  for (const auto& m : req.moves) {
    if (!moves.empty()) moves += ' ';
    moves += m;
  }
  return "position fen " + *root + " moves " + moves;
}

// The "req_" prefix is what analysis_registered searches for, so the two must change together. A
// board starting "rnbakabnr/9/" gives "req_rnbakabnr/".
std::string analysis_key(std::string_view fen) { return "req_" + first_chars(fen, 10); }

// ---- the service -------------------------------------------------------------------------

Status EngineService::start_default_engine(const std::string& path) {
  return start_into(false, path, EngineSettings{});
}

Status EngineService::start_into(bool all_slot, const std::string& path, const EngineSettings& settings) {
  // Launched before the slot is touched, so a failed start leaves the previous engine in service.
  auto live = launch(path);
  if (!live) {
    const std::string& e = live.error();
    if (e == "Failed to open stdin" || e == "Failed to open stdout") return Err{e};
    return Err{fmt::format("无法启动引擎「{}」：{}", path, e)};
  }
  auto proc = std::make_shared<EngineProcess>(path, settings, std::move(live).value());
  std::shared_ptr<EngineProcess> old;
  {
    std::lock_guard lock(slots_mu_);
    auto& slot = all_slot ? all_engine_ : engine_;
    // The slot is swapped under slots_mu_, but the old engine is shut down after its release,
    // because kill() waits for the process to end.
    old = std::exchange(slot, proc);
  }
  if (old) {
    std::lock_guard guard(old->restart_mu);
    // restart_engine tests this under the same lock, so a request still holding the old record
    // cannot bring its process back.
    old->retired = true;
    auto l = old->live();
    // The kill comes before the close: a writer blocked on a full pipe holds the input's lock, and
    // once the process is gone its write fails and close() can get through.
    if (l.child) (void)l.child->kill();
    if (l.input) l.input->close();
  }
  return ok_status();
}

std::shared_ptr<EngineProcess> EngineService::all_engine() const {
  std::lock_guard lock(slots_mu_);
  return all_engine_;
}
std::shared_ptr<EngineProcess> EngineService::engine_slot() const {
  std::lock_guard lock(slots_mu_);
  return engine_;
}
std::shared_ptr<Dispatcher> EngineService::all_dispatcher() const {
  auto p = all_engine();
  return p ? p->live().dispatcher : nullptr;
}
std::shared_ptr<Dispatcher> EngineService::dispatcher() const {
  auto p = engine_slot();
  return p ? p->live().dispatcher : nullptr;
}
std::shared_ptr<EngineProcess> EngineService::pick_slot() const {
  std::lock_guard lock(slots_mu_);
  // The all_engine_ slot wins when both are filled; the result is null when both are empty.
  return all_engine_ ? all_engine_ : engine_;
}

bool EngineService::analysis_registered() const {
  auto p = pick_slot();
  if (!p) return false;
  auto d = p->live().dispatcher;
  return d && d->has_key_with_prefix("req_");
}

// Does the work shared by run_engine and run_analysis up to the point where the position can be
// sent. The order matters: process, channel, handshake, options, position.
Result<PreparedEngine> EngineService::prepare_engine(const std::string& key, const SendEngine& request,
                                                     bool diagnostics) {
  auto proc = pick_slot();
  if (!proc) {
    if (diagnostics) print_line(stdout, "Neither ALL_ENGINE nor ENGINE is initialized");
    return Err{"Engine not initialized"};
  }
  if (engine_process_ended(*proc)) {
    auto d = restart_engine(*proc);
    if (!d) return std::move(d).take_error();
  }
  // One snapshot supplies dispatcher, input and child, so they belong to the same process even if
  // another thread restarts the engine during this call.
  auto live = proc->live();
  auto d = live.dispatcher;
  if (!d) {
    if (diagnostics) print_line(stdout, "Neither ALL_DISPATCHER nor DISPATCHER is initialized");
    return Err{"Dispatcher not initialized"};
  }
  auto [sender, receiver] = make_line_channel();
  // Read before the sender is moved into the dispatcher; Registration needs it further down.
  const void* channel_id = sender.id();
  // Must precede the handshake, whose answers come through this channel.
  d->register_sender(key, std::move(sender));
  PreparedEngine prep;
  prep.process = proc;
  prep.dispatcher = d;
  prep.input = live.input;
  prep.child = live.child;
  prep.key = key;
  prep.receiver = std::move(receiver);
  prep.registration = Registration(d, key, channel_id);
  // The handshake and the options go to the process whose output this request reads.
  auto gone = [&](Status st) -> Err {
    // A closed input means the process was restarted or replaced, so the caller sees the
    // ended-output text instead of a bad-descriptor or timeout message.
    if (prep.input && !prep.input->is_open()) return Err{kOutputEndedText};
    return std::move(st).take_error();
  };
  if (auto st = ensure_uci_ready(*proc, prep.receiver, timing, prep.input); !st) return gone(std::move(st));
  if (auto st = send_engine_options(*proc, prep.input); !st) return gone(std::move(st));
  // Built last, so a refused position still leaves the engine ready and the next request skips the
  // handshake.
  auto pos = build_position_command(request);
  if (!pos) return std::move(pos).take_error();
  prep.position_command = std::move(pos).value();
  return prep;
}

namespace {
// A write of a request to its own process; when that process has been restarted or
// replaced since, its input is closed and the request ends as if its output had ended.
Status write_request(const PreparedEngine& prep, std::string_view bytes) {
  if (!prep.input) return Err{"Failed to open stdin"};
  auto st = prep.input->write_all(bytes);
  // The input is checked after the failure: if it is still open, the write's own error is
  // returned.
  if (!st && !prep.input->is_open()) return Err{kOutputEndedText};
  return st;
}

// Clears the flag on each way out of run_engine, including the early error returns.
struct BusyGuard {
  std::atomic<bool>& flag;
  ~BusyGuard() { flag.store(false); }
};
}  // namespace

Result<json> EngineService::run_engine(const SendEngine& request, EventSink& sink) {
  // exchange tests and sets in one step, so of two simultaneous calls one gets through. The
  // refused call returns before BusyGuard exists and so does not clear the other's flag.
  if (engine_busy.exchange(true)) return Err{kEngineBusyText};
  BusyGuard busy{engine_busy};
  auto prep = prepare_engine("unique_request_id", request, true);
  if (!prep) return std::move(prep).take_error();
  auto& proc = *prep->process;
  const auto& s = proc.settings();
  auto go_line = search_go_line(s);
  if (!go_line) return std::move(go_line).take_error();
  const std::string& go = *go_line;
  // The longest silence allowed between two lines. In "time" mode it is at least the thinking time
  // plus 30 seconds: with time 60 that is 90 seconds, unless the configured timeout is longer.
  auto idle = timing.engine_idle_timeout;
  if (s.think_model == "time")
    idle = std::max<std::chrono::milliseconds>(
        idle, std::chrono::seconds(static_cast<long>(std::min<std::uint64_t>(s.time, kMaxMoveTimeMs / 1000))) +
                  std::chrono::seconds(30));
  if (auto st = write_request(*prep, prep->position_command + "\n"); !st) return std::move(st).take_error();
  if (auto st = write_request(*prep, go); !st) return std::move(st).take_error();
  auto tags = request.tags();
  emit_engine_started(sink, tags, s.multi_pv);
  std::optional<Score> last;
  WdlState wdl;
  std::string side = side_of(request.fen);
  std::string line;
  for (;;) {
    // The deadline is renewed for each line, so a long search goes on as long as the engine keeps
    // printing.
    auto r = prep->receiver.recv_until(Clock::now() + idle, line);
    if (r == RecvStatus::Disconnected) return Err{kOutputEndedText};
    if (r == RecvStatus::Timeout) {
      // A hung engine: end its process so that the next request starts it afresh.
      if (prep->child) (void)prep->child->kill();
      return Err{"引擎长时间没有响应，已结束引擎进程，请重试以重启引擎"};
    }
    if (contains(line, "nps")) {
      auto tokens = split_tokens(line);
      auto info = parse_info_line(request.fen, line, side);
      // With several variations the result's score follows the first; a line without a multipv
      // field counts as the first.
      if (!info.multipv || *info.multipv == 1) last = info.red_score;
      emit_engine_message(sink, tags, info);
      // wdl is kept from line to line, so the newest score may be paired with win and loss figures
      // from an earlier one. No analysis score goes out until both sides have valid figures.
      read_wdl_tokens(tokens, side, wdl);
      if (last && wdl.red_valid && wdl.black_valid)
        emit_analysis_score(sink, tags, *last, wdl.red, wdl.black, is_mate_score(*last));
    }
    if (line.size() >= 8 && starts_with_bestmove(line)) {
      json out = json::object();
      // An engine that answers without any score line still gives a complete object, with score
      // null and red and black 0.
      out["score"] = last ? score_to_json(*last) : json(nullptr);
      out["red"] = wdl.red_valid ? wdl.red : 0;
      out["black"] = wdl.black_valid ? wdl.black : 0;
      out["bestmove"] = bestmove_of(line);
      return out;
    }
  }
}

// Returns the command without a newline, which run_analysis adds. UCI has no command to exclude
// moves, so the legal moves that remain are listed: with legal moves a0a1, b0c2 and c0e2 and b0c2
// excluded, the line ends in "searchmoves a0a1 c0e2".
Result<std::string> EngineService::analysis_go_line(const SendEngine& request) {
  if (request.excluded_moves.empty()) return std::string("go infinite");
  for (const auto& m : request.excluded_moves)
    if (!is_coordinate_move(m)) return Err{"变招参数包含无效着法"};
  if (auto st = validate_fen_for_engine(request.fen); !st) return std::move(st).take_error();
  auto board = records::board_with_both_kings(request.fen);
  if (!board) return Err{"无法解析当前局面"};
  std::string kept;
  for (const auto& mv : records::legal_moves(*board)) {
    std::string text = records::move_to_iccs(mv.first, mv.second);
    // An excluded move that is not legal here matches nothing and has no effect.
    if (std::find(request.excluded_moves.begin(), request.excluded_moves.end(), text) !=
        request.excluded_moves.end())
      continue;
    if (!kept.empty()) kept += ' ';
    kept += text;
  }
  // Without this check the engine would receive "searchmoves" with no moves after it.
  if (kept.empty()) return Err{"当前局面没有其他合法着法"};
  return "go infinite searchmoves " + kept;
}

namespace {
bool first_variation(const std::vector<std::string_view>& tokens) {
  // The bound i + 1 keeps the look-ahead inside the list. A line without "multipv" gives false,
  // unlike in run_engine, where it counts as the first variation.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i] == "multipv") return tokens[i + 1] == "1";
  return false;
}
}  // namespace

Result<json> EngineService::run_analysis(const SendEngine& request, const std::string& go_line,
                                         EventSink& sink) {
  auto prep = prepare_engine(analysis_key(request.fen), request, false);
  if (!prep) return std::move(prep).take_error();
  auto& proc = *prep->process;
  // Position and go are sent in one write, so a line from another thread, such as stop()'s, cannot
  // come between them.
  if (auto st = write_request(*prep, prep->position_command + "\n" + go_line + "\n"); !st)
    return std::move(st).take_error();
  auto tags = request.tags();
  const std::uint8_t multi_pv = proc.settings().multi_pv;
  emit_engine_started(sink, tags, multi_pv);
  std::string side = side_of(request.fen);
  std::optional<Score> last;
  WdlState wdl;
  std::vector<AnalysisInfo> batch;
  std::optional<std::string> last_mate;
  for (;;) {
    // Waits without a deadline, because "go infinite" runs until it is stopped. The loop ends with
    // a bestmove line or with the end of the engine's output.
    auto got = prep->receiver.recv();
    if (!got) return Err{kOutputEndedText};
    const std::string& line = *got;
    // Skips lines marked lowerbound or upperbound, whose score is a limit and not the value found.
    if (contains(line, "nps") && !contains(line, "bound")) {
      auto tokens = split_tokens(line);
      auto info = parse_info_line(request.fen, line, side);
      bool first = first_variation(tokens);
      if (contains(line, "score cp")) {
        if (first) last = info.red_score;
        emit_engine_message(sink, tags, info);
      } else if (contains(line, "score mate")) {
        if (first) last = info.red_score;
        // With a single variation, mate lines are collected and sent 50 at a time; with several,
        // each goes out at once.
        if (multi_pv <= 1) {
          // info is moved from here, so code further down in this pass must not read it; last was
          // set beforehand.
          batch.push_back(std::move(info));
          if (batch.size() == 50) {
            emit_engine_message_batch(sink, tags, batch);
            batch.clear();
          }
          // Looks at the third token, which is 245 in "info depth 245 ...", and then sends what
          // has been collected without waiting for 50.
          if (tokens.size() >= 3 && parse_i32_token(tokens[2]) == 245) {
            emit_engine_message_batch(sink, tags, batch);
            batch.clear();
          }
        } else {
          emit_engine_message(sink, tags, info);
        }
      }
      if (first) {
        read_wdl_tokens(tokens, side, wdl);
        if (last && wdl.red_valid && wdl.black_valid) {
          if (!is_mate_score(*last)) {
            emit_analysis_score(sink, tags, *last, wdl.red, wdl.black, false);
          } else {
            // Relies on is_mate_score being true just for scores held as text; std::get throws for
            // another alternative.
            const auto& text = std::get<std::string>(*last);
            // A mate score is announced when its text changes, so a run of lines with the same
            // mate gives one event.
            if (last_mate != text) {
              last_mate = text;
              emit_analysis_score(sink, tags, *last, wdl.red, wdl.black, true);
            }
          }
        }
      }
    } else if (line.size() >= 8 && starts_with_bestmove(line)) {
      std::string best = bestmove_of(line);
      if (!best.empty()) {
        // Sends the mate lines still waiting before the best move, so the receiver gets the events
        // in the engine's order.
        if (!batch.empty()) emit_engine_message_batch(sink, tags, batch);
        emit_analysis_bestmove(sink, tags, best);
      }
      return json{{"bestmove", best}};
    }
  }
}

Result<json> EngineService::analysis(const SendEngine& request, EventSink& sink) {
  // Excluded moves are checked before the batch flag, so a bad move is reported even while a batch
  // runs.
  auto go = analysis_go_line(request);
  if (!go) return std::move(go).take_error();
  if (batch_run_active) return Err{kEngineBusyText};
  return run_analysis(request, *go, sink);
}

Result<std::string> EngineService::stop() {
  auto proc = pick_slot();
  if (!proc) {
    print_line(stdout, "Engine not initialized (both ALL_ENGINE and ENGINE are None)");
    return Err{"Engine not initialized"};
  }
  // An ended engine is a successful outcome here and is not restarted just to be stopped.
  if (engine_process_ended(*proc)) return std::string("engine not running");
  // Returns once the command is written. The bestmove that the engine answers with is read by the
  // running request's loop, which then ends.
  if (auto st = proc->write("stop\n"); !st) return std::move(st).take_error();
  return std::string("ok!");
}

void EngineService::kill_engines_at_exit() {
  // The two slots are copied as shared pointers first, so slots_mu_ is not held while kill() waits
  // for a process.
  for (const auto& p : {engine_slot(), all_engine()}) {
    if (!p) continue;
    auto child = p->live().child;
    if (!child) continue;
    // kill() also succeeds for a process that had already ended, so the success line is printed
    // then as well.
    auto st = child->kill();
    if (st) print_line(stdout, "成功关闭象棋引擎");
    else print_line(stderr, "Failed to kill engine process: " + st.error());
  }
}

EngineService& process_engines() {
  static EngineService* service = new EngineService();  // lives for the whole process
  return *service;
}

unsigned get_threads() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when the count is unknown, which becomes one thread.
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace zentho::engine
