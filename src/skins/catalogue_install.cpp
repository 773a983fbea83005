/*
 * Installs a board or piece skin from the catalogue into the skin folder of its kind. The kind
 * text is parsed first, then the target folder and folder name are settled, so a bad request ends
 * before the cache or network is touched. A board picture may come from the cover cache, while a
 * piece archive is downloaded on each install. Errors after the kind is known pass through one
 * place that logs them.
 */
#include <fmt/format.h>

#include "skins/skin_install.h"
#include "skins/skin_market.h"

namespace zentho::skins {

namespace {

// The board picture from the cover cache when that very address is cached there.
std::optional<Result<SkinBytes>> cached_board(const SkinMarketEnv& env, std::string_view url) {
  auto dir = skin_cover_cache_dir(env.local_data, "找不到用户数据目录");
  if (!dir) return std::nullopt;
  fs::path path = cached_cover_path(*dir, url);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto bytes = read_file_capped(path, kSkinDownloadLimit);
  // An unreadable cached file is a filled optional holding an error, so the install fails with
  // that message; an empty optional means "not cached" and leads to a download.
  if (!bytes) return Result<SkinBytes>(Err{fmt::format("读取缓存失败（{}）: {}", path.string(), bytes.error())});
  return Result<SkinBytes>(std::move(bytes));
}

Result<SkinBytes> download(std::string_view url) {
  auto client = skin_http_client();
  if (!client) return std::move(client).take_error();
  return download_skin_file(*client, url, kSkinDownloadLimit);
}

Result<std::string> install(const SkinMarketEnv& env, SkinKind kind, std::string_view name, std::string_view url) {
  auto dir = skin_root_dir(env.resource_base, kind);
  if (!dir) return std::move(dir).take_error();
  auto folder = skin_folder_name(name);
  if (!folder) return std::move(folder).take_error();
  if (kind == SkinKind::Board) {
    auto cached = cached_board(env, url);
    auto bytes = cached ? std::move(*cached) : download(url);
    if (!bytes) return std::move(bytes).take_error();
    return install_board_bytes(*dir, *folder, url, url_file_extension(url), *bytes);
  }
  auto bytes = download(url);
  if (!bytes) return std::move(bytes).take_error();
  // The callback lets the archive installer test a folder for images.
  return install_piece_archive(*dir, *folder, *bytes, [](const fs::path& p) { return folder_has_image(p); });
}

}  // namespace

Result<std::string> install_catalogue_skin(const SkinMarketEnv& env, std::string_view kind_text,
                                           std::string_view name, std::string_view url) {
  auto kind = parse_skin_kind(kind_text);
  if (!kind) return std::move(kind).take_error();
  auto r = install(env, *kind, name, url);
  if (!r) log_skin_install_failure(*kind, name, r.error());
  return r;
}

}  // namespace zentho::skins
