/*
 * Reads and writes the size and margin description that a board image carries in its own bytes.
 * For reading, each text found in the image is parsed as JSON and put through
 * normalize_board_config, and the first that passes is the answer. board_image_write_config takes
 * a missing size from the picture, normalizes the same way, and swaps the new image in through a
 * temporary file. Board names go through bare_board_name before they are joined to the board
 * folder.
 */
#include "skins/board_config.h"
#include "skins/skin_images.h"

#include <fcntl.h>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/regular_file.h"

namespace zentho::skins {
namespace {

using Json = nlohmann::json;

// Length of a Unicode white-space character at s[i] (0 when none).
std::size_t space_len(std::string_view s, std::size_t i) {
  unsigned char c = s[i];
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // Gives 0 past the end, so a sequence cut short at the end of the text matches nothing.
  auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? (unsigned char)s[i + k] : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = space_len(s, b);
    if (!n) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back over one character and test it.
    std::size_t k = e - 1;
    while (k > b && ((unsigned char)s[k] & 0xC0) == 0x80) --k;
    std::size_t n = space_len(s, k);
    // The white space must end exactly at e. With a space followed by a stray continuation byte, k
    // lands on the space but k + n falls short of e, so nothing is cut.
    if (n == 0 || k + n != e) break;
    e = k;
  }
  return std::string(s.substr(b, e - b));
}

// Takes a JSON number or a string holding one, such as " 800 ". A missing key, null, a boolean or
// blank text gives nothing.
std::optional<double> read_number(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    std::string t = trim(it->get<std::string>());
    if (t.empty()) return std::nullopt;
    // Decimal only (strtod would also take hexadecimal); infinities fail the finiteness test.
    for (char c : t)
      if (!(std::isdigit((unsigned char)c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
        return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // strtod stops at the first character it cannot use, so 1.2.3 and 12-3 leave a rest and are
    // refused.
    if (end != t.c_str() + t.size()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Halves round away from zero: 799.5 becomes 800, and 0.4 becomes 0. Large values stay floating
// point, because casting one beyond the int64 range is undefined.
Json whole_number(double v) {
  double r = std::round(v);
  if (r < 9.2e18) return Json(std::int64_t(r));
  return Json(r);
}

Result<Bytes> read_all(const fs::path& path) {
  auto f = open_regular_file(path);
  if (!f) return Err{f.error()};
  Bytes out;
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f->get())) > 0) out.insert(out.end(), buf, buf + n);
  // fread returns 0 both at the end and on an error, so the two are told apart here.
  if (std::ferror(f->get())) return Err{fmt::format("{} (os error {})", std::strerror(EIO), EIO)};
  return out;
}

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// mgr has to stay the first member: libjpeg hands back a pointer to it, which jpeg_fail casts to
// the whole struct.
struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};
// error_exit must not return to libjpeg. The default handler ends the process; this one keeps the
// message and jumps back to the setjmp in image_pixel_size.
void jpeg_fail(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
  cinfo->err->format_message(cinfo, e->text);
  std::longjmp(e->jump, 1);
}

// write may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted by a
// signal is simply repeated.
Status write_fd(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{os_error(errno)};
    }
    done += std::size_t(n);
  }
  // Forces the data to disk before the caller renames the file over the old image.
  if (::fsync(fd) != 0) return Err{os_error(errno)};
  return ok_status();
}

}  // namespace

// A number becomes a percentage, 5 giving "5%" and 2.5 giving "2.5%". Text such as "12px" is kept
// without its outer white space and not checked further; anything else is "0".
std::string margin_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "0";
  if (it->is_number_integer()) return it->dump() + "%";
  if (it->is_number_float()) return it->dump() + "%";
  if (it->is_string()) {
    std::string t = trim(it->get<std::string>());
    return t.empty() ? "0" : t;
  }
  return "0";
}

std::optional<Json> normalize_board_config(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto w = read_number(value, "width"), h = read_number(value, "height");
  if (!w || !h || !std::isfinite(*w) || !std::isfinite(*h) || *w <= 0 || *h <= 0) return std::nullopt;
  Json out = Json::object();
  out["width"] = whole_number(*w);
  out["height"] = whole_number(*h);
  for (const char* k : {"top", "bottom", "left", "right"}) out[k] = margin_text(value, k);
  return out;
}

std::optional<Json> read_image_description_bytes(std::span<const std::uint8_t> image) {
  for (const auto& text : collect_description_texts(image)) {
    // With exceptions off, text that is not JSON comes back as discarded and the next one is
    // tried.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) continue;
    if (auto n = normalize_board_config(j)) return n;
  }
  return std::nullopt;
}

// An unreadable file and an image without a usable description both give nothing.
std::optional<Json> read_image_description(const fs::path& path) {
  auto bytes = read_all(path);
  if (!bytes) return std::nullopt;
  return read_image_description_bytes(*bytes);
}

// The extension picks the decoder, so a PNG named .jpg fails. Only header data is read; no pixels
// are decoded.
Result<std::pair<int, int>> image_pixel_size(const fs::path& path, std::span<const std::uint8_t> b) {
  if (auto st = check_declared_sizes(b); !st) return Err{st.error()};
  std::string ext = path.extension().string();
  for (auto& c : ext) c = char(std::tolower((unsigned char)c));
  if (ext == ".png") {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, b.data(), b.size())) return Err{img.message};
    std::pair<int, int> size{int(img.width), int(img.height)};
    // No finishing read follows, so libpng's state has to be freed here.
    png_image_free(&img);
    return size;
  }
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".jfif" || ext == ".jpe" || ext == ".pjpeg" || ext == ".pjp") {
    jpeg_decompress_struct c{};
    JpegErr err{};
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    // Set before the first libjpeg call that can fail. c starts zeroed, so destroying it also
    // works when jpeg_create_decompress itself failed.
    if (setjmp(err.jump)) {
      jpeg_destroy_decompress(&c);
      return Err{err.text};
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, b.data(), (unsigned long)b.size());
    jpeg_read_header(&c, TRUE);
    std::pair<int, int> size{int(c.image_width), int(c.image_height)};
    jpeg_destroy_decompress(&c);
    return size;
  }
  if (ext == ".webp") {
    int w = 0, h = 0;
    if (!WebPGetInfo(b.data(), b.size(), &w, &h)) return Err{"WebP 数据无效"};
    return std::pair<int, int>{w, h};
  }
  return Err{"无法从扩展名判断图片格式"};
}

// Accepts a single path component, so the joined path names an entry directly in the board folder:
// " a.png " becomes a.png, while ../a.png and sub/a.png are refused.
std::optional<std::string> bare_board_name(std::string_view name) {
  std::string t = trim(name);
  if (t.empty() || t == "." || t == ".." || t.find('/') != std::string::npos ||
      t.find('\\') != std::string::npos || t.find('\0') != std::string::npos)
    return std::nullopt;
  return t;
}

// A bad name, a missing file and an image without a description all answer null. The name is
// checked first, so an empty resource_base is an error only for an acceptable name.
Result<Json> board_image_config(const fs::path& resource_base, std::string_view name) {
  auto bare = bare_board_name(name);
  if (!bare) return Json(nullptr);
  if (resource_base.empty()) return Err{"无法定位棋盘图片: 无法确定资源目录"};
  fs::path path = resource_base / fs::u8path(std::string(kBoardFolderRelative)) / fs::u8path(*bare);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Json(nullptr);
  auto found = read_image_description(path);
  return found ? *found : Json(nullptr);
}

Result<std::string> board_image_write_config(const fs::path& resource_base, std::string_view name,
                                             const Json& config, const WriteBytesHook& write_hook) {
  auto bare = bare_board_name(name);
  if (!bare) return Err{kBadBoardNameText};
  if (resource_base.empty()) return Err{"无法定位棋盘图片: 无法确定资源目录"};
  fs::path path = resource_base / fs::u8path(std::string(kBoardFolderRelative)) / fs::u8path(*bare);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Err{kBoardNotInFolderText};
  if (!config.is_object()) return Err{kConfigNotObjectText};

  // A failed read is not reported yet, because the message depends on whether the bytes are first
  // needed for the size or for the rewrite.
  auto bytes = read_all(path);
  Json cfg = config;
  auto positive_number = [&](const char* k) {
    auto it = cfg.find(k);
    return it != cfg.end() && it->is_number() && it->get<double>() > 0;
  };
  // Only JSON numbers count, so a width of "800" as text is treated as missing. If either side is
  // missing or not positive, both are taken from the picture.
  if (!positive_number("width") || !positive_number("height")) {
    if (!bytes) return Err{"读取图片尺寸失败: " + bytes.error()};
    auto size = image_pixel_size(path, *bytes);
    if (!size) return Err{"读取图片尺寸失败: " + size.error()};
    cfg["width"] = size->first;
    cfg["height"] = size->second;
  }
  auto norm = normalize_board_config(cfg);
  // A width or height that rounds to 0 could never be read back: refuse before writing.
  if (!norm || (*norm)["width"].get<double>() <= 0 || (*norm)["height"].get<double>() <= 0)
    return Err{kConfigInvalidText};
  std::string text = norm->dump();

  if (!bytes) return Err{"读取图片失败: " + bytes.error()};
  auto rewritten = write_image_description(*bytes, text);
  if (!rewritten) return Err{rewritten.error()};

  // The new image goes to a temporary file beside the old one, is read back there and only
  // then replaces the image.
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp fills in the XXXXXX and creates the file. Being in the same folder keeps the later
  // rename within one file system, where it replaces the image in one step.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Err{"写入图片失败: " + os_error(errno)};
  fs::path tmp = tmpl;
  struct stat st{};
  // mkstemp gives access to the owner alone, so the old image's permission bits are carried over.
  if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  // A hook replaces write_fd completely, its fsync included; the descriptor is still closed here.
  Status wrote = write_hook ? write_hook(fd, *rewritten) : write_fd(fd, *rewritten);
  ::close(fd);
  if (!wrote) {
    fs::remove(tmp, ec);
    return Err{"写入图片失败: " + wrote.error()};
  }
  auto back = read_image_description(tmp);
  if (!back) {
    fs::remove(tmp, ec);
    return Err{kReadBackFailedText};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since removing the file may change errno.
    int e = errno;
    fs::remove(tmp, ec);
    return Err{"写入图片失败: " + os_error(e)};
  }
  // Shows what was read back from the temporary file, not the configuration passed in.
  return "已写入；复核读回：" + back->dump();
}

}  // namespace zentho::skins
