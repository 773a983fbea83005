#include "index/drift.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "files/chess_file.h"
#include "index/documents.h"
#include "index/file_stamps.h"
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
  std::unordered_set<std::string> libraries;
  std::unordered_map<std::string, FileStamp> stamps;
  auto visit = (*reader)->for_each_file_stamp([&](const std::string& rel, std::uint64_t size, std::int64_t mtime) {
    stamps.emplace(rel, FileStamp{size, mtime});
    if (auto lib = library_of(rel)) libraries.insert(*lib);
    return true;
  });
  if (!visit) return Err{visit.error()};
  const UnreadableFiles bad = load_unreadable_files(s);
  const auto changed_at = index_changed_at(s);
  for (const auto& f : files) {
    auto rel = index_relative_path(s.records_root, f);
    if (!rel || !*rel) continue;
    if (is_library(f)) {
      // A library without games has no entry in the index: one that is not known counts only
      // when it changed after the index did.
      std::error_code te;
      auto t = fs::last_write_time(f, te);
      if (!te && t > changed_at) {
        if (libraries.count(**rel)) {
          ++drift.changed;
          ++drift.changed_libraries;
        } else {
          ++drift.unindexed;
        }
      }
      continue;
    }
    const auto now = file_stamp(f);
    if (auto it = stamps.find(**rel); it != stamps.end()) {
      if (it->second.known() && now && !(*now == it->second)) ++drift.changed;
      continue;
    }
    if (auto b = bad.find(**rel); b != bad.end() && now && *now == b->second.stamp) {
      drift.unreadable.push_back({files::path_text(f), b->second.reason});
      continue;
    }
    ++drift.unindexed;
  }
  return drift;
}

}  // namespace zentho::index
