// GIF animations to records: frames through the detector (tiny models answering by the
// frame's brightness), the move between frames, the written files and the index update.
#include "recognition/gif_to_chess.h"
#include "files/chess_file.h"
#include "recognition_fixtures.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace zentho::recognition {
namespace {

namespace fs = std::filesystem;
using testing::gif_bytes;
using testing::make_model_folder;
using testing::write_bytes;

constexpr const char* kStart = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR";

class RecordingIndex final : public files::GameIndex {
 public:
  std::vector<std::vector<std::string>> saved;
  void schedule_index_update_after_save(const std::string&, const std::vector<std::string>&) override {}
  void schedule_saved_game_index_update(const std::vector<std::string>& paths, const std::vector<std::string>& removed,
                                        bool from_library_add) override {
    EXPECT_TRUE(removed.empty());
    EXPECT_FALSE(from_library_add);
    saved.push_back(paths);
  }
  void schedule_renamed_ztl_index(const std::string&, const std::string&) override {}
  Status remove_paths_from_index(const std::vector<std::string>&) override { return ok_status(); }
  Status check_partial_delete(const std::vector<std::string>&) override { return ok_status(); }
  Status reindex_changed_files(const std::vector<std::string>&, const std::vector<std::string>&, bool) override {
    return ok_status();
  }
};

class GifToChess : public ::testing::Test {
 protected:
  fs::path dir = testing::fresh_test_dir("recognition-gif", ::testing::UnitTest::GetInstance()->current_test_info()->name());
  RecordingIndex index;
  std::string gif(const std::string& name, const std::vector<int>& shades, std::uint32_t size = 640) {
    write_bytes(dir / name, gif_bytes(size, size, shades));
    return (dir / name).string();
  }
  Status run(const std::vector<std::string>& files, const std::string& model, const std::string& type = "zt") {
    auto folder = make_model_folder(std::string("gif-") + model, "", "", model);
    auto state = folder.state();
    ::testing::internal::CaptureStderr();
    auto st = gif_to_chess(files, type, *state, index);
    stderr_ = ::testing::internal::GetCapturedStderr();
    return st;
  }
  std::string stderr_;
};

TEST_F(GifToChess, EachFrameIsAPositionAndEachChangeAMove) {
  const std::string path = gif("开局.gif", {0, 255});
  ASSERT_TRUE(run({path}, "yolo_red_moves", ".XQF")) << "accepted as xqf";
  ASSERT_EQ(index.saved.size(), 1u);
  ASSERT_EQ(index.saved[0], std::vector<std::string>{(dir / "开局.xqf").string()});
  auto game = files::load_game_file_by_ext(dir / "开局.xqf");
  ASSERT_TRUE(game) << game.error();
  ASSERT_EQ(game->moves.size(), 2u);
  EXPECT_EQ(game->moves[0].fen, std::string(kStart) + " w");
  EXPECT_EQ(game->moves[1].piece, "wc");
  EXPECT_EQ(game->moves[1].from, "7,7");
  EXPECT_EQ(game->moves[1].to, "4,7");
  EXPECT_EQ(game->moves[1].notation, "炮二平五");
  EXPECT_EQ(game->moves[1].fen, "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b");
  EXPECT_EQ(game->title, "test");

  // Written again: a free numbered name, never over the first record.
  ASSERT_TRUE(run({path}, "yolo_red_moves", "zt"));
  ASSERT_TRUE(run({path}, "yolo_red_moves", "zt"));
  EXPECT_TRUE(fs::exists(dir / "开局.zt"));
  EXPECT_TRUE(fs::exists(dir / "开局 (1).zt"));
}

TEST_F(GifToChess, SideToMoveFollowsTheMovingPiece) {
  // Black moves first: the root has black to move, the position after it red.
  ASSERT_TRUE(run({gif("black.gif", {0, 255})}, "yolo_black_moves", "zt"));
  auto game = files::load_game_file_by_ext(dir / "black.zt");
  ASSERT_TRUE(game) << game.error();
  ASSERT_EQ(game->moves.size(), 2u);
  EXPECT_EQ(game->moves[0].fen, std::string(kStart) + " b");
  EXPECT_EQ(game->moves[1].piece, "bc");
  EXPECT_EQ(game->moves[1].fen.back(), 'w');
  // A single frame: only the root, red to move.
  ASSERT_TRUE(run({gif("one.gif", {0})}, "yolo_black_moves", "pgn"));
  auto one = files::load_game_file_by_ext(dir / "one.pgn");
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->moves.size(), 1u);
  EXPECT_EQ(one->moves[0].fen, std::string(kStart) + " w");
}

TEST_F(GifToChess, APauseStopsTheCommandAfterEarlierGifsAreIndexed) {
  const std::string first = gif("a.gif", {0, 255});
  const std::string paused = gif("b.gif", {0, 0});
  auto st = run({first, (dir / "missing.gif").string(), paused, gif("c.gif", {0, 255})}, "yolo_red_moves");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "gif转棋谱过程中发生了未知错误: 第 2 帧：未找到起点");
  EXPECT_NE(stderr_.find("[gif_to_chess] 文件不存在，跳过: " + (dir / "missing.gif").string()), std::string::npos);
  ASSERT_EQ(index.saved.size(), 1u);
  EXPECT_EQ(index.saved[0], std::vector<std::string>{(dir / "a.zt").string()});
  EXPECT_FALSE(fs::exists(dir / "c.zt"));  // later paths are not looked at
}

TEST_F(GifToChess, AMisreadFrameIsTheLegalMoveItShows) {
  // The second frame reads the moved cannon as black's: the record holds 炮二平五 and the
  // position after it, not the misread one.
  ASSERT_TRUE(run({gif("misread.gif", {0, 255})}, "yolo_misread", "zt"));
  auto game = files::load_game_file_by_ext(dir / "misread.zt");
  ASSERT_TRUE(game) << game.error();
  ASSERT_EQ(game->moves.size(), 2u);
  EXPECT_EQ(game->moves[1].notation, "炮二平五");
  EXPECT_EQ(game->moves[1].fen, "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b");
}

TEST_F(GifToChess, AFirstFrameWithoutABoardIsRefused) {
  // Nothing read on the first frame (noise, another picture): no record is written.
  const std::string path = gif("noise.gif", {0, 255, 0});
  auto st = run({path}, "yolo_empty");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "识别 GIF 帧失败 " + path + ": 第 1 帧：没有把握认出棋盘（没有检测到棋子）");
  EXPECT_FALSE(fs::exists(dir / "noise.zt"));
}

TEST_F(GifToChess, TheConversionStopsWhenCancelledOrOutOfTime) {
  const std::string path = gif("long.gif", std::vector<int>(1500, 0), 64);
  auto folder = make_model_folder("gif-stop", "", "", "yolo_red_moves");
  auto state = folder.state();
  // Cancelled while it runs: cancelling again until it has stopped, so a cancel that comes
  // before the conversion started does not matter.
  std::atomic<bool> done{false};
  Status st = ok_status();
  std::thread worker([&] {
    st = gif_to_chess({path}, "zt", *state, index);
    done = true;
  });
  while (!done) {
    cancel_gif_conversions();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  ASSERT_FALSE(st);
  const std::string head = "识别 GIF 帧失败 " + path + ": 第 ";
  EXPECT_EQ(st.error().rfind(head, 0), 0u) << st.error();
  EXPECT_TRUE(st.error().ends_with(" 帧：已取消")) << st.error();
  ASSERT_EQ(index.saved.size(), 1u);
  EXPECT_TRUE(index.saved[0].empty());
  // A later conversion is not affected by the earlier cancel.
  ASSERT_TRUE(gif_to_chess({gif("after.gif", {0, 255})}, "zt", *state, index));
  // Out of time: stopped at a frame after the first.
  GifLimits quick;
  quick.max_time = std::chrono::milliseconds(1);
  auto slow = gif_to_chess({path}, "zt", *state, index, quick);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().rfind(head, 0), 0u) << slow.error();
  EXPECT_NE(slow.error().find(" 帧：识别用时超过 "), std::string::npos) << slow.error();
  EXPECT_FALSE(fs::exists(dir / "long.zt"));
}

TEST_F(GifToChess, RefusalsAndBadInput) {
  auto bad_type = run({gif("x.gif", {0})}, "yolo_red_moves", "cbr");
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error(), "不支持的目标棋谱类型: cbr");
  EXPECT_TRUE(index.saved.empty());  // refused before anything, no index update

  EXPECT_TRUE(run({}, "yolo_red_moves"));
  EXPECT_TRUE(run({(dir / "gone.gif").string()}, "yolo_red_moves"));
  ASSERT_EQ(index.saved.size(), 2u);
  EXPECT_TRUE(index.saved[1].empty());

  // No detector: the first GIF with frames stops the command.
  const std::string frames = gif("d.gif", {0});
  auto folder = make_model_folder("gif-none", "", "", "");
  auto state = folder.state();
  auto none = gif_to_chess({frames}, "zt", *state, index);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "识别 GIF 帧失败 " + frames + ": GIF 转棋谱需要本地识别，当前不可用：加载 yolov11.onnx 失败: File at `" +
                              (folder.dir / "yolov11.onnx").string() + "` does not exist；在线识别仅支持单张棋图");

  // Damaged files: each its decoder text, nothing recognised.
  auto whole = gif_bytes(64, 64, {0, 255, 0});
  write_bytes(dir / "cut.gif", std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() - 40)));
  auto cut = run({(dir / "cut.gif").string()}, "yolo_red_moves");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().rfind("解码 GIF 帧失败 " + (dir / "cut.gif").string() + ": ", 0), 0u) << cut.error();

  write_bytes(dir / "text.gif", {'n', 'o', 't', ' ', 'a', ' ', 'g', 'i', 'f'});
  auto text = run({(dir / "text.gif").string()}, "yolo_red_moves");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().rfind("初始化 GIF 解码器失败 " + (dir / "text.gif").string() + ": ", 0), 0u) << text.error();

  auto many = run({gif("many.gif", std::vector<int>(5000, 0), 8)}, "yolo_red_moves");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), "解码 GIF 帧失败 " + (dir / "many.gif").string() + ": 帧数超过 2000，无法转换");
  EXPECT_FALSE(fs::exists(dir / "many.zt"));
}

TEST(GameFromFens, EachFrameIsOneLegalMove) {
  const std::string start = kStart;
  // Frames that no single legal move explains: each is reported with its number (from 1).
  struct Case {
    std::string next;
    std::string error;
  } cases[] = {
      {start, "第 2 帧：未找到起点"},  // a pause
      {"rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C2C1/9/RNBAKABNR", "第 2 帧：未找到起点"},  // a piece appears
      {"rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABN1", "第 2 帧：未找到终点"},  // one vanishes
      {"rnbakabnr/9/1c2C2c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR", "第 2 帧：未找到起点"},
      // One step, but no legal move: a cannon cannot take without a screen.
      {"rnbakabnr/9/1c5C1/p1p1p1p1p/9/9/P1P1P1P1P/1C7/9/RNBAKABNR", "第 2 帧：识别结果不是上一局面走一步合法着法的结果"},
      // Two moves at once (a thinned GIF).
      {"rnbakab1r/9/1c4nc1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR", "第 2 帧：棋盘差异异常：检测到多个终点"},
  };
  for (const auto& c : cases) {
    auto r = build_game_from_fens({start, c.next});
    ASSERT_FALSE(r) << c.next;
    EXPECT_EQ(r.error(), c.error) << c.next;
  }
  // A capture is one move: the cannon takes the horse over its screen.
  auto capture = build_game_from_fens({start, "rCbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/7C1/9/RNBAKABNR"});
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ(capture->at(1).piece, "wc");
  EXPECT_EQ(capture->at(1).from, "1,7");
  EXPECT_EQ(capture->at(1).to, "1,0");
  EXPECT_EQ(capture->at(1).notation, "炮八进七");
  EXPECT_EQ(capture->at(1).id.rfind("1.", 0), 0u);
  EXPECT_EQ(capture->at(1).id.size(), 8u);
  ASSERT_TRUE(capture->at(0).next);
  EXPECT_EQ(std::get<std::string>(*capture->at(0).next), capture->at(1).id);
  EXPECT_FALSE(capture->at(1).next);
  auto twice = build_game_from_fens({start, "rCbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/7C1/9/RNBAKABNR",
                                     "rCbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/7C1/9/RNBAKABNR"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "第 3 帧：未找到起点");
  // After red's move black must move: a second red move is no legal move.
  auto red_twice = build_game_from_fens({start, "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR",
                                         "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/4C2C1/9/RNBAKABNR"});
  ASSERT_FALSE(red_twice);
  EXPECT_EQ(red_twice.error(), "第 3 帧：识别结果不是上一局面走一步合法着法的结果");
}

// A reading of `placement` with every point's score `score`.
FrameReading reading(const std::string& placement, float score = 0.95f) {
  FrameReading f;
  f.board = *records::parse_fen_board(placement + " w");
  for (std::size_t i = 0; i < 90; ++i) f.scores[i] = f.board.cells[i] ? score : 0.0f;
  return f;
}

TEST(GameFromFens, MisreadPointsTakeTheLegalMoveThatExplainsTheFrame) {
  const std::string start = kStart;
  const std::string central = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR";    // 炮二平五
  const std::string horse = "rnbakab1r/9/1c4nc1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR";      // 马８进７
  const std::string red_horse = "rnbakab1r/9/1c4nc1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C1N2/9/RNBAKAB1R";  // 马二进三
  // Frame 2 reads the moved cannon as black's and a phantom soldier; frame 3 misses a piece
  // that did not move; frame 4 reads the moved horse as red's.
  std::vector<FrameReading> frames{
      reading(start),
      reading("rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2c4/9/RNBAKABNR"),
      reading("rnbakab1r/9/1c4nc1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/1NBAKABNR"),
      reading("rnbakab1r/9/1c4nc1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C1n2/9/RNBAKAB1R"),
  };
  frames[1].board.cells[4 * 9 + 0] = records::RED | records::SOLDIER;  // a phantom on a4
  frames[1].scores[4 * 9 + 0] = 0.55f;
  auto game = build_game_from_readings(frames);
  ASSERT_TRUE(game) << game.error();
  ASSERT_EQ(game->size(), 4u);
  EXPECT_EQ(game->at(0).fen, start + " w");
  EXPECT_EQ(game->at(1).notation, "炮二平五");
  EXPECT_EQ(game->at(1).fen, central + " b");
  EXPECT_EQ(game->at(2).notation, "马８进７");
  EXPECT_EQ(game->at(2).fen, horse + " w");
  EXPECT_EQ(game->at(3).notation, "马二进三");
  EXPECT_EQ(game->at(3).piece, "wn");
  EXPECT_EQ(game->at(3).fen, red_horse + " b");

  // Three points wrong beside the move is too many to trust.
  auto three = frames;
  three[1] = reading("rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR");
  for (int i : {4 * 9 + 0, 4 * 9 + 2, 4 * 9 + 8}) three[1].board.cells[static_cast<std::size_t>(i)] = records::RED | records::SOLDIER;
  auto refused = build_game_from_readings({three[0], three[1]});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "第 2 帧：棋盘差异异常：检测到多个终点");
  // The moved piece not seen at all: every target of the cannon explains the frame as well as
  // the next, so none is taken.
  auto unseen = build_game_from_readings({reading(start), reading("rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C7/9/RNBAKABNR")});
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error(), "第 2 帧：未找到终点");
}

}  // namespace
}  // namespace zentho::recognition
