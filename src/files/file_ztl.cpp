// The ztl game-library file and the in-memory library.

#include "common/utf8.h"
#include "files/file_ztl.h"

#include "common/temp_file.h"

#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "files/chess_file.h"
#include "files/rooted_item.h"

namespace zentho::files {

namespace {

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Shared by the readers that work on bytes in memory, so a cut-off index and a cut-off game block
// read alike.
const char* const kEndOfData = "数据意外结束";

// stdio can fail without setting errno, and 0 would read as success, so EIO stands in for it.
std::string io_error() { return os_error_text(errno ? errno : EIO); }

// A library file opened for reading (regular files only).
Result<FilePtr> open_for_reading(const fs::path& path) {
  auto f = open_regular_file(path);
  if (!f) return Err{f.error()};
  // release hands the stream over to FilePtr, which from then on closes it with fclose.
  return FilePtr(f->release(), std::fclose);
}

// ---- positional encoding ----

void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
// The low byte goes first, whatever the machine's own order: 300 is 0x012C and is stored as 2C 01.
// The 32-bit and 64-bit writers follow the same rule.
void put_u16(Bytes& out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A text is its byte length in eight bytes and then the bytes, with no terminator: "ab" takes 10
// bytes. The length counts UTF-8 bytes, not characters.
void put_text(Bytes& out, std::string_view s) {
  put_u64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
// A tag byte keeps a missing text apart from an empty one: missing is the single byte 0, empty is
// 1 followed by a length of 0.
void put_opt_text(Bytes& out, const std::optional<std::string>& s) {
  if (!s) {
    put_u8(out, 0);
    return;
  }
  put_u8(out, 1);
  put_text(out, *s);
}

bool utf8_valid(std::string_view s) { return zentho::is_valid_utf8(s); }

// Reads the positional encoding front to back. pos_ never passes the end, because each read
// compares its size with remaining() before it moves; that also keeps the subtraction in
// remaining() from wrapping. The data is borrowed and must outlive the decoder.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  Result<std::uint64_t> uint(int width) {
    if (remaining() < static_cast<std::size_t>(width)) return Err{kEndOfData};
    std::uint64_t v = 0;
    // The mirror image of the put functions: byte i is shifted by 8 * i, so 2C 01 gives 44 + 256 =
    // 300. width may be at most 8, or the shift would leave the 64-bit value.
    for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + static_cast<std::size_t>(i)]) << (8 * i);
    pos_ += static_cast<std::size_t>(width);
    return v;
  }
  Result<std::string> text() {
    auto n = uint(8);
    if (!n) return Err{n.error()};
    // The length comes from the file, so it is compared with what is left before it is added to a
    // position or used to allocate. Adding first could overflow.
    if (*n > remaining()) return Err{kEndOfData};
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), static_cast<std::size_t>(*n));
    pos_ += static_cast<std::size_t>(*n);
    if (!utf8_valid(s)) return Err{"文本不是有效的 UTF-8"};
    return s;
  }
  Result<std::optional<std::string>> opt_text() {
    auto tag = uint(1);
    if (!tag) return Err{tag.error()};
    if (*tag == 0) return std::optional<std::string>();
    // A tag other than 0 or 1 means that the reader is out of step with the data, so decoding
    // stops instead of guessing.
    if (*tag != 1) return Err{"无效的可选值标记: " + std::to_string(*tag)};
    auto s = text();
    if (!s) return Err{s.error()};
    return std::optional<std::string>(std::move(*s));
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Leaves the enclosing function with the error, or declares var holding the value. It expands to
// several statements and two names, so it cannot be the body of an if without braces, and a name
// can be used once in a scope.
#define ZTL_TRY(var, expr)              \
  auto var##_r = (expr);                \
  if (!var##_r) return Err{var##_r.error()}; \
  auto var = std::move(*var##_r)

std::uint64_t now_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned time; 0
  // is used instead.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The size comes from the open descriptor, not from the path, so it belongs to the very file being
// read and the read position does not move. The largest value marks failure, and callers test for
// it.
std::uintmax_t file_size_of(std::FILE* f) {
  struct stat st{};
  if (::fstat(::fileno(f), &st) != 0) return static_cast<std::uintmax_t>(-1);
  return static_cast<std::uintmax_t>(st.st_size);
}

Status read_exact(std::FILE* f, std::uint64_t offset, std::uint8_t* out, std::size_t n) {
  // off_t is signed, so an offset beyond INT64_MAX would turn negative in the cast. A damaged file
  // can hold such an offset.
  if (offset > static_cast<std::uint64_t>(INT64_MAX) || ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0)
    return Err{io_error()};
  // An empty vector may have a null data pointer, so fread is not called for zero bytes.
  if (n == 0) return ok_status();
  std::size_t got = std::fread(out, 1, n, f);
  if (got != n) {
    // A short read has two causes that deserve different texts: a device error, or a file that
    // ends too early.
    if (std::ferror(f)) return Err{io_error()};
    return Err{"文件意外结束"};
  }
  return ok_status();
}

// Just A to Z are changed, independent of the locale, so the bytes of multi-byte UTF-8 characters
// stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// ---- ZtlInfo as JSON ----

namespace {

std::string json_type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

template <class T>
Result<T> json_unsigned(const nlohmann::json& v, const char* expected) {
  // The JSON type is tested, not the value, so 3.0 is refused as a floating-point number although
  // it is whole.
  if (!v.is_number_integer() && !v.is_number_unsigned())
    return Err{"invalid type: " + json_type_name(v) + ", expected " + expected};
  if (v.is_number_integer() && v.get<std::int64_t>() < 0)
    return Err{"invalid value: integer `" + v.dump() + "`, expected " + expected};
  std::uint64_t u = v.get<std::uint64_t>();
  // The range test comes before the narrowing cast: 70000 for a 16-bit field is refused, where the
  // cast alone would give 4464.
  if (u > std::numeric_limits<T>::max()) return Err{"invalid value: integer `" + v.dump() + "`, expected " + expected};
  return static_cast<T>(u);
}

}  // namespace

Result<ZtlInfo> ztl_info_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return Err{"invalid type: " + json_type_name(value) + ", expected struct ZtlInfo"};
  ZtlInfo info;
  // A missing version means 0, whatever default the struct carries.
  info.version = 0;
  auto it = value.find("name");
  if (it == value.end()) return Err{"missing field `name`"};
  if (!it->is_string()) return Err{"invalid type: " + json_type_name(*it) + ", expected a string"};
  info.name = it->get<std::string>();
  for (auto [key, field] : {std::pair<const char*, std::optional<std::string>*>{"author", &info.author},
                            {"description", &info.description}}) {
    auto f = value.find(key);
    // For author and description a null is the same as a missing key. The number fields further
    // down accept a missing key but refuse null.
    if (f == value.end() || f->is_null()) continue;
    if (!f->is_string()) return Err{"invalid type: " + json_type_name(*f) + ", expected a string"};
    *field = f->get<std::string>();
  }
  if (auto f = value.find("game_count"); f != value.end()) {
    auto v = json_unsigned<std::uint32_t>(*f, "u32");
    if (!v) return Err{v.error()};
    info.game_count = *v;
  }
  if (auto f = value.find("version"); f != value.end()) {
    auto v = json_unsigned<std::uint16_t>(*f, "u16");
    if (!v) return Err{v.error()};
    info.version = *v;
  }
  for (auto [key, field] : {std::pair<const char*, std::uint64_t*>{"created_at", &info.created_at},
                            {"updated_at", &info.updated_at}}) {
    auto f = value.find(key);
    if (f == value.end()) continue;
    auto v = json_unsigned<std::uint64_t>(*f, "u64");
    if (!v) return Err{v.error()};
    *field = *v;
  }
  return info;
}

// An ordered object keeps the keys in the order they are added here. Missing texts are written as
// null, so the keys are always present, and ztl_info_from_json reads null back as missing.
nlohmann::ordered_json ztl_info_to_json(const ZtlInfo& info) {
  nlohmann::ordered_json j;
  j["name"] = info.name;
  j["author"] = info.author ? nlohmann::ordered_json(*info.author) : nlohmann::ordered_json(nullptr);
  j["description"] = info.description ? nlohmann::ordered_json(*info.description) : nlohmann::ordered_json(nullptr);
  j["game_count"] = info.game_count;
  j["version"] = info.version;
  j["created_at"] = info.created_at;
  j["updated_at"] = info.updated_at;
  return j;
}

// ---- ZtlReader ----

ZtlReader::ZtlReader(ZtlReader&& o) noexcept : entries(std::move(o.entries)), file(o.file) { o.file = nullptr; }
ZtlReader& ZtlReader::operator=(ZtlReader&& o) noexcept {
  if (this != &o) {
    // The stream already held must be closed before its pointer is overwritten, or it would leak.
    // The other reader's pointer is then cleared, so that its destructor does not close the same
    // stream again.
    if (file) std::fclose(file);
    entries = std::move(o.entries);
    file = o.file;
    o.file = nullptr;
  }
  return *this;
}
ZtlReader::~ZtlReader() {
  if (file) std::fclose(file);
}

// ---- index ----

Bytes encode_ztl_index(const ZtlInfo& info, const std::vector<ZtlEntry>& entries) {
  // No field carries a name or number, so this order is the format: decode_ztl_index must read the
  // same fields in the same order and widths. The entry count is stored on its own and does not
  // come from game_count.
  Bytes out;
  put_text(out, info.name);
  put_opt_text(out, info.author);
  put_opt_text(out, info.description);
  put_u32(out, info.game_count);
  put_u16(out, info.version);
  put_u64(out, info.created_at);
  put_u64(out, info.updated_at);
  put_u64(out, entries.size());
  for (const ZtlEntry& e : entries) {
    put_text(out, e.title);
    put_opt_text(out, e.red_player);
    put_opt_text(out, e.black_player);
    put_u8(out, e.result);
    put_u64(out, e.date);
    put_u64(out, e.offset);
    put_u32(out, e.length);
  }
  return out;
}

Result<std::pair<ZtlInfo, std::vector<ZtlEntry>>> decode_ztl_index(std::span<const std::uint8_t> payload) {
  // UINT64_MAX means that the count is not held against a file size; the check against the end of
  // the data still applies.
  return decode_ztl_index(payload, UINT64_MAX);
}

std::size_t ztl_index_inflate_limit(std::uint64_t stored) {
  // Dividing the maximum avoids multiplying a large stored size past 64 bits. The clamp below then
  // lifts small blocks to the floor, so a tiny but highly compressible index still opens.
  std::uint64_t cap = stored > kZtlMaxIndexBytes / kZtlIndexInflateRatio ? kZtlMaxIndexBytes
                                                                          : stored * kZtlIndexInflateRatio;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(cap, kZtlIndexInflateFloor, kZtlMaxIndexBytes));
}

Result<std::pair<ZtlInfo, std::vector<ZtlEntry>>> decode_ztl_index(std::span<const std::uint8_t> payload,
                                                                    std::uint64_t max_entries) {
  Decoder d(payload);
  ZtlInfo info;
  {
    ZTL_TRY(name, d.text());
    info.name = std::move(name);
    ZTL_TRY(author, d.opt_text());
    info.author = std::move(author);
    ZTL_TRY(desc, d.opt_text());
    info.description = std::move(desc);
    ZTL_TRY(count, d.uint(4));
    info.game_count = static_cast<std::uint32_t>(count);
    ZTL_TRY(version, d.uint(2));
    info.version = static_cast<std::uint16_t>(version);
    ZTL_TRY(created, d.uint(8));
    info.created_at = created;
    ZTL_TRY(updated, d.uint(8));
    info.updated_at = updated;
  }
  ZTL_TRY(n, d.uint(8));
  // The count is tested before the loop and before any room is reserved, because it comes from the
  // file and may be damaged.
  if (n > max_entries)
    return Err{"索引条目数 " + std::to_string(n) + " 超出文件所能容纳的数量，文件可能已损坏"};
  std::vector<ZtlEntry> entries;
  // The first reservation is capped, so a large count does not claim its memory at once; the
  // vector still grows as entries are really decoded.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kZtlReserveEntries)));
  // An entry takes at least 8+1+1+1+8+8+4 = 31 bytes, with an empty title and no players, so a
  // count that is too high soon runs into the end of the data and fails.
  for (std::uint64_t i = 0; i < n; ++i) {
    ZtlEntry e;
    ZTL_TRY(title, d.text());
    e.title = std::move(title);
    ZTL_TRY(red, d.opt_text());
    e.red_player = std::move(red);
    ZTL_TRY(black, d.opt_text());
    e.black_player = std::move(black);
    ZTL_TRY(result, d.uint(1));
    e.result = static_cast<std::uint8_t>(result);
    ZTL_TRY(date, d.uint(8));
    e.date = date;
    ZTL_TRY(offset, d.uint(8));
    e.offset = offset;
    ZTL_TRY(length, d.uint(4));
    e.length = static_cast<std::uint32_t>(length);
    entries.push_back(std::move(e));
  }
  return std::pair<ZtlInfo, std::vector<ZtlEntry>>(std::move(info), std::move(entries));
}

static std::string index_too_large_text(std::size_t limit) {
  return "索引解压后超过 " + std::to_string(limit) + " 字节，与文件大小不符，文件可能已损坏";
}

// The file is read from both ends. It starts with "ZTLT" and a two-byte version, followed by the
// game blocks and the compressed index; the last eight bytes give the offset at which the index
// starts. The stored values are checked before they are used for seeking or allocating.
Result<std::pair<ZtlInfo, std::vector<ZtlEntry>>> read_ztl_index(std::FILE* f) {
  std::uintmax_t size = file_size_of(f);
  if (size == static_cast<std::uintmax_t>(-1)) return Err{io_error()};
  // This also keeps size - 8 below from wrapping around.
  if (size < 12) return Err{"不是有效的 ZTL 文件或文件已损坏"};
  std::uint8_t head[6];
  if (auto st = read_exact(f, 0, head, 6); !st) return Err{st.error()};
  if (std::memcmp(head, "ZTLT", 4) != 0) return Err{"文件魔数不匹配"};
  std::uint16_t version = static_cast<std::uint16_t>(head[4] | (head[5] << 8));
  // A file with an older version number is accepted; a newer one is refused because its layout is
  // unknown here.
  if (version > kZtlVersion) return Err{"版本号错误"};
  std::uint8_t tail[8];
  if (auto st = read_exact(f, size - 8, tail, 8); !st) return Err{st.error()};
  std::uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x |= static_cast<std::uint64_t>(tail[i]) << (8 * i);
  // This makes the next subtraction valid. With a size of 1000 and an index offset of 900, the
  // index block has 1000 - 8 - 900 = 92 bytes.
  if (x > size - 8) return Err{"索引偏移量超出文件大小，文件可能已损坏"};
  std::uint64_t block_len = size - 8 - x;
  if (block_len > kZtlMaxIndexBytes) return Err{"索引数据过大"};
  Bytes block(static_cast<std::size_t>(block_len));
  if (auto st = read_exact(f, x, block.data(), block.size()); !st) return Err{st.error()};
  // An index inflating far beyond its stored size is refused: by its declared size before
  // anything is inflated, else as soon as the inflation passes the cap.
  const std::size_t limit = ztl_index_inflate_limit(block_len);
  unsigned long long declared = ZSTD_getFrameContentSize(block.data(), block.size());
  // The two special results are very large numbers, so they must be ruled out before the
  // comparison, or a frame that does not state its size would be refused. Such a frame is limited
  // during decompression instead.
  if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > limit)
    return Err{index_too_large_text(limit)};
  auto payload = records::zstd_decompress(block, limit);
  if (!payload) {
    // The cause is recognised by the start of the message from zstd_decompress. If that wording
    // changes, the reader sees the raw text instead of this one.
    if (payload.error().starts_with("decompressed data exceeds")) return Err{index_too_large_text(limit)};
    return Err{payload.error()};
  }
  // Each game's blob lies between the 6-byte head and the index.
  return decode_ztl_index(*payload, (x > 6 ? x - 6 : 0) / kZtlMinBlobBytes);
}

Result<std::pair<ZtlInfo, std::vector<ZtlEntry>>> open_ztl_index(const fs::path& path) {
  auto f = open_for_reading(path);
  if (!f) return Err{f.error()};
  return read_ztl_index(f->get());
}

// Loads the index alone and leaves games empty. That is the preview state: listing works,
// read_ztl_game fetches from disk, and the changing functions refuse until load_all_ztl_games has
// run, unless the library has no entries.
Result<ZtlLibrary> load_ztl_library(const fs::path& path) {
  remove_abandoned_temp_files(path);  // left by writes that were killed
  auto index = open_ztl_index(path);
  if (!index) return Err{index.error()};
  ZtlLibrary lib;
  lib.info = std::move(index->first);
  lib.entries = std::move(index->second);
  lib.path = path;
  return lib;
}

Result<std::pair<Bytes, std::size_t>> decode_byte_vec(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  auto n = d.uint(8);
  if (!n) return Err{n.error()};
  // The test against the remaining bytes also makes the iterator arithmetic below valid. With a
  // stored length of 5, the payload is bytes 8 to 12 and 13 bytes are reported as used.
  if (*n > d.remaining()) return Err{kEndOfData};
  Bytes payload(bytes.begin() + 8, bytes.begin() + 8 + static_cast<std::ptrdiff_t>(*n));
  return std::pair<Bytes, std::size_t>(std::move(payload), 8 + static_cast<std::size_t>(*n));
}

Result<ZtV1> unpack_zt_blob(std::span<const std::uint8_t> payload) {
  // The cap on the inflated size is derived from the compressed size, so a small block cannot
  // unfold without limit.
  auto raw = records::zstd_decompress(payload, records::zt_inflate_limit(payload.size()));
  if (!raw) return Err{raw.error()};
  return records::decode_zt_v1(*raw);
}

Result<ZtV1> read_ztl_blob_at(std::FILE* f, std::uint64_t offset, std::uint32_t length) {
  std::uintmax_t size = file_size_of(f);
  if (size == static_cast<std::uintmax_t>(-1)) return Err{io_error()};
  // Comparing with size - offset avoids an overflowing sum, and it runs before the buffer is
  // allocated. With a size of 100 and an offset of 90, a length of 20 exceeds the 10 bytes left.
  if (offset > size || length > size - offset) return Err{"文件意外结束"};
  Bytes blob(length);
  if (auto st = read_exact(f, offset, blob.data(), blob.size()); !st) return Err{st.error()};
  auto payload = decode_byte_vec(blob);
  if (!payload) return Err{payload.error()};
  return unpack_zt_blob(payload->first);
}

Status load_all_ztl_games(ZtlLibrary& lib) {
  // Games already in memory are kept, unsaved changes included. With no entries the sizes match
  // trivially, so the function goes on and opens the file.
  if (!lib.entries.empty() && lib.games.size() == lib.entries.size()) return ok_status();
  auto opened = open_for_reading(lib.path);
  if (!opened) return Err{opened.error()};
  FilePtr f = std::move(*opened);
  std::uintmax_t size = file_size_of(f.get());
  // The games are gathered in a local list and moved into the library at the end, so a failure
  // half-way leaves it as it was and the two lists never match by accident.
  std::vector<Bytes> games;
  games.reserve(lib.entries.size());
  for (const ZtlEntry& e : lib.entries) {
    if (e.offset > size || e.length > size - e.offset) return Err{"解析数据块失败: " + std::string(kEndOfData)};
    Bytes blob(e.length);
    if (auto st = read_exact(f.get(), e.offset, blob.data(), blob.size()); !st) return Err{st.error()};
    auto payload = decode_byte_vec(blob);
    if (!payload) return Err{"解析数据块失败: " + payload.error()};
    // What is kept is the still compressed payload without its length prefix. write_ztl_file_at
    // can therefore write it back without unpacking the game.
    games.push_back(std::move(payload->first));
  }
  lib.games = std::move(games);
  return ok_status();
}

Result<ZtV1> read_ztl_game(const ZtlLibrary& lib, std::size_t index) {
  if (index >= lib.entries.size()) return Err{"索引越界"};
  // Memory comes first: after a replace or push the entry has no valid offset until the library is
  // written, so the disk must not be asked for it.
  if (index < lib.games.size()) return unpack_zt_blob(lib.games[index]);
  auto opened = open_for_reading(lib.path);
  if (!opened) return Err{opened.error()};
  FilePtr f = std::move(*opened);
  const ZtlEntry& e = lib.entries[index];
  return read_ztl_blob_at(f.get(), e.offset, e.length);
}

Result<ZtlReader> open_ztl_reader(const fs::path& path) {
  ZtlReader reader;
  auto opened = open_for_reading(path);
  if (!opened) return Err{opened.error()};
  // The stream is handed to the reader before the index is read, so an early return closes it
  // through the destructor.
  reader.file = opened->release();
  auto index = read_ztl_index(reader.file);
  if (!index) return Err{index.error()};  // the reader closes the file
  reader.entries = std::move(index->second);
  return reader;
}

// Uses the stream that open_ztl_reader left open, which saves reopening the file for each game.
// Seeking and reading are separate calls on one shared position, so two threads must not use the
// same reader at once.
Result<ZtV1> read_ztl_reader_game(ZtlReader& reader, std::size_t index) {
  if (index >= reader.entries.size()) return Err{"索引越界"};
  const ZtlEntry& e = reader.entries[index];
  return read_ztl_blob_at(reader.file, e.offset, e.length);
}

Result<std::size_t> find_ztl_entry_by_virtual_path(std::string_view text) {
  auto parts = split_at_last_backslash(text);
  if (!parts) return Err{"不是棋库中的棋谱路径: " + std::string(text)};
  const std::string& lib = parts->first;
  // The length is tested first because substr would throw on a shorter text. The comparison
  // ignores case, so "A.ZTL" is accepted.
  if (lib.size() < 4 || ascii_lower(std::string_view(lib).substr(lib.size() - 4)) != ".ztl")
    return Err{"虚拟路径中的库文件不以 .ztl 结尾"};
  auto index = open_ztl_index(fs::path(lib));
  if (!index) return Err{"无法打开棋库 '" + lib + "': " + index.error()};
  std::string_view title = strip_zt_suffix(parts->second);
  const auto& entries = index->second;
  // Titles are compared exactly, case included, and the first match wins. The index found holds
  // for the file as it was read here; a later write may shift it.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].title == title) return i;
  return Err{"棋库 '" + lib + "' 中未找到标题为 '" + std::string(title) + "' 的棋谱"};
}

// ---- changing ----

ZtlEntry ztl_entry_from_record(const ZtV1& r) {
  // offset and length are left at their defaults, because they are known once the game has been
  // written.
  ZtlEntry e;
  e.title = r.title;
  e.red_player = r.red_player;
  e.black_player = r.black_player;
  e.result = r.result;
  e.date = r.date;
  return e;
}

Status ztl_replace_game(ZtlLibrary& lib, std::size_t index, const ZtV1& record) {
  // Games and entries are paired by position, so both lists must be complete. The change stays in
  // memory until write_ztl_file runs.
  if (lib.games.size() != lib.entries.size()) return Err{"数据不完整或是预览模式！请先加载全量数据 (load_all_games)。"};
  if (index >= lib.entries.size())
    return Err{"下标越界：" + std::to_string(index) + "（共 " + std::to_string(lib.entries.size()) + " 条棋谱）"};
  lib.games[index] = records::encode_zt_bytes(record);
  lib.entries[index] = ztl_entry_from_record(record);
  return ok_status();
}

Status ztl_push_game(ZtlLibrary& lib, const ZtV1& record) {
  if (lib.games.size() != lib.entries.size()) return Err{"数据不完整或是预览模式！"};
  lib.games.push_back(records::encode_zt_bytes(record));
  lib.entries.push_back(ztl_entry_from_record(record));
  // game_count is a stored copy of the number of entries and must follow each push.
  lib.info.game_count = static_cast<std::uint32_t>(lib.entries.size());
  return ok_status();
}

Status ensure_writable_ztl(const fs::path& path) {
  if (auto st = reject_cbl_write_path(path); !st) return st;
  auto ext = path.filename().extension().native();
  std::error_code ec;
  // The extension includes its dot, so ".ZTL" has four characters; that test also makes substr(1)
  // valid. A file named just ".ztl" has no extension and is refused.
  if (ext.size() != 4 || !ext_eq_ignore_case(std::string_view(ext).substr(1), "ztl") ||
      !fs::is_regular_file(path, ec))
    return Err{"只能修改现有 ZTL 棋库，CBL 棋库只读"};
  return ok_status();
}

Status check_entry_title(const std::vector<ZtlEntry>& entries, std::size_t index, std::string_view expected) {
  // A position alone may point to another game after the library has changed, so the title seen
  // earlier must still stand there. The bounds test comes first.
  if (index < entries.size() && entries[index].title == expected) return ok_status();
  return Err{"源棋库内容已变化，请刷新列表并重新选择棋谱，未按旧下标移动"};
}

namespace {
// A title becomes the last part of a path such as "a.ztl\Title.zt", which is split at its last
// backslash, so a separator in the title would shift the split.
bool title_char_bad(unsigned char c) { return c < 0x20 || c == 0x7F || c == '/' || c == '\\'; }
}  // namespace

bool entry_title_is_addressable(std::string_view title) {
  for (std::size_t i = 0; i < title.size(); ++i) {
    auto c = static_cast<unsigned char>(title[i]);
    if (title_char_bad(c)) return false;
    // C1 controls U+0080..U+009F: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < title.size() && static_cast<unsigned char>(title[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(title[i + 1]) >= 0x80)
      return false;
  }
  return true;
}

Status check_entry_title_chars(std::string_view title) {
  if (entry_title_is_addressable(title)) return ok_status();
  return Err{"棋谱标题不能含路径分隔符或控制字符"};
}

// Replaces exactly what entry_title_is_addressable refuses, so the result passes that test. A
// two-byte control becomes one underscore, hence the extra step of i. Different titles can become
// equal: "a/b" and "a\b" both give "a_b".
std::string sanitize_entry_title(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (std::size_t i = 0; i < title.size(); ++i) {
    auto c = static_cast<unsigned char>(title[i]);
    if (title_char_bad(c)) {
      out.push_back('_');
    } else if (c == 0xC2 && i + 1 < title.size() && static_cast<unsigned char>(title[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(title[i + 1]) <= 0x9F) {
      out.push_back('_');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// ---- writing ----

std::unique_lock<std::recursive_mutex> lock_ztl_library(const fs::path& path) {
  // There is one mutex for each library path, created on first use and never removed, so a pointer
  // taken from the table stays valid after the table is unlocked.
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> table;
  std::error_code ec;
  // The path is normalised as text, which also works for a library that does not exist yet:
  // "x/../a.ztl" and "a.ztl" share one lock.
  fs::path key = fs::absolute(path, ec).lexically_normal();
  if (ec) key = path.lexically_normal();
  std::recursive_mutex* m = nullptr;
  {
    // The table is unlocked before the library's own mutex is awaited; otherwise a long write to
    // one library would hold up users of the others. The mutex is recursive because
    // create_ztl_file holds it while write_ztl_file_at takes it again.
    std::lock_guard<std::mutex> g(table_mutex);
    auto& slot = table[key.native()];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::recursive_mutex>(*m);
}

std::vector<fs::path> ztl_temp_files(const fs::path& path) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // A folder that cannot be read gives an empty list, not an error.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_temp_file_of(path, it->path().filename().native())) out.push_back(it->path());
  return out;
}

namespace {

std::mutex g_write_hook_mu;
std::function<int(std::string_view)> g_write_hook;

int write_fault(std::string_view step) {
  // The hook is called under the mutex and must therefore not replace itself.
  std::lock_guard lock(g_write_hook_mu);
  return g_write_hook ? g_write_hook(step) : 0;
}

}  // namespace

void set_ztl_write_fault_hook(std::function<int(std::string_view step)> hook) {
  std::lock_guard lock(g_write_hook_mu);
  g_write_hook = std::move(hook);
}

namespace {
Status write_ztl_file_at(ZtlLibrary& lib, const fs::path& path, std::uint64_t now, bool create = false);
}  // namespace

Status write_ztl_file(ZtlLibrary& lib, const fs::path& path) { return write_ztl_file_at(lib, path, now_seconds()); }

namespace {
// `create`: the library must not exist yet ("棋库文件已存在: <name>" when it does).
Status write_ztl_file_at(ZtlLibrary& lib, const fs::path& path, std::uint64_t now, bool create) {
  if (auto st = reject_cbl_write_path(path); !st) return st;
  // In the preview state the games are missing, and writing then would replace the library with
  // one that has lost them.
  if (lib.games.size() != lib.entries.size()) return Err{"数据不完整！"};
  // An entry stores its length in 32 bits and that length includes the eight-byte prefix, so the
  // game itself may have at most 0xFFFFFFFF - 8 bytes.
  for (const Bytes& g : lib.games)
    if (g.size() > 0xFFFFFFFFull - 8) return Err{"单局棋谱数据过大（超过 4 GiB），无法写入棋库"};
  auto lock = lock_ztl_library(path);
  // The folder is opened once (from the record root when the library lies below it); the
  // temporary file and the rename work relative to it, never through a link on the way.
  auto at = open_write_target(record_write_root(), path, Reach::anywhere);
  if (!at) return Err{at.error()};
  const int dir = at->parent.get();
  const std::string& name = at->name;
  // Temporary files of earlier writes that were killed go first; then a fresh one of our own.
  remove_abandoned_temp_files_at(dir, name);
  TempFile temp;
  int made = write_fault("create");
  if (made == 0) made = create_temp_at(dir, name, temp);
  if (made != 0) return Err{os_error_text(made)};
  const std::string tmp = temp.path;
  const int fd = temp.fd;
  (void)::fchmod(fd, 0644);
  std::FILE* raw = ::fdopen(fd, "wb");
  if (!raw) {
    // The text is taken before close can change errno. fdopen failed, so the stream does not own
    // the descriptor and it must be closed by hand.
    std::string e = io_error();
    ::close(fd);
    return Err{e};
  }
  FilePtr f(raw, std::fclose);
  std::setvbuf(f.get(), nullptr, _IOFBF, 8 * 1024);
  // Callers pass the finished error text, so it is built before closing and unlinking can change
  // errno. The old library is untouched at this stage, because the new content is under the
  // temporary name.
  auto fail = [&](std::string text) -> Status {
    f.reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return Err{std::move(text)};
  };
  auto write = [&](const void* data, std::size_t n) { return std::fwrite(data, 1, n, f.get()) == n; };

  // These two fields change in the caller's library before the outcome is known, whereas its
  // entries are replaced after the rename has succeeded.
  lib.info.version = kZtlVersion;
  lib.info.updated_at = now;
  Bytes head;
  head.insert(head.end(), {'Z', 'T', 'L', 'T'});
  put_u16(head, kZtlVersion);
  if (!write(head.data(), head.size())) return fail(io_error());
  std::uint64_t pos = head.size();
  // The new offsets go into a copy, so a failed write leaves the library's entries pointing into
  // the file that is still on disk.
  std::vector<ZtlEntry> entries = lib.entries;
  for (std::size_t i = 0; i < lib.games.size(); ++i) {
    Bytes prefix;
    put_u64(prefix, lib.games[i].size());
    if (!write(prefix.data(), prefix.size()) || !write(lib.games[i].data(), lib.games[i].size()))
      return fail(io_error());
    // Blocks follow one another without gaps, starting after the 6-byte head: a first game of 100
    // bytes gets offset 6 and length 108, and the next starts at 114.
    entries[i].offset = pos;
    entries[i].length = static_cast<std::uint32_t>(8 + lib.games[i].size());
    pos += 8 + lib.games[i].size();
  }
  // The index has to be written after the games, since it stores the offsets that were fixed in
  // the loop.
  auto block = records::zstd_compress(encode_ztl_index(lib.info, entries), 3);
  if (!block) return fail(block.error());
  Bytes tail;
  // After the loop pos is where the index starts, the value that read_ztl_index looks for in the
  // last eight bytes.
  put_u64(tail, pos);
  if (!write(block->data(), block->size()) || !write(tail.data(), tail.size())) return fail(io_error());
  // fflush moves the data from the stream's buffer to the system and fsync to the disk. Both come
  // before the rename, so the library's name never refers to content that is still unwritten.
  if (std::fflush(f.get()) != 0 || ::fsync(::fileno(f.get())) != 0) return fail(io_error());
  // Renamed while still open and locked, so no clean-up can take it between the two steps. A
  // new library never replaces a file (or link) that appeared at its name meanwhile.
  if (create) {
    if (int e = rename_no_replace_at(dir, tmp, dir, name)) {
      if (e == EEXIST) return fail("棋库文件已存在: " + path_text(path.filename()));
      return fail(os_error_text(e));
    }
  } else if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    return fail(io_error());
  }
  (void)std::fclose(f.release());  // the data is on disk under its name; closing drops the lock
  lib.entries = std::move(entries);
  return ok_status();
}
}  // namespace

Result<ZtlLibrary> create_ztl_file(const fs::path& path, ZtlInfo info) {
  std::error_code ec;
  // The lock is taken before the name is looked up, so two threads creating the same library
  // cannot both find it free. Another process is caught later by the rename that does not replace.
  auto lock = lock_ztl_library(path);
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec)
    return Err{"棋库文件已存在: " + path_text(path.filename())};
  info.version = kZtlVersion;
  info.game_count = 0;
  const std::uint64_t now = now_seconds();
  // One clock reading serves both times and is passed on to the writer, so a new library has equal
  // creation and update times.
  info.created_at = info.updated_at = now;
  ZtlLibrary lib;
  lib.info = std::move(info);
  lib.path = path;
  // With neither games nor entries the completeness test in the writer passes, and a file with an
  // empty index results.
  if (auto st = write_ztl_file_at(lib, path, now, true); !st) return Err{st.error()};
  return lib;
}

}  // namespace zentho::files
