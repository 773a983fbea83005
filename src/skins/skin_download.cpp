/*
 * Fetches skin files over HTTP into memory and supplies the names, cache paths and content checks
 * around them. download_skin_file refuses a body by status, by announced size and by received size
 * while it arrives, and by its leading bytes once it is complete. Cover paths come from a hash of
 * the address alone, so the same address leads to the same file name in the cache folder. Picture
 * checks go by content: folder_has_image reads signatures, while cover_image_decodes runs a full
 * decode.
 */
#include "skins/skin_download.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <cstring>
#include <system_error>

#include <unistd.h>

#include "common/log_target.h"
#include "common/regular_file.h"
#include "files/chess_file.h"
#include "records/file_cbl.h"
#include "records/result_text.h"
#include "skins/skin_images.h"
#include "update/http.h"

namespace zentho::skins {

namespace {

// The longest image signature (AVIF: 12 bytes).
constexpr std::size_t kLongestSignature = 12;


}  // namespace

std::shared_ptr<spdlog::logger> skin_log() { return target_logger(kSkinLogTarget); }

Result<std::string> skin_folder_name(std::string_view name) {
  auto trimmed = records::trim_unicode(name);
  // Trimming first means that a name of white space alone is refused here instead of reaching
  // safe_file_name.
  if (trimmed.empty()) return Err{kEmptySkinNameText};
  return files::safe_file_name(trimmed);
}

std::optional<std::string> url_file_extension(std::string_view url) {
  // find gives npos, the largest value, for a missing mark, so min picks the earlier of the two,
  // or the whole address when neither occurs.
  std::string_view path = url.substr(0, std::min(url.find('?'), url.find('#')));
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
  std::size_t start = path.size();
  while (start > 0 && !is_sep(path[start - 1])) --start;
  std::string_view last = path.substr(start);
  if (last == "..") return std::nullopt;
  std::size_t dot = last.rfind('.');
  // A leading dot does not start an extension: .png gives nothing, while b.tar.GZ gives gz.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(last.substr(dot + 1));
  if (ext.size() < 2 || ext.size() > 5) return std::nullopt;
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) return std::nullopt;
  }
  return ext;
}

std::uint64_t siphash(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1,
                      int c_rounds, int d_rounds) {
  std::uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  // One SipHash round. The order of the additions, rotations and xors defines the hash, so any
  // change here alters every result.
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < c_rounds; ++i) round();
    v0 ^= m;
  };
  std::size_t n = data.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Assembles the word from its last byte down, which reads it as little-endian whatever the
    // machine's byte order.
    for (int k = 7; k >= 0; --k) m = (m << 8) | data[i + k];
    compress(m);
  }
  // The final block is compressed even when no bytes are left over. Its top byte holds the length
  // modulo 256 and the rest up to 7 remaining bytes: for 10 bytes it is 10 << 56 | data[8] |
  // data[9] << 8.
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= std::uint64_t(data[i + k]) << (8 * k);
  compress(last);
  v2 ^= 0xff;
  for (int k = 0; k < d_rounds; ++k) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

fs::path cached_cover_path(const fs::path& cache_dir, std::string_view url) {
  auto trimmed = records::trim_unicode(url);
  std::vector<std::uint8_t> bytes(trimmed.begin(), trimmed.end());
  // The extra byte is part of the hashed data. Changing it, the trimming or the round counts
  // renames every cover, and files cached earlier are no longer found.
  bytes.push_back(0xff);
  std::uint64_t h = siphash(bytes, 0, 0, 1, 3);
  auto ext = url_file_extension(url);
  return cache_dir / fmt::format("{:016x}.{}", h, ext ? *ext : "img");
}

Result<fs::path> skin_cover_cache_dir(const fs::path& local_data, std::string_view why) {
  if (local_data.empty()) return Err{fmt::format("无法定位用户数据目录: {}", why)};
  fs::path dir = local_data / fs::u8path(kCoverCacheFolder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err{fmt::format("创建皮肤缓存目录失败: {}", files::os_error_text(ec.value()))};
  return dir;
}

bool folder_has_image(const fs::path& folder) {
  // Paths still to be examined. An explicit stack replaces recursion, so deep folders do not use
  // up the call stack.
  std::vector<fs::path> stack;
  std::error_code ec;
  auto push_entries = [&](const fs::path& dir) {
    fs::directory_iterator it(dir, ec), end;
    if (ec) return false;
    // A listing error ends this folder only; the entries gathered before it are still examined.
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      stack.push_back(it->path());
    }
    return true;
  };
  if (!push_entries(folder)) return false;
  while (!stack.empty()) {
    fs::path p = std::move(stack.back());
    stack.pop_back();
    auto st = fs::symlink_status(p, ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      push_entries(p);
      continue;
    }
    // Skipping links to folders keeps the walk inside the tree and stops a link to a parent from
    // making it endless.
    if (fs::is_symlink(st) && fs::is_directory(fs::status(p, ec))) continue;  // folder links
    auto f = open_regular_file(p);
    if (!f) continue;
    std::uint8_t head[kLongestSignature];
    // A file shorter than the buffer gives a smaller n, and only those n bytes are compared with
    // the signatures.
    std::size_t n = std::fread(head, 1, sizeof head, f->get());
    if (!image_signature_extension({head, n}).empty()) return true;
  }
  return false;
}

bool looks_like_web_page(std::span<const std::uint8_t> body) {
  std::size_t n = std::min<std::size_t>(body.size(), 160);
  // Bytes as the characters U+0000..U+00FF; the white space among them is tab to carriage
  // return, space, U+0085 and U+00A0.
  std::size_t i = 0;
  auto space = [](std::uint8_t c) { return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0; };
  while (i < n && space(body[i])) ++i;
  std::string text;
  for (; i < n; ++i) {
    std::uint8_t c = body[i];
    text += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  // Five bytes is the length of "<html", the shortest opening tested.
  if (text.size() < 5) return false;
  if (text.starts_with("<!doctype html") || text.starts_with("<html")) return true;
  // An XML declaration alone is not enough, as other XML files have one too; "<html" must also
  // appear within the bytes looked at.
  return text.starts_with("<?xml") && text.find("<html") != std::string::npos;
}

Result<SkinBytes> read_file_capped(const fs::path& path, std::size_t limit, bool* too_large) {
  auto fd = open_regular_fd(path);
  if (!fd) return std::move(fd).take_error();
  SkinBytes out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(*fd);
      return Err{files::os_error_text(e)};
    }
    if (n == 0) break;
    // Tested before the bytes are appended, so out never grows past the limit; a file of exactly
    // `limit` bytes passes. *too_large is only ever set to true, so the caller must initialise it.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(*fd);
      if (too_large) *too_large = true;
      return Err{fmt::format("文件过大（超过 {} 字节）", limit)};
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(*fd);
  return out;
}

Status cover_image_decodes(std::span<const std::uint8_t> bytes) {
  // With the side cap at the largest int, only the memory limit binds: at 4 bytes per pixel
  // 11585×11585 needs 536848900 of the 536870912 bytes and passes, 11586×11586 does not.
  return check_image_decodes(bytes, std::numeric_limits<int>::max(), kCoverDecodeMemory);
}

Result<SkinHttpClient> skin_http_client() { return SkinHttpClient{}; }

Result<SkinBytes> download_skin_file(const SkinHttpClient& client, std::string_view url,
                                     std::size_t limit) {
  std::string target(records::trim_unicode(url));
  if (target.empty()) return Err{"缺少下载地址"};
  update::HttpRequest req;
  req.url = target;
  req.headers = {"User-Agent: " + client.user_agent};
  req.connect_timeout = client.connect_timeout;
  req.total_timeout = client.request_timeout;
  SkinBytes body;
  update::HttpHooks hooks;
  hooks.on_headers = [&](long status, const update::HttpHeaders&, long long length) -> std::optional<std::string> {
    // The status is tested before the size, so an error reply is reported by its HTTP status even
    // when its body is large.
    if (status < 200 || status > 299)
      return fmt::format("下载失败（{}）: HTTP {}", url, update::status_text(status));
    // A negative length is skipped, which leaves the limit to on_data. The reserve comes after
    // this test, so an oversized announcement never leads to a large allocation.
    if (length >= 0 && static_cast<unsigned long long>(length) > limit)
      return fmt::format("文件过大（{} 字节）", length);
    if (length > 0) body.reserve(static_cast<std::size_t>(length));
    return std::nullopt;
  };
  hooks.on_data = [&](const char* data, std::size_t size) -> std::optional<std::string> {
    // Repeats the limit on what really arrives, since the announced length may be absent or too
    // small.
    if (body.size() + size > limit) return fmt::format("文件过大（{} 字节）", body.size() + size);
    body.insert(body.end(), data, data + size);
    return std::nullopt;
  };
  auto out = update::http_get(req, hooks);
  switch (out.kind) {
    case update::HttpOutcome::Done: break;
    // Returned without a prefix: the texts the hooks produce are already whole messages.
    case update::HttpOutcome::Aborted: return Err{out.error};
    default:
      // headers_seen separates a transfer that broke off while the body was read from one that got
      // no reply.
      if (out.headers_seen) return Err{fmt::format("读取数据失败（{}）: {}", url, out.error)};
      return Err{fmt::format("下载失败（{}）: {}", url, out.error)};
  }
  if (looks_like_web_page(body)) {
    // The address goes to the log only; the caller receives the fixed, neutral text.
    skin_log()->warn("地址返回的是网页而不是文件（多半是分享页/下载页，不是直链）: {}", url);
    return Err{kWebPageRefusalText};
  }
  return body;
}

}  // namespace zentho::skins
