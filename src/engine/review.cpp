/*
 * Scores a list of chess positions, first from the position database and then, for those not found
 * there, with a private engine process searched to a fixed depth. review_positions is the guarded
 * way in: it checks the FENs, claims the shared ReviewState, runs run_review with that state's
 * cancel flag and releases the state again. run_review reports through events as it goes: one with
 * the database hits, then a progress event before each search and a value event when a search
 * reaches the asked depth. review_stop only raises the cancel flag, which the waiting loops poll.
 * Database failures come back as Err, while engine trouble is put into result.error beside the
 * values already found.
 */
#include "engine/review.h"

#include "engine/dispatcher.h"
#include "engine/engine_info.h"
#include "engine/line_tokens.h"
#include "engine/position_db.h"
#include "engine/process.h"
#include "engine/request.h"
#include "records/chess_board.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

namespace zentho::engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

nlohmann::ordered_json review_value_to_json(const ReviewValue& v) {
  nlohmann::ordered_json j;
  j["cp"] = v.cp;
  j["depth"] = v.depth;
  j["src"] = v.src;
  j["best"] = v.best;
  j["cached"] = v.cached;
  return j;
}

namespace {

// A position without a value becomes null rather than being left out, so array index i stays the
// index of the FEN in the request.
nlohmann::ordered_json values_json(const std::vector<std::optional<ReviewValue>>& values) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& v : values) arr.push_back(v ? review_value_to_json(*v) : nlohmann::ordered_json(nullptr));
  return arr;
}

// Converts by way of text, which gives up the insertion order of the keys. dump() throws on a
// string that is not valid UTF-8; review_positions turns that into an Err.
nlohmann::json plain(const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); }

// Besides the bytes below 0x20 and 0x7F this finds U+0080 to U+009F, which UTF-8 writes as C2 80
// to C2 9F. Tab and newline count as control characters too.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

// Takes one optional plus and one to three digits up to 255: "+20" gives 20, while "256", "0020"
// and "++5" give nothing. The limit lets the depth fit the uint8_t it is later cast to.
std::optional<int> parse_u8_plus(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 255) return std::nullopt;
  return v;
}

bool coord_move(std::string_view m) {
  return m.size() == 4 && m[0] >= 'a' && m[0] <= 'i' && m[1] >= '0' && m[1] <= '9' && m[2] >= 'a' &&
         m[2] <= 'i' && m[3] >= '0' && m[3] <= '9';
}

void emit(const ReviewEnv& env, const nlohmann::ordered_json& payload) {
  if (env.sink) env.sink->emit_all(kReviewEvent, plain(payload));
}

bool cancelled(const ReviewEnv& env) { return env.cancel && env.cancel->load(); }

// The private engine: process, input and the channel of its output lines.
struct ReviewEngine {
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<EngineInput> input;
  std::shared_ptr<Dispatcher> dispatcher;
  LineReceiver lines;
  // Runs on every return from run_review once the engine record exists, so an early error or a
  // cancellation also ends the process.
  ~ReviewEngine() {
    if (child) (void)child->kill();
    if (input) input->close();
  }
};

// The text may hold several commands separated by newlines; only the last newline is added here.
Status write_line(ReviewEngine& e, const std::string& text) {
  auto st = e.input->write_all(text + "\n");
  if (!st) return Err{"复盘引擎写入失败: " + st.error()};
  return ok_status();
}

// The deadline covers the whole wait and is not renewed by other output, which is read and
// dropped. Each receive lasts at most one poll interval so that a cancellation is noticed. The
// token must stand alone: "uciok" matches, "info string uciok" does not.
Status wait_token(ReviewEngine& e, const ReviewEnv& env, std::string_view token) {
  auto deadline = Clock::now() + env.timing.handshake;
  std::string line;
  for (;;) {
    if (cancelled(env)) return Err{kReviewCancelledText};
    auto now = Clock::now();
    if (now >= deadline) return Err{fmt::format("复盘引擎等待 {} 超时", token)};
    auto r = e.lines.recv_until(std::min(deadline, now + env.timing.poll), line);
    if (r == RecvStatus::Disconnected) return Err{"复盘引擎已退出"};
    if (r == RecvStatus::Line) {
      auto t = ws_tokens(line);
      if (t.size() == 1 && t[0] == token) return ok_status();
    }
  }
}

// One distinct position to search. The key is always taken from the FEN as requested, even where
// fen holds the normalized text, so results can be matched back to the request.
struct Pending {
  std::int64_t key;
  std::string fen;
};

}  // namespace

nlohmann::ordered_json review_result_to_json(const ReviewResult& r) {
  nlohmann::ordered_json j;
  j["values"] = values_json(r.values);
  j["engineName"] = r.engine_name;
  j["cancelled"] = r.cancelled;
  if (r.error) j["error"] = *r.error;
  else j["error"] = nullptr;
  return j;
}

ReviewState& review_state() {
  static ReviewState s;
  return s;
}

// One unfit FEN refuses the whole list, and an empty list passes. The length limit counts bytes.
Status check_review_fens(const std::vector<std::string>& fens) {
  if (fens.size() > kReviewMaxFens) return Err{kReviewTooManyText};
  for (const auto& f : fens) {
    if (has_control(f) || f.size() > kReviewMaxFenBytes || !records::parse_fen_board(f)) return Err{kReviewBadFenText};
  }
  return ok_status();
}

// Rewrites the side field "r" or "R" to "w" and joins the fields with single blanks; only the
// second field is touched, so an "r" in the placement stays.
std::string normalize_fen_side(std::string_view fen) {
  auto t = ws_tokens(fen);
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i) out += ' ';
    if (i == 1 && (t[i] == "r" || t[i] == "R")) out += 'w';
    else out += t[i];
  }
  return out;
}

// Returns the score from the side that is not black, whereas UCI reports it for the side to move:
// with black to move, "cp 35" becomes -35. Lines without a usable depth and score give nothing.
std::optional<ReviewScore> parse_review_info(std::string_view line, bool black) {
  auto t = ws_tokens(line);
  if (t.size() < 2 || t[0] != "info") return std::nullopt;
  // Only the first line of play counts; a line without a multipv field is accepted.
  for (std::size_t i = 0; i + 1 < t.size(); ++i)
    if (t[i] == "multipv" && t[i + 1] != "1") return std::nullopt;
  // These scores are only limits, not exact values.
  for (auto x : t)
    if (x == "lowerbound" || x == "upperbound") return std::nullopt;
  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < t.size(); ++i)
      if (t[i] == name) return i;
    return std::nullopt;
  };
  auto d = find("depth");
  if (!d || *d + 1 >= t.size()) return std::nullopt;
  auto depth = parse_u8_plus(t[*d + 1]);
  if (!depth) return std::nullopt;
  auto s = find("score");
  if (!s || *s + 2 >= t.size()) return std::nullopt;
  auto kind = t[*s + 1];
  auto vtok = t[*s + 2];
  auto v = parse_i32_token(vtok);
  if (!v) return std::nullopt;
  int score;
  if (kind == "cp") {
    // Widened before negating, because the smallest 32-bit value has no positive counterpart. The
    // clamp keeps centipawn scores apart from mate scores, whose magnitude is at least 29001.
    std::int64_t x = black ? -static_cast<std::int64_t>(*v) : *v;
    score = static_cast<int>(std::clamp<std::int64_t>(x, -19999, 19999));
  } else if (kind == "mate") {
    std::int64_t mag = std::llabs(static_cast<std::int64_t>(*v));
    int m = static_cast<int>(std::min<std::int64_t>(mag, 999));
    // The sign is read from the text because "-0" loses it as a number. With black to move, "mate
    // 3" flips to -29997 and "mate -3" gives 29997; with the other side to move the results are
    // swapped.
    bool flip = black != (!vtok.empty() && vtok[0] == '-');
    score = flip ? -30000 + m : 30000 - m;
  } else {
    return std::nullopt;
  }
  return ReviewScore{*depth, score};
}

Result<ReviewResult> run_review(const ReviewEnv& env, const std::string& request_id,
                                const std::vector<std::string>& fens) {
  ReviewResult result;
  result.values.assign(fens.size(), std::nullopt);

  // 1-2. The database pass.
  std::vector<std::optional<PositionEntry>> entries(fens.size());
  std::error_code ec;
  // The error_code form of exists() does not throw; a file that is absent or cannot be checked
  // just means no database hits.
  if (!env.db_file.empty() && fs::exists(env.db_file, ec)) {
    auto conn = open_position_db_readonly(env.db_file);
    if (!conn) return Err{"只读打开局面库失败: " + conn.error()};
    auto has = has_pos_table(conn->get());
    if (!has) return Err{"读取局面库结构失败: " + has.error()};
    if (*has) {
      auto found = lookup_positions(conn->get(), fens);
      if (!found) return std::move(found).take_error();
      entries = std::move(*found);
    }
  }
  std::vector<Pending> pending;
  std::unordered_map<std::int64_t, std::size_t> pending_at;
  for (std::size_t i = 0; i < fens.size(); ++i) {
    if (entries[i]) {
      const auto& e = *entries[i];
      result.values[i] = ReviewValue{e.cp, e.depth, e.src, e.best, true};
      continue;
    }
    auto key = fen_position_key(fens[i]);
    // A repeated position is queued once, with the text of its first occurrence. For the FENs A,
    // B, A two searches are queued, and A's value later goes to indexes 0 and 2.
    if (pending_at.emplace(key, pending.size()).second) pending.push_back({key, fens[i]});
  }
  {
    // Sent even when nothing was found or nothing is left to search, so the receiver gets the
    // full-length array before any engine work.
    nlohmann::ordered_json ev;
    ev["requestId"] = request_id;
    ev["values"] = values_json(result.values);
    emit(env, ev);
  }
  // 3.
  if (pending.empty()) return result;

  // 4. Engine choice.
  std::string path;
  std::int64_t threads = 2, hash = 200;
  std::optional<nlohmann::json> config;
  if (env.store) config = env.store->get("engine_config");
  const nlohmann::json* entry = nullptr;
  if (config && config->is_array()) {
    // Walks backwards, so the last matching entry wins.
    for (auto it = config->rbegin(); it != config->rend(); ++it)
      if (it->is_object() && it->contains("slide") && is_slide_all((*it)["slide"])) {
        entry = &*it;
        break;
      }
  }
  if (!entry) {
    auto def = env.default_engine ? env.default_engine() : Result<std::string>(Err{"默认引擎路径不可用"});
    if (!def) {
      result.error = def.error();
      return result;
    }
    path = *def;
  } else {
    auto p = entry->find("path");
    if (p == entry->end() || !p->is_string() || ws_tokens(p->get<std::string>()).empty()) {
      result.error = "当前引擎未设置可执行路径";
      return result;
    }
    path = p->get<std::string>();
    // Missing, non-integer and negative values give nothing and lead to the defaults below.
    // Unsigned values too large for int64_t are capped rather than wrapped.
    auto num = [&](const char* k) -> std::optional<std::int64_t> {
      auto v = entry->find(k);
      if (v == entry->end() || !v->is_number_integer()) return std::nullopt;
      if (v->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), INT64_MAX));
      auto x = v->get<std::int64_t>();
      if (x < 0) return std::nullopt;
      return x;
    };
    auto t = num("thread");
    // Threads end up in 1..32: 0 becomes 1, 64 becomes 32, a missing value 1. Hash below is kept
    // in 16..4096, so 8 becomes 16, and is 256 when missing.
    threads = t ? std::max<std::int64_t>(1, std::min<std::int64_t>(*t, 32)) : 1;
    auto h = num("hash");
    hash = h ? std::min<std::int64_t>(std::max<std::int64_t>(*h, 16), 4096) : 256;
  }
  result.engine_name = fs::path(path).stem().string();

  // 5. Validation: only FENs the engine can read, as single-blank-joined tokens.
  std::optional<std::string> note;
  std::vector<Pending> todo;
  std::size_t refused = 0;
  for (auto& p : pending) {
    auto fen = normalize_fen_side(p.fen);
    if (!validate_fen_for_engine(fen)) {
      ++refused;
      continue;
    }
    todo.push_back({p.key, std::move(fen)});
  }
  // The note travels in result.error even when the review finishes, so a filled error does not
  // mean that no values were computed. It counts distinct positions, not request indexes.
  if (refused) note = fmt::format("{} 个局面不适合引擎分析，已保留数据库命中结果", refused);
  if (todo.empty()) {
    result.error = note;
    return result;
  }

  // 6. Engine start.
  ReviewEngine eng;
  {
    SpawnOptions opts;
    opts.discard_stderr = true;
    // Relative file names used by the engine then resolve beside its executable. A bare program
    // name has no parent, and the working directory is left alone.
    auto parent = fs::path(path).parent_path();
    if (!parent.empty()) opts.working_dir = parent.string();
    ignore_sigpipe();
    auto sp = spawn_piped(path, opts);
    if (!sp) {
      result.error = fmt::format("无法启动复盘引擎（{}）: {}", path, sp.error());
      return result;
    }
    // Stored before the pipe checks, so that the returns below still end the process.
    eng.child = sp->child;
    if (!sp->stdin_fd) {
      result.error = "复盘引擎没有标准输入";
      return result;
    }
    if (!sp->stdout_fd) {
      result.error = "复盘引擎没有标准输出";
      return result;
    }
    eng.input = std::make_shared<EngineInput>(std::move(sp->stdin_fd));
    eng.dispatcher = dispatcher_new();
    auto [tx, rx] = make_line_channel();
    eng.lines = std::move(rx);
    // Registered before the reader starts, so the first output lines already have a receiver.
    dispatcher_register(*eng.dispatcher, "review", std::move(tx));
    if (auto st = start_reader_thread(eng.dispatcher, std::move(sp->stdout_fd), eng.child); !st) {
      result.error = fmt::format("无法启动复盘引擎（{}）: {}", path, st.error());
      return result;
    }
  }

  // 7. Handshake.
  auto hs = [&]() -> Status {
    if (auto st = write_line(eng, "uci"); !st) return st;
    if (auto st = wait_token(eng, env, "uciok"); !st) return st;
    // Options follow "uciok", and "readyok" confirms that the engine has worked through them
    // before the first search.
    if (auto st = write_line(eng, fmt::format("setoption name Threads value {}\nsetoption name Hash value {}\n"
                                              "setoption name MultiPV value 1\nisready",
                                              threads, hash));
        !st)
      return st;
    return wait_token(eng, env, "readyok");
  }();
  if (!hs) {
    result.error = hs.error();
    return result;
  }

  // 8. Positions.
  std::vector<std::int64_t> key_of_index(fens.size());
  for (std::size_t i = 0; i < fens.size(); ++i) key_of_index[i] = fen_position_key(fens[i]);
  const std::size_t total = todo.size();
  std::size_t current = 0;
  for (const auto& p : todo) {
    if (cancelled(env)) {
      result.cancelled = true;
      result.error = note;
      return result;
    }
    // Counts from 1 and is announced before the search starts; total is the number of distinct
    // positions sent to the engine, not the number of FENs.
    ++current;
    {
      nlohmann::ordered_json ev;
      ev["requestId"] = request_id;
      ev["current"] = current;
      ev["total"] = total;
      emit(env, ev);
    }
    // Succeeds once "bestmove" arrives in time, even if no value was stored; an error ends the
    // whole review, leaving the remaining positions null.
    auto step = [&]() -> Status {
      auto tokens = ws_tokens(p.fen);
      bool black = tokens.size() > 1 && tokens[1] == "b";
      if (auto st = write_line(eng, fmt::format("position fen {}\ngo depth {}", p.fen, env.depth)); !st) return st;
      auto deadline = Clock::now() + env.timing.search;
      if (cancelled(env)) return Err{kReviewCancelledText};
      bool stop_sent = false;
      std::optional<ReviewScore> kept;
      std::string line;
      for (;;) {
        auto now = Clock::now();
        // At the deadline "stop" is sent once, then the engine has stop_grace to answer. A
        // "bestmove" that comes after that "stop" still counts as a failure.
        if (now >= deadline && !stop_sent) {
          if (auto st = write_line(eng, "stop"); !st) return st;
          stop_sent = true;
        }
        if (now >= deadline + env.timing.stop_grace) return Err{"复盘引擎未响应停止指令"};
        auto r = eng.lines.recv_until(now + env.timing.poll, line);
        if (r == RecvStatus::Disconnected) return Err{"复盘引擎意外退出"};
        if (r == RecvStatus::Line) {
          if (line.size() >= 9 && line.compare(0, 9, "bestmove ") == 0) {
            auto bt = ws_tokens(line);
            // Anything that is not a move from a0 to i9, such as "(none)", leaves the best move
            // empty.
            std::string best = bt.size() > 1 && coord_move(bt[1]) ? std::string(bt[1]) : std::string();
            if (stop_sent) return Err{fmt::format("复盘引擎在 120 秒内未完成 {} 层分析", env.depth)};
            // A search that ended early is not stored: asked for depth 20 with the last score at
            // depth 18, the value stays null and the review moves on.
            if (kept && kept->depth >= env.depth) {
              // The casts lose nothing: scores lie within -30000..30000 and depths within 0..255.
              ReviewValue v{static_cast<std::int16_t>(kept->score), static_cast<std::uint8_t>(kept->depth), 0, best,
                            false};
              auto idx = nlohmann::ordered_json::array();
              for (std::size_t i = 0; i < fens.size(); ++i)
                if (!entries[i] && key_of_index[i] == p.key) {
                  result.values[i] = v;
                  idx.push_back(i);
                }
              nlohmann::ordered_json ev;
              ev["requestId"] = request_id;
              ev["indexes"] = idx;
              ev["value"] = review_value_to_json(v);
              emit(env, ev);
            }
            return ok_status();
          }
          // At equal depth the later line replaces the earlier one; a shallower line never does.
          if (auto s = parse_review_info(line, black); s && (!kept || s->depth >= kept->depth)) kept = s;
        }
        if (cancelled(env)) return Err{kReviewCancelledText};
      }
    }();
    if (!step) {
      // The flag decides, not the error text, so whatever failure occurs while a cancellation is
      // pending is reported as cancelled. Otherwise the step's error replaces the note.
      if (cancelled(env)) {
        result.cancelled = true;
        result.error = note;
      } else {
        result.error = step.error();
      }
      return result;
    }
  }
  result.error = note;
  return result;
}

Status begin_review(ReviewState& state, const std::string& request_id) {
  bool expected = false;
  // The atomic exchange lets just one of several simultaneous callers through; the others get the
  // busy text and change nothing.
  if (!state.busy.compare_exchange_strong(expected, true)) return Err{kReviewBusyText};
  {
    std::lock_guard lock(state.mu);
    state.active = request_id;
  }
  // Clears a stop left over from an earlier review, which would otherwise end this one at its
  // first check.
  state.cancel = false;
  return ok_status();
}

// The id is cleared before busy is released; the other way round, a new review could record its id
// and have it erased here.
void end_review(ReviewState& state) {
  {
    std::lock_guard lock(state.mu);
    state.active.reset();
  }
  state.busy = false;
}

Result<ReviewResult> review_positions(ReviewState& state, const ReviewEnv& env, const std::string& request_id,
                                      const std::vector<std::string>& fens) {
  if (auto st = check_review_fens(fens); !st) return std::move(st).take_error();
  // The release guard is created only after this succeeds, so a refused caller cannot free the
  // state of the review that is running. From then on it runs on every way out, exceptions
  // included.
  if (auto st = begin_review(state, request_id); !st) return std::move(st).take_error();
  struct Release {
    ReviewState& s;
    ~Release() { end_review(s); }
  } release{state};
  ReviewEnv e = env;
  e.cancel = &state.cancel;
  try {
    return run_review(e, request_id, fens);
  } catch (const std::exception& ex) {
    return Err{ex.what()};
  }
}

// An id other than the active one is ignored, so a late stop for a finished review does not hit
// the next. Setting the flag does not wait for the review to end.
void review_stop(ReviewState& state, const std::string& request_id) {
  bool match;
  {
    std::lock_guard lock(state.mu);
    match = state.active && *state.active == request_id;
  }
  if (match) state.cancel = true;
}

}  // namespace zentho::engine
