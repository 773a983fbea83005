#pragma once
// Board image import and the image helpers shared by the piece-set import and the marks:
// extension, skin name, decode check, numbered names.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zentho::skins {

namespace fs = std::filesystem;

inline constexpr std::array<const char*, 8> SKIN_IMAGE_EXTENSIONS = {"png", "jpg",  "jpeg", "jfif",
                                                                     "webp", "bmp", "gif",  "ico"};
inline constexpr std::uintmax_t kMaxSkinImageBytes = 67108864;  // one image file
inline constexpr int kMaxDecodeSide = 16384;
inline constexpr std::uint64_t kMaxDecodeMemory = 268435456;
inline constexpr int kMaxNameAttempts = 1000;

inline constexpr const char* kBadSkinNameText = "文件名不能用作皮肤名称，请先重命名原文件";
inline constexpr const char* kBoardExtensionText =
    "棋盘请选择 PNG、JPG、JPEG、JFIF、WebP、BMP、GIF 或 ICO 图片";
inline constexpr const char* kTooManySameNameText = "同名皮肤太多，请重命名后再导入";

// The last component's extension with ASCII letters lower-cased; "" when there is none.
std::string lower_file_extension(const fs::path& path);
bool is_skin_image_extension(std::string_view lower_ext);

// The usual extension of the image format that the leading bytes show (png, jpg, gif, webp,
// tiff, dds, bmp, ico, hdr, pbm, ff, avif, exr, qoi), or "" when no signature matches.
std::string image_signature_extension(std::span<const std::uint8_t> bytes);

// The trimmed file stem when it is usable as a skin name on every system, else kBadSkinNameText.
Result<std::string> sanitize_skin_name(const fs::path& path);

// Walks the container of a PNG, JPEG (up to its first scan) or WebP image and checks that every
// chunk or segment length it declares fits in the bytes there are, so that no decoder sizes a
// buffer by a length the file cannot hold. Other formats (and bytes of no known format) pass;
// their readers check their own offsets. The refusal names the part and both sizes.
Status check_declared_sizes(std::span<const std::uint8_t> bytes);

// Decodes the whole image (format by signature: PNG, JPEG, GIF, WebP, BMP, ICO) within the
// decode limits; "图片损坏、格式不支持或尺寸过大：{}" otherwise.
Status check_image_decodes(std::span<const std::uint8_t> bytes);
// Same check with the limits given (the catalogue's board install decodes without a size cap
// and with 512 MiB of memory).
Status check_image_decodes(std::span<const std::uint8_t> bytes, int max_side, std::uint64_t max_memory);

// name for n = 1, "name（n）" otherwise.
std::string unique_skin_stem(std::string_view name, int n);

// Copies an image file into target_dir under a free name "<stem>.<lower ext>"; the new name.
Result<std::string> import_board_image(const fs::path& target_dir, const fs::path& source);

}  // namespace zentho::skins
