#pragma once
// The storage behind the game index: the games and fens databases with their writers and
// readers. The index logic (synchronisation, updates, searches) talks only to these
// interfaces; SQLite with FTS5 serves them (sqlite_backend.cpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/game_positions.h"

namespace zentho::index {

namespace fs = std::filesystem;

// One games document (the games schema, in its field order).
struct GameDocument {
  std::uint64_t id = 0;
  std::string title;
  std::string red;
  std::string black;
  std::string red_exact;
  std::string black_exact;
  std::string event;
  std::uint64_t result = 0;
  std::uint64_t year = 0;
  std::string relative_path;
  // A plain file's size and modification time (ns) as read when it was indexed, and when
  // that was (ns since the epoch; 0: not read). The all-files answer takes them from here
  // while the file's folder has not changed since.
  std::uint64_t file_size = 0;
  std::int64_t file_mtime_ns = 0;
  std::int64_t checked_ns = 0;
};

using PositionRecord = records::GamePosition;

// The writer of the games database. Changes are invisible to readers until commit; rollback
// discards everything since the last commit and leaves the writer usable.
class GamesWriter {
 public:
  virtual ~GamesWriter() = default;
  virtual Status add(const GameDocument& doc) = 0;
  virtual Status delete_id(std::uint64_t id) = 0;
  virtual Status delete_ids(const std::vector<std::uint64_t>& ids) = 0;
  // Deletes the documents whose relative path equals one of `exact` or lies in the prefix
  // range of one of `prefixes` (the prefix itself, or it followed by anything); appends
  // the ids of what it deleted.
  virtual Status delete_paths(const std::vector<std::string>& exact, const std::vector<std::string>& prefixes,
                              std::vector<std::uint64_t>& ids) = 0;
  // Empties the index (a rebuild); its secondary indexes are built once, by the commit that
  // follows finish_bulk.
  virtual Status delete_all() = 0;
  virtual void finish_bulk() = 0;
  virtual Status commit() = 0;
  virtual Status rollback() = 0;
};

class FensWriter {
 public:
  virtual ~FensWriter() = default;
  virtual Status add(std::uint64_t game_id, const PositionRecord& rec) = 0;
  // All position documents of one game; the first failure ends with its text.
  virtual Status add_all(std::uint64_t game_id, const std::vector<PositionRecord>& recs) {
    for (const auto& r : recs)
      if (auto s = add(game_id, r); !s) return s;
    return ok_status();
  }
  virtual Status delete_game_ids(const std::vector<std::uint64_t>& ids) = 0;
  virtual Status delete_all() = 0;
  virtual void finish_bulk() = 0;
  virtual Status commit() = 0;
  virtual Status rollback() = 0;
};

// Committed state of the games database.
class GamesReader {
 public:
  virtual ~GamesReader() = default;
  // Every live (id, relative path).
  virtual Status for_each_document(const std::function<bool(std::uint64_t, const std::string&)>& fn) = 0;
  // Every live (relative path, file size, modification time in ns) as stored when the file was
  // read (both 0 when not known, as for a library entry).
  virtual Status for_each_file_stamp(
      const std::function<bool(const std::string&, std::uint64_t, std::int64_t)>& fn) = 0;
  // Documents matching an exact relative path or lying in its prefix range.
  virtual Result<std::vector<std::pair<std::uint64_t, std::string>>> find_path_or_prefix(std::string_view rel) = 0;
  virtual Result<std::uint64_t> document_count() = 0;
  // The commit stamp: changes with every commit.
  virtual Result<std::string> commit_stamp() = 0;
};

class FensReader {
 public:
  virtual ~FensReader() = default;
  virtual Result<std::vector<std::uint64_t>> game_ids() = 0;
  virtual Result<std::uint64_t> count_game(std::uint64_t game_id) = 0;
  virtual Result<std::uint64_t> document_count() = 0;
  virtual Result<std::string> commit_stamp() = 0;
};

enum class IndexKind { Games, Fens };

// Opening and creating the two indexes in their folders.
class IndexBackend {
 public:
  virtual ~IndexBackend() = default;
  // Whether an index exists in the folder (its database file is there).
  virtual Result<bool> exists(IndexKind kind, const fs::path& dir) = 0;
  // Opens the index and answers whether its stored schema equals the expected one.
  virtual Result<bool> schema_matches(IndexKind kind, const fs::path& dir) = 0;
  // Replaces whatever is there with an empty index of the expected schema.
  virtual Status create(IndexKind kind, const fs::path& dir) = 0;
  // The one writer of each index; memory budget in bytes.
  virtual Result<std::unique_ptr<GamesWriter>> games_writer(const fs::path& dir, std::size_t budget) = 0;
  virtual Result<std::unique_ptr<FensWriter>> fens_writer(const fs::path& dir, std::size_t budget) = 0;
  virtual Result<std::unique_ptr<GamesReader>> games_reader(const fs::path& dir) = 0;
  virtual Result<std::unique_ptr<FensReader>> fens_reader(const fs::path& dir) = 0;
};

std::unique_ptr<IndexBackend> make_sqlite_backend();

// The database file of an index inside its folder.
fs::path index_database_file(IndexKind kind, const fs::path& dir);

// Test seam: when set, every writer operation named "<games|fens>.<add|delete|commit|rollback>"
// asks it first and fails with the answered text.
using WriterFaultHook = std::function<std::optional<std::string>(std::string_view op)>;
void set_writer_fault_hook(WriterFaultHook hook);

// A writer's log grows to about this size inside one transaction (the changed pages in it and
// in the cache) before what is written is committed and the log is copied and truncated.
inline constexpr std::uint64_t kDefaultJournalLimit = std::uint64_t{256} << 20;
// Test seams: another journal limit (0: the default), and an observer told the log's size in
// bytes after every commit ("games" or "fens").
void set_journal_limit(std::uint64_t bytes);
// Test seam: the position rows of one sorted run of a rebuild (0: the default).
void set_rebuild_run_rows(std::size_t rows);
using JournalObserver = std::function<void(std::string_view writer, std::uint64_t bytes)>;
void set_journal_observer(JournalObserver observer);

}  // namespace zentho::index
