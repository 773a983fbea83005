/*
 * Opens archives held in memory through libarchive and reads single entries under size and time
 * limits. The caller moves the reader to an entry, then passes it to read_archive_entry_bounded
 * with the declared size.
 */
#include "skins/archive_reader.h"

#include <fmt/format.h>

#include "skins/skin_import.h"

namespace zentho::skins {

Result<ArchiveReader> open_memory_archive(std::span<const std::uint8_t> data, ArchiveFormat format) {
  ArchiveReader a(archive_read_new());
  if (!a) return Err{"无法创建解压器"};
  switch (format) {
    case ArchiveFormat::Zip:
      archive_read_support_format_zip_seekable(a.get());
      break;
    case ArchiveFormat::SevenZip:
      archive_read_support_format_7zip(a.get());
      break;
    case ArchiveFormat::Any:
      archive_read_support_format_all(a.get());
      archive_read_support_filter_all(a.get());
      break;
  }
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return Err{archive_error_text(a.get())};
  return a;
}

std::string archive_error_text(archive* a) {
  // Callers copy the text out while the reader lives, since libarchive's string belongs to it.
  const char* s = a ? archive_error_string(a) : nullptr;
  return s && *s ? std::string(s) : std::string("未知的解压错误");
}

// If the locale cannot be made, loc_ stays null and the thread keeps its own.
Utf8LocaleScope::Utf8LocaleScope() {
  loc_ = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (loc_) old_ = uselocale(loc_);
}

Utf8LocaleScope::~Utf8LocaleScope() {
  if (loc_) {
    // The old locale goes back first, as a locale in use must not be freed.
    uselocale(old_);
    freelocale(loc_);
  }
}

Result<std::vector<std::uint8_t>> read_archive_entry_bounded(archive* a, std::uint64_t declared, bool keep,
                                                             SteadyTime start) {
  std::uint64_t cap = keep ? MAX_PIECE_IMAGE_BYTES : MAX_DRAINED_ENTRY_BYTES;
  // Refused on the declared size alone, before reserve allocates that much.
  if (declared > cap) return Err{"压缩包展开数据过大（单枚棋子最多 8 MB）"};
  std::vector<std::uint8_t> out;
  if (keep) out.reserve(static_cast<std::size_t>(declared));
  std::uint8_t chunk[ENTRY_READ_CHUNK];
  std::uint64_t count = 0;
  for (;;) {
    // `start` comes from the caller, so several entries can share one time budget.
    if (std::chrono::steady_clock::now() - start > PIECE_IMPORT_DEADLINE) return Err{"解压超时，已停止导入"};
    la_ssize_t n = archive_read_data(a, chunk, sizeof chunk);
    if (n < 0) return Err{fmt::format("解压条目失败：{}", archive_error_text(a))};
    if (n == 0) break;
    count += static_cast<std::uint64_t>(n);
    // With 10 bytes declared, a total of 12 stops here and a total of 8 fails after the loop.
    if (count > declared) return Err{"条目大小与压缩包记录不符，已停止导入"};
    if (keep) out.insert(out.end(), chunk, chunk + n);
  }
  if (count != declared) return Err{"压缩包条目不完整，已停止导入"};
  if (!keep) out.clear();
  return out;
}

}  // namespace zentho::skins
