#include "recognition/gif_to_chess.h"

#include "files/chess_file.h"
#include "files/save_game.h"
#include "recognition/gif_frames.h"
#include "recognition/image.h"
#include "recognition/piece_detector.h"
#include "records/chess_util.h"
#include "records/ecco.h"
#include "records/move_id.h"

#include <algorithm>
#include <array>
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

// 90 cells, row 0 = black's back rank: side letter and piece letter, or empty.
using Cells = std::array<std::string, 90>;

Cells spread(const records::PieceList& pieces) {
  Cells cells;
  for (const auto& p : pieces)
    if (p.row < 10 && p.column < 9) cells[static_cast<std::size_t>(p.row) * 9 + p.column] = std::string{p.side, p.piece};
  return cells;
}

struct Step {
  int from = -1;
  int to = -1;
};

Result<Step> board_difference(const Cells& before, const Cells& now) {
  Step s;
  for (int i = 0; i < 90; ++i) {
    const auto& a = before[static_cast<std::size_t>(i)];
    const auto& b = now[static_cast<std::size_t>(i)];
    if (a == b) continue;
    if (!a.empty() && !b.empty()) {
      if (s.to >= 0) return Err{"棋盘差异异常：检测到多个终点（吃子）"};
      s.to = i;
    } else if (a.empty()) {
      if (s.to >= 0) return Err{"棋盘差异异常：检测到多个终点"};
      s.to = i;
    } else {
      if (s.from >= 0) return Err{"棋盘差异异常：检测到多个起点"};
      s.from = i;
    }
  }
  if (s.from < 0) return Err{"未找到起点"};
  if (s.to < 0) return Err{"未找到终点"};
  return s;
}

char opponent(char side) { return side == 'w' ? 'b' : 'w'; }

}  // namespace

Result<std::vector<Move>> build_game_from_fens(const std::vector<std::string>& placements) {
  std::vector<Move> moves;
  if (placements.empty()) return moves;
  auto rng = records::new_move_id_rng();
  std::vector<records::PieceList> lists;
  lists.reserve(placements.size());
  for (const auto& p : placements) lists.push_back(records::fen_to_pieces(p + " w"));
  // Moves first: the side letters follow from the colours of the moving pieces.
  moves.push_back(Move{std::string(records::kRootMoveId), "", "", "", "", "", "", std::nullopt});
  for (std::size_t i = 1; i < placements.size(); ++i) {
    const Cells before = spread(lists[i - 1]);
    auto step = board_difference(before, spread(lists[i]));
    if (!step) return std::move(step).take_error();
    const auto fc = static_cast<std::uint8_t>(step->from % 9), fr = static_cast<std::uint8_t>(step->from / 9);
    const auto tc = static_cast<std::uint8_t>(step->to % 9), tr = static_cast<std::uint8_t>(step->to / 9);
    auto notation = records::chinese_move_notation(fc, fr, tc, tr, lists[i - 1]);
    if (!notation) return Err{fmt::format("无法生成记谱：起点 ({},{}) 终点 ({},{})", fc, fr, tc, tr)};
    Move m;
    m.id = fmt::format("{}.{}", i, records::random_alnum(rng, 6));
    m.from = fmt::format("{},{}", fc, fr);
    m.to = fmt::format("{},{}", tc, tr);
    m.piece = before[static_cast<std::size_t>(step->from)];
    m.notation = *notation;
    moves.push_back(std::move(m));
  }
  moves[0].fen = placements[0] + " " + (moves.size() > 1 ? moves[1].piece.substr(0, 1) : std::string("w"));
  for (std::size_t i = 1; i < moves.size(); ++i)
    moves[i].fen = placements[i] + " " + std::string(1, opponent(moves[i].piece[0]));
  for (std::size_t i = 0; i + 1 < moves.size(); ++i) moves[i].next = records::Next{moves[i + 1].id};
  return moves;
}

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
    if (++n > limits.max_frames)
      return Err{fmt::format("解码 GIF 帧失败 {}: 帧数超过 {}，无法转换", path, limits.max_frames)};
  }
}

// The placement of every frame.
Result<std::vector<std::string>> recognise_frames(std::span<const std::uint8_t> bytes, const std::string& path,
                                                  RecognizerState& state, const GifLimits& limits) {
  auto reader = GifFrameReader::open(bytes, limits.max_canvas_bytes);
  if (!reader) return Err{fmt::format("初始化 GIF 解码器失败 {}: {}", path, reader.error())};
  std::vector<std::string> placements;
  Image frame;
  frame.width = reader->width();
  frame.height = reader->height();
  frame.channels = 4;
  for (;;) {
    auto more = reader->next();
    if (!more) return Err{fmt::format("解码 GIF 帧失败 {}: {}", path, more.error())};
    if (!*more) return placements;
    frame.pixels = reader->canvas();
    auto models = get_yolo_model(state);
    if (!models)
      return Err{fmt::format("识别 GIF 帧失败 {}: GIF 转棋谱需要本地识别，当前不可用：{}；在线识别仅支持单张棋图", path,
                             models.error())};
    Result<RecognizedGrid> grid = Err{""};
    {
      ModelsLock lock(**models);
      if (lock.poisoned()) return Err{fmt::format("识别 GIF 帧失败 {}: {}", path, kPoisonedText)};
      grid = detect_board_yolo(lock.models(), frame);
    }
    if (!grid) return Err{fmt::format("识别 GIF 帧失败 {}: {}", path, grid.error())};
    const std::string fen = records::board_to_fen(grid->board);
    placements.push_back(fen.substr(0, fen.find(' ')));
  }
}

// One GIF: the written record's path, nothing for a GIF without frames, or the error.
Result<std::optional<std::string>> convert_one(const std::string& path, const std::string& ext, RecognizerState& state,
                                               const GifLimits& limits) {
  auto bytes = read_whole_file(path, limits.max_file_bytes);
  if (!bytes) return Err{fmt::format("打开 GIF 文件失败 {}: {}", path, bytes.error())};
  auto frames = count_frames(*bytes, path, limits);
  if (!frames) return std::move(frames).take_error();
  if (*frames == 0) {
    note(fmt::format("[gif_to_chess] GIF 无帧，跳过: {}", path));
    return std::optional<std::string>{};
  }
  auto placements = recognise_frames(*bytes, path, state, limits);
  if (!placements) return std::move(placements).take_error();
  auto moves = build_game_from_fens(*placements);
  if (!moves) return Err{"gif转棋谱过程中发生了未知错误: " + moves.error()};
  records::ChessInfo info;
  info.title = "test";
  info.result = "未知";
  info.moves = std::move(*moves);
  records::fill_ecco(info);
  fs::path gif(path);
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
  ext.erase(0, ext.find_first_not_of('.') == std::string::npos ? ext.size() : ext.find_first_not_of('.'));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (ext != "zt" && ext != "xqf" && ext != "dxq" && ext != "pgn") return Err{"不支持的目标棋谱类型: " + ext};
  std::vector<std::string> written;
  Status outcome = ok_status();
  for (const auto& path : files) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec || !fs::exists(fs::path(path), ec)) {
      note(fmt::format("[gif_to_chess] 文件不存在，跳过: {}", path));
      continue;
    }
    auto one = convert_one(path, ext, state, limits);
    if (!one) {
      outcome = std::move(one).take_error();
      break;
    }
    if (*one) written.push_back(**one);
  }
  index.schedule_saved_game_index_update(written, {}, false);
  return outcome;
}

}  // namespace zentho::recognition
