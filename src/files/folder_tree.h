#pragma once
// The record root and what the record manager sees of it: one folder level as listing rows,
// the tree of folders with the ztl and CBL libraries as leaves, and the plain file-name
// search. Folder walks never follow directory links and stop at kMaxFolderDepth.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace zentho::files {

namespace fs = std::filesystem;

// Deepest folder level a walk enters below its start.
inline constexpr int kMaxFolderDepth = 64;

// The folder that holds `resources` (the program's folder, or the tests' own).
struct ResourceDir {
  fs::path base;
};

// "resources/棋谱" below the resource directory, created when missing
// ("Failed to create 棋谱 directory").
inline constexpr const char* kRecordRootRelative = "resources/棋谱";
Result<fs::path> chess_root_dir(const fs::path& resource_base);

// `target` lies strictly below `root` once both are made canonical (links of the parent
// folders resolved; the last component itself is not followed, so a link is judged by
// where it lies). Refusal: "只能操作棋谱目录内的文件: {}".
Status require_below_record_root(const fs::path& root, const fs::path& target);

struct ChessFileEntry {
  std::string name;
  std::string type_;
  std::string size;
  std::string path;
  std::string ext;
  std::uint64_t modified_at = 0;
  std::uint32_t id = 0;
};

nlohmann::ordered_json file_entry_json(const ChessFileEntry& row);
nlohmann::ordered_json serialize_file_items_json(const std::vector<ChessFileEntry>& rows);
std::vector<std::uint8_t> serialize_file_items_msgpack(const std::vector<ChessFileEntry>& rows);

std::uint32_t random_row_id();

// Folders first, then ztl libraries, then the rest; names in natural order (case kept).
bool listing_row_less(const ChessFileEntry& a, const ChessFileEntry& b);
// One level: subfolders and record files of a folder, or the games of a CBL library.
std::vector<ChessFileEntry> list_chess_folder(const fs::path& path);

struct FolderTreeNode {
  std::uint32_t id = 0;
  std::string label;
  std::string path;
  std::vector<FolderTreeNode> children;
  bool folder = false;  // not sent: a folder node, as opposed to a library leaf
};

// The node counter of get_folder_tree (set to 0 before each build).
std::atomic<std::uint32_t>& folder_tree_counter();
FolderTreeNode build_folder_tree(const fs::path& dir);
std::optional<FolderTreeNode> keep_ztl_tree_entries(const FolderTreeNode& node);
void drop_cbl_tree_entries(FolderTreeNode& node);
// Body of get_folder_tree after the root is known: the keyed MessagePack of the root.
Result<std::vector<std::uint8_t>> folder_tree_for_model(const fs::path& root, std::string_view model);
std::vector<std::uint8_t> folder_tree_msgpack(const FolderTreeNode& node);

// File names containing `query` below `dir` (case-sensitive), appended unsorted.
Status search_game_files(const fs::path& dir, std::string_view query, std::vector<ChessFileEntry>& out);

// The record files directly in a folder that the folder conversion reads.
bool is_readable_game_ext(std::string_view lower_ext);

}  // namespace zentho::files
