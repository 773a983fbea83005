#pragma once
// What the skin installation and the skin catalogue share: the folder name of a skin, the
// checked download of skin files, the cover cache and its file names, the extension an
// address shows, and the image signatures that decide what counts as a picture.

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zentho::skins {

namespace fs = std::filesystem;
using SkinBytes = std::vector<std::uint8_t>;

// Every download of a skin, a cover or the catalogue is limited to 64 MiB.
inline constexpr std::size_t kSkinDownloadLimit = 67108864;
inline constexpr const char* kSkinUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";
inline constexpr const char* kSkinLogTarget = "zentho_lib::skin_market";
inline constexpr const char* kCoverCacheFolder = "皮肤缓存";
inline constexpr const char* kEmptySkinNameText = "皮肤名不能为空";
inline constexpr const char* kWebPageRefusalText = "暂时取不到内容，请稍后再试";

// The logger of the skin market (target zentho_lib::skin_market).
std::shared_ptr<spdlog::logger> skin_log();

// Trimmed, the nine characters < > : / \ | ? * " made underscores, trimmed again; never empty.
Result<std::string> skin_folder_name(std::string_view name);

// The address's extension: before the first "?" or "#", the last path component ("/" and
// "\" both separate; trailing separators ignored), the text after its last dot, ASCII lower
// case, 2 to 5 letters or digits. Nothing otherwise.
std::optional<std::string> url_file_extension(std::string_view url);

// SipHash with c compression and d finalisation rounds and the given key (exposed for tests).
std::uint64_t siphash(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1,
                      int c_rounds, int d_rounds);

// cache folder / "<16 hex digits>.<extension or img>"; the hash is SipHash-1-3 with the zero
// key over the trimmed address's bytes followed by 0xFF. Looks at nothing on disk.
fs::path cached_cover_path(const fs::path& cache_dir, std::string_view url);

// <local data folder>/皮肤缓存, created when missing. `local_data` empty: the folder cannot be
// determined, `why` says why.
Result<fs::path> skin_cover_cache_dir(const fs::path& local_data, std::string_view why = {});

// True when the folder holds, at any depth, a regular file whose leading bytes are an image
// signature. Folder links are not followed; unreadable entries count as no image.
bool folder_has_image(const fs::path& folder);

// The web-page test on the head of a body (at most 160 bytes are looked at).
bool looks_like_web_page(std::span<const std::uint8_t> body);

// Covers and catalogue board images decode with no cap on width or height and at most this
// much decoder memory.
inline constexpr std::uint64_t kCoverDecodeMemory = 512ull << 20;
Status cover_image_decodes(std::span<const std::uint8_t> bytes);

// The whole regular file when it holds at most `limit` bytes. Errors: the system's text, or
// "文件过大（超过 {} 字节）" with *too_large set.
Result<SkinBytes> read_file_capped(const fs::path& path, std::size_t limit, bool* too_large = nullptr);

// The client settings of skin downloads.
struct SkinHttpClient {
  std::string user_agent = kSkinUserAgent;
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds request_timeout{120};
};
Result<SkinHttpClient> skin_http_client();

// GET of the trimmed address: 2xx only, at most `limit` bytes (announced or received), and no
// web page served in place of a file. Messages show the address as received.
Result<SkinBytes> download_skin_file(const SkinHttpClient& client, std::string_view url,
                                     std::size_t limit);

}  // namespace zentho::skins
