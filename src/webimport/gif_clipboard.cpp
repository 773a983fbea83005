/*
 * Checks a GIF held in memory, stores it as a new file in the cache folder and then offers both
 * the bytes and the file path to the clipboard. The check feeds the bytes to giflib through a
 * small in-memory reader. The clipboard is called last, after the file is completely written and
 * closed, so the path it receives names a finished file.
 */
#include "webimport/gif_clipboard.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

namespace zentho::webimport {

namespace {

struct MemoryReader {
  const std::vector<std::uint8_t>* bytes;
  std::size_t at = 0;
};

// giflib's read callback. `at` never passes the size, so the subtraction cannot wrap; at the end
// it returns fewer bytes than asked, which giflib treats as a read failure.
int read_memory(GifFileType* gif, GifByteType* out, int n) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  std::size_t left = r->bytes->size() - r->at;
  std::size_t take = std::min<std::size_t>(left, static_cast<std::size_t>(n));
  std::memcpy(out, r->bytes->data() + r->at, take);
  r->at += take;
  return static_cast<int>(take);
}

// Reads the header and every block up to the first image descriptor, decoding no frame.
std::optional<std::string> check_gif(const std::vector<std::uint8_t>& bytes) {
  MemoryReader reader{&bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, read_memory, &error);
  if (!gif) return std::string(GifErrorString(error));
  std::optional<std::string> fault;
  for (bool done = false; !done && !fault;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
      fault = GifErrorString(gif->Error);
      break;
    }
    switch (type) {
      case IMAGE_DESC_RECORD_TYPE:
        if (DGifGetImageDesc(gif) == GIF_ERROR) fault = GifErrorString(gif->Error);
        done = true;
        break;
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* ext = nullptr;
        if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) {
          fault = GifErrorString(gif->Error);
          break;
        }
        // An extension's data blocks must be read to the end, where giflib sets `ext` to null,
        // before the next record type can be read.
        while (ext) {
          if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) {
            fault = GifErrorString(gif->Error);
            break;
          }
        }
        break;
      }
      case TERMINATE_RECORD_TYPE:
        done = true;
        break;
      default:
        fault = "unknown GIF record";
    }
  }
  int close_error = 0;
  // Reached on each path after a successful open, so the handle is released even when a fault was
  // found.
  DGifCloseFile(gif, &close_error);
  return fault;
}

// One generator per thread, so no lock is needed.
std::uint64_t random_u64() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

Result<std::filesystem::path> put_gif_file_on_clipboard(const std::vector<std::uint8_t>& bytes,
                                                        const std::filesystem::path& cache_folder, Clipboard* clipboard) {
  // A GIF stream ends with the trailer byte 0x3B. check_gif stops at the first image and would not
  // notice a cut-off end.
  if (bytes.empty() || bytes.back() != 0x3B) return Err{"GIF 数据不完整"};
  if (auto fault = check_gif(bytes)) return Err{fmt::format("无效的 GIF：{}", *fault)};
  if (!clipboard) return Err{"复制 GIF 失败：没有可用的剪贴板"};
  std::error_code ec;
  std::filesystem::create_directories(cache_folder, ec);
  if (ec) return Err{fmt::format("无法创建 GIF 缓存：{}", ec.message())};
  std::filesystem::path file = cache_folder / fmt::format("Zentho_{:016x}.gif", random_u64());
  // O_EXCL makes an existing name an error instead of overwriting a file that an earlier copy may
  // still refer to.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Err{fmt::format("无法创建 GIF 缓存文件：{}", std::strerror(errno))};
  std::size_t done = 0;
  int write_error = 0;
  // write may take only part of the data or be interrupted, so the loop continues from `done`; a
  // result of 0 counts as EIO, which keeps it from looping forever.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a late write failure, but an earlier error takes precedence.
  if (::close(fd) != 0 && !write_error) write_error = errno;
  if (write_error) return Err{fmt::format("写入 GIF 缓存失败：{}", std::strerror(write_error))};
  if (auto fault = clipboard->write_gif(bytes, file.string())) return Err{fmt::format("复制 GIF 失败：{}", *fault)};
  return file;
}

}  // namespace zentho::webimport
