#pragma once
// Putting an animated GIF on the clipboard so that pasting keeps the animation: the bytes
// as image data, and a copy in the cache folder as a file.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/host.h"
#include "common/result.h"

namespace zentho::webimport {

inline constexpr const char* kGifCacheFolder = "gif-clipboard";

// Checks the bytes, writes them to "Zentho_<16 hex digits>.gif" in `cache_folder` and puts
// them on the clipboard. Answers the cache file.
Result<std::filesystem::path> put_gif_file_on_clipboard(const std::vector<std::uint8_t>& bytes,
                                                        const std::filesystem::path& cache_folder, Clipboard* clipboard);

}  // namespace zentho::webimport
