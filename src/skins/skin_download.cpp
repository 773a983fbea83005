#include "skins/skin_download.h"

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>
#include <spdlog/spdlog.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <system_error>

#include "common/regular_file.h"
#include "records/file_cbl.h"
#include "records/result_text.h"
#include "update/http.h"

namespace zentho::skins {

namespace {

// A decoded picture may take at most this much memory.
constexpr std::uint64_t kDecodeMemoryLimit = 512ull << 20;

struct Signature {
  const char* name;
  const char* ext;
  std::string_view bytes;
  std::size_t offset = 0;
  std::string_view then = {};  // more bytes right after `bytes`
};

using namespace std::string_view_literals;
const Signature kSignatures[] = {
    {"PNG", "png", "\x89PNG\r\n\x1a\n"sv},
    {"JPEG", "jpg", "\xff\xd8\xff"sv},
    {"GIF", "gif", "GIF89a"sv},
    {"GIF", "gif", "GIF87a"sv},
    {"WebP", "webp", "RIFF"sv},
    {"TIFF", "tiff", "MM\x00\x2a"sv},
    {"TIFF", "tiff", "II\x2a\x00"sv},
    {"DDS", "dds", "DDS "sv},
    {"BMP", "bmp", "BM"sv},
    {"ICO", "ico", "\x00\x00\x01\x00"sv},
    {"Radiance HDR", "hdr", "#?RADIANCE"sv},
    {"PNM", "pbm", "P1"sv}, {"PNM", "pbm", "P2"sv}, {"PNM", "pbm", "P3"sv}, {"PNM", "pbm", "P4"sv},
    {"PNM", "pbm", "P5"sv}, {"PNM", "pbm", "P6"sv}, {"PNM", "pbm", "P7"sv},
    {"farbfeld", "ff", "farbfeld"sv},
    {"AVIF", "avif", "\x00\x00\x00\x20"sv, 0, "ftypavif"sv},
    {"AVIF", "avif", "\x00\x00\x00\x1c"sv, 0, "ftypavif"sv},
    {"OpenEXR", "exr", "\x76\x2f\x31\x01"sv},
    {"QOI", "qoi", "qoif"sv},
};
constexpr std::size_t kLongestSignature = 12;

bool starts_with(std::span<const std::uint8_t> b, std::string_view sig, std::size_t at = 0) {
  if (b.size() < at + sig.size()) return false;
  return std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}

bool decode_png(std::span<const std::uint8_t> b, std::string& why) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, b.data(), b.size())) {
    why = img.message;
    return false;
  }
  img.format = PNG_FORMAT_RGBA;
  std::uint64_t need = std::uint64_t(img.width) * img.height * 4;
  if (need > kDecodeMemoryLimit) {
    png_image_free(&img);
    why = "图片太大，超过解码内存上限";
    return false;
  }
  std::vector<std::uint8_t> px(need);
  bool ok = png_image_finish_read(&img, nullptr, px.data(), 0, nullptr) != 0;
  if (!ok) why = img.message;
  png_image_free(&img);
  return ok;
}

bool decode_jpeg(std::span<const std::uint8_t> b, std::string& why) {
  jpeg_decompress_struct c{};
  JpegError err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  std::vector<std::uint8_t> row;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    why = err.text;
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, b.data(), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&c, TRUE);
  if (std::uint64_t(c.image_width) * c.image_height * std::max(1, c.num_components) > kDecodeMemoryLimit) {
    jpeg_destroy_decompress(&c);
    why = "图片太大，超过解码内存上限";
    return false;
  }
  jpeg_start_decompress(&c);
  row.resize(std::size_t(c.output_width) * c.output_components);
  while (c.output_scanline < c.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&c, &r, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

bool decode_webp(std::span<const std::uint8_t> b, std::string& why) {
  int w = 0, h = 0;
  if (!WebPGetInfo(b.data(), b.size(), &w, &h)) {
    why = "WebP 数据无效";
    return false;
  }
  if (std::uint64_t(w) * h * 4 > kDecodeMemoryLimit) {
    why = "图片太大，超过解码内存上限";
    return false;
  }
  std::uint8_t* px = WebPDecodeRGBA(b.data(), b.size(), &w, &h);
  if (!px) {
    why = "WebP 数据无法解码";
    return false;
  }
  WebPFree(px);
  return true;
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

// Formats without a decoder here: the header must be complete and name a picture of some size.
bool header_check(std::string_view format, std::span<const std::uint8_t> b, std::string& why) {
  why = "图片数据不完整";
  if (format == "GIF") return b.size() >= 13 && (b[6] | b[7] << 8) > 0 && (b[8] | b[9] << 8) > 0;
  if (format == "BMP") {
    if (b.size() < 26) return false;
    std::uint32_t offset = le32(b, 10);
    return offset < b.size() && le32(b, 14) >= 12;
  }
  if (format == "ICO") return b.size() >= 22 && (b[4] | b[5] << 8) > 0;
  return b.size() > kLongestSignature;
}

}  // namespace

std::shared_ptr<spdlog::logger> skin_log() {
  if (auto l = spdlog::get(kSkinLogTarget)) return l;
  auto def = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(kSkinLogTarget, def->sinks().begin(), def->sinks().end());
  l->set_level(def->level());
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    if (auto again = spdlog::get(kSkinLogTarget)) return again;
  }
  return l;
}

Result<std::string> skin_folder_name(std::string_view name) {
  auto trimmed = records::trim_unicode(name);
  if (trimmed.empty()) return Err{kEmptySkinNameText};
  std::string safe(records::trim_unicode(records::sanitize_file_name(trimmed)));
  if (safe.empty()) return Err{kEmptySkinNameText};
  return safe;
}

std::optional<std::string> url_file_extension(std::string_view url) {
  std::string_view path = url.substr(0, std::min(url.find('?'), url.find('#')));
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
  std::size_t start = path.size();
  while (start > 0 && !is_sep(path[start - 1])) --start;
  std::string_view last = path.substr(start);
  if (last == "..") return std::nullopt;
  std::size_t dot = last.rfind('.');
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
    for (int k = 7; k >= 0; --k) m = (m << 8) | data[i + k];
    compress(m);
  }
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
  if (ec) return Err{fmt::format("创建皮肤缓存目录失败: {}", os_error(ec.value()))};
  return dir;
}

std::optional<ImageFormat> image_format_of(std::span<const std::uint8_t> head) {
  for (const auto& s : kSignatures) {
    if (starts_with(head, s.bytes, s.offset) && starts_with(head, s.then, s.offset + s.bytes.size()))
      return ImageFormat{s.name, s.ext};
  }
  return std::nullopt;
}

bool folder_has_image(const fs::path& folder) {
  std::vector<fs::path> stack;
  std::error_code ec;
  auto push_entries = [&](const fs::path& dir) {
    fs::directory_iterator it(dir, ec), end;
    if (ec) return false;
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
    if (fs::is_symlink(st) && fs::is_directory(fs::status(p, ec))) continue;  // folder links
    auto f = open_regular_file(p);
    if (!f) continue;
    std::uint8_t head[kLongestSignature];
    std::size_t n = std::fread(head, 1, sizeof head, f->get());
    if (image_format_of({head, n})) return true;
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
  if (text.size() < 5) return false;
  if (text.starts_with("<!doctype html") || text.starts_with("<html")) return true;
  return text.starts_with("<?xml") && text.find("<html") != std::string::npos;
}

bool image_bytes_decode(std::span<const std::uint8_t> bytes, std::string* why) {
  std::string text;
  bool ok = false;
  auto format = image_format_of(bytes);
  if (!format) {
    text = "无法识别的图片格式";
  } else {
    std::string_view name = format->name;
    if (name == "PNG") ok = decode_png(bytes, text);
    else if (name == "JPEG") ok = decode_jpeg(bytes, text);
    else if (name == "WebP") ok = decode_webp(bytes, text);
    else ok = header_check(name, bytes, text);
  }
  if (!ok && why) *why = text;
  return ok;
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
    if (status < 200 || status > 299)
      return fmt::format("下载失败（{}）: HTTP {}", url, update::status_text(status));
    if (length >= 0 && static_cast<unsigned long long>(length) > limit)
      return fmt::format("文件过大（{} 字节）", length);
    if (length > 0) body.reserve(static_cast<std::size_t>(length));
    return std::nullopt;
  };
  hooks.on_data = [&](const char* data, std::size_t size) -> std::optional<std::string> {
    if (body.size() + size > limit) return fmt::format("文件过大（{} 字节）", body.size() + size);
    body.insert(body.end(), data, data + size);
    return std::nullopt;
  };
  auto out = update::http_get(req, hooks);
  switch (out.kind) {
    case update::HttpOutcome::Done: break;
    case update::HttpOutcome::Aborted: return Err{out.error};
    default:
      if (out.headers_seen) return Err{fmt::format("读取数据失败（{}）: {}", url, out.error)};
      return Err{fmt::format("下载失败（{}）: {}", url, out.error)};
  }
  if (looks_like_web_page(body)) {
    skin_log()->warn("地址返回的是网页而不是文件（多半是分享页/下载页，不是直链）: {}", url);
    return Err{kWebPageRefusalText};
  }
  return body;
}

}  // namespace zentho::skins
