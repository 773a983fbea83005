/*
 * Turns picked files into installed skins, with one outcome per file. A board image goes straight
 * to the shared image importer, while a piece archive is read whole into memory and handed to the
 * ZIP or the 7Z reader. Both readers open the archive twice: a first pass collects entry names so
 * the piece set can be chosen, and a second pass, matched to the first by entry position, extracts
 * the chosen images. Each extracted image passes the size and decode checks before anything is
 * written. The set then goes to a staging folder that is renamed into place, so a failure up to
 * that point leaves no visible skin.
 */
#include "skins/skin_import.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "common/regular_file.h"
#include "common/utf8.h"
#include "files/chess_file.h"
#include "records/legacy_text.h"
#include "skins/archive_reader.h"
#include "skins/piece_set.h"
#include "skins/skin_download.h"
#include "skins/skin_images.h"

namespace zentho::skins {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// One extracted piece, checked and ready to write. The file name is the target name from the
// chosen set, not the path the entry had in the archive.
struct PieceImage {
  std::string file_name;
  Bytes bytes;
};

// Code page 437, bytes 0x80 … 0xFF.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x25A0, 0x00A0};

std::string decode_cp437(std::string_view raw) {
  std::string out;
  // The loop variable is unsigned so that high bytes do not turn negative: 0x80 gives table index
  // 0 and 0xFF gives 127, the last slot.
  for (unsigned char c : raw) {
    if (c < 0x80) out += static_cast<char>(c);
    else records::append_utf8(out, kCp437High[c - 0x80]);
  }
  return out;
}

// The name of a ZIP entry: UTF-8 bytes as they are, else GBK (with a byte-order mark naming
// UTF-8 or UTF-16 instead), else the reader's own reading (code page 437 without the
// language-encoding flag; the raw bytes are not valid UTF-8 here).
std::string zip_entry_name(std::string_view raw) {
  if (is_valid_utf8(raw)) return std::string(raw);
  auto bytes = records::as_bytes(raw);
  std::string decoded;
  if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") decoded = records::decode_utf8_lossy(bytes.subspan(3));
  else if (raw.size() >= 2 && raw.substr(0, 2) == "\xFF\xFE") decoded = records::decode_utf16(bytes.subspan(2), true);
  else if (raw.size() >= 2 && raw.substr(0, 2) == "\xFE\xFF") decoded = records::decode_utf16(bytes.subspan(2), false);
  else decoded = records::decode_gbk(bytes);
  // U+FFFD in the result means some bytes did not fit the decoding tried. Code page 437 assigns a
  // character to every byte, so it works as the last resort.
  if (decoded.find("\xEF\xBF\xBD") == std::string::npos) return decoded;
  return decode_cp437(raw);
}

struct EntryInfo {
  std::string name;  // built name, folders ending in '/'
  // Unpacked size as declared by the archive; 0 stands both for an empty entry and for one that
  // declares no size.
  std::uint64_t size = 0;
  bool dir = false;
  bool link = false;  // symbolic or hard link
  bool encrypted = false;
};

// Appends one image to the set, or returns an error and leaves the set as it was. The running
// total includes the new bytes and is checked first, so an oversized set is refused before the
// costlier decode.
Status add_piece_image(std::vector<PieceImage>& set, const std::string& target_name, Bytes bytes) {
  std::uint64_t total = bytes.size();
  for (const auto& p : set) total += p.bytes.size();
  if (total > MAX_PIECE_SET_BYTES) return Err{"整套棋子图片不能超过 64 MB"};
  if (auto st = check_image_decodes(bytes); !st) return st;
  set.push_back({target_name, std::move(bytes)});
  return ok_status();
}

Result<std::vector<PieceImage>> read_zip_set(std::span<const std::uint8_t> data, SteadyTime start) {
  // libarchive may convert entry names through the current locale. Declared first, this object
  // lives through both passes below.
  Utf8LocaleScope utf8;
  // The position in this list is the entry's identity: the second pass counts headers in the same
  // order, so every header must add exactly one element, unwanted ones included.
  std::vector<EntryInfo> entries;
  {
    auto a = open_memory_archive(data, ArchiveFormat::Zip);
    if (!a) return Err{fmt::format("读取 ZIP 目录失败：{}", a.error())};
    std::size_t name_bytes = 0;
    for (;;) {
      archive_entry* e = nullptr;
      int r = archive_read_next_header(a->get(), &e);
      if (r == ARCHIVE_EOF) break;
      // libarchive's codes fall as severity rises, so a warning still yields a usable entry and
      // only worse results stop the import.
      if (r < ARCHIVE_WARN) {
        const char* what = entries.empty() ? "读取 ZIP 目录失败：{}" : "读取 ZIP 条目失败：{}";
        return Err{fmt::format(fmt::runtime(what), archive_error_text(a->get()))};
      }
      // Checked before adding, so an archive with exactly the maximum number of entries passes and
      // the next header is refused.
      if (entries.size() == MAX_ZIP_ENTRIES) return Err{"压缩包内文件过多，请只打包一套棋子"};
      const char* raw = archive_entry_pathname(e);
      std::string raw_name = raw ? raw : "";
      EntryInfo info;
      info.name = zip_entry_name(raw_name);
      auto type = archive_entry_filetype(e);
      info.dir = type == AE_IFDIR || (!raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\'));
      // Keeps the rule that folder names end in a slash, even when only the entry type marks it as
      // a folder.
      if (info.dir && (info.name.empty() || info.name.back() != '/')) info.name += '/';
      info.link = type == AE_IFLNK || archive_entry_hardlink(e) != nullptr;
      info.encrypted = archive_entry_is_encrypted(e) != 0;
      info.size = archive_entry_size_is_set(e) ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
      name_bytes += info.name.size();
      if (name_bytes > MAX_ZIP_NAME_BYTES) return Err{"压缩包文件名数据过大"};
      entries.push_back(std::move(info));
    }
  }
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(e.name);
  auto set = find_piece_set(names);
  if (!set) return std::move(set).take_error();
  // Entry index → position in the set's code order.
  std::map<std::size_t, std::size_t> wanted;
  // Finds the archive position of each chosen piece. When several entries share a name, the first
  // one is taken.
  for (std::size_t k = 0; k < set->size(); ++k) {
    const auto& f = (*set)[k];
    std::size_t i = 0;
    while (i < entries.size() && entries[i].name != f.entry_name) ++i;
    if (i == entries.size()) return Err{"无法定位棋子条目"};
    // Encryption, folder and link checks apply to the chosen entries alone, so an unrelated
    // encrypted or linked entry does not block the import.
    if (entries[i].encrypted) return Err{"棋子包已加密，请先解密再导入"};
    if (entries[i].dir || entries[i].link) return Err{"棋子图片不能是目录或链接"};
    wanted[i] = k;
  }
  // Slots follow the set's order, whatever order the archive stores the pieces in.
  std::vector<Bytes> data_by_code(set->size());
  std::vector<PieceImage> collected;
  auto a = open_memory_archive(data, ArchiveFormat::Zip);
  if (!a) return Err{fmt::format("读取 ZIP 目录失败：{}", a.error())};
  // Stops as soon as the last wanted entry has been read; headers after it are not visited again.
  for (std::size_t i = 0; i < entries.size() && !wanted.empty(); ++i) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a->get(), &e);
    // End of archive is a positive code and would slip past the severity test, so it is tested
    // separately. Here it means fewer headers than the first pass saw.
    if (r < ARCHIVE_WARN || r == ARCHIVE_EOF)
      return Err{fmt::format("读取 ZIP 条目失败：{}", archive_error_text(a->get()))};
    auto it = wanted.find(i);
    if (it == wanted.end()) continue;  // the seekable reader skips without inflating
    const auto& f = (*set)[it->second];
    // The reader names the method of the entry just opened in its format name, "ZIP 2.0 (xz)".
    const char* format = archive_format_name(a->get());
    if (format && std::strstr(format, "(xz)"))
      return Err{"不支持 ZIP 中的 XZ 压缩方式，请重新打包为标准 ZIP 或 7Z"};
    // The same start time is passed for every entry, so time measured from it accumulates over the
    // whole import instead of restarting per piece.
    auto bytes = read_archive_entry_bounded(a->get(), entries[i].size, true, start);
    if (!bytes) {
      // A method the reader cannot decode fails on the first read.
      if (bytes.error().rfind("解压条目失败：", 0) == 0)
        return Err{fmt::format("无法解压 ZIP 中的 {}：{}", f.entry_name, archive_error_text(a->get()))};
      // Errors without that prefix already carry their own text and pass through unchanged.
      return std::move(bytes).take_error();
    }
    data_by_code[it->second] = std::move(*bytes);
    wanted.erase(it);
  }
  if (!wanted.empty()) return Err{"无法定位棋子条目"};
  // Checks run after all pieces are read, and the result keeps the set's order.
  for (std::size_t k = 0; k < set->size(); ++k)
    if (auto st = add_piece_image(collected, (*set)[k].target_name, std::move(data_by_code[k])); !st)
      return std::move(st).take_error();
  return collected;
}

Result<std::vector<PieceImage>> read_7z_set(std::span<const std::uint8_t> data, SteadyTime start) {
  Utf8LocaleScope utf8;
  constexpr const char* kHeaderFail = "读取 7Z 失败（加密包请先解密）：{}";
  std::vector<std::string> names;
  {
    auto a = open_memory_archive(data, ArchiveFormat::SevenZip);
    if (!a) return Err{fmt::format(fmt::runtime(kHeaderFail), a.error())};
    // Sums the declared sizes of all entries, not just the pieces, because the second pass may
    // have to decode the others too.
    std::uint64_t total = 0;
    std::size_t name_bytes = 0;
    for (;;) {
      archive_entry* e = nullptr;
      int r = archive_read_next_header(a->get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return Err{fmt::format(fmt::runtime(kHeaderFail), archive_error_text(a->get()))};
      if (names.size() == MAX_ZIP_ENTRIES) return Err{fmt::format(fmt::runtime(kHeaderFail), "条目超过 4096 个")};
      // Unlike the ZIP reader, a link anywhere in the archive refuses the whole import.
      if (archive_entry_filetype(e) == AE_IFLNK || archive_entry_hardlink(e) != nullptr)
        return Err{"不支持含删除标记或文件链接的棋子包"};
      std::uint64_t size = archive_entry_size_is_set(e) ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
      // Comparing with the remaining room avoids overflow from a huge declared size. The total
      // never exceeds the limit, so the subtraction cannot wrap: with 100 of 128 MB used, an entry
      // of 28 MB passes and a larger one is refused.
      if (size > MAX_7Z_UNPACKED_BYTES - total) return Err{"压缩包展开数据超过 128 MB"};
      total += size;
      const char* utf8_name = archive_entry_pathname_utf8(e);
      const char* raw = utf8_name ? utf8_name : archive_entry_pathname(e);
      std::string name = to_valid_utf8(raw ? raw : "");
      // The limit counts UTF-8 bytes, not characters.
      if (name.size() > 16384) return Err{fmt::format(fmt::runtime(kHeaderFail), "条目名称过长")};
      name_bytes += name.size();
      if (name_bytes > MAX_ZIP_NAME_BYTES) return Err{fmt::format(fmt::runtime(kHeaderFail), "条目名称数据过大")};
      if (archive_entry_filetype(e) == AE_IFDIR && (name.empty() || name.back() != '/')) name += '/';
      names.push_back(std::move(name));
    }
  }
  auto set = find_piece_set(names);
  if (!set) return std::move(set).take_error();
  std::map<std::string, std::string> wanted;  // entry name → target name
  for (const auto& f : *set) wanted.emplace(f.entry_name, f.target_name);
  std::vector<PieceImage> collected;
  auto a = open_memory_archive(data, ArchiveFormat::SevenZip);
  if (!a) return Err{fmt::format(fmt::runtime(kHeaderFail), a.error())};
  // Solid blocks reach an entry only through the ones before it: every entry is decoded once,
  // in order, and what is not wanted is drained under the same limits.
  for (std::size_t i = 0; i < names.size() && !wanted.empty(); ++i) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a->get(), &e);
    if (r < ARCHIVE_WARN || r == ARCHIVE_EOF)
      return Err{fmt::format("解压 7Z 失败：{}", archive_error_text(a->get()))};
    std::uint64_t size = archive_entry_size_is_set(e) ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
    // Uses the name stored by the first pass, so the lookup compares exactly the strings the piece
    // set was chosen from.
    auto it = wanted.find(names[i]);
    bool keep = it != wanted.end();
    // Folders carry no data. If a chosen name turned out to be a folder it would stay in the
    // wanted map and fail the check after the loop.
    if (archive_entry_filetype(e) == AE_IFDIR) continue;
    auto bytes = read_archive_entry_bounded(a->get(), size, keep, start);
    if (!bytes) {
      if (bytes.error().rfind("解压条目失败：", 0) == 0)
        return Err{fmt::format("解压 7Z 失败：{}", archive_error_text(a->get()))};
      return Err{fmt::format("解压 7Z 失败：{}", bytes.error())};
    }
    if (keep) {
      // Copied before the erase, which destroys the map node holding the string. Once erased, a
      // later entry of the same name is drained like any unwanted one.
      std::string target = it->second;
      wanted.erase(it);
      if (auto st = add_piece_image(collected, target, std::move(*bytes)); !st)
        return Err{fmt::format("解压 7Z 失败：{}", st.error())};
    }
  }
  // Anything left here was chosen but never extracted, and a partial set is not returned. On
  // success the images are in archive order, not the set's order.
  if (!wanted.empty()) return Err{"7Z 中部分棋子未能读取，未安装任何文件"};
  return collected;
}

Status write_whole_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // An existing file is overwritten, but a symbolic link as the last path component makes the open
  // fail.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Err{files::os_error_text(errno)};
  if (int e = write_all(fd, bytes)) {
    ::close(fd);
    return Err{files::os_error_text(e)};
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return Err{files::os_error_text(errno)};
  return ok_status();
}

// Writes the set into a hidden staging folder beside the new set's folder, then moves it in
// under the first free numbered name; a killed import leaves no half-written set.
Result<std::string> install_piece_images(const fs::path& kind_folder, const std::string& name,
                                         const std::vector<PieceImage>& set, const ImportSeams& seams) {
  std::error_code ec;
  fs::create_directories(kind_folder, ec);
  if (ec) return Err{fmt::format("无法写入棋子目录，请检查安装目录权限：{}", files::os_error_text(ec.value()))};
  sweep_stale_staging(kind_folder);
  // Staging inside the destination folder keeps both on one file system, which the rename below
  // requires.
  std::string templ = (kind_folder / ".import-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return Err{fmt::format("无法创建棋子皮肤目录：{}", files::os_error_text(errno))};
  // mkdtemp has filled in the template in place and made the folder accessible to its owner only;
  // the chmod then lets other users read the installed set.
  fs::path staging(templ);
  ::chmod(staging.c_str(), 0755);
  auto drop = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  for (const auto& image : set) {
    fs::path file = staging / image.file_name;
    // A supplied write function replaces the real one; its failure takes the same cleanup path.
    Status st = seams.write_file ? seams.write_file(file, image.bytes) : write_whole_file(file, image.bytes);
    if (!st) {
      drop();
      return Err{fmt::format("写入棋子皮肤失败：{}", st.error())};
    }
  }
  if (seams.at) seams.at("staged");
  // The rename itself tests whether the name is free, so no other process can take it between a
  // check and the move. If "A" exists, n = 2 tries "A（2）", and so on up to the attempt limit.
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    std::string folder = unique_skin_stem(name, n);
    fs::path target = kind_folder / fs::path(folder);
    int r = ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (r != 0 && errno == EINVAL) {
      // File systems without RENAME_NOREPLACE: claim the name with an empty folder, which a
      // rename may replace.
      if (::mkdir(target.c_str(), 0755) != 0) {
        if (errno == EEXIST) continue;
      } else {
        r = ::rename(staging.c_str(), target.c_str());
      }
    }
    // Returns the folder name and the first image's extension joined by "|||", for example
    // "A|||png". The set must not be empty, since its first element is read here.
    if (r == 0) return fmt::format("{}|||{}", folder, lower_file_extension(fs::path(set.front().file_name)));
    // "Not empty" can come from the fallback, when something was put into the claimed folder
    // before the rename; it counts as a taken name.
    if (errno == EEXIST || errno == ENOTEMPTY) continue;
    // Saved before the cleanup, whose own system calls may change errno.
    int e = errno;
    drop();
    return Err{fmt::format("无法创建棋子皮肤目录：{}", files::os_error_text(e))};
  }
  drop();
  return Err{kTooManySameNameText};
}

Result<std::string> import_piece_archive(const fs::path& kind_folder, const fs::path& path,
                                         const ImportSeams& seams) {
  // The extension alone picks the reader; the content is not used to tell ZIP from 7Z.
  std::string ext = lower_file_extension(path);
  if (ext != "zip" && ext != "7z") return Err{"棋子请选择 ZIP 或 7Z 压缩包"};
  auto name = sanitize_skin_name(path);
  if (!name) return std::move(name).take_error();
  // Taken before the file is read, so loading the archive counts towards the elapsed time too.
  SteadyTime start = Clock::now();
  bool zip = ext == "zip";
  bool too_large = false;
  auto read = read_file_capped(path, MAX_SKIN_SOURCE_BYTES, &too_large);
  // Tested before the general read failure so that an oversized file gets the message about the
  // limit.
  if (too_large) return Err{"请选择不超过 64 MB 的本地文件，不支持文件夹"};
  if (!read) return Err{fmt::format(fmt::runtime(zip ? "无法打开 ZIP：{}" : "无法打开 7Z：{}"), read.error())};
  Bytes& data = *read;
  auto set = zip ? read_zip_set(data, start) : read_7z_set(data, start);
  if (!set) return std::move(set).take_error();
  // The images own their bytes, so the archive buffer can be released before writing starts. It
  // must stay alive until the reader returns, because the reader works on a view of it.
  data.clear();
  data.shrink_to_fit();
  return install_piece_images(kind_folder, *name, *set, seams);
}

}  // namespace

SkinImportOutcome import_skin_path(std::string_view kind, const fs::path& kind_folder, const fs::path& path,
                                   const ImportSeams& seams) {
  SkinImportOutcome out{outcome_file_name(path), std::nullopt, std::nullopt};
  auto finish = [&](Result<std::string> r) {
    if (r) out.value = std::move(*r);
    else out.error = r.error();
    return out;
  };
  struct stat st {};
  // Must come before stat: a C string ends at the first NUL, so a shortened, different path would
  // be examined.
  if (path_has_nul(path)) return finish(Err{fmt::format("无法读取原文件：{}", kPathHasNulText)});
  if (::stat(path.c_str(), &st) != 0)
    return finish(Err{fmt::format("无法读取原文件：{}", files::os_error_text(errno))});
  // stat follows symbolic links, so a link to a regular file is accepted. The size is only a
  // snapshot, and the archive import applies the same limit again while reading.
  if (!S_ISREG(st.st_mode) || std::uintmax_t(st.st_size) > MAX_SKIN_SOURCE_BYTES)
    return finish(Err{"请选择不超过 64 MB 的本地文件，不支持文件夹"});
  // Every kind other than "board" is handled as a piece archive.
  if (kind == "board") return finish(import_board_image(kind_folder, path));
  return finish(import_piece_archive(kind_folder, path, seams));
}

// Outcomes match the input paths in number and order; a file that fails records its error and the
// rest are still imported.
std::vector<SkinImportOutcome> import_skin_files(SkinKind kind, const std::vector<fs::path>& paths,
                                                 const fs::path& root, const ImportSeams& seams) {
  std::vector<SkinImportOutcome> out;
  out.reserve(paths.size());
  const char* text = kind == SkinKind::Board ? "board" : "piece";
  for (const auto& p : paths) out.push_back(import_skin_path(text, root, p, seams));
  return out;
}

}  // namespace zentho::skins
