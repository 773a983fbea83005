#pragma once
// Small file commands of the record manager (folder creation, resource listing, raw writes,
// DhtmlXQ text) and the neighbouring game of the board's "上一局" / "下一局".

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "records/chess_info.h"

namespace zentho::files {

namespace fs = std::filesystem;

// path given: the single folder path/name (parent must exist, an existing one is an error).
// path empty: root/name below the record root, an existing folder being fine. The name passes
// the record-file name rule and the folder must lie below the record root.
Status create_folder(const std::string& path, const std::string& name, const fs::path& record_root);

// "resources" below the resource directory, as text.
std::string resource_root_text(const fs::path& resource_base);
// Names in resources/<path>: files by name, subfolders holding an image as "<name>|||<ext>".
Result<nlohmann::json> get_files(const fs::path& resource_base, const std::string& path);
// Raw bytes through a temporary file and rename.
Status save_file_to_disk(const std::string& path, const std::vector<std::uint8_t>& bytes);
Result<std::string> create_ubb(records::ChessInfo info);
// Shows the item in the file manager (xdg-open on its folder, no shell).
Status reveal_in_folder(const std::string& path);

// current + delta without overflow for every pair of 32-bit values.
std::int64_t neighbor_index(std::int64_t current, std::int32_t delta);
// Body of get_neighbor_chess_file: the MessagePack answer or the error text.
Result<std::vector<std::uint8_t>> get_neighbor_chess_file(const std::string& current_path, std::int32_t index,
                                                          std::int32_t delta);

}  // namespace zentho::files
