#pragma once
// Shared pieces of the library command tests: a game index that records what it is told,
// small games, and libraries built from titles.

#include <filesystem>
#include <string>
#include <vector>

#include "files/file_ztl.h"
#include "files/game_index.h"
#include "records/chess_board.h"
#include "records/chess_info.h"
#include "records/file_zt.h"
#include "records/game_from_fen.h"

namespace zentho::testing {

// Remembers every call with its paths; the awaited calls answer `fail_with` when set.
class RecordingIndex final : public files::GameIndex {
 public:
  struct Call {
    std::string kind;
    std::vector<std::string> saved;
    std::vector<std::string> removed;
    bool flag = false;
  };
  std::vector<Call> calls;
  std::string fail_with;

  void schedule_index_update_after_save(const std::string& saved,
                                        const std::vector<std::string>& removed) override {
    calls.push_back({"after_save", {saved}, removed, false});
  }
  void schedule_saved_game_index_update(const std::vector<std::string>& saved,
                                        const std::vector<std::string>& removed, bool flag) override {
    calls.push_back({"saved_games", saved, removed, flag});
  }
  void schedule_renamed_ztl_index(const std::string& old_path, const std::string& new_path) override {
    calls.push_back({"renamed", {new_path}, {old_path}, false});
  }
  Status remove_paths_from_index(const std::vector<std::string>& paths) override {
    calls.push_back({"remove", {}, paths, false});
    if (!fail_with.empty()) return Err{fail_with};
    return ok_status();
  }
  Status check_partial_delete(const std::vector<std::string>& paths) override {
    calls.push_back({"check_partial", paths, {}, false});
    return ok_status();
  }
  Status reindex_changed_files(const std::vector<std::string>& changed, const std::vector<std::string>& removed,
                               bool flag) override {
    calls.push_back({"reindex", changed, removed, flag});
    return ok_status();
  }
};

// A game from the start position with two moves (炮二平五, 马8进7) and the given title.
inline records::ChessInfo small_game(const std::string& title, const std::string& red = "红") {
  auto moves = records::parse_fen_moves_text(std::string(records::START_FEN) + " moves h2e2 h9g7");
  records::ChessInfo info = records::new_chess_info(moves ? std::move(*moves) : std::vector<records::Move>{});
  info.title = title;
  info.red_player = red;
  return info;
}

// A library at `path` holding one small game per title, in order.
inline void make_library(const std::filesystem::path& path, const std::vector<std::string>& titles) {
  files::ZtlInfo info;
  info.name = path.stem().string();
  auto lib = files::create_ztl_file(path, info);
  for (const auto& t : titles) (void)files::ztl_push_game(*lib, records::chess_info_to_zt(small_game(t)));
  (void)files::write_ztl_file(*lib, path);
}

inline std::vector<std::string> library_titles(const std::filesystem::path& path) {
  std::vector<std::string> out;
  auto index = files::open_ztl_index(path);
  if (!index) return {"<unreadable: " + index.error() + ">"};
  for (const auto& e : index->second) out.push_back(e.title);
  return out;
}

// "<library>\<title>.zt"
inline std::string vpath(const std::filesystem::path& lib, const std::string& title) {
  return lib.string() + "\\" + title + ".zt";
}

}  // namespace zentho::testing
