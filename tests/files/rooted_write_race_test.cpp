// Every command that writes below the record root, run while a folder of the root is swapped
// for a link to an outside folder (renameat2 exchange in a loop): nothing may appear outside.
// A folder that is a link for good (also named with a trailing "/") is refused the same way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "files/convert_files.h"
#include "files/file_commands.h"
#include "files/game_properties.h"
#include "files/import_files.h"
#include "files/library_commands.h"
#include "files/note_cleaning.h"
#include "files/rooted_item.h"
#include "files/save_game.h"
#include "files/ztl_bulk.h"
#include "support/library_fixtures.h"
#include "support/real_files.h"
#include "support/swap_race.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zentho;
namespace zt = zentho::testing;

namespace {

// An encoding failure gives an empty vector, not a test failure, so put_game would then write an
// empty file.
std::vector<std::uint8_t> xqf_bytes(const std::string& title) {
  auto bytes = files::game_file_bytes(zt::small_game(title), "xqf");
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// The file is written through a plain stream, so the sources exist without using the write path
// under test.
void put_game(const fs::path& path) {
  auto b = xqf_bytes("g");
  zt::write_file(path, std::string(b.begin(), b.end()));
}

// One command of the race. `command` is only the label in the failure trace. `prepare` puts back
// the input the command needs and is empty where the source lies elsewhere, and `once` makes a
// single attempt and returns whether the command reported success.
struct Case {
  const char* command;
  std::function<void(zt::SwapRace&)> prepare;
  std::function<bool(zt::SwapRace&, files::GameIndex&)> once;
};

// The export answers with a JSON array instead of a Result, so success has to be read out of it.
// value() gives null when the key is missing, so [{}] and [{"error":null}] are successes, while
// [{"error":"x"}] is not. The size is tested first because [] has no element 0.
bool export_ok(const nlohmann::ordered_json& answer) {
  return answer.is_array() && answer.size() == 1 && answer[0].value("error", nlohmann::ordered_json()).is_null();
}

// The table is built at the first call and then shared. Its lambdas capture nothing: every path
// comes from the SwapRace argument and the index is passed in, so an entry can be used with a new
// race each time.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"import_chess_files", [](zt::SwapRace&) {},
       [](zt::SwapRace& r, files::GameIndex& gi) {
         return bool(files::import_chess_files(r.in(""), {(r.tmp() / "src" / "g.xqf").string()}, r.root(), gi));
       }},
      {"import_chess_files (folder with \"/\")", [](zt::SwapRace&) {},
       [](zt::SwapRace& r, files::GameIndex& gi) {
         // This case imports g.pgn, which holds two games, where the case above takes the single
         // game of g.xqf.
         return bool(files::import_chess_files(r.in("") + "/", {(r.tmp() / "src" / "g.pgn").string()}, r.root(), gi));
       }},
      {"save_file (new file)", [](zt::SwapRace&) {},
       [](zt::SwapRace& r, files::GameIndex& gi) {
         // The third argument is createOnly. It is true here, so an existing target would be an
         // error, and false in the next two cases, which write to a target that is already there.
         return bool(files::save_file_inner(r.in("s.xqf"), zt::small_game("s"), true, gi));
       }},
      {"save_file (in place)", [](zt::SwapRace& r) { r.put(r.tmp() / "src" / "g.xqf", "g.xqf"); },
       [](zt::SwapRace& r, files::GameIndex& gi) {
         // g.xqf is put in place first, so the save has a file to replace and not just a free name
         // to fill.
         return bool(files::save_file_inner(r.in("g.xqf"), zt::small_game("s"), false, gi));
       }},
      {"save_file (library entry)", [](zt::SwapRace& r) { r.put(r.tmp() / "src" / "L.ztl", "L.ztl"); },
       [](zt::SwapRace& r, files::GameIndex& gi) {
         // The backslash separates the library file from the entry. L.ztl already holds "t", so
         // this replaces an entry, and the file on disk that has to change is L.ztl itself.
         return bool(files::save_file_inner(r.in("L.ztl") + "\\t.zt", zt::small_game("t"), false, gi));
       }},
      {"create_ztl", [](zt::SwapRace&) {},
       [](zt::SwapRace& r, files::GameIndex&) {
         files::ZtlInfo info;
         info.name = "L";
         return bool(files::create_ztl(r.in("new"), info));
       }},
      {"folder_to_ztl",
       [](zt::SwapRace& r) { r.put(r.tmp() / "src" / "g.xqf", "g.xqf", "f"); },
       [](zt::SwapRace& r, files::GameIndex& gi) {
         // The callback answers ok each time, so a false result comes from the worker itself.
         return bool(files::folder_to_ztl_worker(r.in("f"), gi, [](const nlohmann::ordered_json&) { return ok_status(); }));
       }},
      {"transform", [](zt::SwapRace& r) { r.put(r.tmp() / "src" / "g.xqf", "g.xqf"); },
       [](zt::SwapRace& r, files::GameIndex& gi) {
         // The call can succeed with an empty list of outputs, so an attempt counts as done only
         // when at least one output is listed.
         auto out = files::transform({r.in("g.xqf")}, {}, "zt", gi);
         return out && !out->outputs.empty();
       }},
      {"clean_notes_command", [](zt::SwapRace& r) { r.put(r.tmp() / "src" / "g.xqf", "g.xqf"); },
       [](zt::SwapRace& r, files::GameIndex& gi) { return bool(files::clean_notes_worker({r.in("g.xqf")}, gi)); }},
      {"update_chess_properties", [](zt::SwapRace& r) { r.put(r.tmp() / "src" / "g.xqf", "g.xqf"); },
       [](zt::SwapRace& r, files::GameIndex& gi) {
         // The stored game has the title "g", so the title "new" gives the command a real change
         // to write.
         return bool(files::update_chess_properties(r.in("g.xqf"), zt::small_game("new"), gi));
       }},
      {"export_ztl_games", [](zt::SwapRace&) {},
       [](zt::SwapRace& r, files::GameIndex& gi) {
         // Only the target is named with r.in(). The entry is read from the library that
         // prepare_sources puts into "lib".
         const std::string entry = (r.root() / "lib" / "L.ztl").string() + "\\t.zt";
         return export_ok(files::export_ztl_games({{entry, r.in("e.zt")}}, false, gi));
       }},
      {"save_file_to_disk", [](zt::SwapRace&) {},
       [](zt::SwapRace& r, files::GameIndex&) { return bool(files::save_file_to_disk(r.in("raw.bin"), {1, 2, 3})); }},
  };
  return table;
}

// Must run before the race starts, because the `prepare` steps take their files from "src" and the
// export case reads "t" from lib/L.ztl. The PGN text has two [Event] sections, which makes it two
// games.
void prepare_sources(zt::SwapRace& r) {
  fs::create_directories(r.tmp() / "src");
  put_game(r.tmp() / "src" / "g.xqf");
  zt::write_file(r.tmp() / "src" / "g.pgn",
                 "[Event \"1\"]\n\n1. 炮二平五 马8进7 *\n\n[Event \"2\"]\n\n1. 炮二平五 马8进7 *\n");
  zt::make_library(r.tmp() / "src" / "L.ztl", {"t"});
  fs::create_directories(r.root() / "lib");
  zt::make_library(r.root() / "lib" / "L.ztl", {"t"});
}

}  // namespace

// Each command gets its own SwapRace and index, so what one case leaves behind cannot reach the
// next. EXPECT is used and not ASSERT, so the other commands still run after one has failed.
TEST(RootedWriteRace, NoCommandWritesOutsideWhileAFolderIsSwappedForALink) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.command);
    zt::SwapRace race;
    prepare_sources(race);
    zt::RecordingIndex index;
    EXPECT_EQ(race.run([&] { c.prepare(race); }, [&] { return c.once(race, index); }), 0) << "of " << zt::SwapRace::kTries;
  }
}

// The same check for CBL input, which is a real library from real_files_dir() where the table
// above builds its own sources.
TEST(RootedWriteRace, CblConversionsWriteNothingOutside) {
  ZENTHO_NEED_REAL_FILES();
  const fs::path cbl = zt::real_files_dir() / "cbl/wk-he-shunan.cbl";
  zt::RecordingIndex index;
  {
    SCOPED_TRACE("cbl_to_ztl");
    zt::SwapRace race;
    const int escapes = race.run([&] { race.put(cbl, "lib.cbl"); },
                                 [&] {
                                   // The answer has one result per path, so the size is checked
                                   // before out[0] is read.
                                   auto out = files::cbl_to_ztl({race.in("lib.cbl")}, index);
                                   return out.size() == 1 && out[0];
                                 });
    EXPECT_EQ(escapes, 0) << "of " << zt::SwapRace::kTries;
  }
  {
    // The games of the library go into a new folder beside it.
    SCOPED_TRACE("transform (CBL library)");
    zt::SwapRace race;
    const int escapes = race.run([&] { race.put(cbl, "lib.cbl"); },
                                 [&] {
                                   auto out = files::transform({race.in("lib.cbl")}, {}, "zt", index);
                                   return out && !out->outputs.empty();
                                 });
    EXPECT_EQ(escapes, 0) << "of " << zt::SwapRace::kTries;
  }
}

TEST(RootedWrite, ALinkedFolderOfTheRootIsRefusedAsATarget) {
  // Without any race: "ln" is a link inside the root to an outside folder, named with and
  // without a trailing "/".
  zt::TempDir tmp;
  // `outside` is a sibling of the root, so a file that turns up in it can only have come through a
  // link.
  const fs::path root = tmp / "棋谱", outside = tmp / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "ln");
  put_game(tmp / "g.xqf");
  // save_file_inner and save_file_to_disk take no root argument and learn it from this setting. It
  // outlives the call, so it is set back to empty at the end for the tests that follow.
  files::set_record_write_root(root);
  zt::RecordingIndex index;
  const std::string refusal = "只能操作棋谱目录内的文件: ";
  for (const std::string dir : {(root / "ln").string(), (root / "ln").string() + "/"}) {
    SCOPED_TRACE(dir);
    EXPECT_FALSE(files::import_chess_files(dir, {(tmp / "g.xqf").string()}, root, index));
    auto s = files::save_file_inner(dir + "/s.xqf", zt::small_game("s"), true, index);
    ASSERT_FALSE(s);
    // The message repeats the path as the caller wrote it. For the second folder that is
    // "ln//s.xqf", with both slashes kept.
    EXPECT_EQ(s.error(), refusal + dir + "/s.xqf");
  }
  // A path that reaches the root through a link outside it is confined the same way.
  fs::create_directory_symlink(root, tmp / "to-root");
  // By its text this path lies outside the root, like free.bin below. Only when "to-root" is
  // resolved does it prove to be inside, and then "ln" leads out again. A comparison of path
  // prefixes would let it through.
  auto s = files::save_file_to_disk((tmp / "to-root" / "ln" / "x.bin").string(), {1});
  EXPECT_FALSE(s);
  // A target the user chose outside the root is written where named.
  EXPECT_TRUE(files::save_file_to_disk((tmp / "free.bin").string(), {1}));
  EXPECT_TRUE(fs::exists(tmp / "free.bin"));
  files::set_record_write_root({});
  // One check at the end covers all the refused attempts above: an error result alone would not
  // show that nothing was written first.
  EXPECT_TRUE(fs::is_empty(outside));
}
