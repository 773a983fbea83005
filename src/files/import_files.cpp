/*
 * Copies chosen record files into one folder and returns the names they got there. The target is
 * checked and opened once, then used for the writes, while sources that are not regular files of a
 * known record type are skipped without an error. A PGN with several games becomes one file per
 * game; other files are copied as they are. The first failed write ends the run.
 */
#include "files/import_files.h"

#include "files/chess_file.h"
#include "files/file_operations.h"
#include "files/pgn_games.h"
#include "files/rooted_item.h"
#include "files/save_game.h"
#include "records/result_text.h"

namespace zentho::files {

namespace {

// Expects the extension in lower case and without its dot, as path_ext_lower gives it.
bool importable(const std::string& e) {
  return e == "zt" || e == "xqf" || e == "pgn" || e == "dxq" || e == "cbr" || e == "cbl" || e == "ztl";
}

// The games of a PGN text with more than one game, or nothing (copy the file as it is).
std::optional<std::vector<std::string>> pgn_game_texts(const fs::path& source) {
  auto text = read_text_file_any_encoding(source);
  if (!text) return std::nullopt;
  auto parts = split_pgn_games(*text);
  if (parts.size() < 2) return std::nullopt;
  std::vector<std::string> out;
  for (auto p : parts) out.emplace_back(p);
  return out;
}

}  // namespace

Result<std::vector<std::string>> import_chess_files(const std::string& dir_path, const std::vector<std::string>& paths,
                                                    const fs::path& record_root, GameIndex& game_index,
                                                    const std::function<void(std::size_t, std::size_t)>& progress) {
  std::string dir(records::trim_unicode(dir_path));
  fs::path target = dir.empty() ? record_root : fs::path(dir);
  if (target.empty()) return Err{"无法定位棋谱目录"};
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(target, ec)) || ec) return Err{"目标目录不存在或不是文件夹！"};
  if (!record_root.empty())
    if (auto st = require_at_or_below_record_root(record_root, target); !st) return Err{st.error()};
  // Every copy is written relative to the target folder opened once from the root, never by
  // its name: a link there (also one given with a trailing "/"), or a folder swapped for a
  // link meanwhile, is refused instead of followed.
  auto folder = open_write_folder(record_root, target, Reach::below_root);
  if (!folder) return Err{folder.error()};
  const std::string target_key = path_compare_key(target);
  std::vector<std::string> names, copied;
  Status result = ok_status();
  std::size_t handled = 0;
  for (const auto& p : paths) {
    // Counts paths before each is handled, skipped ones included: three paths report 0, 1 and 2 of
    // 3, and 3 of 3 follows after the loop only on success.
    if (progress) progress(handled++, paths.size());
    const fs::path source(p);
    std::error_code e2;
    if (fs::symlink_status(source, e2).type() != fs::file_type::regular || e2) continue;
    std::string ext = path_ext_lower(source).value_or("");
    if (!importable(ext)) continue;
    fs::path parent = source.parent_path().empty() ? fs::path(".") : source.parent_path();
    // A file already in the target folder would only gain a second copy under another name.
    if (path_compare_key(parent) == target_key) continue;
    const std::string name = path_text(source.filename());
    if (ext == "pgn") {
      if (auto games = pgn_game_texts(source)) {
        for (const auto& g : *games) {
          // Chosen anew for each game, after the previous one is written, so that games from one
          // source get different names.
          fs::path dest = unique_path_in_dir(target, name);
          std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(g.data()), g.size());
          if (auto st = write_file_in(folder->get(), dest.filename().native(), bytes, true); !st) {
            result = Err{"创建目标失败（不会覆盖同名文件）[" + path_text(dest) + "]: " + st.error()};
            break;
          }
          names.push_back(path_text(dest.filename()));
          copied.push_back(path_text(dest));
        }
        // The break above leaves only the loop over games; this one ends the import. The continue
        // keeps the whole PGN from being copied as well.
        if (!result) break;
        continue;
      }
    }
    fs::path dest = unique_path_in_dir(target, name);
    if (auto st = copy_file_into_folder(source, folder->get(), dest.filename().native(), dest); !st) {
      result = st;
      break;
    }
    names.push_back(path_text(dest.filename()));
    copied.push_back(path_text(dest));
  }
  if (progress && result) progress(paths.size(), paths.size());
  // Reached after a failure too, since files written before it stay in the folder and still need
  // indexing.
  game_index.schedule_saved_game_index_update(copied, {}, false);
  if (!result) return Err{result.error()};
  return names;
}

}  // namespace zentho::files
