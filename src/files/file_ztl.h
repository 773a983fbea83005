#pragma once
// The ztl game library: one file holding many zt games, each compressed on its own, and a
// compressed index naming every game and where its bytes lie.
//
//   "ZTLT" u16 version | blobs (u64 n + n bytes of a zt frame)... | index frame | u64 offset
//
// A library is opened index only (preview) or fully (every compressed game in memory); it is
// changed in memory and reaches the disk only through write_ztl_file, which writes a
// temporary file beside the library and renames it over the library.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "records/file_zt.h"

namespace zentho::files {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using records::ZtV1;

inline constexpr std::uint16_t kZtlVersion = 1;
// Up-front reservations while decoding an index (the rest grows as entries decode).
inline constexpr std::size_t kZtlReserveEntries = 10922;
inline constexpr std::size_t kZtlReserveBytes = 1u << 20;
// Largest decompressed index block.
inline constexpr std::size_t kZtlMaxIndexBytes = 512u << 20;
// A compressed index may inflate to at most this many times its stored size (and always to
// kZtlIndexInflateFloor bytes): real indexes stay far below, a crafted one is refused as soon
// as the inflation passes the cap.
inline constexpr std::size_t kZtlIndexInflateRatio = 1024;
inline constexpr std::size_t kZtlIndexInflateFloor = 4u << 20;
// Every game of a library takes at least this many bytes of the file before the index (its
// blob's length field), which bounds the entry count a file of a given size can hold.
inline constexpr std::size_t kZtlMinBlobBytes = 8;

struct ZtlInfo {
  std::string name;
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::uint32_t game_count = 0;
  std::uint16_t version = kZtlVersion;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  bool operator==(const ZtlInfo&) const = default;
};

// JSON form (snake_case keys). `name` is required; a missing or null `author` or
// `description` is none; a missing `game_count`, `version`, `created_at` or `updated_at` is 0;
// other keys are ignored.
Result<ZtlInfo> ztl_info_from_json(const nlohmann::json& value);
nlohmann::ordered_json ztl_info_to_json(const ZtlInfo& info);

struct ZtlEntry {
  std::string title;
  std::optional<std::string> red_player;
  std::optional<std::string> black_player;
  std::uint8_t result = 0;
  std::uint64_t date = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;  // blob length including its 8-byte prefix
  bool operator==(const ZtlEntry&) const = default;
};

struct ZtlLibrary {
  ZtlInfo info;
  std::vector<ZtlEntry> entries;
  std::vector<Bytes> games;  // compressed zt record of each game (blob without its prefix)
  fs::path path;

  bool fully_loaded() const { return games.size() == entries.size(); }
};

// An opened library kept for repeated reads.
class ZtlReader {
 public:
  ZtlReader() = default;
  ZtlReader(ZtlReader&&) noexcept;
  ZtlReader& operator=(ZtlReader&&) noexcept;
  ZtlReader(const ZtlReader&) = delete;
  ZtlReader& operator=(const ZtlReader&) = delete;
  ~ZtlReader();

  std::vector<ZtlEntry> entries;
  std::FILE* file = nullptr;
};

// ---- reading ----
Result<std::pair<ZtlInfo, std::vector<ZtlEntry>>> read_ztl_index(std::FILE* file);
Result<std::pair<ZtlInfo, std::vector<ZtlEntry>>> open_ztl_index(const fs::path& path);
Result<ZtlLibrary> load_ztl_library(const fs::path& path);
Status load_all_ztl_games(ZtlLibrary& library);
Result<ZtV1> read_ztl_game(const ZtlLibrary& library, std::size_t index);
Result<std::size_t> find_ztl_entry_by_virtual_path(std::string_view text);
Result<ZtlReader> open_ztl_reader(const fs::path& path);
Result<ZtV1> read_ztl_reader_game(ZtlReader& reader, std::size_t index);
Result<ZtV1> read_ztl_blob_at(std::FILE* file, std::uint64_t offset, std::uint32_t length);
// One positional byte list: u64 n then n bytes; answers the payload and the bytes used.
Result<std::pair<Bytes, std::size_t>> decode_byte_vec(std::span<const std::uint8_t> bytes);
Result<ZtV1> unpack_zt_blob(std::span<const std::uint8_t> payload);

// ---- changing (in memory; need a fully loaded library) ----
ZtlEntry ztl_entry_from_record(const ZtV1& record);
Status ztl_replace_game(ZtlLibrary& library, std::size_t index, const ZtV1& record);
Status ztl_push_game(ZtlLibrary& library, const ZtV1& record);
Status ensure_writable_ztl(const fs::path& path);
Status check_entry_title(const std::vector<ZtlEntry>& entries, std::size_t index, std::string_view expected);

// Entry titles are addressed by virtual paths, so path separators and control characters
// cannot be part of one.
bool entry_title_is_addressable(std::string_view title);
Status check_entry_title_chars(std::string_view title);  // "棋谱标题不能含路径分隔符或控制字符"
std::string sanitize_entry_title(std::string_view title);  // such characters become "_"

// ---- writing ----
Bytes encode_ztl_index(const ZtlInfo& info, const std::vector<ZtlEntry>& entries);
Result<std::pair<ZtlInfo, std::vector<ZtlEntry>>> decode_ztl_index(std::span<const std::uint8_t> payload);
// The same, refusing an index that lists more than `max_entries` games before decoding them.
Result<std::pair<ZtlInfo, std::vector<ZtlEntry>>> decode_ztl_index(std::span<const std::uint8_t> payload,
                                                                    std::uint64_t max_entries);
// Largest inflated size accepted for an index block of `stored` bytes.
std::size_t ztl_index_inflate_limit(std::uint64_t stored);
Status write_ztl_file(ZtlLibrary& library, const fs::path& path);
Result<ZtlLibrary> create_ztl_file(const fs::path& path, ZtlInfo info);

// The lock of one library file: every read-change-write of a library holds it. Re-entrant,
// so write_ztl_file (which takes it too) can run under a caller's lock.
std::unique_lock<std::recursive_mutex> lock_ztl_library(const fs::path& path);

// A rewrite goes through a fresh temporary file beside the library (".a.ztl.tmp-XXXXXX",
// created with O_EXCL and locked while it is written); those that killed writes left are
// removed at the next load or write of the library. These are the ones there now.
std::vector<fs::path> ztl_temp_files(const fs::path& path);
// Tests make a step of a library write fail: the hook sees "create" (answers an errno).
void set_ztl_write_fault_hook(std::function<int(std::string_view step)> hook);

}  // namespace zentho::files
