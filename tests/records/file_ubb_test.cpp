#include "records/file_ubb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <variant>

#include "records/chess_board.h"
#include "support/game_gen.h"

namespace zentho::records {
namespace {

using testing::tree_shape;

// Walks the main line through a MoveIndex, so the result follows the next links and not the
// storage order. Variations are left out.
std::vector<std::string> notations(const ChessInfo& info) {
  std::vector<std::string> out;
  MoveIndex index(info.moves);
  // The root is part of the main line but carries a start position, not a move, so it is skipped.
  for (std::size_t i : main_line(info.moves, index))
    if (i != index.root()) out.push_back(info.moves[i].notation);
  return out;
}

TEST(UbbReader, RefusesWhatIsNotDhtmlxq) {
  // The tagged move list 774772 is refused for its half move, while the same digits without tags
  // are read up to the last full group in BareMoveList. The start position here has 63 digits, so
  // its last pair is cut. A bare list may not have a leading blank either.
  for (std::string_view text : {"", "   \t\n", "\u3000", " 7747", "[DhtmlXQ_movelist]774772[/DhtmlXQ_movelist]",
                                "[DhtmlXQ_movelist]77a7[/DhtmlXQ_movelist]",
                                "[DhtmlXQ_binit]091929394959697989177706264666860010203040506070801272032343638[/DhtmlXQ_binit]",
                                "no tags here", "[DhtmlXQ]"}) {
    EXPECT_FALSE(parse_ubb_text(text).has_value()) << text;
  }
}

TEST(UbbReader, RefusesOversizedInput) {
  EXPECT_FALSE(parse_ubb_text(std::string((kMaxUbbMoves + 1) * 4, '1')));
  // The limit counts the moves of all lines together: one main-line move plus exactly kMaxUbbMoves
  // in the variation is one too many, though neither line alone exceeds it.
  std::string many = "[DhtmlXQ_movelist]7747[/DhtmlXQ_movelist]\n[DhtmlXQ_move_0_1_1]" +
                     std::string(kMaxUbbMoves * 4, '1') + "[/DhtmlXQ_move_0_1_1]";
  EXPECT_FALSE(parse_ubb_text(many));
  EXPECT_FALSE(parse_ubb_text(std::string(kMaxUbbTextBytes + 1, ' ')));
}

TEST(UbbReader, BareMoveList) {
  auto g = parse_ubb_text("77477242");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->title, "默认名称");
  // The root takes index 0, so eight digits give two moves and three entries.
  ASSERT_EQ(g->moves.size(), 3u);
  EXPECT_EQ(g->moves[0].id, "root");
  EXPECT_EQ(g->moves[0].fen, START_FEN);
  EXPECT_EQ(notations(*g), (std::vector<std::string>{"炮二平五", "炮８平５"}));
  // An id starts with the move's ply and a dot; the size check below leaves seven more characters
  // after "1.".
  EXPECT_TRUE(g->moves[1].id.starts_with("1."));
  EXPECT_TRUE(g->moves[2].id.starts_with("2."));
  EXPECT_EQ(g->moves[1].id.size(), 9u);
  // 7747 splits into 7,7 and 4,7: the red cannon in column 7 slides along row 7 to the middle
  // column.
  EXPECT_EQ(g->moves[1].from, "7,7");
  EXPECT_EQ(g->moves[1].to, "4,7");
  EXPECT_EQ(g->moves[1].piece, "wc");
  // A trailing short group is ignored.
  auto one = parse_ubb_text("774772");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->moves.size(), 2u);
}

TEST(UbbReader, StartPositionAndSide) {
  // Pairs in the start position belong to fixed slots in order: 09, 19, 29 and 39 put chariot,
  // horse, elephant and advisor on the bottom row. Slots past the end of the short list stay off
  // the board, and an empty move list leaves just the root with red to move.
  auto g = parse_ubb_text("[DhtmlXQ_binit]09192939[/DhtmlXQ_binit]\n[DhtmlXQ_movelist][/DhtmlXQ_movelist]");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->moves[0].fen, "9/9/9/9/9/9/9/9/9/RNBA5 w");
  // Black moves first when the first move starts on a black piece.
  auto b = parse_ubb_text("[DhtmlXQ_movelist]7242[/DhtmlXQ_movelist]");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->moves[0].fen.ends_with(" b"));
  EXPECT_TRUE(b->moves[1].fen.ends_with(" w"));
}

// Two pieces placed on one point: the moves are played on the piece list (the first piece
// there moves, the other stays) and each FEN shows the later piece of a shared point.
TEST(UbbReader, TwoPiecesOnOnePoint) {
  std::string binit;
  // Slots 0 and 1, the red chariot and horse, share the bottom left corner. Slots 4 and 20 are the
  // kings, and 99 lies off the board, which marks a piece as absent.
  for (int slot = 0; slot < 32; ++slot)
    binit += slot == 0 || slot == 1 ? "09" : slot == 4 ? "49" : slot == 20 ? "40" : "99";
  auto g = parse_ubb_text("[DhtmlXQ_binit]" + binit + "[/DhtmlXQ_binit][DhtmlXQ_movelist]09084041[/DhtmlXQ_movelist]"
                          "[DhtmlXQ_move_0_2_1]4050[/DhtmlXQ_move_0_2_1]");
  ASSERT_TRUE(g);
  // Root, two main-line moves and one variation move; the variation is stored after the main line.
  ASSERT_EQ(g->moves.size(), 4u);
  // The horse in slot 1 comes later than the chariot in slot 0, so N is shown. Once the chariot
  // has moved by 0908, both pieces appear.
  EXPECT_EQ(g->moves[0].fen, "4k4/9/9/9/9/9/9/9/9/N3K4 w");
  EXPECT_EQ(g->moves[1].notation, "车九进一");
  EXPECT_EQ(g->moves[1].piece, "wr");
  EXPECT_EQ(g->moves[1].fen, "4k4/9/9/9/9/9/9/9/R8/N3K4 b");
  EXPECT_EQ(g->moves[2].fen, "9/4k4/9/9/9/9/9/9/R8/N3K4 w");
  EXPECT_EQ(g->moves[3].notation, "将５平６");
  // The variation replaces ply 2, so it starts from the position after ply 1: the black king is
  // back on 4,0 and goes to 5,0, while the chariot stays on its new row.
  EXPECT_EQ(g->moves[3].fen, "5k3/9/9/9/9/9/9/9/R8/N3K4 w");
}

TEST(UbbReader, OneLineRecordFromAWebPage) {
  auto g = parse_ubb_text(
      "[DhtmlXQ][DhtmlXQ_title]Final[/DhtmlXQ_title][DhtmlXQ_red]A[/DhtmlXQ_red]"
      "[DhtmlXQ_movelist]7747[/DhtmlXQ_movelist][/DhtmlXQ]");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->title, "Final");
  EXPECT_EQ(g->red_player, "A");
  EXPECT_EQ(notations(*g), std::vector<std::string>{"炮二平五"});
}

// A megabyte of wrappers before the first "[/" (each "[DhtmlXQ_…]" opening the next): every
// wrapper's value would reach the same far "[/", so a reader that searched on from each tag took
// more than half a minute here. The tags after the last wrapper still read as usual.
TEST(UbbReader, ManyWrappersOnOneLineReadInOnePass) {
  std::string line = "[DhtmlXQ]";
  // Names differ by their counter, so no wrapper repeats an earlier tag. The loop stops once the
  // line has 1,048,576 bytes or more.
  for (int i = 0; line.size() < (1u << 20); ++i) line += "[DhtmlXQ_w" + std::to_string(i) + "]";
  line += "[DhtmlXQ_title]Flood[/DhtmlXQ_title][DhtmlXQ_movelist]7747[/DhtmlXQ_movelist][/DhtmlXQ]";
  DhtmlxqTags tags = read_dhtmlxq_tags(line);
  EXPECT_EQ(tags.get("DhtmlXQ_title"), "Flood");
  EXPECT_EQ(tags.get("DhtmlXQ_movelist"), "7747");
  // A wrapper without its own closing tag must not be stored as a tag with a value, or w0 would
  // swallow the rest of the line.
  EXPECT_EQ(tags.find("DhtmlXQ_w0"), nullptr);
  auto g = parse_ubb_text(line);
  ASSERT_TRUE(g);
  EXPECT_EQ(notations(*g), std::vector<std::string>{"炮二平五"});
}

TEST(UbbReader, HeaderFields) {
  struct Case {
    std::string tags;
    // A pointer to member lets one loop check a different ChessInfo field for each row.
    std::string ChessInfo::*field;
    std::string want;
  };
  // The rows have no move list, so a header alone is enough for a game. They also fix precedence:
  // an empty red tag falls back to redname, the last of two title tags wins, and the ecco tag
  // gives the code in upper case when open holds none. A type naming both 全局 and 开局 counts as 全局,
  // and the author tag does not reach the author field.
  const Case cases[] = {
      {"[DhtmlXQ_title]  Final  [/DhtmlXQ_title]", &ChessInfo::title, "Final"},
      {"[DhtmlXQ_red][/DhtmlXQ_red]\n[DhtmlXQ_redname]甲[/DhtmlXQ_redname]", &ChessInfo::red_player, "甲"},
      {"[DhtmlXQ_blackname]乙[/DhtmlXQ_blackname]", &ChessInfo::black_player, "乙"},
      {"[DhtmlXQ_result]红胜[/DhtmlXQ_result]", &ChessInfo::result, "1-0"},
      {"[DhtmlXQ_result]*[/DhtmlXQ_result]", &ChessInfo::result, "*"},
      {"[DhtmlXQ_result]和棋[/DhtmlXQ_result]", &ChessInfo::result, "1/2-1/2"},
      {"[DhtmlXQ_result]abc[/DhtmlXQ_result]", &ChessInfo::result, "abc"},
      {"[DhtmlXQ_title]x[/DhtmlXQ_title]", &ChessInfo::result, ""},
      {"[DhtmlXQ_open]B22 中炮[/DhtmlXQ_open]", &ChessInfo::ecco, "B22"},
      {"[DhtmlXQ_open]中炮[/DhtmlXQ_open]\n[DhtmlXQ_ecco]c45[/DhtmlXQ_ecco]", &ChessInfo::ecco, "C45"},
      {"[DhtmlXQ_type]开局库[/DhtmlXQ_type]", &ChessInfo::chess_nature, "布局"},
      {"[DhtmlXQ_type]实战全局/开局[/DhtmlXQ_type]", &ChessInfo::chess_nature, "全局"},
      {"[DhtmlXQ_type]杂项[/DhtmlXQ_type]", &ChessInfo::chess_nature, ""},
      {"[DhtmlXQ_place]北京[/DhtmlXQ_place]", &ChessInfo::site, "北京"},
      {"[DhtmlXQ_timerule]60分[/DhtmlXQ_timerule]", &ChessInfo::time_control, "60分"},
      {"[DhtmlXQ_author]某人[/DhtmlXQ_author]", &ChessInfo::author, ""},
      {"[DhtmlXQ_title]a[/DhtmlXQ_title]\n[DhtmlXQ_title]b[/DhtmlXQ_title]", &ChessInfo::title, "b"},
  };
  for (const Case& c : cases) {
    auto g = parse_ubb_text(c.tags);
    ASSERT_TRUE(g) << c.tags;
    EXPECT_EQ((*g).*(c.field), c.want) << c.tags;
  }
  // Position is kept within 0 to 255: 255 is taken as it is, while 300 and text that is no number
  // give 0 instead of refusing the record. A plus sign is accepted.
  for (auto [v, want] : {std::pair<const char*, int>{"300", 0}, {"1", 1}, {"+1", 1}, {"x", 0}, {"255", 255}}) {
    auto g = parse_ubb_text(std::string("[DhtmlXQ_position]") + v + "[/DhtmlXQ_position]");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->position, want) << v;
  }
}

TEST(UbbReader, VariationsAndComments) {
  // The three numbers in a move tag are the parent line, the ply at which the variation replaces
  // the parent's move, and the variation's own number. So 1_2_2 is variation 2, which branches off
  // variation 1 at ply 2.
  auto g = parse_ubb_text(
      "[DhtmlXQ]\n[DhtmlXQ_movelist]77477242[/DhtmlXQ_movelist]\n"
      "[DhtmlXQ_move_0_1_1]1747[/DhtmlXQ_move_0_1_1]\n"
      "[DhtmlXQ_move_1_2_2]7062[/DhtmlXQ_move_1_2_2]\n"
      "[DhtmlXQ_move_9_2_3]7062[/DhtmlXQ_move_9_2_3]\n"
      "[DhtmlXQ_move_0_2_4]4142[/DhtmlXQ_move_0_2_4]\n"
      "[DhtmlXQ_comment0]start[/DhtmlXQ_comment0]\n"
      "[DhtmlXQ_comment1]a||b[/DhtmlXQ_comment1]\n"
      "[DhtmlXQ_comment2_2]deep[/DhtmlXQ_comment2_2]\n[/DhtmlXQ]");
  ASSERT_TRUE(g);
  const auto& m = g->moves;
  EXPECT_EQ(m[0].note, "start");
  auto root_next = next_ids(m[0]);
  ASSERT_EQ(root_next.size(), 2u);
  EXPECT_EQ(root_next[0], m[1].id);  // main line first
  // Two bars in a comment stand for a line break and are read as CR LF.
  EXPECT_EQ(m[1].note, "a\r\nb");
  MoveIndex index(m);
  const Move& alt = m[index.find(root_next[1])];
  EXPECT_EQ(alt.notation, "炮八平五");
  auto alt_next = next_ids(alt);
  // Variation 1 has a single move of its own, so the one move after it comes from variation 2, and
  // comment2_2 must land there.
  ASSERT_EQ(alt_next.size(), 1u);
  EXPECT_EQ(m[index.find(alt_next[0])].note, "deep");
  // Variation 3 names an unknown line; variation 4 starts on an empty point.
  EXPECT_EQ(m.size(), 5u);
}

TEST(UbbReader, CommentAddressing) {
  // Main line 炮二平五 炮８平５ 马二进三; variation 1 (马８进７ 马八进七) replaces black's reply.
  const std::string game =
      "[DhtmlXQ_movelist]774772427967[/DhtmlXQ_movelist]\n"
      "[DhtmlXQ_move_0_2_1]70621927[/DhtmlXQ_move_0_2_1]\n";
  struct Case {
    std::string tag;
    std::string want;  // notation of the annotated move, empty for none
  };
  // A comment is addressed by line and ply, and the line defaults to 0. Plies count from the start
  // of the game, so variation 1, which begins at ply 2, has its moves at 1_2 and 1_3, and 1_1
  // finds nothing. A plus sign is accepted, but the leading zero in 0_03 makes it a different name
  // that matches no move.
  const Case cases[] = {
      {"DhtmlXQ_comment1", "炮二平五"},  {"DhtmlXQ_comment+2", "炮８平５"},
      {"DhtmlXQ_comment0_3", "马二进三"}, {"DhtmlXQ_comment0_03", ""},
      {"DhtmlXQ_comment0_9", ""},         {"DhtmlXQ_comment1_2", "马８进７"},
      {"DhtmlXQ_comment1_3", "马八进七"}, {"DhtmlXQ_comment1_1", ""},
      {"DhtmlXQ_comment2_2", ""},         {"DhtmlXQ_comment4", ""},
      {"DhtmlXQ_comment1_2_3", ""},       {"DhtmlXQ_comment", ""},
  };
  for (const Case& c : cases) {
    auto g = parse_ubb_text(game + "[" + c.tag + "]注[/" + c.tag + "]");
    ASSERT_TRUE(g) << c.tag;
    // Collecting all moves with a note, the root included, also catches a comment that lands on a
    // wrong or second move.
    std::vector<std::string> annotated;
    for (const Move& m : g->moves)
      if (!m.note.empty()) annotated.push_back(m.notation);
    EXPECT_EQ(annotated, c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want}) << c.tag;
  }
}

// Lines are told apart by their number's text: "01" is not line 1, a large number is a line
// like any other, and a line's variations hang from that line's moves.
TEST(UbbReader, VariationLineNumbersAreTheirTexts) {
  const std::string game =
      "[DhtmlXQ_movelist]774772427967[/DhtmlXQ_movelist]\n"
      "[DhtmlXQ_move_0_2_1]70621927[/DhtmlXQ_move_0_2_1]\n"          // 马８进７ 马八进七
      "[DhtmlXQ_move_0_2_01]1022[/DhtmlXQ_move_0_2_01]\n"            // 马２进３
      "[DhtmlXQ_move_0_2_100000]1242[/DhtmlXQ_move_0_2_100000]\n"    // 炮２平５
      "[DhtmlXQ_move_01_3_7]0908[/DhtmlXQ_move_01_3_7]\n"            // 车九进一, after 马２进３
      "[DhtmlXQ_move_100000_3_200000]8988[/DhtmlXQ_move_100000_3_200000]\n";  // 车一进一, after 炮２平５
  {
    auto g = parse_ubb_text(game);
    ASSERT_TRUE(g);
    MoveIndex index(g->moves);
    std::map<std::string, std::string> parent_of;
    for (const Move& m : g->moves)
      for (const std::string& id : next_ids(m)) parent_of[g->moves[index.find(id)].notation] = m.notation;
    EXPECT_EQ(parent_of["车九进一"], "马２进３");
    EXPECT_EQ(parent_of["车一进一"], "炮２平５");
    EXPECT_EQ(parent_of["马八进七"], "马８进７");
    EXPECT_EQ(g->moves.size(), 10u);
  }
  const std::pair<std::string, std::string> cases[] = {
      {"DhtmlXQ_comment1_2", "马８进７"},        {"DhtmlXQ_comment01_2", "马２进３"},
      {"DhtmlXQ_comment01_3", ""},               {"DhtmlXQ_comment7_3", "车九进一"},
      {"DhtmlXQ_comment100000_2", "炮２平５"},   {"DhtmlXQ_comment0100000_2", ""},
      {"DhtmlXQ_comment200000_3", "车一进一"},   {"DhtmlXQ_comment100000_3", ""},
      {"DhtmlXQ_comment001_2", ""},              {"DhtmlXQ_comment2_2", ""},
  };
  for (const auto& [tag, want] : cases) {
    auto g = parse_ubb_text(game + "[" + tag + "]注[/" + tag + "]");
    ASSERT_TRUE(g) << tag;
    std::vector<std::string> annotated;
    for (const Move& m : g->moves)
      if (!m.note.empty()) annotated.push_back(m.notation);
    EXPECT_EQ(annotated, want.empty() ? std::vector<std::string>{} : std::vector<std::string>{want}) << tag;
  }
}

TEST(UbbWriter, NewGame) {
  ChessInfo info = new_chess_info({});
  Move root;
  root.id = "root";
  root.fen = std::string(START_FEN);
  info.moves.push_back(root);
  std::string text = write_ubb_text(info);
  // All 32 slots are written, two digits each. Line ends are part of the format checked here: this
  // tag, the move list and the comment end in CR LF, while result and type end in a bare LF.
  EXPECT_NE(text.find("[DhtmlXQ_binit]0919293949596979891777062646668600102030405060708012720323436383[/DhtmlXQ_binit]\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("[DhtmlXQ_movelist][/DhtmlXQ_movelist]\r\n"), std::string::npos);
  EXPECT_NE(text.find("[DhtmlXQ_comment0][/DhtmlXQ_comment0]\r\n"), std::string::npos);
  EXPECT_NE(text.find("[DhtmlXQ_result]未知[/DhtmlXQ_result]\n"), std::string::npos);
  EXPECT_NE(text.find("[DhtmlXQ_type]实战全局/开局[/DhtmlXQ_type]\n"), std::string::npos);
  EXPECT_EQ(text.find("DhtmlXQ_open"), std::string::npos);
  EXPECT_TRUE(text.starts_with("[DhtmlXQ]\n[DhtmlXQ_ver]Zentho[/DhtmlXQ_ver]\n"));
  EXPECT_TRUE(text.ends_with("[DhtmlXQ_generator]Zentho[/DhtmlXQ_generator]\n[/DhtmlXQ]"));
}

TEST(UbbWriter, WordsAndStartPosition) {
  struct Case {
    std::string result, nature, want_result, want_kind;
  };
  // Results and kinds are mapped to the format's own words, so 0.5 becomes 和棋 and 残局教学 becomes 残局.
  // A result with no mapping is trimmed and passed through.
  for (const Case& c : {Case{"1-0", "布局", "红胜", "开局"}, Case{"0.5", "开局库", "和棋", "开局"},
                        Case{" 其他 ", "残局教学", "其他", "残局"}, Case{"0-1", "排局创作", "黑胜", "排局"}}) {
    ChessInfo info = new_chess_info({});
    info.result = c.result;
    info.chess_nature = c.nature;
    std::string text = write_ubb_text(info);
    EXPECT_NE(text.find("[DhtmlXQ_result]" + c.want_result + "[/DhtmlXQ_result]"), std::string::npos) << c.result;
    EXPECT_NE(text.find("[DhtmlXQ_type]" + c.want_kind + "[/DhtmlXQ_type]"), std::string::npos) << c.nature;
    EXPECT_EQ(text.find("DhtmlXQ_binit"), std::string::npos);  // no root move
  }
  ChessInfo kings = new_chess_info({});
  Move root;
  root.id = "root";
  root.fen = "4k4/9/9/9/9/9/9/9/9/4K4 w";
  kings.moves.push_back(root);
  kings.ecco = " A00 ";
  std::string text = write_ubb_text(kings);
  std::string binit;
  // With just the kings on the board, the other 30 slots must still be written as 99 so that later
  // slots keep their place.
  for (int slot = 0; slot < 32; ++slot) binit += slot == 4 ? "49" : slot == 20 ? "40" : "99";
  EXPECT_NE(text.find("[DhtmlXQ_binit]" + binit + "[/DhtmlXQ_binit]"), std::string::npos);
  EXPECT_NE(text.find("[DhtmlXQ_open]A00[/DhtmlXQ_open]"), std::string::npos);
}

TEST(UbbWriter, VariationNumbering) {
  // Main line of six moves; alternatives before the 3rd and the 5th move.
  auto g = parse_ubb_text(
      "[DhtmlXQ_movelist]774772427967706219271022[/DhtmlXQ_movelist]\n"
      "[DhtmlXQ_move_0_3_1]1927[/DhtmlXQ_move_0_3_1]\n"
      "[DhtmlXQ_move_0_5_2]8988[/DhtmlXQ_move_0_5_2]\n");
  ASSERT_TRUE(g);
  // Numbers are given out afresh and need not match the text that was read: the branch at ply 5
  // comes out as variation 1 and the one at ply 3 as variation 2, the reverse of the input. Code
  // comparing records must not rely on variation numbers.
  std::string text = write_ubb_text(*g);
  EXPECT_NE(text.find("[DhtmlXQ_move_0_5_1]8988[/DhtmlXQ_move_0_5_1]"), std::string::npos) << text;
  EXPECT_NE(text.find("[DhtmlXQ_move_0_3_2]1927[/DhtmlXQ_move_0_3_2]"), std::string::npos) << text;
  EXPECT_NE(text.find("[DhtmlXQ_movelist]774772427967706219271022[/DhtmlXQ_movelist]"), std::string::npos);
  // One alternative to the first move.
  auto first = parse_ubb_text("[DhtmlXQ_movelist]7747[/DhtmlXQ_movelist]\n[DhtmlXQ_move_0_1_1]1747[/DhtmlXQ_move_0_1_1]");
  ASSERT_TRUE(first);
  EXPECT_NE(write_ubb_text(*first).find("\r\n[DhtmlXQ_move_0_1_1]1747[/DhtmlXQ_move_0_1_1]\r\n"), std::string::npos);
}

TEST(UbbWriter, HeaderValuesCannotBreakTheText) {
  ChessInfo info = new_chess_info({});
  Move root;
  root.id = "root";
  root.fen = std::string(START_FEN);
  root.note = "注 [/DhtmlXQ_comment0] 后";
  info.moves.push_back(root);
  // Each break character in a header value turns into one space, so CR LF leaves two. The bracket
  // that would open or close a tag becomes the full-width ［, which keeps the value from ending its
  // tag early; the closing bracket can stay. The change is lasting: reading back gives the
  // full-width form.
  info.title = "第一行\r\n第二行 [/DhtmlXQ_title] 尾";
  info.red_player = "甲\n乙";
  info.event = "[DhtmlXQ_title]假[/DhtmlXQ_title]";
  auto back = parse_ubb_text(write_ubb_text(info));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, "第一行  第二行 ［/DhtmlXQ_title] 尾");
  EXPECT_EQ(back->red_player, "甲 乙");
  EXPECT_EQ(back->event, "［DhtmlXQ_title]假［/DhtmlXQ_title]");
  EXPECT_EQ(back->moves[0].note, "注 ［/DhtmlXQ_comment0] 后");
}

TEST(UbbWriter, CyclesEnd) {
  auto g = parse_ubb_text("77477242");
  ASSERT_TRUE(g);
  // The last move now leads to an earlier move and to the root. The list must still close after
  // the two real moves, so a writer that follows next has to remember what it has visited.
  g->moves[2].next = std::vector<std::string>{g->moves[1].id, "root"};  // loops back
  std::string text = write_ubb_text(*g);
  EXPECT_NE(text.find("[DhtmlXQ_movelist]77477242[/DhtmlXQ_movelist]"), std::string::npos);
}

TEST(UbbRoundTrip, GeneratedTreesReadBackTheSame) {
  // The fixed seed keeps the generator's number sequence the same on each run.
  std::mt19937 rng(7);
  for (int i = 0; i < 40; ++i) {
    testing::GenOptions opt;
    // Games grow from 10 to 127 plies with 0 to 6 variations.
    opt.plies = 10 + i * 3;
    opt.variations = i % 7;
    ChessInfo game = testing::random_game(rng, opt, static_cast<std::size_t>(i));
    std::string text = write_ubb_text(game);
    auto back = parse_ubb_text(text);
    ASSERT_TRUE(back) << text;
    // Notation of several like pieces on one file is written by another notation rule here.
    EXPECT_EQ(tree_shape(*back, true, false), tree_shape(game, true, false)) << text;
    EXPECT_EQ(back->title, game.title);
    EXPECT_EQ(back->red_player, game.red_player);
    EXPECT_EQ(back->result, game.result);
    EXPECT_EQ(back->date, game.date);
  }
}

TEST(UbbReader, DeepLinesNeedNoRecursion) {
  // 200,000 plies of a horse shuffling back and forth.
  std::string list;
  // Each pass adds 16 digits, or four moves, so 50,000 passes make 200,000 plies, and the root
  // brings the list to 200,001. A kMaxUbbMoves below 200,000 would make the reader refuse this
  // text. Reader and writer must both loop along a line, since one stack frame per ply could
  // exhaust the stack.
  for (int i = 0; i < 50000; ++i) list += "7967106279671062";
  auto g = parse_ubb_text(list);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->moves.size(), 200001u);
  std::string text = write_ubb_text(*g);
  EXPECT_NE(text.find(list), std::string::npos);
}

TEST(DhtmlxqBlocks, FoundAmongOtherText) {
  const std::string a = "[DhtmlXQ][DhtmlXQ_movelist]7747[/DhtmlXQ_movelist][/DhtmlXQ]";
  const std::string f = "[DhtmlXQiFrame][DhtmlXQ_title]t[/DhtmlXQ_title][/DhtmlXQiFrame]";
  using Blocks = std::vector<std::string_view>;
  // Blocks are string views, and the searched text is a temporary that lives until the comparison
  // is done. Keeping the result in a variable past this statement would leave the views dangling.
  EXPECT_EQ(find_dhtmlxq_blocks("<p>" + a + "</p>x" + f + "y"), (Blocks{a, f}));
  EXPECT_EQ(find_dhtmlxq_blocks(a + a), (Blocks{a, a}));
  // A tag alone is no record; a block needs the outer wrapper.
  EXPECT_EQ(find_dhtmlxq_blocks("no record [DhtmlXQ_title]t[/DhtmlXQ_title]"), Blocks{});
  // An unclosed block runs to the end of the text, so a record that was cut off is still found.
  EXPECT_EQ(find_dhtmlxq_blocks("x[DhtmlXQ][DhtmlXQ_movelist]7747"), (Blocks{"[DhtmlXQ][DhtmlXQ_movelist]7747"}));
  // A closing wrapper without its opening one starts nothing.
  EXPECT_EQ(find_dhtmlxq_blocks("[/DhtmlXQ]" + a), (Blocks{a}));
}

TEST(DhtmlxqBlocks, HtmlInsideARecord) {
  // Numeric references work in decimal and in hex with either case of x: 21333 is U+5355, 单. Those
  // for zero, a surrogate or a value past U+10FFFF stay as typed, as do unknown names. A
  // non-breaking space keeps its own code point and does not become a plain blank, and a lone < is
  // text, not a tag.
  const std::pair<std::string, std::string> cases[] = {
      {"[a]1[/a]<br />[b]2[/b]", "[a]1[/a]\n[b]2[/b]"},
      {"&lt;&gt;&amp;&quot;&apos;&nbsp;", "<>&\"'\xC2\xA0"},
      {"&#21333;&#x5C40;&#X5c40;", "单局局"},
      {"&#0; &#xD800; &#99999999; &bogus; & ;", "&#0; &#xD800; &#99999999; &bogus; & ;"},
      {"a < b", "a < b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dhtmlxq_from_html(in), want) << in;
}

}  // namespace
}  // namespace zentho::records

namespace zentho::records {
namespace {

// The answer written from the reader's draft is byte for byte the answer of the game made from
// it: generated trees (variations off variations, comments), a start position with two pieces
// on one point (the list, not the grid, plays it), moves from empty points and off the board,
// notes with "||", and a bare move list.
TEST(UbbDraft, AnswerIsTheBytesOfItsGame) {
  std::vector<std::string> texts;
  std::mt19937 rng(11);
  for (int i = 0; i < 12; ++i) {
    testing::GenOptions opt;
    opt.plies = 20 + i * 7;
    opt.variations = i % 5 + 1;
    texts.push_back(write_ubb_text(testing::random_game(rng, opt, static_cast<std::size_t>(i))));
  }
  std::string crowded;
  for (int slot = 0; slot < 32; ++slot) crowded += slot == 0 || slot == 1 ? "09" : slot == 4 ? "49" : slot == 20 ? "40" : "99";
  texts.push_back("[DhtmlXQ_binit]" + crowded + "[/DhtmlXQ_binit][DhtmlXQ_movelist]09084041[/DhtmlXQ_movelist]"
                  "[DhtmlXQ_move_0_2_1]4050[/DhtmlXQ_move_0_2_1][DhtmlXQ_comment1_2]a||b[/DhtmlXQ_comment1_2]");
  texts.push_back("[DhtmlXQ_movelist]55557747996979677062[/DhtmlXQ_movelist][DhtmlXQ_comment0]start[/DhtmlXQ_comment0]"
                  "[DhtmlXQ_move_0_1_1]79677062[/DhtmlXQ_move_0_1_1][DhtmlXQ_move_0_1_2]1022[/DhtmlXQ_move_0_1_2]"
                  "[DhtmlXQ_move_2_2_3]7062[/DhtmlXQ_move_2_2_3][DhtmlXQ_comment3_2]x[/DhtmlXQ_comment3_2]");
  texts.push_back("7747700277671022");
  {
    // More continuations of one move than a byte counts: 300 first moves beside the main line's.
    std::string many = "[DhtmlXQ_movelist]77477062[/DhtmlXQ_movelist]";
    for (int v = 1; v <= 300; ++v) {
      const std::string n = std::to_string(v), to = std::to_string(v % 9) + "5";
      many += "[DhtmlXQ_move_0_1_" + n + "]09" + to + "[/DhtmlXQ_move_0_1_" + n + "]";
    }
    texts.push_back(many);
  }
  for (const std::string& text : texts) {
    auto draft = read_ubb_draft(text);
    ASSERT_TRUE(draft) << text;
    Bytes from_draft, from_game;
    MsgpackWriter a(from_draft), b(from_game);
    draft_to_msgpack(*draft, a);
    chess_info_to_msgpack(draft->to_chess_info(), b);
    EXPECT_EQ(from_draft, from_game) << text.substr(0, 200);
    EXPECT_GT(draft->moves.size(), 1u) << text.substr(0, 200);
    // The reader's count of the moves' answer holds them: at most an array header too many for
    // each move with more than one continuation.
    Bytes moves;
    MsgpackWriter m(moves);
    std::size_t branching = 0;
    for (const Move& move : draft->to_moves()) {
      move_to_msgpack(move, m);
      branching += move.next && std::holds_alternative<std::vector<std::string>>(*move.next);
    }
    EXPECT_GE(draft->answer_room(), moves.size()) << text.substr(0, 200);
    EXPECT_LE(draft->answer_room(), moves.size() + 5 * branching) << text.substr(0, 200);
  }
}

// A count too small (a note given without it, a draft whose moves were not counted) only makes
// the answer grow: the bytes are the game's all the same.
TEST(UbbDraft, AnswerGrowsPastACountTooSmall) {
  std::string text = "[DhtmlXQ_movelist]";
  for (int i = 0; i < 300; ++i) text += "77477967";
  text += "[/DhtmlXQ_movelist]";
  auto draft = read_ubb_draft(text);
  ASSERT_TRUE(draft);
  const std::string big(100000, 'n');
  draft->moves[5].note = draft->add_text(big);      // 100 KB the count does not know of
  draft->moves[400].note = draft->add_text("x||y");  // and a few bytes
  GameDraft uncounted;
  uncounted.header = draft->header;
  uncounted.moves = draft->moves;
  for (std::size_t i = 0; i < draft->moves.size(); ++i) {
    DraftMove& mv = uncounted.moves[i];
    for (DraftText* t : {&mv.id, &mv.notation, &mv.note, &mv.fen}) *t = uncounted.add_text(draft->text(*t));
  }
  ASSERT_EQ(uncounted.answer_room(), 0u);
  for (const GameDraft* d : {&*draft, &uncounted}) {
    Bytes from_draft, from_game;
    MsgpackWriter a(from_draft), b(from_game);
    a.str("before");  // an answer that already holds something
    b.str("before");
    draft_to_msgpack(*d, a);
    chess_info_to_msgpack(d->to_chess_info(), b);
    EXPECT_EQ(from_draft, from_game);
    EXPECT_EQ(d->to_chess_info().moves[5].note, big);
  }
}

}  // namespace
}  // namespace zentho::records

namespace zentho::records {
namespace {

// A large draft reads into the storage a large draft freed before it: drafts alive at once,
// moved, freed in any order or read on several threads each keep their own moves and texts.
TEST(UbbDraft, LargeDraftsKeepTheirOwnTexts) {
  std::string horses, cannons;
  for (int i = 0; i < 8000; ++i) horses += "7967102267792210";  // 32,000 plies, more than a megabyte of moves
  for (int i = 0; i < 7000; ++i) cannons += "7747724247774272";
  horses += "7967";  // each ends away from the start
  cannons += "7747";
  // And each starts from its own position: red's left chariot is missing here.
  cannons = "[DhtmlXQ_binit]9919293949596979891777062646668600102030405060708012720323436383[/DhtmlXQ_binit]"
            "[DhtmlXQ_movelist]" + cannons + "[/DhtmlXQ_movelist]";
  struct Seen {
    std::size_t moves;
    std::vector<std::string> notations;
    std::string first_fen, last_fen;
    bool operator==(const Seen&) const = default;
  };
  auto seen = [](const GameDraft& draft) {
    const ChessInfo game = draft.to_chess_info();
    return Seen{game.moves.size(), notations(game), game.moves.front().fen, game.moves.back().fen};
  };
  auto read = [](const std::string& text) {
    auto draft = read_ubb_draft(text);
    EXPECT_TRUE(draft);
    return draft ? std::move(*draft) : GameDraft{};
  };
  const Seen want_horses = seen(read(horses)), want_cannons = seen(read(cannons));
  ASSERT_EQ(want_horses.moves, 32002u);
  ASSERT_EQ(want_cannons.moves, 28002u);
  ASSERT_NE(want_horses.first_fen, want_cannons.first_fen);
  ASSERT_NE(want_horses.last_fen, want_cannons.last_fen);

  {
    std::optional<GameDraft> a(read(horses));
    GameDraft b = read(cannons);  // read while `a` holds its storage
    a.reset();                    // `a`'s storage is kept...
    GameDraft c = read(horses);   // ...and taken here
    GameDraft d = read(cannons);
    EXPECT_EQ(seen(b), want_cannons);
    EXPECT_EQ(seen(c), want_horses);
    GameDraft moved = std::move(c);
    c = read(cannons);  // into a moved-from draft
    EXPECT_EQ(seen(moved), want_horses);
    EXPECT_EQ(seen(c), want_cannons);
    EXPECT_EQ(seen(d), want_cannons);
  }

  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const bool h = (i + t) % 2 == 0;
        if (seen(read(h ? horses : cannons)) != (h ? want_horses : want_cannons)) ++wrong;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zentho::records
