#pragma once
// The folder of the user's own selection-mark images: listing it and importing images into it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "skins/skin_kinds.h"

namespace zentho::skins {

inline constexpr std::size_t kMaxMarkImportPaths = 32;
inline constexpr const char* kMarkImportCountText = "每次请选择 1～32 张标记图片";
inline constexpr const char* kMarkSourceText = "请选择不超过 64 MB 的本地图片";

// resource_base / "resources/mark" (neither created nor tested). An empty base (the resource
// directory is unknown) fails with "无法定位标记素材目录: 无法确定程序的资源目录".
Result<fs::path> resolve_mark_folder(const fs::path& resource_base);

// The file names of the regular image files directly in the folder (links and folders are
// skipped, never followed), sorted by their UTF-8 bytes; empty when the folder does not exist.
Result<std::vector<std::string>> list_selection_marks(const fs::path& folder);

// A board-image import message reworded for marks: 棋盘 and then 皮肤 become 标记素材.
std::string mark_import_message(std::string_view message);

// Copies each image into the folder under a free name; one outcome per path, in order.
std::vector<SkinImportOutcome> import_selection_marks(const fs::path& folder, const std::vector<fs::path>& paths);

}  // namespace zentho::skins
