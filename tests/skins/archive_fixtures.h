#pragma once
// Archives made with libarchive's writer, and piece sets of generated images.
#include <cstdint>
#include <string>
#include <vector>

namespace zentho::testing {

using Bytes = std::vector<std::uint8_t>;

struct ArchiveItem {
  enum Type { File, Dir, Symlink, Hardlink } type = File;
  std::string name;
  Bytes data;          // File
  std::string target;  // Symlink / Hardlink
};

// "zip", "tar" or "7zip" (LZMA2 unless `option` names another 7zip compression, e.g. "deflate").
Bytes make_archive(const std::string& format, const std::vector<ArchiveItem>& items,
                   const std::string& seven_zip_compression = "");

// The 14 images of a set, "<folder><code>.<ext>", red with `red` ('w' or 'r').
std::vector<ArchiveItem> piece_set_items(const std::string& folder, const std::string& ext = "png", char red = 'w');

// The fourteen front-end codes in order.
extern const std::vector<std::string> kPieceCodes;

}  // namespace zentho::testing
