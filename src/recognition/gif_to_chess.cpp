/*
 * Turns animated GIFs of games into game records. Each file is decoded twice, first to count and
 * test its frames and then to recognise them, after which build_game_from_readings explains every
 * frame after the first as one legal move. The position it follows comes from the moves played,
 * not from the readings, so a misread point does not carry over into later frames. Files are
 * handled in order; the first failure ends the batch, but records written before it are still
 * indexed. Cancelling works through an atomic counter shared by all conversions.
 */
#include "recognition/gif_to_chess.h"

#include "files/chess_file.h"
#include "files/save_game.h"
#include "recognition/gif_frames.h"
#include "recognition/image.h"
#include "recognition/piece_detector.h"
#include "records/chess_rules.h"
#include "records/chess_util.h"
#include "records/ecco.h"
#include "records/move_id.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

namespace zentho::recognition {

namespace fs = std::filesystem;
using records::Move;

namespace {

void note(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Counts the cancellations: a conversion stops once the count differs from the one it started
// with.
std::atomic<std::uint64_t> g_cancels{0};

// 90 cells, row 0 = black's back rank: side letter and piece letter, or empty.
using Cells = std::array<std::string, 90>;

Cells spread(const records::PieceList& pieces) {
  Cells cells;
  // Entries outside the 10 × 9 board are ignored. Both letters are stored so that a capture by the
  // same type of piece still shows as a change.
  for (const auto& p : pieces)
    if (p.row < 10 && p.column < 9) cells[static_cast<std::size_t>(p.row) * 9 + p.column] = std::string{p.side, p.piece};
  return cells;
}

// The first thing that keeps two placements from being one move apart, as the difference of
// their cells names it; nothing when they are one move apart by their cells alone.
std::optional<std::string> difference_problem(const std::string& before, const std::string& now) {
  // The placements carry no side to move; the added one completes the text and does not enter the
  // cells.
  const Cells a = spread(records::fen_to_pieces(before + " w"));
  const Cells b = spread(records::fen_to_pieces(now + " w"));
  int from = -1, to = -1;
  // A cell that became empty is the start and one that was filled is the end. A cell holding
  // different pieces before and after is a capture, so it also counts as the end. A second start
  // or end rules out a single move.
  for (std::size_t i = 0; i < 90; ++i) {
    if (a[i] == b[i]) continue;
    if (!a[i].empty() && !b[i].empty()) {
      if (to >= 0) return "棋盘差异异常：检测到多个终点（吃子）";
      to = static_cast<int>(i);
    } else if (a[i].empty()) {
      if (to >= 0) return "棋盘差异异常：检测到多个终点";
      to = static_cast<int>(i);
    } else {
      if (from >= 0) return "棋盘差异异常：检测到多个起点";
      from = static_cast<int>(i);
    }
  }
  // A piece appeared or changed, but none left its point.
  if (from < 0) return "未找到起点";
  if (to < 0) return "未找到终点";
  return std::nullopt;
}

std::string placement_of(const records::Board& b) {
  const std::string fen = records::board_to_fen(b);
  // Keeps the part of the FEN before the first space, without the side and what follows it.
  return fen.substr(0, fen.find(' '));
}

// How badly a position disagrees with a frame's reading: each point where they differ costs
// the reading's score there (a confidently read piece weighs more), an empty reading half.
struct Disagreement {
  int points = 0;
  float cost = 0;
};
Disagreement disagreement(const records::Board& position, const FrameReading& reading) {
  Disagreement d;
  // Only the 90 points are compared, so the side to move has no influence.
  for (std::size_t i = 0; i < 90; ++i) {
    if (position.cells[i] == reading.board.cells[i]) continue;
    ++d.points;
    // Where the position is empty, a piece read with score 0.9 costs 0.9 and one read with 0.3
    // costs 0.5. A piece missing from the reading costs 0.5.
    d.cost += reading.board.cells[i] ? std::max(reading.scores[i], 0.5f) : 0.5f;
  }
  return d;
}

// A frame read with more points wrong than this is not taken as a move.
constexpr int kMostPointsMisread = 2;

}  // namespace

// Yields a root entry plus one move for each later frame; no frames give an empty list. A frame
// that no single legal move explains well enough ends the whole build with an error.
Result<std::vector<Move>> build_game_from_readings(const std::vector<FrameReading>& frames) {
  std::vector<Move> moves;
  if (frames.empty()) return moves;
  auto rng = records::new_move_id_rng();
  // The root carries the starting position. Its FEN is filled in at the end, because the side to
  // move is known only from the first move.
  moves.push_back(Move{std::string(records::kRootMoveId), "", "", "", "", "", "", std::nullopt});
  // The first reading is taken as it is; every later position is worked out from this one.
  records::Board position = frames[0].board;
  std::vector<std::string> placements{placement_of(position)};
  std::uint8_t to_move = 0;  // not known before the first move: either side may make it
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const FrameReading& reading = frames[i];
    const std::string frame = fmt::format("第 {} 帧：", i + 1);
    // The cost of explaining the frame by no move at all, which the best move has to beat.
    const Disagreement still = disagreement(position, reading);
    // The legal move whose position the reading agrees with best; a tie between two moves
    // leaves the frame unexplained.
    std::optional<records::BoardMove> best;
    records::Board best_after;
    // Starts above any real result, as at most 90 points can differ.
    Disagreement best_d{91, 1e9f};
    bool tie = false;
    for (const std::uint8_t side : {records::RED, records::BLACK}) {
      if (to_move && side != to_move) continue;
      records::Board b = position;
      b.set_side(side);
      for (const auto& mv : records::legal_moves(b)) {
        const records::Board after = records::board_after_move(b, mv);
        const Disagreement d = disagreement(after, reading);
        // Costs within 0.0001 count as equal. With 0.9, 0.9 and 0.4 the second move sets the tie
        // and the third clears it; a clearly worse move leaves the tie as it was.
        if (d.cost < best_d.cost - 1e-4f) {
          best = mv;
          best_after = after;
          best_d = d;
          tie = false;
        } else if (d.cost <= best_d.cost + 1e-4f) {
          tie = true;
        }
      }
    }
    // Say a piece moved, is read at its new point with 0.9, and another piece is wrongly read
    // elsewhere with 0.6. Standing still costs 0.5 + 0.9 + 0.6 = 2.0, while the right move costs
    // 0.6 with one point wrong, so it is accepted if no other move comes as close.
    if (!best || tie || best_d.points > kMostPointsMisread || best_d.cost >= still.cost) {
      const std::string now = placement_of(reading.board);
      // A frame equal to the current position is an error too; repeated frames are not skipped.
      if (still.points == 0) return Err{frame + "未找到起点"};
      // Names the plain difference when there is one. The text below it remains for a change that
      // looks like one move but is not legal, or not clear enough.
      if (auto problem = difference_problem(placements.back(), now)) return Err{frame + *problem};
      return Err{frame + "识别结果不是上一局面走一步合法着法的结果"};
    }
    // A move from index 25 to index 22 becomes the points 7,7 and 4,7: file 25 % 9 = 7 and row 9 -
    // 25 / 9 = 7.
    const int from = best->first, to = best->second;
    // Board index rank × 9 + file, rank 0 red's home rank; the record's points count rows from
    // black's back rank.
    const auto fc = static_cast<std::uint8_t>(from % 9), fr = static_cast<std::uint8_t>(9 - from / 9);
    const auto tc = static_cast<std::uint8_t>(to % 9), tr = static_cast<std::uint8_t>(9 - to / 9);
    // Read before `position` advances, since the starting point is empty afterwards.
    const std::uint8_t colour = records::piece_color(position[from]);
    // The notation is formed from the placement before the move, so this must come before the new
    // placement is added.
    auto notation = records::chinese_move_notation(fc, fr, tc, tr, records::fen_to_pieces(placements.back() + " w"));
    if (!notation) return Err{fmt::format("{}无法生成记谱：起点 ({},{}) 终点 ({},{})", frame, fc, fr, tc, tr)};
    Move m;
    // Each frame adds exactly one move, so i is also this move's index in `moves`.
    m.id = fmt::format("{}.{}", i, records::random_alnum(rng, 6));
    m.from = fmt::format("{},{}", fc, fr);
    m.to = fmt::format("{},{}", tc, tr);
    m.piece = records::piece_code_text(position[from]);
    m.notation = *notation;
    moves.push_back(std::move(m));
    // Continues from the legal result rather than the reading, which drops up to two misread
    // points.
    position = best_after;
    placements.push_back(placement_of(position));
    // From the first move on the sides must alternate, which also halves the search for later
    // frames.
    to_move = colour == records::RED ? records::BLACK : records::RED;
  }
  // The side letters follow from the colours of the moving pieces.
  moves[0].fen = placements[0] + " " + (moves.size() > 1 ? moves[1].piece.substr(0, 1) : std::string("w"));
  // placements[i] is the position after move i, so the side to move is the opponent of the piece
  // that moved.
  for (std::size_t i = 1; i < moves.size(); ++i)
    moves[i].fen = placements[i] + " " + (moves[i].piece[0] == 'w' ? "b" : "w");
  // Links each entry to its successor; the last one keeps no link.
  for (std::size_t i = 0; i + 1 < moves.size(); ++i) moves[i].next = records::Next{moves[i + 1].id};
  return moves;
}

Result<std::vector<Move>> build_game_from_fens(const std::vector<std::string>& placements) {
  std::vector<FrameReading> frames;
  frames.reserve(placements.size());
  for (const auto& p : placements) {
    FrameReading f;
    if (auto b = records::parse_fen_board(p + " w")) f.board = *b;
    // Full scores make each wrong piece cost 1, so a placement exactly one legal move away costs
    // that move nothing.
    f.scores.fill(1.0f);
    frames.push_back(f);
  }
  return build_game_from_readings(frames);
}

// Stops the conversions already running, on whatever thread, since each compares the count with
// its own starting value. One that starts later takes the new value and is not affected.
void cancel_gif_conversions() { g_cancels.fetch_add(1); }

namespace {

// Decodes every frame once (so a damaged GIF stops before anything is recognised) and
// counts them.
Result<std::size_t> count_frames(std::span<const std::uint8_t> bytes, const std::string& path, const GifLimits& limits) {
  auto reader = GifFrameReader::open(bytes, limits.max_canvas_bytes);
  if (!reader) return Err{fmt::format("初始化 GIF 解码器失败 {}: {}", path, reader.error())};
  std::size_t n = 0;
  for (;;) {
    auto more = reader->next();
    if (!more) return Err{fmt::format("解码 GIF 帧失败 {}: {}", path, more.error())};
    if (!*more) return n;
    // The limit itself is allowed: with max_frames of 3, the fourth frame is the one refused.
    if (++n > limits.max_frames)
      return Err{fmt::format("解码 GIF 帧失败 {}: 帧数超过 {}，无法转换", path, limits.max_frames)};
  }
}

FrameReading reading_of(const RecognizedGrid& grid) {
  FrameReading f;
  f.board = grid.board;
  // Picture row r is rank 9 - r.
  for (std::size_t r = 0; r < 10; ++r)
    for (std::size_t c = 0; c < 9; ++c) f.scores[(9 - r) * 9 + c] = grid.scores[r * 9 + c];
  return f;
}

bool has_both_kings(const records::Board& b) {
  bool red = false, black = false;
  for (std::size_t i = 0; i < 90; ++i)
    if (records::piece_type(b.cells[i]) == records::KING) (records::piece_color(b.cells[i]) == records::RED ? red : black) = true;
  return red && black;
}

// The reading of every frame. The first frame must show a board: read with confidence, with
// both kings. Stops when the conversions are cancelled or the time limit is reached.
Result<std::vector<FrameReading>> recognise_frames(std::span<const std::uint8_t> bytes, const std::string& path,
                                                   RecognizerState& state, const GifLimits& limits,
                                                   std::uint64_t cancels) {
  // A new reader over the same bytes begins again at the first frame.
  auto reader = GifFrameReader::open(bytes, limits.max_canvas_bytes);
  if (!reader) return Err{fmt::format("初始化 GIF 解码器失败 {}: {}", path, reader.error())};
  const auto started = std::chrono::steady_clock::now();
  std::vector<FrameReading> frames;
  Image frame;
  frame.width = reader->width();
  frame.height = reader->height();
  frame.channels = 4;
  for (;;) {
    const std::size_t number = frames.size() + 1;
    // Cancelling and the time limit are looked at between frames, so a recognition under way is
    // finished first.
    if (g_cancels.load() != cancels) return Err{fmt::format("识别 GIF 帧失败 {}: 第 {} 帧：已取消", path, number)};
    // The first frame is exempt from the limit, and a steady clock is not disturbed by changes to
    // the system time.
    if (!frames.empty() && std::chrono::steady_clock::now() - started > limits.max_time)
      return Err{fmt::format("识别 GIF 帧失败 {}: 第 {} 帧：识别用时超过 {} 秒，已停止", path, number,
                             std::chrono::duration_cast<std::chrono::seconds>(limits.max_time).count())};
    auto more = reader->next();
    if (!more) return Err{fmt::format("解码 GIF 帧失败 {}: {}", path, more.error())};
    if (!*more) return frames;
    // Copied, because the next call composes onto the reader's own canvas.
    frame.pixels = reader->canvas();
    auto models = get_yolo_model(state);
    if (!models)
      return Err{fmt::format("识别 GIF 帧失败 {}: GIF 转棋谱需要本地识别，当前不可用：{}；在线识别仅支持单张棋图", path,
                             models.error())};
    // Declared outside the block so that the result outlives the lock; the empty error is a
    // starting value that the detection replaces.
    Result<RecognizedGrid> grid = Err{""};
    {
      // Held for one detection at a time, so other users of the models can get in between frames.
      ModelsLock lock(**models);
      if (lock.poisoned()) return Err{fmt::format("识别 GIF 帧失败 {}: {}", path, kPoisonedText)};
      grid = detect_board_yolo(lock.models(), frame);
    }
    if (!grid) return Err{fmt::format("识别 GIF 帧失败 {}: 第 {} 帧：{}", path, number, grid.error())};
    // Only the first frame has to stand on its own, as the game is built on it. Later frames may
    // be doubtful here, since the search for a legal move judges them.
    if (frames.empty()) {
      if (auto doubt = detector_doubt(*grid)) return Err{fmt::format("识别 GIF 帧失败 {}: 第 1 帧：{}", path, *doubt)};
      if (!has_both_kings(grid->board)) {
        // Supplies the wording only. A first frame with both kings is accepted even when this
        // check would find fault with it.
        const auto problem = check_recognized_position(grid->board);
        return Err{fmt::format("识别 GIF 帧失败 {}: 第 1 帧没有认出完整的棋局（{}）", path,
                               problem.value_or("缺少将帅"))};
      }
    }
    frames.push_back(reading_of(*grid));
  }
}

// One GIF: the written record's path, nothing for a GIF without frames, or the error.
Result<std::optional<std::string>> convert_one(const std::string& path, const std::string& ext, RecognizerState& state,
                                               const GifLimits& limits, std::uint64_t cancels) {
  // Both passes read from this buffer, so it has to live until the readings are complete.
  auto bytes = read_whole_file(path, limits.max_file_bytes);
  if (!bytes) return Err{fmt::format("打开 GIF 文件失败 {}: {}", path, bytes.error())};
  auto frames = count_frames(*bytes, path, limits);
  if (!frames) return std::move(frames).take_error();
  // A GIF without frames is skipped and does not fail the batch; the empty optional tells the
  // caller that nothing was written.
  if (*frames == 0) {
    note(fmt::format("[gif_to_chess] GIF 无帧，跳过: {}", path));
    return std::optional<std::string>{};
  }
  auto readings = recognise_frames(*bytes, path, state, limits, cancels);
  if (!readings) return std::move(readings).take_error();
  auto moves = build_game_from_readings(*readings);
  if (!moves) return Err{"gif转棋谱过程中发生了未知错误: " + moves.error()};
  records::ChessInfo info;
  info.title = "test";
  info.result = "未知";
  info.moves = std::move(*moves);
  records::fill_ecco(info);
  fs::path gif(path);
  // A bare file name has an empty parent, which stands for the current folder; the record is
  // written beside its GIF.
  fs::path dir = gif.parent_path().empty() ? fs::path(".") : gif.parent_path();
  const std::string name = files::safe_file_name(gif.stem().string()) + "." + ext;
  const fs::path out = files::unique_path_in_dir(dir, name);
  if (auto st = files::save_chess_file(out, info, true); !st)
    return Err{fmt::format("写入棋谱失败 {}: {}", out.string(), st.error())};
  return std::optional<std::string>{out.string()};
}

}  // namespace

Status gif_to_chess(const std::vector<std::string>& files, const std::string& target_type, RecognizerState& state,
                    files::GameIndex& index, const GifLimits& limits) {
  std::string ext = target_type;
  // ".XQF" becomes "XQF" here and "xqf" below. Text made only of dots becomes empty and is refused
  // as an unknown type.
  ext.erase(0, ext.find_first_not_of('.') == std::string::npos ? ext.size() : ext.find_first_not_of('.'));
  // Changes ASCII letters only, so the result does not depend on the locale.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (ext != "zt" && ext != "xqf" && ext != "dxq" && ext != "pgn") return Err{"不支持的目标棋谱类型: " + ext};
  // Taken once for the whole batch, so one cancellation stops the current file and, through the
  // break below, those after it.
  const std::uint64_t cancels = g_cancels.load();
  std::vector<std::string> written;
  Status outcome = ok_status();
  for (const auto& path : files) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec || !fs::exists(fs::path(path), ec)) {
      // A missing file is noted and passed over, while a file that fails to convert ends the
      // batch.
      note(fmt::format("[gif_to_chess] 文件不存在，跳过: {}", path));
      continue;
    }
    auto one = convert_one(path, ext, state, limits, cancels);
    if (!one) {
      outcome = std::move(one).take_error();
      break;
    }
    // The outer value tells success from failure; the inner one is empty when the GIF had no
    // frames.
    if (*one) written.push_back(**one);
  }
  // Reached after a failure as well, so records from earlier files still enter the index.
  index.schedule_saved_game_index_update(written, {}, false);
  return outcome;
}

}  // namespace zentho::recognition
