#include "records/file_pgn.h"

#include <gtest/gtest.h>

#include <random>

#include "records/chess_board.h"
#include "records/file_ubb.h"
#include "support/game_gen.h"

namespace zentho::records {
namespace {

std::vector<std::string> notations(const ChessInfo& info) {
  std::vector<std::string> out;
  for (const Move& m : info.moves)
    if (m.id != "root") out.push_back(m.notation);
  return out;
}

ChessInfo read_ok(std::string_view text) {
  auto r = parse_pgn_text(text);
  EXPECT_TRUE(r) << (r ? "" : r.error()) << "\n" << text;
  return r ? *r : ChessInfo{};
}

TEST(PgnReader, PlainMoveText) {
  ChessInfo g = read_ok("1. 炮二平五 马8进7");
  EXPECT_EQ(g.title, "默认名称");
  ASSERT_EQ(g.moves.size(), 3u);
  EXPECT_EQ(g.moves[0].fen, START_FEN);
  EXPECT_EQ(notations(g), (std::vector<std::string>{"炮二平五", "马８进７"}));
  EXPECT_TRUE(g.moves[1].id.starts_with("1."));
  EXPECT_TRUE(g.moves[2].id.starts_with("2."));
  EXPECT_EQ(g.moves[1].from, "7,7");
  EXPECT_EQ(g.moves[1].to, "4,7");
  EXPECT_EQ(g.moves[1].piece, "wc");
  EXPECT_EQ(std::get<std::string>(*g.moves[0].next), g.moves[1].id);
  EXPECT_EQ(std::get<std::string>(*g.moves[1].next), g.moves[2].id);
  EXPECT_FALSE(g.moves[2].next);
  EXPECT_EQ(g.result, "");
  // A result token in the move text sets nothing.
  for (const char* token : {"1-0", "0-1", "*"})
    EXPECT_EQ(read_ok(std::string("1. 炮二平五 马8进7 ") + token).result, "") << token;
}

TEST(PgnReader, Tags) {
  ChessInfo g = read_ok(
      "[EVENT \"甲级联赛\"]\n[Red_Team \"北京\"]\n[Red \"甲\"]\n[Red \"乙\"]\n[Result \"红胜\"]\n"
      "[ECO \"A01 中炮\"]\n[Judge \"裁判\"]\n[Game \"Chinese Chess\"]\n1. 炮二平五 1-0");
  EXPECT_EQ(g.event, "甲级联赛");
  EXPECT_EQ(g.red_team, "北京");
  EXPECT_EQ(g.red_player, "乙");
  EXPECT_EQ(g.result, "红胜");
  EXPECT_EQ(g.ecco, "A01");
  EXPECT_EQ(g.referee, "裁判");
  EXPECT_EQ(read_ok("[ECCO \" b20 \"]\n1. 炮二平五").ecco, "B20");
  EXPECT_EQ(read_ok("[ECO \"未知  \"]\n1. 炮二平五").ecco, "未知");
}

TEST(PgnReader, NotationModes) {
  EXPECT_EQ(notations(read_ok("[Format \"iccs\"]\n1. h2e2 h9g7")), (std::vector<std::string>{"炮二平五", "马８进７"}));
  EXPECT_EQ(notations(read_ok("1. H2-E2 h9-g7")), (std::vector<std::string>{"炮二平五", "马８进７"}));
  // A coordinate-like word inside a comment no longer switches a Chinese text.
  ChessInfo g = read_ok("{试 c3c4 变化} 1. 炮二平五 马8进7");
  EXPECT_EQ(notations(g), (std::vector<std::string>{"炮二平五", "马８进７"}));
  EXPECT_EQ(g.moves[0].note, "试 c3c4 变化");
  // Neither inside a variation.
  EXPECT_EQ(notations(read_ok("1. 炮二平五 (1. c3c4) 马8进7")).size(), 2u);
}

// The coordinate check reads the move text sixteen bytes at a time: a move at any offset, one
// that straddles two blocks included, still switches the reader to coordinates.
TEST(PgnReader, CoordinateMoveAtAnyOffsetOfTheMoveText) {
  for (std::size_t pad = 0; pad <= 40; ++pad) {
    const std::string text = std::string(pad, '.') + " h2e2 h9g7";
    EXPECT_EQ(notations(read_ok(text)), (std::vector<std::string>{"炮二平五", "马８进７"})) << pad;
  }
}

// A ")" without its "(" leaves the text on both sides one run (a move split by it still reads),
// and several comments after one move are joined, also after a coordinate move.
TEST(PgnReader, StrayParenthesisAndJoinedComments) {
  EXPECT_EQ(notations(read_ok("1. 炮二)平五 马8进7")), (std::vector<std::string>{"炮二平五", "马８进７"}));
  ChessInfo g = read_ok("{根一}{根二} 1. h2e2 {甲} {乙}(1. h2d2 {丙}) {丁} h9g7 {戊}");
  ASSERT_EQ(g.moves.size(), 3u);
  EXPECT_EQ(g.moves[0].note, "根一\n根二");
  EXPECT_EQ(g.moves[1].note, "甲\n乙\n丁");
  EXPECT_EQ(g.moves[2].note, "戊");
}

TEST(PgnReader, CommentsAndVariations) {
  ChessInfo g = read_ok("{开局} 1. 炮二平五 {一} {二} { } 马8进7 ; 行尾\n2. 马二进三 (2. 兵七进一 {忽略}) 车9平8 ) (");
  ASSERT_EQ(g.moves.size(), 5u);
  EXPECT_EQ(g.moves[0].note, "开局");
  EXPECT_EQ(g.moves[1].note, "一\n二");
  EXPECT_EQ(g.moves[2].note, "行尾");
  EXPECT_EQ(g.moves[3].notation, "马二进三");
  EXPECT_EQ(g.moves[4].notation, "车９平８");
}

TEST(PgnReader, FenInAComment) {
  ChessInfo g = read_ok("{局面 3k5/9/9/9/9/9/9/9/4R4/4K4 b} 1. 将4平5");
  EXPECT_EQ(g.moves[0].fen, "3k5/9/9/9/9/9/9/9/4R4/4K4 b");
  ASSERT_EQ(g.moves.size(), 2u);
  EXPECT_EQ(g.moves[1].piece, "bk");
  // Another white-space character before the side letter still gives black to move.
  for (std::string sep : {"\t", "\n", "\u3000"}) {
    ChessInfo t = read_ok("{3k5/9/9/9/9/9/9/9/4R4/4K4" + sep + "b} 1. 将4平5");
    EXPECT_EQ(t.moves[0].fen, "3k5/9/9/9/9/9/9/9/4R4/4K4 b");
    ASSERT_EQ(t.moves.size(), 2u);
    EXPECT_EQ(t.moves[1].piece, "bk");
  }
}

TEST(PgnReader, Failures) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"abc", "剪贴板文本内容过短，无法解析"},
      {"1. 炮2平5", "第 1 步 '炮2平5' 解析失败: 无效的中文数字"},
      {"1. 炮二平五 马八进七", "第 2 步 '马八进七' 解析失败: 无效的数字: 八"},
      {"1. 兵进一 x", "第 1 步 '兵进一' 解析失败: 格式错误"},
      {"1. 前车进一", "第 1 步 '前车进一' 解析失败: 无重叠列"},
      {"1. 马二进四", "第 1 步 '马二进四' 解析失败: 马腿被憋住了"},
      {"1. 车一平二", "第 1 步 '车一平二' 解析失败: 不能吃同类"},
      {"1. 马二平三", "第 1 步 '马二平三' 解析失败: 不可平"},
      {"1. 帅五进二", "第 1 步 '帅五进二' 解析失败: 将帅一次只能走一格"},
      {"1. 兵三进二", "第 1 步 '兵三进二' 解析失败: 兵卒一次只能走一格"},
      {"1. 炮四平五", "第 1 步 '炮四平五' 解析失败: 找不到列"},
      // A coordinate move from an empty point is an error, not a shorter game.
      {"1. h2e2 e5e6", "第 2 步 'e5e6' 解析失败: 找不到棋子"},
      {"1. 车一退一", "第 1 步 '车一退一' 解析失败: 目标超出棋盘"},
      // Numbered moves in notations the reader does not know: refused, not an empty game.
      {"1. Ｃ２＝５ Ｈ８＋７ 2. Ｈ２＋３", "未找到可读的着法（可读中文记法和 ICCS 坐标）"},
      {"[Variant \"xiangqi\"]\n1. Che2 Hg7 {+0.10/7} 2. Hg3 *", "未找到可读的着法（可读中文记法和 ICCS 坐标）"},
  };
  for (const Case& c : cases) {
    auto r = parse_pgn_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_EQ(parse_pgn_text(std::string(kMaxPgnTextBytes + 1, ' ')).error(), "PGN 文本过大，无法解析");
  // Without any move: the root alone.
  ChessInfo root_only = read_ok("[Event \"x\"]\n1-0");
  EXPECT_EQ(root_only.moves.size(), 1u);
  ChessInfo position = read_ok("[FEN \"4k4/9/9/9/9/9/9/9/9/4K4 w\"]\n{残局 1. 待解} *");
  EXPECT_EQ(position.moves.size(), 1u);
}

TEST(PgnReader, SameFilePieces) {
  // Two red chariots on file 二, three red soldiers on file 七 and two on file 三.
  const std::string fen = "4k4/9/9/9/2P6/2P3PR1/2P3P2/7R1/9/4K4 w";
  auto ok = [&](std::string_view move, std::string_view from, std::string_view to) {
    auto r = parse_pgn_text("[FEN \"" + fen + "\"]\n1. " + std::string(move));
    ASSERT_TRUE(r) << move << ": " << r.error();
    ASSERT_EQ(r->moves.size(), 2u) << move;
    EXPECT_EQ(r->moves[1].from, from) << move;
    EXPECT_EQ(r->moves[1].to, to) << move;
  };
  ok("前车进一", "7,5", "7,4");
  ok("后车平一", "7,7", "8,7");
  ok("前七进一", "2,4", "2,3");
  ok("中七平六", "2,5", "3,5");
  ok("后七平六", "2,6", "3,6");
  ok("前三进一", "6,5", "6,4");
  ok("后三平四", "6,6", "5,6");
  auto r = parse_pgn_text("[FEN \"" + fen + "\"]\n1. 车二进一");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "第 1 步 '车二进一' 解析失败: 在列有多个同一棋子时，请使用标准棋谱规定的'前/后'指令！");
}

// Coordinate moves on files of several like pieces are named as their Chinese text says: the
// same moves as SameFilePieces, given by their points.
TEST(PgnReader, CoordinateMovesOnCrowdedFiles) {
  const std::string fen = "4k4/9/9/9/2P6/2P3PR1/2P3P2/7R1/9/4K4 w";
  const auto iccs = [](std::string_view xy) {
    return std::string{static_cast<char>('a' + (xy[0] - '0')), static_cast<char>('0' + 9 - (xy[2] - '0'))};
  };
  struct Case {
    const char* notation;
    const char* from;
    const char* to;
  };
  for (const Case& c : {Case{"前车进一", "7,5", "7,4"}, Case{"后车平一", "7,7", "8,7"}, Case{"前七进一", "2,4", "2,3"},
                        Case{"中七平六", "2,5", "3,5"}, Case{"后七平六", "2,6", "3,6"}, Case{"前三进一", "6,5", "6,4"},
                        Case{"后三平四", "6,6", "5,6"}}) {
    const std::string move = iccs(c.from) + iccs(c.to);
    auto r = parse_pgn_text("[FEN \"" + fen + "\"]\n1. " + move + " e9f9");
    ASSERT_TRUE(r) << move << ": " << r.error();
    ASSERT_EQ(r->moves.size(), 3u) << move;
    EXPECT_EQ(r->moves[1].notation, c.notation) << move;
    EXPECT_EQ(r->moves[1].from, c.from) << move;
    EXPECT_EQ(r->moves[1].to, c.to) << move;
    EXPECT_EQ(r->moves[2].notation, "将５平６") << move;
  }
  // A piece that left the file no longer counts there.
  auto left = parse_pgn_text("[FEN \"" + fen + "\"]\n1. h4i4 e9f9 2. h2h3");
  ASSERT_TRUE(left) << left.error();
  ASSERT_EQ(left->moves.size(), 4u);
  EXPECT_EQ(left->moves[1].notation, "前车平一");
  EXPECT_EQ(left->moves[3].notation, "车二进一");
  // A move from an empty point names the step; a capture leaves one piece on the point.
  auto r = parse_pgn_text("[FEN \"" + fen + "\"]\n1. a0a1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "第 1 步 'a0a1' 解析失败: 找不到棋子");
  auto take = parse_pgn_text("1. h2e2 h9g7 2. e2e6");
  ASSERT_TRUE(take) << take.error();
  ASSERT_EQ(take->moves.size(), 4u);
  EXPECT_EQ(take->moves[3].notation, "炮五进四");
  EXPECT_EQ(take->moves[3].fen, "rnbakab1r/9/1c4nc1/p1p1C1p1p/9/9/P1P1P1P1P/1C7/9/RNBAKABNR b");
}

// The move text reader finds exactly what the shared Chinese move pattern finds: fixed cases
// (the optional second character, a move cut short, runs of first characters) and random text
// over the pattern's characters and a few others.
TEST(PgnReader, ChineseMovesAsThePatternFindsThem) {
  auto by_pattern = [](const std::string& text) {
    std::vector<std::string> out;
    for (const RegexMatch& m : regex_find_all(chinese_move_regex(), text)) out.emplace_back(m.groups[0]);
    return out;
  };
  auto by_reader = [](std::string text) {
    std::vector<PgnItem> items;
    flush_move_text(text, false, items);
    std::vector<std::string> out;
    for (const PgnItem& i : items) out.push_back(i.text);
    return out;
  };
  const std::vector<std::string> fixed = {
      "炮二平五 马８进７", "前马进三后车平四", "马二进", "前前进一", "马马马进三", "兵五进1车9平８", "进一平二",
      "炮二平〇", "中兵进一炮0进1", "后１进１", "车一进十车一进九", "1. 炮二平五 {好} 2. 马8进7 *"};
  for (const std::string& t : fixed) EXPECT_EQ(by_reader(t), by_pattern(t)) << t;

  const std::vector<std::string> alphabet = {"炮", "马", "车", "象", "相", "士", "仕", "帅", "将", "兵", "卒", "前",
                                             "后", "中", "一", "二", "三", "四", "五", "六", "九", "进", "平", "退",
                                             "1", "9", "0", "１", "９", "０", " ", "a", "好", "é", "\t"};
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 3000; ++round) {
    std::string t;
    for (int k = 0; k < 12; ++k) t += alphabet[pick(rng)];
    ASSERT_EQ(by_reader(t), by_pattern(t)) << t;
  }
}

TEST(PgnWriter, TextForm) {
  auto g = parse_ubb_text("77477242");
  ASSERT_TRUE(g);
  g->title = "标题";
  g->moves[1].note = "注{释}";
  g->moves[0].note = "开始";
  g->result = "1-0";
  auto text = write_pgn_text(*g);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Game \"Chinese Chess\"]\n[Event \"\"]\n[Site \"\"]\n[Date \"\"]\n[Round \"\"]\n[Red \"\"]\n"
            "[Black \"\"]\n[Result \"1-0\"]\n[Title \"标题\"]\n[FEN \"" +
                std::string(START_FEN) + "\"]\n{开始}\n1. 炮二平五 {注（释）} 炮８平５\n 1-0");
  // Black to move first: black's move follows "1. ".
  auto b = parse_pgn_text("[FEN \"4k4/9/9/9/9/9/9/9/9/3K5 b\"]\n1. 将5平4");
  ASSERT_TRUE(b);
  auto bt = write_pgn_text(*b);
  ASSERT_TRUE(bt);
  EXPECT_NE(bt->find("1. 将５平４ \n *"), std::string::npos) << *bt;
}

TEST(PgnWriter, BadMovesEndTheSave) {
  auto g = parse_ubb_text("77477242");
  ASSERT_TRUE(g);
  g->moves[2].from = "4,4";
  auto r = write_pgn_text(*g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无效走法：在坐标 (4, 4) 处未发现棋子");
}

TEST(PgnRoundTrip, OwnTextReadsBackAsTheSameGame) {
  std::mt19937 rng(11);
  for (int i = 0; i < 60; ++i) {
    testing::GenOptions opt;
    opt.plies = 20 + i * 4;
    opt.variations = i % 4;
    ChessInfo game = testing::random_game(rng, opt, static_cast<std::size_t>(i));
    game.title = "标题 \"引号\"\n第二行";
    game.red_team = "红队";
    auto text = write_pgn_text(game);
    ASSERT_TRUE(text) << text.error();
    auto back = parse_pgn_text(*text);
    ASSERT_TRUE(back) << back.error() << "\n" << *text;
    ChessInfo main = testing::main_line_only(game);
    // Notes come back with full-width braces only; these notes have none.
    EXPECT_EQ(testing::tree_shape(*back), testing::tree_shape(main)) << *text;
    EXPECT_EQ(back->title, "标题 ＂引号＂ 第二行");
    EXPECT_EQ(back->red_team, "红队");
    EXPECT_EQ(back->result, game.result);
    EXPECT_EQ(back->date, game.date);
  }
}

TEST(PgnRoundTrip, CrowdedFiles) {
  // Endgames with many soldiers on few files, where the position words matter.
  for (std::string fen : {"4k4/9/9/2P1P1P2/2P1P1P2/4P4/9/9/9/3K5 w", "3k5/9/9/4p4/2p1p1p2/2p1p1p2/9/9/9/4K4 b",
                          "4k4/9/9/2P6/2P6/2P6/2P6/9/9/3K5 w"}) {
    Board b = *parse_fen_board(fen);
    for (auto mv : legal_moves(b)) {
      ChessInfo g = new_chess_info({});
      Move root;
      root.id = "root";
      root.fen = fen;
      Move m;
      m.id = "1.a";
      m.from = testing::square_point(mv.first);
      m.to = testing::square_point(mv.second);
      root.next = m.id;
      g.moves = {root, m};
      auto text = write_pgn_text(g);
      ASSERT_TRUE(text);
      auto back = parse_pgn_text(*text);
      ASSERT_TRUE(back) << back.error() << "\n" << *text;
      ASSERT_EQ(back->moves.size(), 2u);
      EXPECT_EQ(back->moves[1].from, m.from) << *text;
      EXPECT_EQ(back->moves[1].to, m.to) << *text;
    }
  }
}

}  // namespace
}  // namespace zentho::records
