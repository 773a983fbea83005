/*
 * Scores batches of xiangqi positions with the UCI engine and stores the results, as seen from
 * red's side, in the position database. The three entry points take their positions from a given
 * FEN list, from game files and libraries, or from text files of mate puzzles, and pass them to
 * engine_eval_positions. That function holds the engine for one batch and returns rows in memory;
 * its callers write them afterwards, so a cancelled batch still stores what it had reached. They
 * share one cancel flag, which an entry point clears before its run and the engine loop reads
 * between positions. Centipawn scores stay within ±19999 and mates lie from ±29001 to ±30000, so a
 * row's score alone tells which kind it is.
 */
#include "engine/batch_analysis.h"

#include "common/log_target.h"
#include "common/utf8.h"
#include "engine/engine_info.h"
#include "engine/line_tokens.h"
#include "files/chess_file.h"
#include "files/file_ztl.h"
#include "files/load_games.h"
#include "records/chess_board.h"
#include "records/chess_rules.h"
#include "records/result_text.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace zentho::engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> log() { return target_logger("zentho_lib::position_build"); }

// Accepts one optional leading '+'; a lone "+", an empty token or a non-digit gives nullopt. The
// limit of 19 digits is what keeps v from overflowing 64 bits, so the comparison with max can wait
// until the end.
std::optional<std::uint64_t> parse_unsigned_plus(std::string_view t, std::uint64_t max) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Reads the second field of the FEN. A missing field or any text other than "b" counts as red to
// move.
bool black_to_move(std::string_view fen) {
  auto t = ws_tokens(fen);
  return t.size() > 1 && t[1] == "b";
}

// Tests just the first four characters, file a-i and rank 0-9 twice, so "h2e2" passes and "(none)"
// does not. Longer tokens pass if they start this way.
bool is_coord4(std::string_view m) {
  return m.size() >= 4 && m[0] >= 'a' && m[0] <= 'i' && m[1] >= '0' && m[1] <= '9' && m[2] >= 'a' &&
         m[2] <= 'i' && m[3] >= '0' && m[3] <= '9';
}

// Counts rows, not slices, and keeps the text of the first error.
struct WriteTally {
  std::uint64_t failed = 0;
  std::optional<std::string> error;
};

// Writes rows in slices of at most 500, logging each failed slice.
WriteTally write_slices(PositionDbSlot& db, const std::vector<PositionRow>& rows) {
  WriteTally t;
  // 1200 rows go out as 500, 500 and 200. If the second slice fails, all 500 of its rows count as
  // failed and the third is still tried.
  for (std::size_t i = 0; i < rows.size(); i += 500) {
    std::vector<PositionRow> slice(rows.begin() + static_cast<std::ptrdiff_t>(i),
                                   rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), i + 500)));
    auto w = write_position_batch(db, slice);
    if (!w) {
      log()->warn("跑库：写库失败（继续）: {}", w.error());
      t.failed += slice.size();
      if (!t.error) t.error = w.error();
    }
  }
  return t;
}

std::vector<PositionRow> to_rows(const std::vector<EvalRow>& rows, std::uint8_t src) {
  std::vector<PositionRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(PositionRow{r.fen, r.cp, r.depth, src, r.best});
  return out;
}

// A given depth is forced into 6 to 40, so 3 becomes 6 and 99 becomes 40; the caller's default is
// used as it is.
std::uint8_t target_depth(std::optional<std::uint8_t> d, std::uint8_t dflt) {
  if (!d) return dflt;
  return static_cast<std::uint8_t>(std::clamp<int>(*d, 6, 40));
}

// 8 seconds if not given, else 50 ms to 24 hours. The clamp comes before the cast, so a huge
// unsigned value cannot turn negative.
std::chrono::milliseconds per_position(std::optional<std::uint64_t> ms) {
  if (!ms) return std::chrono::milliseconds(8000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(*ms, 50, 86'400'000)));
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

// One flag for the whole process. engine_eval_positions reads it but does not clear it, so a
// caller that leaves it set from an earlier cancel gets an empty, cancelled outcome.
std::atomic<bool>& position_build_cancel_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Progress is best effort: an exception from building the JSON or from the sink is dropped, so it
// cannot end a run halfway.
void emit_position_build_progress(EventSink& sink, const std::string& phase, std::uint64_t current,
                                  std::uint64_t total, const std::string& message) {
  try {
    sink.emit_all("app_event", nlohmann::json{{"kind", "position_build"},
                                              {"phase", phase},
                                              {"current", current},
                                              {"total", total},
                                              {"message", message}});
  } catch (...) {
  }
}

// Returns 1 for no legal move, 0 for at least one and 2 if no board with both kings can be made
// from the FEN. Callers must compare with 1, since 2 is also non-zero.
int fen_has_no_legal_move(std::string_view fen) {
  auto b = records::board_with_both_kings(fen);
  if (!b) return 2;
  return records::has_legal_move(*b) ? 0 : 1;
}

// Turns one "info" line into a depth and a score from red's side; UCI scores are from the side to
// move, hence the `black` argument. Depth and score stay unset if the line lacks them, which the
// caller must check apart from `ignored`.
InfoScore scan_batch_info(std::string_view line, bool black) {
  InfoScore out;
  auto t = ws_tokens(line);
  if (t.empty() || t[0] != "info") {
    out.ignored = true;
    return out;
  }
  // Looks for multipv before anything else, so a secondary line is dropped wherever its tokens
  // stand. No multipv, or a number that cannot be read, counts as the main line.
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == "multipv") {
      if (i + 1 < t.size())
        if (auto v = parse_unsigned_plus(t[i + 1], 255); v && *v != 1) out.ignored = true;
      break;
    }
  }
  if (out.ignored) return out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == "depth" && i + 1 < t.size()) {
      if (auto v = parse_unsigned_plus(t[i + 1], 255)) out.depth = static_cast<int>(*v);
    } else if (t[i] == "score") {
      if (i + 2 >= t.size()) {
        out.ignored = true;
        return out;
      }
      auto kind = t[i + 1];
      auto v = parse_i32_token(t[i + 2]);
      if (!v) {
        out.ignored = true;
        return out;
      }
      if (kind == "cp") {
        // With black to move, "cp 35" becomes -35. Widening to 64 bits first keeps the negation of
        // the smallest 32-bit value defined.
        std::int64_t x = black ? -static_cast<std::int64_t>(*v) : *v;
        // Ordinary scores stay below the mate band that every reader of eval.db uses.
        out.score = static_cast<int>(std::clamp<std::int64_t>(x, -19999, 19999));
      } else if (kind == "mate") {
        // The cap of 999 keeps a mate at 29001 or more in size, clear of ordinary scores. "mate 3"
        // gives 29997 with red to move and -29997 with black to move; "mate -3" swaps the signs.
        int m = static_cast<int>(std::min<std::int64_t>(std::llabs(static_cast<std::int64_t>(*v)), 999));
        bool favours_red = (*v > 0 && !black) || (*v < 0 && black);
        out.score = favours_red ? 30000 - m : -(30000 - m);
      } else {
        out.ignored = true;
        return out;
      }
    }
  }
  return out;
}

// Validates the FEN, then joins its fields with single spaces for use in a "position fen" command.
// Result rows keep the caller's own text instead, so that callers can match them by FEN.
Result<std::string> engine_fen_text(std::string_view fen) {
  if (auto st = validate_fen_for_engine(fen); !st) return std::move(st).take_error();
  std::string out;
  for (auto t : ws_tokens(fen)) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// Searches the positions one after another and returns a row for each that got a score. Cancelling
// or running out of budget is a normal result holding the rows so far; an error means that no
// search was started.
Result<EvalOutcome> engine_eval_positions(EngineService& service, EventSink& sink, const std::vector<std::string>& fens,
                                          const EvalParams& params) {
  EvalOutcome out;
  if (fens.empty()) return out;
  // The exchange claims the engine in one step. If it was already taken, this returns before
  // Release exists, so the current holder's flags stay as they are.
  if (service.engine_busy.exchange(true)) return Err{kBatchBusyText};
  service.batch_run_active = true;
  struct Release {
    EngineService& s;
    ~Release() {
      // Cleared before engine_busy: in the other order a new batch could claim the engine, set
      // this flag and then have it reset here. As `release` is declared early, later locals such
      // as `reg` are destroyed before the engine is given up.
      s.batch_run_active = false;
      s.engine_busy = false;
    }
  } release{service};
  // A live analysis shares the engine's output: its lines must not be stored as ours.
  if (service.analysis_registered()) return Err{kBatchBusyText};
  auto proc = service.pick_slot();
  if (!proc) return Err{kBatchNoEngineText};
  auto live = proc->live();
  if (!live.dispatcher || !live.input) return Err{kBatchNoEngineText};

  auto [tx, rx] = make_line_channel();
  std::string key = "position_build_" + std::to_string(::getpid());
  // Must be read before tx is moved into the dispatcher on the next line.
  const void* id = tx.id();
  dispatcher_register(*live.dispatcher, key, std::move(tx));
  Registration reg(live.dispatcher, key, id);

  // The full handshake: an engine must have seen "uci" before it reads positions.
  if (auto st = ensure_uci_ready(*proc, rx, service.timing, live.input); !st) return std::move(st).take_error();
  if (auto st = send_engine_options(*proc, live.input); !st) return std::move(st).take_error();

  // Starting values that any stored depth replaces; with no rows both are reported as 0.
  int depth_min = 255, depth_max = 0;
  // Every "go" owes one "bestmove"; lines are credited only while the current one is owed.
  int owed = 0;
  bool disconnected = false;
  const std::size_t n = fens.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Checked between positions, so a cancel takes effect once the current search has ended or
    // timed out.
    if (position_build_cancel_flag().load()) {
      out.cancelled = true;
      break;
    }
    // Positions not reached count neither as analyzed nor as failed.
    if (params.deadline && Clock::now() >= *params.deadline) {
      out.budget_exhausted = true;
      break;
    }
    emit_position_build_progress(sink, "progress", i, n, fmt::format("{}（{}/{}）", params.label, i + 1, n));
    const std::string& fen = fens[i];
    bool black = black_to_move(fen);
    auto text = engine_fen_text(fen);
    if (!text) {
      ++out.failed;
      log()->warn("跑库：这个局面没拿到分值（已跳过）: {}", fen);
      continue;
    }
    std::string cmd = params.mate_mode ? fmt::format("position fen {}\ngo mate {}\n", *text, params.mate_moves)
                                       : fmt::format("position fen {}\ngo depth {}\n", *text, params.depth);
    bool accepted = false;
    int best_depth = 0, score = 0;
    std::string best;
    // Once the output has closed, the remaining positions fail at once instead of each waiting for
    // its time limit. A failed write does not set `disconnected`, so the next position is tried
    // again.
    if (disconnected || !live.input->write_all(cmd)) {
      // Nothing was asked, so nothing is owed.
      ++out.failed;
      continue;
    }
    ++owed;
    auto pos_deadline = Clock::now() + params.per_position;
    // The last search gets what is left of the whole budget if that is less than its own limit.
    if (params.deadline && *params.deadline < pos_deadline) pos_deadline = *params.deadline;
    bool timed_out = false;
    std::string line;
    for (;;) {
      auto r = disconnected ? RecvStatus::Disconnected : rx.recv_until(pos_deadline, line);
      if (r != RecvStatus::Line) {
        disconnected = disconnected || r == RecvStatus::Disconnected;
        // Also set on a disconnect; `disconnected` tells the two apart below.
        timed_out = true;
        break;
      }
      if (line.compare(0, 8, "bestmove") == 0) {
        // If an earlier search never gave its bestmove, owed is 2 here. The first bestmove lowers
        // it to 1 and is passed over; the second brings it to 0 and ends this position.
        if (owed > 0) --owed;
        if (owed > 0) continue;  // the answer of an earlier search
        auto bt = ws_tokens(line);
        if (bt.size() > 1 && is_coord4(bt[1])) best = std::string(bt[1]);
        break;
      }
      // While an older answer is still due, info lines may belong to that search, and taking them
      // would store its score under this FEN.
      if (owed != 1) continue;
      auto s = scan_batch_info(line, black);
      if (s.ignored || !s.depth || !s.score) continue;
      // Equal depth also replaces, so the latest score at the greatest depth wins.
      if (*s.depth >= best_depth) {
        accepted = true;
        best_depth = *s.depth;
        score = *s.score;
      }
    }
    // After a timeout the engine must be brought to rest before the next position. The wait ends
    // when nothing is owed or stop_wait has passed, which can be later than params.deadline; a
    // bestmove still missing is carried on in `owed`.
    if (timed_out) {
      if (!disconnected) {
        (void)live.input->write_all("stop\n");
        auto until = Clock::now() + params.stop_wait;
        for (;;) {
          auto r = rx.recv_until(until, line);
          if (r == RecvStatus::Disconnected) {
            disconnected = true;
            break;
          }
          if (r == RecvStatus::Timeout) break;
          if (line.compare(0, 8, "bestmove") == 0) {
            if (owed > 0) --owed;
            if (owed == 0) break;
          }
        }
      }
      // A search that was cut off keeps the score it had reached but is stored without a move.
      best.clear();
    }
    // A score seen only at depth 0 is not stored from here; it falls through to the legal-move
    // test. The casts fit, as scores stay within ±30000 and depths within 255.
    if (accepted && best_depth != 0) {
      out.rows.push_back({fen, static_cast<std::int16_t>(score), static_cast<std::uint8_t>(best_depth), best});
      ++out.analyzed;
      depth_min = std::min(depth_min, best_depth);
      depth_max = std::max(depth_max, best_depth);
    } else if (fen_has_no_legal_move(fen) == 1) {
      // In xiangqi a side without a legal move has lost, whether in check or not, so black to move
      // gives +30000 for red. The row is stored at depth 30 with no move.
      int s = black ? 30000 : -30000;
      out.rows.push_back({fen, static_cast<std::int16_t>(s), 30, ""});
      ++out.analyzed;
      depth_min = std::min(depth_min, 30);
      depth_max = std::max(depth_max, 30);
      log()->info("跑库：引擎没给出分值，但行棋方已无着可走（绝杀/困毙），按 {} 入库: {}", s, fen);
    } else {
      ++out.failed;
      log()->warn("跑库：这个局面没拿到分值（已跳过）: {}", fen);
    }
  }
  out.depth_min = out.rows.empty() ? 0 : static_cast<std::uint8_t>(depth_min);
  out.depth_max = out.rows.empty() ? 0 : static_cast<std::uint8_t>(depth_max);
  return out;
}

// ---- position_analyze ---------------------------------------------------------------------

Result<nlohmann::ordered_json> position_analyze(const BatchEnv& env, const std::vector<std::string>& fens,
                                                std::optional<std::uint8_t> depth, std::optional<std::uint64_t> budget_ms,
                                                std::optional<std::uint64_t> per_pos_ms) {
  nlohmann::ordered_json j;
  std::uint8_t target = target_depth(depth, 20);
  // The answer for an empty list has fewer keys, without depths or write results, and touches
  // neither the cancel flag nor the engine.
  if (fens.empty()) {
    j["total"] = 0;
    j["analyzed"] = 0;
    j["failed"] = 0;
    j["skipped"] = 0;
    j["cancelled"] = false;
    j["budget_exhausted"] = false;
    return j;
  }
  position_build_cancel_flag() = false;
  EvalParams p;
  p.depth = target;
  p.per_position = per_position(per_pos_ms);
  // A budget of 0 means no limit, like none at all. The cap of 2^40 ms, about 35 years, keeps the
  // sum in range when the clock counts nanoseconds.
  if (budget_ms && *budget_ms > 0)
    p.deadline = Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*budget_ms, 1ull << 40)));
  p.label = fmt::format("跑库中（{} 层）", target);
  auto out = engine_eval_positions(*env.service, *env.sink, fens, p);
  if (!out) return std::move(out).take_error();
  auto tally = write_slices(*env.db, to_rows(out->rows, 0));
  emit_position_build_progress(*env.sink, out->cancelled ? "cancelled" : "done", fens.size(), fens.size(), "跑库结束");
  j["total"] = fens.size();
  j["analyzed"] = out->analyzed;
  j["failed"] = out->failed;
  // Positions never reached: of 10, with 6 analyzed and 1 failed when the budget ran out, 3 are
  // skipped.
  j["skipped"] = fens.size() - out->analyzed - out->failed;
  j["cancelled"] = out->cancelled;
  j["budget_exhausted"] = out->budget_exhausted;
  j["depth_min"] = out->depth_min;
  j["depth_max"] = out->depth_max;
  j["target_depth"] = target;
  j["write_failed"] = tally.failed;
  if (tally.error) j["write_error"] = *tally.error;
  else j["write_error"] = nullptr;
  return j;
}

// ---- position_build_paths -----------------------------------------------------------------

namespace {

bool has_game_ext(const fs::path& p) {
  auto ext = files::path_ext_lower(p);
  if (!ext) return false;
  return *ext == "xqf" || *ext == "pgn" || *ext == "dxq" || *ext == "zt" || *ext == "ztl";
}

// Compares the last four bytes without regard to ASCII case, so "A.ZTL" matches.
bool ends_with_ztl(std::string_view s) {
  if (s.size() < 4) return false;
  std::string tail(s.substr(s.size() - 4));
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".ztl";
}

}  // namespace

// Expands the arguments into one path per game. A directory is searched recursively, a library
// becomes one "library.ztl\title.zt" path per entry, and anything else is passed on unchecked, so
// a missing file shows up when it is loaded. Repeats are dropped by exact text and the first place
// is kept.
std::vector<std::string> build_paths_task(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string s) {
    if (seen.insert(s).second) out.push_back(std::move(s));
  };
  auto add_library = [&](const std::string& lib_text, const fs::path& lib, bool warn) {
    auto l = files::load_ztl_library(lib);
    if (!l) {
      if (warn) log()->warn("批量跑库：无法打开棋库 {} - {}", lib_text, l.error());
      return;
    }
    for (const auto& e : l->entries) add(lib_text + "\\" + e.title + ".zt");
  };
  for (const auto& arg : paths) {
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> found;
      // Errors go to ec instead of being thrown. If the walk breaks off, the files found so far
      // are still used.
      fs::recursive_directory_iterator it(arg, fs::directory_options::skip_permission_denied, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (it->is_regular_file(fe) && has_game_ext(it->path())) found.push_back(it->path());
      }
      // Directory order is unspecified; sorting gives the same game order on each run.
      std::sort(found.begin(), found.end());
      for (const auto& f : found) {
        std::string text = f.string();
        // A library met while walking a directory is passed over silently if it cannot be opened;
        // one named directly logs a warning.
        if (ends_with_ztl(text)) add_library(text, f, false);
        else add(text);
      }
    } else if (ends_with_ztl(arg)) {
      add_library(files::strip_verbatim_prefix(arg), fs::path(arg), true);
    } else {
      add(arg);
    }
  }
  return out;
}

// Walks the moves from the root and returns their distinct, non-empty FENs; moves that the root
// does not lead to are left out. The maps and the stack hold views into `game`, which must not
// change meanwhile.
std::vector<std::string> game_tree_fens(const records::ChessInfo& game) {
  std::unordered_map<std::string_view, const records::Move*> by_id;
  for (const auto& m : game.moves) by_id.emplace(m.id, &m);
  std::vector<std::string> out;
  if (!by_id.count(records::kRootMoveId)) return out;
  std::unordered_set<std::string> taken;
  std::unordered_set<std::string_view> visited;
  std::vector<std::string_view> stack{records::kRootMoveId};
  while (!stack.empty()) {
    // Taking from the back goes depth first with the last variation first: a root with children A
    // and B, where A leads to C, gives root, B, A, C.
    auto id = stack.back();
    stack.pop_back();
    auto it = by_id.find(id);
    if (it == by_id.end() || !visited.insert(id).second) continue;  // unknown id, or a cycle
    const auto& m = *it->second;
    std::string fen(records::trim_unicode(m.fen));
    if (!fen.empty() && taken.insert(fen).second) out.push_back(std::move(fen));
    if (!m.next) continue;
    if (auto* one = std::get_if<std::string>(&*m.next)) stack.push_back(*one);
    else
      for (const auto& n : std::get<std::vector<std::string>>(*m.next)) stack.push_back(n);
  }
  return out;
}

// Works game by game and writes the rows of one before loading the next, so a position shared by
// two games is normally found in the database the second time. It also means that earlier games
// stay stored if a later one returns an error.
Result<nlohmann::ordered_json> position_build_paths(const BatchEnv& env, const std::vector<std::string>& paths,
                                                    std::optional<std::uint8_t> depth,
                                                    std::optional<std::uint64_t> per_pos_ms) {
  auto start = Clock::now();
  std::uint8_t target = target_depth(depth, 14);
  auto budget = per_position(per_pos_ms);
  position_build_cancel_flag() = false;
  auto games_paths = build_paths_task(paths);
  nlohmann::ordered_json j;
  if (games_paths.empty()) {
    for (const char* k : {"games", "positions", "local_hit", "engine", "failed"}) j[k] = 0;
    j["cancelled"] = false;
    j["elapsed_ms"] = 0;
    return j;
  }
  std::uint64_t games = 0, positions = 0, local_hit = 0, local_shallow = 0, engine = 0, failed = 0;
  bool cancelled = false;
  std::vector<std::string> errors;
  WriteTally writes;
  const std::size_t g = games_paths.size();
  for (std::size_t k = 0; k < g; ++k) {
    if (position_build_cancel_flag().load()) {
      cancelled = true;
      break;
    }
    const auto& gp = games_paths[k];
    auto loaded = files::load_games_from_paths({gp}, true);
    if (!loaded) {
      // `failed` adds up games that could not be loaded and positions without a score. Error texts
      // stop at 20, the count does not.
      ++failed;
      if (errors.size() < 20) errors.push_back(fmt::format("{}: {}", gp, loaded.error()));
      continue;
    }
    if (loaded->empty()) {
      ++failed;
      continue;
    }
    auto fens = game_tree_fens(loaded->front());
    if (fens.empty()) continue;
    ++games;
    positions += fens.size();
    // hits[i] belongs to fens[i]; the two are read in step below.
    auto hits = position_lookup(*env.db, fens);
    std::vector<std::string> todo;
    for (std::size_t i = 0; i < fens.size(); ++i) {
      if (hits[i]) {
        ++local_hit;
        // A stored position is never searched again, however shallow; the answer says how
        // many of them lie below the depth this run asks for.
        if (hits[i]->depth < target) ++local_shallow;
      } else {
        todo.push_back(fens[i]);
      }
    }
    if (todo.empty()) continue;
    EvalParams p;
    p.depth = target;
    p.per_position = budget;
    p.label = fmt::format("第 {}/{} 局 · 引擎（{} 个局面）", k + 1, g, todo.size());
    auto out = engine_eval_positions(*env.service, *env.sink, todo, p);
    // Ends the whole run, unlike a game that cannot be loaded, since the engine itself was not
    // available.
    if (!out) return std::move(out).take_error();
    engine += out->analyzed;
    failed += out->failed;
    // Does not break, so the rows gained before the cancel are still written below. The flag
    // remains set and stops the loop at its next turn.
    if (out->cancelled) cancelled = true;
    auto t = write_slices(*env.db, to_rows(out->rows, 0));
    writes.failed += t.failed;
    if (!writes.error) writes.error = t.error;
  }
  emit_position_build_progress(*env.sink, cancelled ? "cancelled" : "done", g, g, "批量跑库结束");
  j["games"] = games;
  j["positions"] = positions;
  j["local_hit"] = local_hit;
  j["engine"] = engine;
  j["failed"] = failed;
  j["cancelled"] = cancelled;
  j["elapsed_ms"] = elapsed_ms(start);
  j["errors"] = errors;
  j["write_failed"] = writes.failed;
  if (writes.error) j["write_error"] = *writes.error;
  else j["write_error"] = nullptr;
  j["local_shallow"] = local_shallow;
  j["target_depth"] = target;
  return j;
}

// ---- position_import_kill_fens ------------------------------------------------------------

std::uint8_t default_mate_moves(std::optional<std::uint8_t> m) {
  if (!m) return 2;
  return static_cast<std::uint8_t>(std::clamp<int>(*m, 1, 60));
}

namespace {

// Recognises a board by ten non-empty parts between slashes, made of digits and piece letters.
// Rank widths are not checked here; the finished FEN still goes through validate_fen_for_engine.
bool board_token(std::string_view t) {
  int parts = 0;
  std::size_t s = 0;
  for (;;) {
    auto slash = t.find('/', s);
    auto part = t.substr(s, slash == std::string_view::npos ? std::string_view::npos : slash - s);
    if (part.empty()) return false;
    for (char c : part)
      if (!((c >= '0' && c <= '9') || std::string_view("rnbakcpRNBAKCP").find(c) != std::string_view::npos))
        return false;
    ++parts;
    if (slash == std::string_view::npos) break;
    s = slash + 1;
  }
  return parts == 10;
}

// Reads the digits directly before the first "步杀": "3步杀" gives 3, while "三步杀" or a space in
// between gives nothing. Values outside 1 to 60 also give nothing, so the caller's default
// applies.
std::optional<std::uint8_t> mate_length_in(std::string_view line) {
  auto at = line.find("步杀");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t b = at;
  while (b > 0 && line[b - 1] >= '0' && line[b - 1] <= '9') --b;
  auto digits = line.substr(b, at - b);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  if (v < 1 || v > 60) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

// Cuts after n characters, not bytes, so the excerpt in an error text does not end inside a UTF-8
// sequence. A byte that starts no valid sequence counts as one character.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    std::size_t len = valid_utf8_sequence(s, i);
    i += len ? len : 1;
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

// Reads one puzzle per line. A bad file or line is noted and passed over, so the rest still count.
KillFenRead kill_fen_import_task(const std::vector<std::string>& paths, std::uint8_t default_n) {
  KillFenRead r;
  // Shared by all the files: a position seen before is dropped without counting as bad, and the
  // first mate length stands.
  std::unordered_set<std::int64_t> keys;
  for (const auto& path : paths) {
    fs::path p(path);
    std::string name = p.filename().string();
    if (name.empty()) name = path;
    std::string text;
    {
      std::error_code ec;
      // Tested first because opening a directory as a stream can succeed on Linux and then read as
      // an empty file.
      if (fs::is_directory(p, ec)) {
        r.errors.push_back(fmt::format("{}: {}", name, "Is a directory (os error 21)"));
        continue;
      }
      std::ifstream in(p, std::ios::binary);
      if (!in) {
        r.errors.push_back(fmt::format("{}: {}", name, files::os_error_text(errno ? errno : ENOENT)));
        continue;
      }
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (!is_valid_utf8(text)) {
        r.errors.push_back(fmt::format("{}: {}", name, "stream did not contain valid UTF-8"));
        continue;
      }
    }
    std::size_t pos = 0;
    std::uint64_t line_no = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      std::string_view raw(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      ++line_no;
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      // Trimmed on both sides of the byte order mark removal, as blanks may stand before or after
      // the mark. This is done per line, so a mark in the middle of joined files is handled too.
      auto line = records::trim_unicode(raw);
      while (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
      line = records::trim_unicode(line);
      if (line.empty() || line[0] == '#') continue;
      ++r.lines;
      std::string spaced;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ',') spaced += ' ';
        else if (line.compare(i, 3, "，") == 0) {
          spaced += ' ';
          // The full-width comma takes three bytes; the loop's own step covers the third.
          i += 2;
        } else spaced += line[i];
      }
      auto tokens = records::split_unicode_words(spaced);
      // The board need not come first, so a title or number may precede it, but the side to move
      // must follow it directly.
      std::optional<std::size_t> bi;
      for (std::size_t i = 0; i < tokens.size(); ++i)
        if (board_token(tokens[i])) {
          bi = i;
          break;
        }
      if (!bi || *bi + 1 >= tokens.size() || (tokens[*bi + 1] != "w" && tokens[*bi + 1] != "b")) {
        ++r.bad;
        if (r.errors.size() < 10) r.errors.push_back(fmt::format("{}:{} 找不到盘面：{}", name, line_no, first_chars(line, 40)));
        continue;
      }
      std::string fen = std::string(tokens[*bi]) + " " + std::string(tokens[*bi + 1]);
      // Takes up to four more fields of digits and dashes and stops at the first other token.
      // After "w", the text "- - 0 1 3步杀" adds "- - 0 1" and leaves the remark out of the FEN.
      for (std::size_t i = *bi + 2, n = 0; i < tokens.size() && n < 4; ++i, ++n) {
        bool ok = !tokens[i].empty();
        for (char c : tokens[i])
          if (!((c >= '0' && c <= '9') || c == '-')) ok = false;
        if (!ok) break;
        fen += " " + std::string(tokens[i]);
      }
      fen = records::normalize_whitespace(fen);
      if (auto st = validate_fen_for_engine(fen); !st) {
        ++r.bad;
        if (r.errors.size() < 10) r.errors.push_back(fmt::format("{}:{} {}", name, line_no, st.error()));
        continue;
      }
      std::uint8_t n = mate_length_in(line).value_or(default_n);
      if (!keys.insert(fen_position_key(fen)).second) continue;
      r.puzzles.push_back({fen, n});
    }
  }
  return r;
}

// Groups the puzzles by claimed mate length, lets the engine look for each group's mates, then
// writes a row for each puzzle whether or not one was found. Engine and database errors end up in
// "errors" of a normal answer.
Result<nlohmann::ordered_json> position_import_kill_fens(const BatchEnv& env, const std::vector<std::string>& paths,
                                                         std::optional<std::uint8_t> mate_moves) {
  auto start = Clock::now();
  auto read = kill_fen_import_task(paths, default_mate_moves(mate_moves));
  nlohmann::ordered_json j;
  std::uint64_t imported = 0, engine_best = 0, confirmed = 0, shorter = 0, groups_n = 0;
  // Captures by reference, so it reports the counters as they stand when it is called.
  auto answer = [&]() {
    j["files"] = paths.size();
    j["lines"] = read.lines;
    j["positions"] = read.puzzles.size();
    j["imported"] = imported;
    j["engine_best"] = engine_best;
    j["confirmed"] = confirmed;
    j["shorter_mate"] = shorter;
    j["groups"] = groups_n;
    j["bad"] = read.bad;
    j["elapsed_ms"] = elapsed_ms(start);
    j["errors"] = read.errors;
    return j;
  };
  if (read.puzzles.empty()) return answer();
  // One search limit serves a whole group; the map's order runs the shortest mates first.
  std::map<std::uint8_t, std::vector<std::string>> groups;
  for (const auto& p : read.puzzles) groups[p.n].push_back(p.fen);
  groups_n = groups.size();
  position_build_cancel_flag() = false;
  struct Found {
    std::int16_t cp;
    std::string best;
  };
  std::unordered_map<std::string, Found> found;
  std::uint64_t done = 0;
  for (const auto& [n, fens] : groups) {
    emit_position_build_progress(*env.sink, "engine", done, read.puzzles.size(),
                                 fmt::format("{} 手杀 · 补 best（{} 个局面）", n, fens.size()));
    EvalParams p;
    p.mate_mode = true;
    p.mate_moves = n;
    // Grows with the mate length: 1.6 seconds for 2 moves, 30.6 seconds for 60.
    p.per_position = std::chrono::milliseconds(500 * n + 600);
    p.label = fmt::format("{} 手杀", n);
    auto run = engine_eval_positions(*env.service, *env.sink, fens, p);
    if (!run) read.errors.push_back(fmt::format("{} 手杀那组没跑成：{}", n, run.error()));
    std::vector<EvalRow> rows;
    if (run && !run->rows.empty()) {
      rows = std::move(run->rows);
    } else {
      // Reached when the mate search failed or gave no rows at all, not when it scored just some
      // of the group. The copy keeps the same time limit, so depth 30 is an upper bound.
      EvalParams d = p;
      d.mate_mode = false;
      d.depth = 30;
      auto again = engine_eval_positions(*env.service, *env.sink, fens, d);
      if (again && !again->rows.empty()) {
        log()->warn("引擎不支持 go mate，{} 手杀那组已退回 go depth 30", n);
        rows = std::move(again->rows);
      }
    }
    for (const auto& row : rows) {
      int mag = std::abs(static_cast<int>(row.cp));
      // Ordinary scores end at 19999, so this keeps mates only. With n = 3, a score of 29998 means
      // mate in 2 and also counts as shorter.
      if (mag < 20000) continue;
      ++confirmed;
      auto m = static_cast<std::uint8_t>(mag >= 30000 ? 0 : 30000 - mag);
      if (n > m) ++shorter;
      found[row.fen] = Found{row.cp, row.best};
    }
    done += fens.size();
  }
  std::vector<PositionRow> rows;
  for (const auto& p : read.puzzles) {
    PositionRow r;
    r.fen = p.fen;
    r.src = 2;
    if (auto it = found.find(p.fen); it != found.end()) {
      r.cp = it->second.cp;
      r.best = it->second.best;
      r.depth = 30;
    } else {
      // Without an engine mate the puzzle's own claim is stored for the side to move: n = 3 gives
      // 29997 for red and -29997 for black. Depth 1 sets it apart from the confirmed rows at 30.
      r.cp = static_cast<std::int16_t>(black_to_move(p.fen) ? p.n - 30000 : 30000 - p.n);
      r.depth = 1;
    }
    // Can be lower than `confirmed`, since a mate score from a search that was cut off has no
    // move.
    if (!r.best.empty()) ++engine_best;
    rows.push_back(std::move(r));
  }
  auto w = write_position_batch(*env.db, rows);
  // On failure `imported` stays 0 and the other counts are still returned.
  if (!w) read.errors.push_back(fmt::format("写库失败：{}", w.error()));
  else imported = *w;
  emit_position_build_progress(*env.sink, "done", read.puzzles.size(), read.puzzles.size(), "杀法题目导入结束");
  return answer();
}

}  // namespace zentho::engine
