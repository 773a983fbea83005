#include "index/drift.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "files/chess_file.h"
#include "index/documents.h"
#include "index/scan.h"

namespace zentho::index {

namespace {

bool is_library(const fs::path& p) { return files::path_ext_lower(p).value_or("") == "ztl"; }

// The library part of an entry's stored path ("${root}$\a\lib.ztl\title.zt" → up to ".ztl").
std::optional<std::string> library_of(const std::string& rel) {
  for (auto at = rel.find('\\'); at != std::string::npos; at = rel.find('\\', at + 1))
    if (at > 0 && is_library(fs::path(rel.substr(0, at))) && at + 1 < rel.size()) return rel.substr(0, at);
  return std::nullopt;
}

// When the games index last changed: its database and its write-ahead log.
fs::file_time_type index_changed_at(const GameIndexState& s) {
  fs::file_time_type latest = fs::file_time_type::min();
  const fs::path db = index_database_file(IndexKind::Games, s.games_dir);
  for (const fs::path& p : {db, fs::path(db.native() + "-wal")}) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (!ec) latest = std::max(latest, t);
  }
  return latest;
}

}  // namespace

Result<FolderDrift> folder_drift(GameIndexState& s) {
  FolderDrift drift;
  std::error_code ec;
  if (!fs::is_directory(s.records_root, ec) || !s.backend) return drift;
  std::vector<fs::path> files;
  std::vector<std::string> unlisted;
  if (auto st = scan_game_files(s.records_root, indexed_extensions(), files, &unlisted); !st) return Err{st.error()};
  // The indexed paths, and for library entries the library's own path. A reader of its own,
  // so that nothing here waits for or disturbs the writers and the searches.
  auto reader = s.backend->games_reader(s.games_dir);
  if (!reader) return Err{reader.error()};
  std::unordered_set<std::string> indexed, libraries;
  auto visit = (*reader)->for_each_document([&](std::uint64_t, const std::string& rel) {
    indexed.insert(rel);
    if (auto lib = library_of(rel)) libraries.insert(*lib);
    return true;
  });
  if (!visit) return Err{visit.error()};
  const auto changed_at = index_changed_at(s);
  for (const auto& f : files) {
    auto rel = index_relative_path(s.records_root, f);
    if (!rel || !*rel) continue;
    std::error_code te;
    auto t = fs::last_write_time(f, te);
    const bool newer = !te && t > changed_at;
    if (is_library(f)) {
      // A library without games has no entry in the index: one that is not known counts only
      // when it changed after the index did.
      if (newer) ++(libraries.count(**rel) ? drift.changed : drift.unindexed);
      continue;
    }
    if (!indexed.count(**rel)) ++drift.unindexed;
    else if (newer) ++drift.changed;
  }
  return drift;
}

}  // namespace zentho::index
