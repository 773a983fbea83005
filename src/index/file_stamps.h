#pragma once
// What the synchronisation remembers of the record files between runs: the size and
// modification time of every plain game file as it was indexed (kept in the games index), and
// the files that could not be read, with their stamp and the reason (kept beside the index),
// so that a file neither changed nor newly broken is never read again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "index/game_index_state.h"

namespace zentho::index {

namespace fs = std::filesystem;

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool known() const { return size != 0 || mtime_ns != 0; }
  bool operator==(const FileStamp&) const = default;
};

// The file's size and modification time; nothing when it cannot be looked at.
std::optional<FileStamp> file_stamp(const fs::path& file);

// A game file that did not read, as of `stamp`; `rel` is its index-relative path.
struct UnreadableFile {
  std::string rel;
  FileStamp stamp;
  std::string reason;
};
using UnreadableFiles = std::unordered_map<std::string, UnreadableFile>;  // by rel

// The list the last synchronisation left ("unreadable.json" in the index folder); empty when
// there is none or it does not read.
UnreadableFiles load_unreadable_files(const GameIndexState& s);
Status save_unreadable_files(const GameIndexState& s, const std::vector<UnreadableFile>& files);

// The stamps of the indexed plain files, by relative path (library entries are left out).
Result<std::unordered_map<std::string, FileStamp>> indexed_file_stamps(GamesReader& reader);

}  // namespace zentho::index
