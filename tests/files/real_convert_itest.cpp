// The real record files converted to every writable format and back, and a PGN text of many
// games taken into a library as that many entries.
#include <gtest/gtest.h>

#include <map>

#include "files/chess_file.h"
#include "files/convert_files.h"
#include "files/file_ztl.h"
#include "files/library_commands.h"
#include "files/load_games.h"
#include "files/save_game.h"
#include "records/file_cbl.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"
#include "support/real_files.h"

namespace fs = std::filesystem;
using namespace zentho;
namespace zt = zentho::testing;
using records::ChessInfo;

namespace {

// Converts real game files between formats and checks that the moves survive. Sources are copied
// into a temporary folder and loaded, files::transform writes the converted files beside them, and
// those are loaded again and compared with the games held in memory. The comparison goes through
// shape(), which reduces a game to its main line and some counts. Further tests fill a library
// from one large PGN text, and check that PGN output refuses games with variations while a tree
// format accepts them.
const fs::path kReal = ZENTHO_FIXTURES_DIR;

// Moves are compared by their squares and not by their ids, so two readings of one game can match
// even if their ids differ.
struct Shape {
  std::vector<std::string> main_line;
  // The meaning depends on how shape() was called: for the main line only, moves stays 0 and notes
  // covers that line; otherwise both cover the whole move list. Compare shapes made with the same
  // flag.
  std::size_t moves = 0, notes = 0;
  bool operator==(const Shape&) const = default;
};

// Text of blanks alone gives an empty string. Otherwise "  ab " has its first kept character at 2
// and its last at 3, so 3 - 2 + 1 = 2 characters are taken.
std::string trim(const std::string& t) {
  auto b = t.find_first_not_of(" \t\r\n");
  return b == std::string::npos ? "" : t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
}

Shape shape(const ChessInfo& g, bool main_only) {
  Shape s;
  std::map<std::string, const records::Move*> by_id;
  // The map points into the game's own move list, so it must not outlive this call. If an id
  // occurs twice, the later move wins.
  for (const auto& m : g.moves) by_id[m.id] = &m;
  std::set<std::string> seen;
  // A game without a root gets an empty main line instead of a failure.
  const records::Move* m = by_id.count("root") ? by_id["root"] : nullptr;
  while (m) {
    auto next = records::next_ids(*m);
    // The order of the tests matters: next[0] may be read only after the empty check. The walk
    // also ends at an id that has no move, or at one already visited, so a loop in the links
    // cannot run forever.
    if (next.empty() || !by_id.count(next[0]) || !seen.insert(next[0]).second) break;
    m = by_id[next[0]];
    // Added after the step to the next move, so the root itself is not part of the line.
    s.main_line.push_back(m->from + "-" + m->to);
    if (main_only && !trim(m->note).empty()) ++s.notes;
  }
  if (!main_only) {
    // This count includes the root entry.
    s.moves = g.moves.size();
    for (const auto& mv : g.moves)
      if (mv.id != "root" && !trim(mv.note).empty()) ++s.notes;
  }
  return s;
}

// The source files that read, copied into one folder (DhtmlXQ pages as .dxq).
std::map<std::string, std::vector<ChessInfo>> copy_readable_sources(const fs::path& dir) {
  std::map<std::string, std::vector<ChessInfo>> games;
  fs::create_directories(dir);
  // One counter runs through the four folders, so files that share a name still get different
  // stems, and their converted forms do not collide.
  int n = 0;
  for (const char* sub : {"xqf", "cbr", "pgn", "dhtmlxq"}) {
    for (const auto& e : fs::directory_iterator(kReal / sub)) {
      // Pages in the dhtmlxq folder become .dxq whatever they were called; for the others
      // substr(1) drops the dot.
      std::string ext = std::string(sub) == "dhtmlxq" ? "dxq" : e.path().extension().string().substr(1);
      // Passing a negative char to tolower is undefined, hence the cast to unsigned char first.
      for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      fs::path target = dir / ("f" + std::to_string(n++) + "." + ext);
      fs::copy_file(e.path(), target);
      auto all = files::load_games_of_file(target);
      if (!all) {
        // An unreadable copy is taken away again, so that converting the folder later meets only
        // sources that load. Its number stays unused.
        fs::remove(target);
        continue;
      }
      games[target.stem().string()] = std::move(*all);
    }
  }
  return games;
}

}  // namespace

TEST(RealConvert, EveryFormatAndBackKeepsTheMainLine) {
  ZENTHO_NEED_REAL_FILES();
  zt::TempDir tmp;
  zt::RecordingIndex index;
  for (const std::string target : {"zt", "xqf", "pgn", "dxq"}) {
    // Each target gets a folder of its own, so outputs of one round are not picked up as sources
    // in the next.
    const fs::path dir = tmp / ("to-" + target);
    auto sources = copy_readable_sources(dir);
    ASSERT_GT(sources.size(), 20u);
    // Added after the sources were collected, so it has no entry in the map; its games are checked
    // only by the folder they are written to.
    fs::copy_file(kReal / "cbl/wk-he-shunan.cbl", dir / "lib.cbl");
    auto st = files::transform({}, {dir.string()}, target, index);
    ASSERT_TRUE(st) << target << ": " << st.error();
    // A directory iterator equals the default one when nothing is left to list, so this demands at
    // least one file in the library's folder.
    EXPECT_EQ(fs::directory_iterator(dir / "lib") == fs::directory_iterator(), false);
    std::vector<std::string> outputs;
    for (const auto& [stem, games] : sources) {
      if (fs::exists(dir / (stem + "." + target)) && games.size() > 1) continue;  // the source itself
      for (std::size_t k = 0; k < games.size(); ++k) {
        std::string name = stem + (k ? " (" + std::to_string(k) + ")" : "") + "." + target;
        fs::path out = dir / name;
        // A source already in the target format is not converted.
        if (!fs::exists(out)) continue;
        auto back = files::load_games_of_file(out);
        ASSERT_TRUE(back) << out << ": " << back.error();
        ASSERT_EQ(back->size(), 1u) << out;
        const bool tree_kept = target != "pgn";
        // Only the main line is compared here, as that is what PGN shares with the formats that
        // hold a tree.
        EXPECT_EQ(shape(back->front(), !tree_kept).main_line, shape(games[k], !tree_kept).main_line) << out;
        if (tree_kept) {
          // zt, XQF and DhtmlXQ hold the whole tree and every note.
          EXPECT_EQ(shape(back->front(), false).moves, shape(games[k], false).moves) << out;
        }
        outputs.push_back(out.string());
      }
    }
    // And back: every converted file reads again in another format with the same main line.
    const std::string back_type = target == "zt" ? "xqf" : "zt";
    auto again = files::transform(outputs, {}, back_type, index);
    ASSERT_TRUE(again) << again.error();
    for (const auto& o : outputs) {
      fs::path b = fs::path(o).replace_extension(back_type);
      if (!fs::exists(b)) continue;
      auto x = files::load_games_of_file(o), y = files::load_games_of_file(b);
      ASSERT_TRUE(x && y) << b;
      EXPECT_EQ(shape(y->front(), true).main_line, shape(x->front(), true).main_line) << b;
    }
  }
}

TEST(RealConvert, ManyGamePgnBecomesThatManyLibraryEntries) {
  ZENTHO_NEED_REAL_FILES();
  zt::TempDir tmp;
  zt::RecordingIndex index;
  std::vector<ChessInfo> pool;
  for (const auto& e : fs::directory_iterator(kReal / "pgn"))
    if (auto g = files::load_games_of_file(e.path())) pool.insert(pool.end(), g->begin(), g->end());
  ASSERT_FALSE(pool.empty());
  std::string text;
  constexpr std::size_t kGames = 1125;
  // The pool is cycled by the remainder, so once i passes its size the same games, titles
  // included, come round again.
  for (std::size_t i = 0; i < kGames; ++i) {
    auto bytes = files::game_file_bytes(pool[i % pool.size()], "pgn");
    ASSERT_TRUE(bytes);
    text.append(bytes->begin(), bytes->end());
    // The blank line separates the end of one game from the tags of the next.
    text += "\n\n";
  }
  zt::write_file(tmp / "many.pgn", text);
  auto all = files::load_games_of_file(tmp / "many.pgn");
  ASSERT_TRUE(all) << all.error();
  // Checked before any library is involved, so a loss in reading can be told from a loss in
  // adding.
  EXPECT_EQ(all->size(), kGames);
  zt::make_library(tmp / "lib.ztl", {});
  ASSERT_TRUE(files::add_in_ztl_batch((tmp / "lib.ztl").string(), {(tmp / "many.pgn").string()}, index));
  auto idx = files::open_ztl_index(tmp / "lib.ztl");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->second.size(), kGames);
  // A set drops duplicates, so equal sizes prove that the library gave repeated games distinct
  // titles.
  std::set<std::string> titles;
  for (const auto& e : idx->second) titles.insert(e.title);
  EXPECT_EQ(titles.size(), kGames);
  // The folder conversion takes every game as well.
  fs::create_directories(tmp / "folder");
  fs::copy_file(tmp / "many.pgn", tmp / "folder/many.pgn");
  // The callback answers ok to each call, so it never stops the work; the library appears beside
  // the folder, under the folder's name.
  ASSERT_TRUE(files::folder_to_ztl_worker((tmp / "folder").string(), index, [](const auto&) { return ok_status(); }));
  auto folder_idx = files::open_ztl_index(tmp / "folder.ztl");
  ASSERT_TRUE(folder_idx);
  EXPECT_EQ(folder_idx->second.size(), kGames);
}

namespace {

// A real CBR record: the record block of a library game that has variations, cut byte for byte
// out of a real CBL (its games are CBR records). Answers how many lines the game has.
std::size_t cut_cbr_with_variations(const fs::path& out) {
  const fs::path lib = kReal / "cbl/wk-1989-longhua.cbl";
  auto cbl = records::open_cbl_library(lib);
  auto data = records::load_cbl_data(lib);
  // Zero lines tells the caller that no record was cut, and its assertion of at least 3 then
  // fails.
  if (!cbl || !data) return 0;
  for (const auto& g : cbl->games) {
    // The range is checked before it is used to form iterators: an empty or reversed block, or one
    // that ends past the data, is passed over.
    if (g.kind != records::CblGameKind::RecordBlock || g.end <= g.start || g.end > (*data)->size()) continue;
    std::vector<std::uint8_t> block((*data)->begin() + g.start, (*data)->begin() + g.end);
    // Each candidate overwrites the one before, so on success the file holds the accepted record.
    zt::write_file(out, std::string(block.begin(), block.end()));
    auto game = files::load_cbr_file(out);
    if (!game || !files::has_variations(*game)) continue;
    std::size_t lines = 0;
    // A move without a continuation ends a line, so counting such moves counts the lines: a main
    // line with one side branch gives 2, which is not enough here.
    for (const auto& m : game->moves) lines += records::next_ids(m).empty() ? 1 : 0;
    if (lines >= 3) return lines;
  }
  return 0;
}

}  // namespace

TEST(RealConvert, PgnRefusesAGameWithVariationsAndConvertsTheRest) {
  ZENTHO_NEED_REAL_FILES();
  zt::TempDir tmp;
  zt::RecordingIndex index;
  ASSERT_GE(cut_cbr_with_variations(tmp / "lines.cbr"), 3u);
  // A second file in the same run shows that one refusal does not hold back the rest.
  fs::copy_file(kReal / "cbr/wk-test2.cbr", tmp / "single.cbr");
  auto r = files::transform({(tmp / "lines.cbr").string(), (tmp / "single.cbr").string()}, {}, "pgn", index);
  ASSERT_TRUE(r) << r.error();
  // The game with variations is refused by name, not cut to its main line; the other is written.
  EXPECT_FALSE(fs::exists(tmp / "lines.pgn"));
  EXPECT_TRUE(fs::exists(tmp / "single.pgn"));
  ASSERT_EQ(r->refused.size(), 1u);
  EXPECT_EQ(r->refused[0].path, (tmp / "lines.cbr").string());
  EXPECT_EQ(r->refused[0].reason, files::kPgnNoVariations);
  auto j = files::transform_report_json(*r);
  EXPECT_EQ(j["written"], 1);
  EXPECT_EQ(j["folders"], nlohmann::ordered_json::array({tmp.path().string()}));
  // A file with a single game reports number 0, while games of a library are numbered from above
  // 0, as checked further down.
  EXPECT_EQ(j["refused"][0]["game"], 0);
  // Formats that hold the tree take it whole.
  auto zt_run = files::transform({(tmp / "lines.cbr").string()}, {}, "zt", index);
  ASSERT_TRUE(zt_run);
  EXPECT_TRUE(zt_run->refused.empty());
  EXPECT_TRUE(fs::exists(tmp / "lines.zt"));
  // A library's games with variations are refused one by one, numbered.
  fs::copy_file(kReal / "cbl/wk-1989-longhua.cbl", tmp / "lib.cbl");
  auto lib_run = files::transform({(tmp / "lib.cbl").string()}, {}, "pgn", index);
  ASSERT_TRUE(lib_run);
  ASSERT_FALSE(lib_run->refused.empty());
  EXPECT_GT(lib_run->refused.front().game, 0u);
  // Removes the PGN output of the library first, so that the next run does not meet that folder.
  fs::remove_all(tmp / "lib");
  auto lib_zt = files::transform({(tmp / "lib.cbl").string()}, {}, "zt", index);
  ASSERT_TRUE(lib_zt);
  // The tree format yields one output for each game, so PGN outputs and refusals together must add
  // up to the same number: no game is dropped without being reported.
  EXPECT_EQ(lib_run->outputs.size() + lib_run->refused.size(), lib_zt->outputs.size());
}
