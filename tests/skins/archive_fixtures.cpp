/*
 * Builds archives in memory with libarchive and prepares sets of piece images to put into them.
 * make_archive writes the items one by one, and libarchive passes the finished blocks to append,
 * which extends the output vector. piece_set_items returns the same item type, so its list can go
 * straight into make_archive or be extended first.
 */
#include "archive_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <stdexcept>

#include "image_fixtures.h"

namespace zentho::testing {

// The colour letter comes first, which piece_set_items relies on when it replaces 'w'.
const std::vector<std::string> kPieceCodes = {"ba", "bb", "bc", "bk", "bn", "bp", "br",
                                              "wa", "wb", "wc", "wk", "wn", "wp", "wr"};

namespace {
// `out` is the pointer given to archive_write_open2. Returning n tells libarchive that the whole
// block was taken.
la_ssize_t append(archive*, void* out, const void* buf, size_t n) {
  auto* v = static_cast<Bytes*>(out);
  auto* p = static_cast<const std::uint8_t*>(buf);
  v->insert(v->end(), p, p + n);
  return static_cast<la_ssize_t>(n);
}
}  // namespace

Bytes make_archive(const std::string& format, const std::vector<ArchiveItem>& items,
                   const std::string& seven_zip_compression) {
  Bytes out;
  archive* a = archive_write_new();
  if (format == "zip") archive_write_set_format_zip(a);
  else if (format == "tar") archive_write_set_format_pax_restricted(a);
  else archive_write_set_format_7zip(a);
  if (format != "zip" && !seven_zip_compression.empty())
    archive_write_set_format_option(a, "7zip", "compression", seven_zip_compression.c_str());
  // Keeps libarchive from padding the last block, so the bytes end where the archive does.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open2(a, &out, nullptr, append, nullptr, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    switch (it.type) {
      case ArchiveItem::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size belongs to the header and has to be set before that is written.
        archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
        break;
      case ArchiveItem::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case ArchiveItem::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, it.target.c_str());
        break;
      case ArchiveItem::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_hardlink(e, it.target.c_str());
        // A hard link carries no data of its own, just the name of its target.
        archive_entry_set_size(e, 0);
        break;
    }
    // Warnings pass; results below ARCHIVE_WARN, failed or fatal, throw.
    if (archive_write_header(a, e) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
    if (it.type == ArchiveItem::File && !it.data.empty()) archive_write_data(a, it.data.data(), it.data.size());
    archive_entry_free(e);
  }
  // Closing flushes the remaining blocks through append, so `out` is complete only after this
  // call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<ArchiveItem> piece_set_items(const std::string& folder, const std::string& ext, char red) {
  std::vector<ArchiveItem> items;
  // Encoded once and copied into all the items. Any extension other than "jpg" gets PNG bytes.
  Bytes img = ext == "jpg" ? make_jpeg(4, 4) : make_png(4, 4);
  for (const auto& code : kPieceCodes) {
    std::string c = code;
    if (c[0] == 'w') c[0] = red;
    // The folder must bring its own slash: "set/" with "wk" and red 'r' gives "set/rk.png".
    items.push_back({ArchiveItem::File, folder + c + "." + ext, img, ""});
  }
  return items;
}

}  // namespace zentho::testing
