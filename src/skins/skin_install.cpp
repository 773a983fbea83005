/*
 * Turns downloaded bytes into an installed skin. A board image is checked first, written in full
 * to a hidden temporary file and renamed over its target. A piece archive is unpacked into a
 * hidden staging folder, tested for images and then exchanged with the folder of the old set. Both
 * routes sweep stale staging entries before they create their own, and keep temporaries inside the
 * skin folder so that the last step is a rename. Errors are returned as texts and not logged on
 * the way.
 */
#include "skins/skin_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "common/log_target.h"
#include "files/chess_file.h"
#include "records/result_text.h"
#include "skins/archive_reader.h"
#include "skins/skin_images.h"
#include "skins/skin_import.h"

namespace zentho::skins {

namespace {

constexpr const char* kLogTarget = "zentho_lib::skin_market";
constexpr std::uint64_t kBoardInstallDecodeMemory = 536870912;

std::shared_ptr<spdlog::logger> market_log() { return target_logger(kLogTarget); }

std::string sys(int code) { return files::os_error_text(code); }
std::string shown(const fs::path& p) { return files::path_text(p); }

// Milliseconds since 1970, 0 before it.
std::uint64_t install_stamp() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The count is signed; a clock set before 1970 would otherwise wrap to a huge number in the
  // cast.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// An empty string does not count as dots, so it gets the empty-name message in
// install_piece_archive instead.
bool only_dots(std::string_view s) { return !s.empty() && s.find_first_not_of('.') == std::string_view::npos; }

// Works on a normalised copy: "..\x.png" becomes "../x.png" and is refused, and so is "C:/x.png"
// for its colon. "a..b/k.png" passes, because only a whole part ".." counts.
bool entry_name_safe(std::string_view entry) {
  std::string norm(records::trim_unicode(entry));
  for (char& c : norm)
    if (c == '\\') c = '/';
  return !norm.empty() && norm.front() != '/' && norm.find(':') == std::string::npos && !has_dotdot_part(norm);
}

// Closing finishes what the disk writer has deferred, then the handle is freed. As a deleter it
// also runs on the early returns of extract_into.
struct WriteDiskFree {
  void operator()(archive* a) const {
    archive_write_close(a);
    archive_write_free(a);
  }
};

// Unpacks every entry of `data` below `dir`: folders and regular files only, each name tested,
// no entry written through a link or outside `dir`, under the entry, size and time limits.
Status extract_into(std::span<const std::uint8_t> data, const fs::path& dir) {
  // libarchive converts entry names through the current locale, so this scope opens before the
  // reader and lasts until the final entry.
  Utf8LocaleScope utf8;
  auto start = std::chrono::steady_clock::now();
  auto reader = open_memory_archive(data, ArchiveFormat::Any);
  if (!reader) return Err{fmt::format("解压失败: {}", reader.error())};
  std::unique_ptr<archive, WriteDiskFree> disk(archive_write_disk_new());
  // Every name is tested before it is joined to `dir`, so the joined path is absolute by design;
  // the writer still refuses ".." and any link on the way.
  archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                 ARCHIVE_EXTRACT_NO_OVERWRITE);
  std::size_t count = 0;
  // Counts bytes actually read over all entries; the sizes declared in the headers are never added
  // to it.
  std::uint64_t total = 0;
  std::uint8_t chunk[ENTRY_READ_CHUNK];
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(reader->get(), &e);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes grow more negative with severity, so this lets warnings through and stops
    // on failed or fatal results.
    if (r < ARCHIVE_WARN) return Err{fmt::format("解压失败: {}", archive_error_text(reader->get()))};
    if (++count > MAX_ZIP_ENTRIES) return Err{"压缩包内文件过多，请只打包一套棋子"};
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    auto type = archive_entry_filetype(e);
    // One bad entry rejects the whole archive. Links are refused since a later entry could be
    // written through them, and a missing name, turned into "" above, fails the name test.
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(e) || archive_entry_symlink(e) ||
        !entry_name_safe(name))
      return Err{kSuspiciousArchiveText};
    std::uint64_t declared = archive_entry_size_is_set(e) ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
    // Subtracting avoids the overflow that total + declared could hit, and total never exceeds the
    // limit here. With 100 MiB read, 28 MiB remain, so a declared 30 MiB is refused before
    // anything of it is written. An entry without a size passes as 0 and is caught by the count of
    // real bytes below.
    if (declared > MAX_7Z_UNPACKED_BYTES - total) return Err{"压缩包展开数据超过 128 MB"};
    archive_entry_set_pathname(e, (dir / fs::path(name)).c_str());
    // Fixed modes replace the archived ones, so no executable or read-only bit is taken from the
    // archive.
    archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
    archive_entry_unset_mtime(e);
    if (archive_write_header(disk.get(), e) < ARCHIVE_WARN)
      return Err{fmt::format("解压失败: {}", archive_error_text(disk.get()))};
    if (type == AE_IFREG) {
      for (;;) {
        // The clock is read before each chunk of at most 8192 bytes, so one very long entry is
        // stopped midway too.
        if (std::chrono::steady_clock::now() - start > PIECE_IMPORT_DEADLINE) return Err{"解压超时，已停止导入"};
        la_ssize_t n = archive_read_data(reader->get(), chunk, sizeof chunk);
        if (n < 0) return Err{fmt::format("解压失败: {}", archive_error_text(reader->get()))};
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > MAX_7Z_UNPACKED_BYTES) return Err{"压缩包展开数据超过 128 MB"};
        if (archive_write_data(disk.get(), chunk, static_cast<std::size_t>(n)) < 0)
          return Err{fmt::format("解压失败: {}", archive_error_text(disk.get()))};
      }
    }
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN)
      return Err{fmt::format("解压失败: {}", archive_error_text(disk.get()))};
  }
  if (count == 0) return Err{kSuspiciousArchiveText};
  return ok_status();
}

// Puts `source` at `target`: one atomic exchange when something is there already (the old
// content then sits at `source`), a plain move otherwise.
Status swap_into_place(const fs::path& source, const fs::path& target, const fs::path& aside) {
  // The exchange needs both paths to exist, so a first installation falls through with ENOENT.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return ok_status();
  int e = errno;
  if (e == ENOENT) {
    // NOREPLACE makes the move fail if a target has appeared since the exchange was tried. EINVAL
    // means the flag is not supported here, and a plain rename takes over.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return ok_status();
    e = errno;
    if (e != EINVAL) return Err{sys(e)};
    if (::rename(source.c_str(), target.c_str()) == 0) return ok_status();
    return Err{sys(errno)};
  }
  if (e != EINVAL) return Err{sys(e)};
  // No exchange on this file system: the old set goes aside, the new one in, the old one back
  // when that fails.
  if (::rename(target.c_str(), aside.c_str()) != 0) return Err{sys(errno)};
  if (::rename(source.c_str(), target.c_str()) != 0) {
    // Saved before the rollback, whose own rename may overwrite errno.
    int moved = errno;
    ::rename(aside.c_str(), target.c_str());
    return Err{sys(moved)};
  }
  // Parks the old set at the source path, as an exchange would, so that the caller's cleanup
  // deletes it with the staging folder. If that move fails it is removed here.
  if (::rename(aside.c_str(), source.c_str()) != 0) {
    std::error_code ignored;
    fs::remove_all(aside, ignored);
  }
  return ok_status();
}

}  // namespace

bool archive_entries_are_safe(const std::vector<std::string>& entries) {
  if (entries.empty()) return false;
  for (const auto& e : entries)
    if (!entry_name_safe(e)) return false;
  return true;
}

Result<std::string> install_board_bytes(const fs::path& board_dir, std::string_view folder_name,
                                        std::string_view url, const std::optional<std::string>& url_ext,
                                        std::span<const std::uint8_t> bytes, const InstallSeams& seams) {
  std::string format_ext = image_signature_extension(bytes);
  if (format_ext.empty()) return Err{fmt::format("不是有效图片（{}）: {}", url, "无法识别的图片格式")};
  if (auto st = check_image_decodes(bytes, INT_MAX, kBoardInstallDecodeMemory); !st) {
    std::string why = st.error();
    // Keeps only the part after the first full-width colon: "a：b" gives "b". The colon takes
    // several bytes in UTF-8, hence the length of the literal and not 1.
    if (auto cut = why.find("："); cut != std::string::npos) why = why.substr(cut + std::string_view("：").size());
    return Err{fmt::format("图片无法解码（{}）: {}", url, why)};
  }
  // The URL's extension wins over the detected one: PNG bytes with url_ext "jpg" are stored as
  // ".jpg". The market list looks for a board under the extension of its URL.
  std::string file = fmt::format("{}.{}", folder_name, url_ext ? *url_ext : format_ext);
  fs::path target = board_dir / fs::path(file);
  std::error_code ec;
  fs::create_directories(board_dir, ec);
  if (ec) return Err{fmt::format("创建目录失败（{}）: {}", shown(board_dir), sys(ec.value()))};
  sweep_stale_staging(board_dir);
  // The leading dot and ".tmp-" are what sweep_stale_staging looks for. mkstemp replaces the six X
  // in this buffer, so temp then holds the real path.
  std::string temp = (board_dir / fs::path("." + file + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return Err{fmt::format("写入失败（{}）: {}", shown(target), sys(errno))};
  // Takes the code as an argument, so errno is read before unlink can change it.
  auto failed = [&](int code) -> Result<std::string> {
    ::unlink(temp.c_str());
    return Err{fmt::format("写入失败（{}）: {}", shown(target), sys(code))};
  };
  ::fchmod(fd, 0644);
  if (int e = write_all(fd, bytes)) {
    ::close(fd);
    return failed(e);
  }
  // The data must be on disk before the rename, or a power loss could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return failed(errno);
  if (seams.at) seams.at("written");
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(errno);
  return file;
}

Result<std::string> install_piece_archive(const fs::path& piece_dir, std::string_view folder_name,
                                          std::span<const std::uint8_t> archive_bytes,
                                          const std::function<bool(const fs::path&)>& has_image,
                                          const InstallSeams& seams) {
  // "." would make the piece folder itself the target, and ".." its parent.
  if (only_dots(folder_name)) return Err{kDotOnlySkinNameText};
  // The length 2 is needed to include the NUL, where the literal would otherwise end. A NUL in the
  // name would cut the path short in c_str().
  if (folder_name.empty() || folder_name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return Err{"皮肤名不能为空"};
  std::error_code ec;
  fs::create_directories(piece_dir, ec);
  if (ec) return Err{fmt::format("创建目录失败（{}）: {}", shown(piece_dir), sys(ec.value()))};
  sweep_stale_staging(piece_dir);
  std::uint64_t stamp = install_stamp();
  fs::path staging = piece_dir / fs::path(fmt::format(".unzip-{}-{}", stamp, folder_name));
  fs::path aside = piece_dir / fs::path(fmt::format(".old-{}-{}", stamp, folder_name));
  fs::remove_all(staging, ec);
  if (::mkdir(staging.c_str(), 0755) != 0) return Err{fmt::format("创建临时目录失败: {}", sys(errno))};
  // Runs on success as well: after the swap the old set lies inside the staging folder and is
  // deleted with it.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{staging};

  if (auto st = extract_into(archive_bytes, staging); !st) return std::move(st).take_error();
  std::vector<fs::path> top;
  {
    fs::directory_iterator it(staging, ec);
    if (ec) return Err{fmt::format("读取解压结果失败: {}", sys(ec.value()))};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      top.push_back(it->path());
    }
  }
  fs::path source = staging;
  // An archive holding only "set/k.png" installs the content of "set"; one with "k.png" and
  // "q.png" on top uses the staging folder itself. symlink_status does not follow links, so only a
  // real folder qualifies.
  if (top.size() == 1 && fs::is_directory(fs::symlink_status(top.front(), ec))) source = top.front();
  if (!has_image(source)) return Err{kNoImageInArchiveText};
  if (seams.at) seams.at("extracted");
  fs::path target = piece_dir / fs::path(std::string(folder_name));
  if (source == staging) {
    // The whole top level is the set: move it out of the staging name as one folder.
    fs::path inner = staging / ".zentho-set";
    if (::mkdir(inner.c_str(), 0755) != 0) return Err{fmt::format("安装失败（{}）: {}", shown(target), sys(errno))};
    // The list was taken before the inner folder was made, so the loop does not try to move that
    // folder into itself.
    for (const auto& p : top)
      if (::rename(p.c_str(), (inner / p.filename()).c_str()) != 0)
        return Err{fmt::format("安装失败（{}）: {}", shown(target), sys(errno))};
    source = inner;
  }
  if (auto st = swap_into_place(source, target, aside); !st)
    return Err{fmt::format("安装失败（{}）: {}", shown(target), st.error())};
  if (seams.at) seams.at("swapped");
  return std::string(folder_name);
}

void log_skin_install_failure(SkinKind kind, std::string_view name, std::string_view error) {
  market_log()->warn("{}皮肤「{}」安装失败: {}", skin_folder_word(kind), name, error);
}

}  // namespace zentho::skins
