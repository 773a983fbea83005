#pragma once
// CBL game libraries (read only): the classic form ("CCBridgeLibrary", one CBR record image per
// game in 4096-byte blocks) and the version 2.1 form ("CCBridge", stored or zlib data area
// with compact records). Opened libraries are cached per path, modification time and size.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "records/chess_info.h"
#include "records/file_cbr.h"
#include "records/game_node.h"

namespace zentho::records {

inline constexpr std::size_t kCblMaxData = 536870912;  // 512 MiB data area of the 2.1 form
inline constexpr std::size_t kCblMaxFile = 1024u * 1024u * 1024u;  // largest library file read
inline constexpr const char* kCblContainerError =
    "CBL 版本、压缩数据或数据长度不正确（2.1 数据区上限 512 MiB）";

// What the process keeps of opened libraries: the built libraries up to an approximate memory
// weight (a heavier library is answered but not kept), and the data areas of the last few
// libraries read, so that opening game after game of one library reads and inflates it once.
inline constexpr std::size_t kCblLibraryCacheWeight = 256u << 20;
inline constexpr std::size_t kCblDataCacheBytes = 256u << 20;
inline constexpr std::size_t kCblDataCacheEntries = 4;

enum class CblGameKind : std::uint8_t { RecordBlock, Compact };

struct CblGame {
  GameHeader header;
  CblGameKind kind = CblGameKind::RecordBlock;
  // compact games only
  std::string fen;
  std::uint32_t number = 0;
  std::size_t moves_offset = 0;
  std::uint32_t move_count = 0;
  std::uint32_t base_number = 0;
  // classic only: the entry's sort key
  std::int32_t sort_key = 0;
  // byte range of the game's record within the library bytes
  std::size_t start = 0;
  std::size_t end = 0;
};

struct CblLibrary {
  std::array<std::string, 7> info_texts;
  std::vector<CblGame> games;
};

struct ParsedCblGame {
  GameHeader header;
  std::variant<GameTree, std::vector<Move>> body;
};

// Use the bytes as they are (nothing), the unpacked bytes, or invalid (an error).
struct CblContainer {
  enum class Kind { AsIs, Unpacked, Invalid } kind = Kind::Invalid;
  std::vector<std::uint8_t> unpacked;
};
CblContainer parse_cbl_container(ByteSpan bytes);

Result<std::vector<std::uint8_t>> load_cbl_bytes(const std::filesystem::path& path);
// load_cbl_bytes answered from the data-area cache (keyed by path, last-write time and size).
Result<std::shared_ptr<const std::vector<std::uint8_t>>> load_cbl_data(const std::filesystem::path& path);
std::shared_ptr<const CblLibrary> open_cbl_library(const std::filesystem::path& path);
// The library built from bytes as load_cbl_bytes returns them; none on any failed check.
std::shared_ptr<const CblLibrary> build_cbl_library(ByteSpan bytes);
std::optional<CblGame> decode_cbl_entry(ByteSpan record, std::uint32_t number);
std::optional<ParsedCblGame> load_cbl_entry_game(ByteSpan bytes, const CblGame& game);
std::optional<ChessInfo> parsed_game_to_chess_info(const ParsedCblGame& game);
std::string parsed_game_title(const CblGame& game);
// The name of every game of the library, in library order, all different: a title's first
// game keeps the title; a later game with the same title gets "<title> (n)" with the first n
// from 2 that no game's title and no earlier name takes. Virtual paths address games by it.
std::vector<std::string> cbl_entry_names(const CblLibrary& library);
std::string sanitize_file_name(std::string_view name);

// Number of libraries in the process-wide cache (for tests).
std::size_t cbl_cache_size();
// Approximate memory a library holds: its games with their texts.
std::size_t cbl_library_weight(const CblLibrary& library);
// Sets the weight the library cache may hold (kCblLibraryCacheWeight unless changed; for
// tests); answers the one before.
std::size_t set_cbl_library_cache_budget(std::size_t bytes);
// Number of data areas kept (for tests).
std::size_t cbl_data_cache_size();

}  // namespace zentho::records
