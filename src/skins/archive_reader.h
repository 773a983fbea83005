#pragma once
// libarchive readers over in-memory archives, shared by the piece-set import and the skin
// installation: one reader per pass, names read as UTF-8, entry data read in bounded chunks.

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace zentho::skins {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

enum class ArchiveFormat { Zip, SevenZip, Any };

// A reader of `data` (which must outlive it) for one format; "Any" takes every format and
// filter libarchive knows. Errors carry libarchive's text.
Result<ArchiveReader> open_memory_archive(std::span<const std::uint8_t> data, ArchiveFormat format);

// libarchive's error text of the reader, or a fallback.
std::string archive_error_text(archive* a);

// While alive, the calling thread's locale is C.UTF-8, so libarchive converts the names it
// knows the encoding of into UTF-8 and passes other names on as their raw bytes.
class Utf8LocaleScope {
 public:
  Utf8LocaleScope();
  ~Utf8LocaleScope();
  Utf8LocaleScope(const Utf8LocaleScope&) = delete;
  Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

 private:
  locale_t loc_ = nullptr;
  locale_t old_ = nullptr;
};

// The entry data of the current entry, read in ENTRY_READ_CHUNK pieces against its declared
// size and the deadline counted from `start`. `keep` returns the data (at most
// MAX_PIECE_IMAGE_BYTES); otherwise it is drained (at most MAX_DRAINED_ENTRY_BYTES).
using SteadyTime = std::chrono::steady_clock::time_point;
Result<std::vector<std::uint8_t>> read_archive_entry_bounded(archive* a, std::uint64_t declared, bool keep,
                                                             SteadyTime start);

}  // namespace zentho::skins
