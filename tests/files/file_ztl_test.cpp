/*
 * Takes ZTL game libraries through creation, change, rewrite and reading back, and through damaged
 * input. A library that was just created can be changed in memory with ztl_push_game, and the
 * games reach the disk with write_ztl_file. load_ztl_library brings back only the info and the
 * index: games are then read one by one from the file, and changes are refused until
 * load_all_ztl_games has run. The tests rely on the file layout of a six-byte head, the games with
 * an eight-byte length before each, the index, and the index offset in the last eight bytes.
 */
#include "files/file_ztl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "files/chess_file.h"
#include "support/game_gen.h"
#include "support/temp_dir.h"

namespace zentho::files {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Gives 0, 1 or 2 variations depending on serial. The generator is shared by reference, so each
// call depends on the calls before it; the fixed seeds in the tests keep the games repeatable.
ZtV1 record(std::mt19937& rng, std::size_t serial, int plies = 20) {
  testing::GenOptions opt;
  opt.plies = plies;
  opt.variations = static_cast<int>(serial % 3);
  return records::chess_info_to_zt(testing::random_game(rng, opt, serial));
}

// Lowest byte first, as the file stores its numbers: le64(6) is 06 followed by seven zero bytes.
std::string le64(std::uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

TEST(Ztl, CreateReadsBackEmpty) {
  TempDir dir;
  ZtlInfo info;
  info.name = "库";
  info.author = "作者";
  info.description = "说明";
  auto lib = create_ztl_file(dir / "a.ztl", info);
  ASSERT_TRUE(lib) << lib.error();
  auto back = load_ztl_library(dir / "a.ztl");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->info.name, "库");
  EXPECT_EQ(back->info.author, "作者");
  EXPECT_EQ(back->info.description, "说明");
  EXPECT_EQ(back->info.version, 1);
  EXPECT_EQ(back->info.game_count, 0u);
  EXPECT_EQ(back->info.created_at, back->info.updated_at);
  EXPECT_TRUE(back->entries.empty());
  std::string bytes = read_file(dir / "a.ztl");
  // The length 6 is given because the literal holds a zero byte, at which a plain C string would
  // end. The version is 1, in two bytes with the low one first.
  EXPECT_EQ(bytes.substr(0, 6), std::string("ZTLT\x01\x00", 6));
  // With no games the index starts right behind the six-byte head.
  EXPECT_EQ(bytes.substr(bytes.size() - 8), le64(6));
  auto again = create_ztl_file(dir / "a.ztl", info);
  ASSERT_FALSE(again);
  // An existing library is never replaced by creation, and the message shows the file name without
  // its directory.
  EXPECT_EQ(again.error(), "棋库文件已存在: a.ztl");
}

TEST(Ztl, OffsetsLengthsAndLazyReads) {
  TempDir dir;
  std::mt19937 rng(3);
  auto lib = create_ztl_file(dir / "g.ztl", ZtlInfo{"g"});
  ASSERT_TRUE(lib);
  std::vector<ZtV1> recs;
  for (std::size_t i = 0; i < 3; ++i) {
    recs.push_back(record(rng, i));
    ASSERT_TRUE(ztl_push_game(*lib, recs.back()));
  }
  EXPECT_EQ(lib->info.game_count, 3u);
  ASSERT_TRUE(write_ztl_file(*lib, dir / "g.ztl"));
  auto back = load_ztl_library(dir / "g.ztl");
  ASSERT_TRUE(back);
  const auto& e = back->entries;
  ASSERT_EQ(e.size(), 3u);
  // These sizes leave out the eight-byte length that stands before each game in the file.
  std::uint64_t n0 = lib->games[0].size(), n1 = lib->games[1].size();
  EXPECT_EQ(e[0].offset, 6u);
  // An offset points at the length prefix, not at the game. With sizes 100 and 50 the three
  // offsets would be 6, 114 and 172.
  EXPECT_EQ(e[1].offset, 6 + 8 + n0);
  EXPECT_EQ(e[2].offset, 6 + 16 + n0 + n1);
  // The stored length includes the prefix, so offset and length together cover the whole stored
  // record.
  EXPECT_EQ(e[0].length, 8 + n0);
  EXPECT_EQ(e[1].title, recs[1].title);
  EXPECT_EQ(e[1].red_player, recs[1].red_player);
  EXPECT_EQ(e[1].date, recs[1].date);
  // Preview mode refuses changes but reads games.
  auto g1 = read_ztl_game(*back, 1);
  ASSERT_TRUE(g1) << g1.error();
  EXPECT_EQ(*g1, recs[1]);
  EXPECT_EQ(ztl_push_game(*back, recs[0]).error(), "数据不完整或是预览模式！");
  EXPECT_EQ(ztl_replace_game(*back, 0, recs[0]).error(), "数据不完整或是预览模式！请先加载全量数据 (load_all_games)。");
  // The games are not in memory in this state, so a rewrite is refused and the file keeps them.
  EXPECT_EQ(write_ztl_file(*back, dir / "g.ztl").error(), "数据不完整！");
  // Index 3 is the first one past the end of three games.
  EXPECT_EQ(read_ztl_game(*back, 3).error(), "索引越界");
  ASSERT_TRUE(load_all_ztl_games(*back));
  // After the full load the same call must give the same game as the single read did.
  EXPECT_EQ(*read_ztl_game(*back, 1), recs[1]);
  EXPECT_EQ(ztl_replace_game(*back, 5, recs[0]).error(), "下标越界：5（共 3 条棋谱）");
  auto reader = open_ztl_reader(dir / "g.ztl");
  ASSERT_TRUE(reader);
  EXPECT_EQ(*read_ztl_reader_game(*reader, 2), recs[2]);
  EXPECT_EQ(read_ztl_reader_game(*reader, 3).error(), "索引越界");
}

TEST(Ztl, DamagedFiles) {
  TempDir dir;
  auto lib = create_ztl_file(dir / "ok.ztl", ZtlInfo{"x"});
  ASSERT_TRUE(lib);
  const std::string good = read_file(dir / "ok.ztl");
  // Replaces just the trailing index offset and keeps everything before it intact.
  auto with_offset = [&](std::uint64_t x) { return good.substr(0, good.size() - 8) + le64(x); };
  struct Case {
    std::string bytes, error;
  };
  std::string v2 = good;
  // Byte 4 is the low byte of the version, right after the four magic bytes.
  v2[4] = 2;
  // The trailing offset field begins at size - 8, so size - 7 is the first value that lies too
  // far. The largest 64-bit value would wrap around to a small one if the check added to it.
  const Case cases[] = {
      {std::string(11, 'Z'), "不是有效的 ZTL 文件或文件已损坏"},
      {"ZTLX" + good.substr(4), "文件魔数不匹配"},
      {v2, "版本号错误"},
      {with_offset(good.size() - 7), "索引偏移量超出文件大小，文件可能已损坏"},
      {with_offset(~0ull), "索引偏移量超出文件大小，文件可能已损坏"},
  };
  for (const Case& c : cases) {
    write_file(dir / "bad.ztl", c.bytes);
    auto r = load_ztl_library(dir / "bad.ztl");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // An empty index block cannot be decoded; a truncated one fails in the decompressor.
  write_file(dir / "bad.ztl", with_offset(good.size() - 8));
  EXPECT_FALSE(load_ztl_library(dir / "bad.ztl"));
  // Cuts the last two bytes off the index, which ends at size - 8, and puts back a valid offset of
  // 6, so the failure comes from the index itself.
  write_file(dir / "bad.ztl", good.substr(0, good.size() - 10) + le64(6));
  EXPECT_FALSE(load_ztl_library(dir / "bad.ztl"));
  // A count of 2^40 entries with two present fails without reserving for the count.
  ZtlEntry e{"t"};
  Bytes index = encode_ztl_index(ZtlInfo{"x"}, {e, e});
  // Counts back from the end: each entry takes 32 bytes, so two take 64, and the eight-byte count
  // stands before them at size - 72. A change to the entry encoding has to be repeated here.
  std::size_t count_at = index.size() - 2 * (8 + 1 + 1 + 1 + 1 + 8 + 8 + 4) - 8;
  // Byte 5 has the weight 2^40 because the low byte comes first; the 2 already in byte 0 stays.
  index[count_at + 5] = 1;  // 2^40
  auto decoded = decode_ztl_index(index);
  ASSERT_FALSE(decoded);
}

TEST(Ztl, WriteGuardsAndFailures) {
  TempDir dir;
  write_file(dir / "x.cbl", "x");
  ZtlLibrary lib;
  lib.info.name = "x";
  // x.cbl is a file, not a folder, so this path points into a CBL library and is refused with the
  // read-only text.
  auto st = write_ztl_file(lib, dir / "x.cbl" / "a.ztl");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "CBL 棋库只读，不能保存或修改库内棋谱；请另存为独立棋谱或转换为 ZTL");
  // Only an existing library counts as writable, so a missing .ztl gets the same refusal.
  EXPECT_EQ(ensure_writable_ztl(dir / "none.ztl").error(), "只能修改现有 ZTL 棋库，CBL 棋库只读");
  // A failed rewrite leaves the old file untouched.
  std::filesystem::create_directories(dir / "ro");
  auto made = create_ztl_file(dir / "ro" / "a.ztl", ZtlInfo{"a"});
  ASSERT_TRUE(made);
  const std::string before = read_file(dir / "ro" / "a.ztl");
  // The rewrite creates a temporary file beside the library, so taking write permission from the
  // directory is enough to make it fail.
  std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  std::mt19937 rng(5);
  ASSERT_TRUE(ztl_push_game(*made, record(rng, 1)));
  // Root ignores these permission bits and the write would succeed, so both checks are skipped for
  // it.
  if (::geteuid() != 0) EXPECT_FALSE(write_ztl_file(*made, dir / "ro" / "a.ztl"));
  // Must be given back, or the directory's contents could not be removed afterwards.
  std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_all);
  if (::geteuid() != 0) EXPECT_EQ(read_file(dir / "ro" / "a.ztl"), before);
  EXPECT_TRUE(ztl_temp_files(dir / "ro" / "a.ztl").empty());
}

TEST(Ztl, RewriteUsesAFreshTemporaryFileAndClearsAbandonedOnes) {
  TempDir dir;
  const std::filesystem::path lib = dir / "a.ztl";
  auto made = create_ztl_file(lib, ZtlInfo{"a"});
  ASSERT_TRUE(made);
  // A file elsewhere, hard-linked under the names a rewrite might use: it must never be
  // opened for writing, truncated or moved over the library.
  write_file(dir / "victim", "keep");
  std::filesystem::create_hard_link(dir / "victim", dir / "a.ztl.tmp");
  // The suffix victim1 has seven characters, while mkostemp fills in exactly six.
  std::filesystem::create_hard_link(dir / "victim", dir / ".a.ztl.tmp-victim1");  // not mkostemp's pattern
  // What a killed write leaves: our pattern, unlocked.
  write_file(dir / ".a.ztl.tmp-Ab3xZ9", "torn");
  std::mt19937 rng(3);
  ASSERT_TRUE(ztl_push_game(*made, record(rng, 1)));
  ASSERT_TRUE(write_ztl_file(*made, lib));
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  // The three names are victim and its two links. The count would drop if a rewrite had removed or
  // replaced one of them.
  EXPECT_EQ(std::filesystem::hard_link_count(dir / "victim"), 3u);
  // Covers both the abandoned file with the six-character suffix and the one the rewrite itself
  // used.
  EXPECT_TRUE(ztl_temp_files(lib).empty());
  EXPECT_EQ(load_ztl_library(lib)->entries.size(), 1u);
  // The next load clears abandoned ones too.
  write_file(dir / ".a.ztl.tmp-Qw8rT1", "torn");
  ASSERT_TRUE(load_ztl_library(lib));
  EXPECT_TRUE(ztl_temp_files(lib).empty());
  // Cleaning up on load must also leave a name outside the pattern alone.
  EXPECT_TRUE(std::filesystem::exists(dir / ".a.ztl.tmp-victim1"));
}

TEST(Ztl, EntryTitles) {
  std::vector<ZtlEntry> entries{ZtlEntry{"a"}, ZtlEntry{"b"}};
  EXPECT_TRUE(check_entry_title(entries, 1, "b"));
  // The index comes from a list that may be stale, so the title expected there is compared first.
  // Index 1 now holds "b", so a move of "a" is refused.
  EXPECT_EQ(check_entry_title(entries, 1, "a").error(), "源棋库内容已变化，请刷新列表并重新选择棋谱，未按旧下标移动");
  // Index 2 is past the two entries and must fail without reading the list.
  EXPECT_FALSE(check_entry_title(entries, 2, "b"));
  EXPECT_FALSE(check_entry_title_chars("a\\b"));
  EXPECT_FALSE(check_entry_title_chars("a/b"));
  EXPECT_FALSE(check_entry_title_chars("a\nb"));
  EXPECT_TRUE(check_entry_title_chars("第1局 甲先胜乙"));
  // Each barred character becomes one underscore, so the title keeps its length.
  EXPECT_EQ(sanitize_entry_title("a\\b/c\td"), "a_b_c_d");
}

TEST(Ztl, VirtualPathResolution) {
  TempDir dir;
  std::mt19937 rng(9);
  auto lib = create_ztl_file(dir / "v.ztl", ZtlInfo{"v"});
  ASSERT_TRUE(lib);
  // The order fixes the expected indexes: "Game" is 0 and again 2, "Game.ZT" is 1 and "其他" is 3.
  for (const char* t : {"Game", "Game.ZT", "Game", "其他"}) {
    ZtV1 r = record(rng, 0, 4);
    r.title = t;
    ASSERT_TRUE(ztl_push_game(*lib, r));
  }
  ASSERT_TRUE(write_ztl_file(*lib, dir / "v.ztl"));
  const std::string base = path_text(dir / "v.ztl");
  // The .zt ending is dropped and the first of two equal titles wins, so entry 2 is not reached by
  // its title.
  EXPECT_EQ(*find_ztl_entry_by_virtual_path(base + "\\Game.zt"), 0u);
  EXPECT_EQ(*find_ztl_entry_by_virtual_path(base + "\\Game"), 0u);
  // An upper-case .ZT belongs to the title here and is not cut down to "Game".
  EXPECT_EQ(*find_ztl_entry_by_virtual_path(base + "\\Game.ZT"), 1u);
  EXPECT_EQ(*find_ztl_entry_by_virtual_path(base + "\\其他.zt"), 3u);
  EXPECT_EQ(find_ztl_entry_by_virtual_path(base + "\\无.zt").error(),
            "棋库 '" + base + "' 中未找到标题为 '无' 的棋谱");
  // The path is split at its last backslash, which leaves a library part ending in \x. This is why
  // titles may not hold a backslash.
  EXPECT_EQ(find_ztl_entry_by_virtual_path(base + "\\x\\y.zt").error(), "虚拟路径中的库文件不以 .ztl 结尾");
  EXPECT_TRUE(find_ztl_entry_by_virtual_path(path_text(dir / "none.ztl") + "\\a")
                  .error()
                  .starts_with("无法打开棋库 '" + path_text(dir / "none.ztl") + "': No such file"));
  EXPECT_FALSE(find_ztl_entry_by_virtual_path("no backslash"));
}

TEST(Ztl, InfoAsJson) {
  // A null author counts as absent, an unknown key is ignored, and absent numbers become 0.
  auto info = ztl_info_from_json(nlohmann::json::parse(R"({"name":"库","author":null,"extra":1})"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->name, "库");
  EXPECT_FALSE(info->author);
  EXPECT_EQ(info->game_count, 0u);
  EXPECT_EQ(info->version, 0u);
  EXPECT_EQ(ztl_info_from_json(nlohmann::json::parse(R"({"author":"a"})")).error(), "missing field `name`");
  EXPECT_FALSE(ztl_info_from_json(nlohmann::json::parse(R"({"name":"a","game_count":-1})")));
  // The version has 16 bits, so 70000 is above its limit of 65535 and is refused, not cut down.
  EXPECT_FALSE(ztl_info_from_json(nlohmann::json::parse(R"({"name":"a","version":70000})")));
  ZtlInfo full{"n", "a", "d", 3, 1, 10, 20};
  EXPECT_EQ(*ztl_info_from_json(nlohmann::json::parse(ztl_info_to_json(full).dump())), full);
  // Compared as text to pin the key order as well; sorted keys would put "author" before "name".
  EXPECT_EQ(ztl_info_to_json(full).dump(),
            R"({"name":"n","author":"a","description":"d","game_count":3,"version":1,"created_at":10,"updated_at":20})");
}

TEST(Ztl, ThousandsOfGamesSurviveARewrite) {
  TempDir dir;
  std::mt19937 rng(1);
  auto lib = create_ztl_file(dir / "big.ztl", ZtlInfo{"big"});
  ASSERT_TRUE(lib);
  const std::size_t n = 3000;
  // Lengths run from 8 to 37 plies, so the stored records differ in size and a wrong offset would
  // show.
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(ztl_push_game(*lib, record(rng, i, 8 + static_cast<int>(i % 30))));
  ASSERT_TRUE(write_ztl_file(*lib, dir / "big.ztl"));
  const std::string first = read_file(dir / "big.ztl");

  auto reopened = load_ztl_library(dir / "big.ztl");
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->entries.size(), n);
  ASSERT_TRUE(load_all_ztl_games(*reopened));
  const std::size_t changed = 1234;
  // With 50 plies in place of 12 the record changes size, so the games behind it move to other
  // offsets.
  ZtV1 replacement = record(rng, 99999, 50);
  ASSERT_TRUE(ztl_replace_game(*reopened, changed, replacement));
  ASSERT_TRUE(write_ztl_file(*reopened, dir / "big.ztl"));
  const std::string second = read_file(dir / "big.ztl");

  auto again = load_ztl_library(dir / "big.ztl");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->entries.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    // These offsets are used to slice the first file, so lib's entries must match what its write
    // put on disk.
    const ZtlEntry& a = lib->entries[i];
    const ZtlEntry& b = again->entries[i];
    if (i == changed) {
      EXPECT_EQ(b.title, replacement.title);
      EXPECT_EQ(*read_ztl_game(*again, i), replacement);
      continue;
    }
    ASSERT_EQ(a.length, b.length) << i;
    // Each record is cut out at its own file's offset. Games that were not replaced must come
    // through load and rewrite byte for byte, not just decode to equal games.
    EXPECT_EQ(first.substr(a.offset, a.length), second.substr(b.offset, b.length)) << i;
    EXPECT_EQ(a.title, b.title);
  }
}

}  // namespace
}  // namespace zentho::files
