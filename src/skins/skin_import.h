#pragma once
// Importing the user's own files into the skin folders: board images, and piece sets read from
// ZIP and 7z archives in process (libarchive) under size, count and time limits.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "skins/skin_kinds.h"

namespace zentho::skins {

inline constexpr std::uintmax_t MAX_SKIN_SOURCE_BYTES = 67108864;
inline constexpr std::size_t MAX_ZIP_ENTRIES = 4096;
inline constexpr std::size_t MAX_ZIP_NAME_BYTES = 262144;
inline constexpr std::uint64_t MAX_7Z_UNPACKED_BYTES = 134217728;
inline constexpr std::uint64_t MAX_PIECE_IMAGE_BYTES = 8388608;
inline constexpr std::uint64_t MAX_DRAINED_ENTRY_BYTES = 134217728;
inline constexpr std::uint64_t MAX_PIECE_SET_BYTES = 67108864;
inline constexpr std::chrono::seconds PIECE_IMPORT_DEADLINE{30};
inline constexpr std::size_t ENTRY_READ_CHUNK = 8192;

inline constexpr std::size_t kMaxImportPaths = 32;
inline constexpr const char* kImportCountText = "每次请选择 1～32 个文件";

// Test seams of the piece-set import: `write_file` replaces the write of one image into the
// staging folder (answers the system's error text); `at` is called at the named steps
// ("staged": every image written, before the set is moved into place).
struct ImportSeams {
  std::function<Status(const fs::path& file, std::span<const std::uint8_t> bytes)> write_file;
  std::function<void(std::string_view step)> at;
};

// One chosen path: `kind` "board" imports an image into kind_folder, anything else a piece set.
SkinImportOutcome import_skin_path(std::string_view kind, const fs::path& kind_folder, const fs::path& path,
                                   const ImportSeams& seams = {});

// The blocking body of skin_import: one outcome per path, in order.
std::vector<SkinImportOutcome> import_skin_files(SkinKind kind, const std::vector<fs::path>& paths,
                                                 const fs::path& root, const ImportSeams& seams = {});

}  // namespace zentho::skins
