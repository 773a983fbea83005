// Every game of the real fixtures saved in each writable format, into a plain file and into a
// ztl library, and read back through parse_file_content (the board's own open path).
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "files/chess_file.h"
#include "files/folder_tree.h"
#include "files/load_games.h"
#include "files/save_game.h"
#include "records/chess_info.h"
#include "records/game_msgpack.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"
#include "support/real_files.h"

namespace zentho::files {
namespace {

using records::ChessInfo;

// The shape the comparison looks at.
struct Shape {
  std::string start_fen;
  std::vector<std::string> main_line;  // "from-to" along the first continuations
  std::size_t moves = 0;               // every move below the root
  std::size_t notes = 0;               // non-empty notes of moves below the root
  std::size_t main_notes = 0;          // of those, the notes on the main line
  bool root_note = false;
  bool operator==(const Shape&) const = default;
};

std::string records_trim(const std::string& t);

// The game as parse_file_content answers it (MessagePack game form).
Shape shape_of(const nlohmann::json& g) {
  Shape s;
  std::map<std::string, nlohmann::json> by_id;
  for (const auto& m : g[1]) by_id[m[0].get<std::string>()] = m;
  auto first_next = [](const nlohmann::json& m) -> std::string {
    const auto& next = m[7];
    if (next.is_string()) return next.get<std::string>();
    if (next.is_array() && !next.empty()) return next[0].get<std::string>();
    return "";
  };
  if (!by_id.count("root")) return s;
  const auto& root = by_id["root"];
  s.start_fen = root[6].get<std::string>().substr(0, root[6].get<std::string>().find(' '));
  s.root_note = !records_trim(root[5].get<std::string>()).empty();
  for (std::string id = first_next(root); !id.empty() && by_id.count(id); id = first_next(by_id[id])) {
    s.main_line.push_back(by_id[id][1].get<std::string>() + "-" + by_id[id][2].get<std::string>());
    if (!records_trim(by_id[id][5].get<std::string>()).empty()) ++s.main_notes;
  }
  s.moves = g[1].size() - 1;
  for (const auto& m : g[1])
    if (m[0] != "root" && !records_trim(m[5].get<std::string>()).empty()) ++s.notes;
  return s;
}

std::string records_trim(const std::string& t) {
  auto b = t.find_first_not_of(" \t\r\n");
  return b == std::string::npos ? "" : t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
}

Shape read_back(const std::string& path) {
  auto bytes = parse_file_content({path});
  EXPECT_TRUE(bytes) << path << ": " << (bytes ? "" : bytes.error());
  if (!bytes) return {};
  auto games = nlohmann::json::from_msgpack(*bytes);
  return shape_of(games[0]);
}

// What each format keeps of a game: zt, XQF and DhtmlXQ keep the whole tree with every
// note; the PGN writer writes the start position, the root note and the main line with its
// notes, and drops the variations (with their notes).
struct Format {
  const char* ext;
  bool variations;
} const kFormats[] = {
    {"zt", true},
    {"xqf", true},
    {"dxq", true},
    {"pgn", false},
};

std::vector<std::string> fixture_paths() {
  const fs::path base(ZENTHO_FIXTURES_DIR);
  std::vector<std::string> out;
  for (const char* sub : {"xqf", "pgn", "cbr", "dhtmlxq"})
    for (auto& e : fs::directory_iterator(base / sub)) {
      auto ext = path_ext_lower(e.path()).value_or("");
      if (ext == "xqf" || ext == "pgn" || ext == "cbr" || ext == "dxq") out.push_back(e.path().string());
    }
  // The games of two CBL libraries, by their virtual paths.
  for (const char* cbl : {"cbl/wk-he-shunan.cbl", "cbl/wk-1989-longhua.cbl"})
    for (const auto& row : list_chess_folder(base / cbl)) out.push_back(row.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RealFilesSave, EveryFormatPlainAndInLibrary) {
  ZENTHO_NEED_REAL_FILES();
  testing::TempDir dir;
  const fs::path lib = dir / "all.ztl";
  testing::make_library(lib, {});
  testing::RecordingIndex index;
  std::size_t games = 0;
  for (const std::string& src : fixture_paths()) {
    auto loaded = load_games_from_paths({src}, true);
    if (!loaded) continue;  // broken on purpose (bad-move and corrupt fixtures)
    ChessInfo game = loaded->front();
    if (game.moves.empty()) continue;
    ++games;
    const Shape original = shape_of(nlohmann::json::from_msgpack(records::chess_info_to_msgpack(game)));
    for (const Format& f : kFormats) {
      const std::string name = "g" + std::to_string(games) + "." + f.ext;
      const std::string plain = (dir / name).string();
      auto st = save_file_inner(plain, game, false, index);
      ASSERT_TRUE(st) << src << " as " << f.ext << ": " << st.error();
      Shape back = read_back(plain);
      Shape want = original;
      if (!f.variations) {
        want.moves = want.main_line.size();
        want.notes = want.main_notes;
      }
      EXPECT_EQ(back.start_fen, want.start_fen) << src << " " << f.ext;
      EXPECT_EQ(back.main_line, want.main_line) << src << " " << f.ext;
      EXPECT_EQ(back.moves, want.moves) << src << " " << f.ext;
      EXPECT_EQ(back.notes, want.notes) << src << " " << f.ext;
      EXPECT_EQ(back.root_note, want.root_note) << src << " " << f.ext;
    }
    // Into the library under a unique title, read back by its virtual path.
    ChessInfo titled = game;
    titled.title = "局" + std::to_string(games);
    const std::string entry = testing::vpath(lib, titled.title);
    auto st = save_file_inner(entry, titled, true, index);
    ASSERT_TRUE(st) << src << ": " << st.error();
    EXPECT_EQ(read_back(entry), original) << src << " in the library";
  }
  EXPECT_GT(games, 40u);
}

}  // namespace
}  // namespace zentho::files
