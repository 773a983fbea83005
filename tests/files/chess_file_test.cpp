/*
 * Checks how a game file is turned from a path and raw bytes into a game, and which names and
 * paths the program accepts. The first tests take the building blocks alone: decoding text of
 * unknown encoding, splitting paths into library and entry, refusing writes into CBL libraries,
 * and judging or repairing file names. The later ones write real files into a temporary folder and
 * load them by extension, which brings decoding, parsing and error texts together. Error messages
 * are mostly compared in full, so a change of wording in the code has to be made here too.
 */
#include "files/chess_file.h"

#include <gtest/gtest.h>

#include "records/file_ubb.h"
#include "records/legacy_text.h"

#include <unicode/unistr.h>
#include "support/temp_dir.h"

namespace zentho::files {
namespace {

using testing::TempDir;
using testing::write_file;

// Gives a view, not a copy, so the text must outlive the use; a temporary passed in the same
// expression as the decoding does. A literal is measured up to its first NUL.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TextDecoding, SameTextFromEveryEncoding) {
  const std::string text = "[Event \"全国象棋个人赛\"]\n1. 炮二平五 马８进７ 2. 马二进三 车９平８\n";
  // Both strings begin with their byte-order mark, FF FE for little endian and FE FF for big
  // endian, and differ only in the order of the two bytes of each unit.
  std::string utf16le = "\xFF\xFE", utf16be = "\xFE\xFF";
  // UTF-8 -> UTF-16 by hand for the test.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  for (int i = 0; i < u.length(); ++i) {
    char16_t c = u.charAt(i);
    utf16le.push_back(static_cast<char>(c & 0xFF));
    utf16le.push_back(static_cast<char>(c >> 8));
    utf16be.push_back(static_cast<char>(c >> 8));
    utf16be.push_back(static_cast<char>(c & 0xFF));
  }
  const std::string gbk = records::encode_gbk(text);
  // Plain UTF-8 and GBK carry no mark, so these two have to be told apart by their content alone.
  for (const std::string& encoded : {text, "\xEF\xBB\xBF" + text, utf16le, utf16be, gbk})
    EXPECT_EQ(decode_text_any_encoding(bytes_of(encoded)), text);
  // A file that holds just the mark is an empty text, not a stray character.
  EXPECT_EQ(decode_text_any_encoding(bytes_of("\xFF\xFE")), "");
  // Short legacy texts, where a detector guesses least reliably.
  for (std::string shortText : {"1. 炮二平五", "红胜", "[Red \"胡荣华\"]"})
    EXPECT_EQ(decode_text_any_encoding(bytes_of(records::encode_gbk(shortText))), shortText);
  // Malformed bytes become replacement characters, never an error.
  EXPECT_EQ(decode_text_any_encoding(bytes_of("\xEF\xBB\xBF" "a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  // After a byte-order mark, U+001A shows as U+FFFD as well (the converter's substitute).
  EXPECT_EQ(decode_text_any_encoding(bytes_of("\xEF\xBB\xBF" "马\x1A" "b")), "马\xEF\xBF\xBD" "b");
}

TEST(PathRules, Extensions) {
  EXPECT_EQ(path_ext_lower("a/GAME.XQF"), "xqf");
  EXPECT_EQ(path_ext_lower("a/b.Pgn"), "pgn");
  EXPECT_EQ(path_ext_lower("a/noext"), std::nullopt);
  // A leading dot starts a hidden file's name and not an extension, so the name .zt has none.
  EXPECT_EQ(path_ext_lower("a/.zt"), std::nullopt);
  // An extension that is not valid UTF-8 counts as no extension.
  EXPECT_EQ(path_ext_lower(std::string("a/b.\xFF")), std::nullopt);
  EXPECT_TRUE(ext_eq_ignore_case("CbL", "cbl"));
  EXPECT_FALSE(ext_eq_ignore_case("cbl2", "cbl"));
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\D:\\r"), "D:\\r");
  // The prefix is four characters long, ending in a backslash; with only three of them present,
  // nothing is cut.
  EXPECT_EQ(strip_verbatim_prefix("\\\\?"), "\\\\?");
}

// A virtual path is a library file, one backslash and the name of a game inside. The extension of
// the library matches in any case, but only a lower-case .zt is dropped from the game's name, so
// Game.ZT stays whole.
TEST(PathRules, VirtualPaths) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ztl_virtual_path_parts("/x/a.ZTL\\Game.zt"), (P{"/x/a.ZTL", "Game"}));
  EXPECT_EQ(ztl_virtual_path_parts("/x/a.ztl\\Game.ZT"), (P{"/x/a.ztl", "Game.ZT"}));
  EXPECT_EQ(ztl_virtual_path_parts("/x/a.ztl\\Opening 1"), (P{"/x/a.ztl", "Opening 1"}));
  EXPECT_EQ(ztl_virtual_path_parts("\\\\?\\D:\\r\\a.ztl\\t"), (P{"D:\\r\\a.ztl", "t"}));
  // The part after the library must be a single name: a second backslash gives no result, and
  // neither does a forward slash as the separator.
  EXPECT_EQ(ztl_virtual_path_parts("C:\\lib\\a.ztl\\x\\y.zt"), std::nullopt);
  EXPECT_EQ(ztl_virtual_path_parts("/x/a.ztl/t.zt"), std::nullopt);
  EXPECT_TRUE(is_ztl_virtual_path("\\\\?\\D:\\r\\a.ztl\\t"));
  EXPECT_TRUE(is_ztl_virtual_path("/x/A.ZTL\\t"));
  // With nothing after the backslash there is no game to name, so this is no virtual path.
  EXPECT_FALSE(is_ztl_virtual_path("/x/a.ztl\\"));
  EXPECT_FALSE(is_ztl_virtual_path("/x/a.ztl"));
}

TEST(PathRules, CblWriteGuard) {
  TempDir dir;
  write_file(dir / "lib.CBL", "x");
  // A folder may carry a library's extension. It is not a library, so writing inside it is
  // allowed.
  std::filesystem::create_directories(dir / "folder.cbl");
  const std::string refusal = "CBL 棋库只读，不能保存或修改库内棋谱；请另存为独立棋谱或转换为 ZTL";
  // The guard looks at the path itself and at the folders above it, and refuses a .cbl name that
  // does not exist as well as one that does.
  for (auto p : {dir / "lib.CBL", dir / "lib.CBL" / "game.xqf", dir / "missing.cbl", dir / "missing.cbl" / "a.zt"}) {
    auto st = reject_cbl_write_path(p);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error(), refusal);
  }
  EXPECT_TRUE(reject_cbl_write_path(dir / "folder.cbl" / "game.xqf"));
  EXPECT_TRUE(reject_cbl_write_path(dir / "game.xqf"));
}

TEST(PathRules, RecordFileNames) {
  // Reserved device names count up to the first dot, so con.abc.xqf is refused while CONSOLE.xqf
  // is accepted, and COM7 is reserved but COM0 is not. A stem that is empty or ends in a dot or a
  // space is refused too.
  for (const char* bad : {"CON.xqf", "con.abc.xqf", "COM7.pgn", "lpt1.zt", "name..xqf", "name .xqf", "a:b.xqf",
                          " .xqf", ".xqf", "a\x01.xqf", "tab\t.xqf"})
    EXPECT_FALSE(check_record_file_name(bad)) << bad;
  for (const char* good : {"COM0.xqf", "CONSOLE.xqf", "第1局.pgn", "a b.dxq", "noext"})
    EXPECT_TRUE(check_record_file_name(good)) << good;
  EXPECT_TRUE(has_forbidden_name_char("a|b"));
  EXPECT_TRUE(has_forbidden_name_char("a\xC2\x85"));  // U+0085
  EXPECT_FALSE(has_forbidden_name_char("棋谱"));
}

// Here the whole name is judged, extension or not: an ending dot or space, a leading dot and
// either slash are refused, while a leading space or an inner dot is allowed.
TEST(PathRules, OneRuleForEveryNameMade) {
  for (const char* bad : {"", "  ", ".", "..", ".hidden", "a.", "a ", "a\u3000", "a/b", "a\\b", "a\nb", "a\x7f",
                          "nul", "Com3.txt"})
    EXPECT_EQ(check_new_name(bad).error(), kBadNameText) << bad;
  // The length is given because the literal would otherwise end at the NUL. The message shows the
  // NUL as a visible backslash and 0.
  EXPECT_EQ(check_new_name(std::string("a\0b", 3)).error(), "路径中含有空字符 (NUL)，无法打开: a\\0b");
  for (const char* good : {"棋谱", "a.b", " a", "CONSOLE", "第1局.zt"}) EXPECT_TRUE(check_new_name(good)) << good;
  // Names made from outside text always pass the rule, and never hide the file.
  struct Case {
    // In "../../x" both slashes become underscores, giving ".._.._x", and then the two leading
    // dots do too, giving "___.._x". Blanks and dots are trimmed from the end, a blank name gets a
    // default, and a device name gets an underscore in front.
    std::string text, safe;
  } cases[] = {{"../../x", "___.._x"},
               {".._.._canary_evil", "___.._canary_evil"},
               {"红方:黑方", "红方_黑方"},
               {std::string("a\0b\x01\nc", 6), "a_b__c"},
               {" 杯赛. . ", "杯赛"},
               {"...", "___"},
               {"   ", "未命名棋谱"},
               {"con", "_con"},
               {"a\xC2\x85" "b", "a_b"}};
  for (const auto& c : cases) {
    EXPECT_EQ(safe_file_name(c.text), c.safe) << c.text;
    // Running the repaired name through the check keeps the two functions in step: a rule added to
    // one but not the other fails here.
    EXPECT_TRUE(check_new_name(safe_file_name(c.text))) << c.text;
  }
}

TEST(PathRules, SizesAndNaturalOrder) {
  // The unit is chosen before rounding, so 1048575 bytes, one short of a megabyte, read "1024.0
  // KB". Exact multiples lose the decimal (1024 gives "1 KB"), while 1100 / 1024 = 1.07 is shown
  // as 1.1.
  const std::pair<std::uint64_t, const char*> sizes[] = {{0, "0 B"},         {1023, "1023 B"},   {1024, "1 KB"},
                                                         {1100, "1.1 KB"},   {1536, "1.5 KB"},   {1048575, "1024.0 KB"},
                                                         {1048576, "1 MB"},  {1572864, "1.5 MB"}};
  for (auto [n, text] : sizes) EXPECT_EQ(format_file_size(n), text) << n;
  auto lt = [](std::string_view a, std::string_view b) { return natural_name_cmp(a, b) < 0; };
  EXPECT_TRUE(lt("2", "10"));
  // Both numbers are 1, so the leading zero decides and the order does not depend on the input.
  EXPECT_TRUE(lt("a01", "a1"));
  EXPECT_TRUE(lt("第2局", "第10局"));
  // Letters compare by code, so upper case comes before lower case.
  EXPECT_TRUE(lt("B", "a"));
  EXPECT_TRUE(lt("x", "x1"));
  EXPECT_FALSE(lt("10", "2"));
  // Blanks are skipped, so a result of 0 does not mean that the two names are the same.
  EXPECT_TRUE(natural_name_cmp("Game 3", "Game3") == 0);
  EXPECT_TRUE(natural_name_cmp("007", "007") == 0);
}

TEST(LoadByExtension, FormatsAndMessages) {
  TempDir dir;
  write_file(dir / "a.DXQ", "[DhtmlXQ_movelist]7747[/DhtmlXQ_movelist]");
  write_file(dir / "b.PGN", "\xEF\xBB\xBF" "1. 炮二平五");
  write_file(dir / "bad.dxq", "just words");
  write_file(dir / "bad.pgn", "1. 炮2平5");
  write_file(dir / "c.ztl", "x");
  write_file(dir / "noext", "x");
  write_file(dir / "bad.zt", "not zstd");
  write_file(dir / "bad.cbr", "x");
  // Record files that exist but cannot be read (folders with a record file's name).
  for (const char* name : {"dir.zt", "dir.xqf", "dir.dxq"}) std::filesystem::create_directories(dir / name);
  const std::string eisdir = "Is a directory (os error 21)";
  // The list of moves begins with the root position, so the single move 7747 gives a size of 2.
  EXPECT_EQ(load_game_file_by_ext(dir / "a.DXQ")->moves.size(), 2u);
  EXPECT_EQ(load_game_file_by_ext(dir / "b.PGN")->moves.size(), 2u);
  const std::string d = path_text(dir.path());
  struct Case {
    std::string name, error;
  };
  // Each message is compared in full, including the system's own text for a missing file or a
  // folder. The bad.pgn case fails because red's move is written with the digits 2 and 5 where
  // Chinese numerals are expected.
  for (const Case& c : {Case{"bad.dxq", "DXQ 内容解析失败: " + d + "/bad.dxq"},
                        Case{"bad.pgn", "PGN 格式错误: 第 1 步 '炮2平5' 解析失败: 无效的中文数字"},
                        Case{"c.ztl", "不支持的文件类型: .ztl"},
                        Case{"noext", "文件缺少有效后缀: " + d + "/noext"},
                        Case{"bad.cbr", "无法解析 CBR 库文件: " + d + "/bad.cbr"},
                        Case{"missing.pgn", "读取 PGN 失败: No such file or directory (os error 2)"},
                        Case{"dir.zt", "加载 ZT 文件失败: 读取文件失败: " + eisdir},
                        Case{"dir.xqf", "解析 XQF 失败: 读取 XQF 文件失败 (" + d + "/dir.xqf): " + eisdir},
                        Case{"dir.dxq", "读取 DXQ 失败: " + eisdir}}) {
    auto r = load_game_file_by_ext(dir / c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  // The file that gave a parse error above is stretched to one byte over the limit. The answer is
  // now about its size, so the size is checked before the content.
  std::filesystem::resize_file(dir / "bad.pgn", kMaxTextFileBytes + 1);
  EXPECT_EQ(load_game_file_by_ext(dir / "bad.pgn").error(), "读取 PGN 失败: 文件过大（上限 16 MiB）");
  auto zt = load_game_file_by_ext(dir / "bad.zt");
  ASSERT_FALSE(zt);
  // Only the start is compared, since the rest is the cause given by the decompression.
  EXPECT_TRUE(zt.error().starts_with("加载 ZT 文件失败: Zt 解压失败: ")) << zt.error();
}

// Encodes UTF-8 text as UTF-16 with a byte-order mark; little chooses both the mark and the order
// of the bytes in each unit.
std::string utf16_with_bom(const std::string& text, bool little) {
  std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  for (int i = 0; i < u.length(); ++i) {
    char16_t c = u.charAt(i);
    char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
    out.push_back(little ? lo : hi);
    out.push_back(little ? hi : lo);
  }
  return out;
}

// DhtmlXQ records as saved web pages and copied texts hold them: among other text, in the
// page's encoding, with HTML inside the record; the first of several is opened and counted.
TEST(LoadByExtension, DhtmlxqRecordsInsidePagesAndTexts) {
  TempDir dir;
  // The record holds what a web page puts into it: line-break tags, a span around the move list
  // and &amp; for the ampersand, which has to come out as a plain & in the event.
  const std::string record =
      "[DhtmlXQ][DhtmlXQ_title]许银川 胜 吕钦[/DhtmlXQ_title]<br />\r\n[DhtmlXQ_red]许银川[/DhtmlXQ_red]"
      "[DhtmlXQ_event]全国象棋个人赛 &amp; 团体赛[/DhtmlXQ_event]<br>\n<span>[DhtmlXQ_movelist]77477062[/DhtmlXQ_movelist]</span>"
      "[/DhtmlXQ]";
  const std::string second = "[DhtmlXQ][DhtmlXQ_title]第二局[/DhtmlXQ_title][DhtmlXQ_movelist]7747[/DhtmlXQ_movelist][/DhtmlXQ]";
  // The page names gbk as its charset in every copy, also in those written as UTF-8 and UTF-16, so
  // the decoding may not simply believe the tag.
  const std::string page = "<!DOCTYPE html><html><head><meta charset=\"gbk\"><title>象棋对局 - 棋谱欣赏</title></head>\n"
                           "<body><h3>第十届全国象棋个人赛</h3><div id=\"dhtmlxq\" style=\"display:none\">" +
                           record + "</div>\n<p>评论：精彩对局，双方各有机会。</p></body></html>\n";
  write_file(dir / "gbk.html", records::encode_gbk(page));
  write_file(dir / "utf8.HTM", page);
  write_file(dir / "utf16le.html", utf16_with_bom(page, true));
  write_file(dir / "utf16be.htm", utf16_with_bom(page, false));
  // The short record is put first, so the title tells which of the two was opened.
  write_file(dir / "post.txt", "网友发帖：\n" + second + "\n又一局：\n" + record + "\n");
  write_file(dir / "among.dxq", "来自网页的棋谱\r\n" + second + "\r\n");
  write_file(dir / "iframe.txt", "\xEF\xBB\xBF[DhtmlXQiFrame]\n[DhtmlXQ_title]框架[/DhtmlXQ_title]\n"
                                 "[DhtmlXQ_movelist]7747[/DhtmlXQ_movelist]\n[/DhtmlXQiFrame]\n");
  write_file(dir / "none.html", "<html><body>没有棋谱</body></html>");
  write_file(dir / "none.txt", "纯文本");
  for (const char* name : {"gbk.html", "utf8.HTM", "utf16le.html", "utf16be.htm"}) {
    auto g = load_game_file_by_ext(dir / name);
    ASSERT_TRUE(g) << name << ": " << g.error();
    EXPECT_EQ(g->title, "许银川 胜 吕钦") << name;
    EXPECT_EQ(g->red_player, "许银川") << name;
    EXPECT_EQ(g->event, "全国象棋个人赛 & 团体赛") << name;
    // Four digits make a move, so 77477062 holds 7747 and 7062.
    EXPECT_EQ(g->moves.size(), 3u) << name;  // the root and two moves
    EXPECT_EQ(count_dhtmlxq_records_in_file(dir / name), 1u) << name;
  }
  auto post = load_game_file_by_ext(dir / "post.txt");
  ASSERT_TRUE(post) << post.error();
  EXPECT_EQ(post->title, "第二局");  // the first record of the text
  // Loading returns one game, while the count covers the whole text, so a caller can tell that
  // more records follow.
  EXPECT_EQ(count_dhtmlxq_records_in_file(dir / "post.txt"), 2u);
  auto among = load_game_file_by_ext(dir / "among.dxq");
  ASSERT_TRUE(among) << among.error();
  EXPECT_EQ(among->moves.size(), 2u);
  auto iframe = load_game_file_by_ext(dir / "iframe.txt");
  ASSERT_TRUE(iframe) << iframe.error();
  EXPECT_EQ(iframe->title, "框架");
  const std::string d = path_text(dir.path());
  EXPECT_EQ(load_game_file_by_ext(dir / "none.html").error(), "文件中没有 DhtmlXQ 棋谱: " + d + "/none.html");
  EXPECT_EQ(load_game_file_by_ext(dir / "none.txt").error(), "文件中没有 DhtmlXQ 棋谱: " + d + "/none.txt");
  EXPECT_EQ(count_dhtmlxq_records_in_file(dir / "none.html"), 0u);
  // A file that cannot be read counts as zero records and gives no error, unlike loading it.
  EXPECT_EQ(count_dhtmlxq_records_in_file(dir / "missing.html"), 0u);
}

}  // namespace
}  // namespace zentho::files
