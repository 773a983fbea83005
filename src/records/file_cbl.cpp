/*
 * Turns a CBL library file into a list of games with their headers, then decodes the moves of one
 * game on request. open_cbl_library stamps the file, gets its bytes through load_cbl_data and
 * hands them to build_cbl_library, which picks the classic or the 2.1 reader by the leading magic.
 * A CblGame holds offsets into those bytes, so load_cbl_entry_game must be given the same unpacked
 * data the library was built from. Built libraries and data areas sit in two process-wide caches
 * with a mutex each, and the two locks are not held together.
 */
#include "records/file_cbl.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <unordered_set>

#include "common/regular_file.h"
#include "records/chess_board.h"
#include "records/file_xqf.h"
#include "records/result_text.h"

namespace zentho::records {

namespace {

// The entry table begins where the last info text ends: 1088 + 65536 = 66624.
constexpr std::size_t kClassicTable = 66624;
constexpr std::size_t kEntrySize = 276;
constexpr std::size_t kBlock = 4096;

// Does no range check: the caller must know that at + 4 <= b.size().
std::uint32_t u32le(ByteSpan b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool starts_with(ByteSpan b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

// Pairs are taken from the left, so "a|||b" becomes "a", a newline and "|b"; a single bar stays as
// it is.
std::string replace_bars(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '|' && i + 1 < s.size() && s[i + 1] == '|') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Sequential reader of the 2.1 data and compact records; any read past `end` sets `bad`.
struct Cursor {
  ByteSpan b;
  std::size_t pos;
  bool bad = false;

  // The test b.size() >= pos comes first because the subtraction after it is unsigned and would
  // wrap. build_v21 starts at 20 even when the data is shorter, and this is what turns that into
  // `bad`.
  bool has(std::size_t n) const { return !bad && b.size() >= pos && b.size() - pos >= n; }
  std::uint32_t u32() {
    if (!has(4)) {
      bad = true;
      return 0;
    }
    auto v = u32le(b, pos);
    pos += 4;
    return v;
  }
  std::uint8_t u8() {
    if (!has(1)) {
      bad = true;
      return 0;
    }
    return b[pos++];
  }
  ByteSpan raw(std::size_t n) {
    if (!has(n)) {
      bad = true;
      return {};
    }
    auto s = b.subspan(pos, n);
    pos += n;
    return s;
  }
  // Reads a 4-byte length and then that many bytes. After a failure it returns an empty string and
  // leaves `bad` set, so a caller can read a run of fields and test once at the end.
  std::string text() {
    std::uint32_t n = u32();
    if (bad) return {};
    ByteSpan s = raw(n);
    if (bad) return {};
    return decode_bom_or_gbk(s);
  }
  // Steps over a length-prefixed field whose content is not kept.
  void block() {
    std::uint32_t n = u32();
    if (!bad) raw(n);
  }
};

// A fixed-width text field: the bytes before the first zero byte (the padding is no text).
std::string fixed_text(ByteSpan s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] != 0) ++n;
  return decode_bom_or_gbk(s.first(n));
}

// Succeeds when the stream ends properly and yields exactly `expected` bytes. The buffer may grow
// to expected + 1, and that spare byte is how an overlong stream is noticed without inflating the
// rest of it.
std::optional<std::vector<std::uint8_t>> inflate_capped(ByteSpan in, std::size_t expected) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out(std::min<std::size_t>(expected + 1, std::max<std::size_t>(in.size() * 4, 4096)));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), 0xFFFFFFFFu));
  std::size_t produced = 0;
  int rc = Z_OK;
  while (true) {
    if (produced == out.size()) {
      if (out.size() > expected) break;  // L + 1 bytes: too long
      // With 1000 bytes in and 10000 expected, the sizes run 4096, 8192, 10001; filling the last
      // one proves the stream too long.
      out.resize(std::min(out.size() * 2, expected + 1));
    }
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 0xFFFFFFFFu));
    std::size_t before = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += before - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // truncated stream
  }
  inflateEnd(&zs);
  // A loop left early on an error, a truncated stream or too much output has rc other than
  // Z_STREAM_END, or a wrong count, and ends here.
  if (rc != Z_STREAM_END || produced != expected) return std::nullopt;
  out.resize(produced);
  return out;
}

// Textual GUID -> its 16-byte binary layout.
std::optional<std::array<std::uint8_t, 16>> guid_bytes(std::string text) {
  std::string_view s = trim_unicode(text);
  if (!s.empty() && s.front() == '{') s.remove_prefix(1);
  if (!s.empty() && s.back() == '}') s.remove_suffix(1);
  std::string hex;
  for (char c : s)
    if (c != '-') hex.push_back(c);
  if (hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> v{};
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 16; ++i) {
    int h = nib(hex[2 * i]), l = nib(hex[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    v[i] = static_cast<std::uint8_t>(h * 16 + l);
  }
  // The first three groups are stored little-endian and the remaining eight bytes in text order:
  // 00112233-4455-6677-8899... gives 33 22 11 00 55 44 77 66 88 99...
  std::reverse(v.begin(), v.begin() + 4);
  std::reverse(v.begin() + 4, v.begin() + 6);
  std::reverse(v.begin() + 6, v.begin() + 8);
  return v;
}

// Reads the fixed header, then walks the entry table while `d` follows the record area behind it.
// One bad entry rejects the whole library, since the position of later records depends on the
// entries before them.
std::shared_ptr<const CblLibrary> build_classic(ByteSpan b) {
  if (b.size() < 64) return nullptr;
  auto count = static_cast<std::int32_t>(u32le(b, 60));
  if (count < 0) return nullptr;
  // Computed in 64 bits; once the size check below passes, the fixed-offset reads of the info
  // texts and of the table stay within `b`.
  std::uint64_t table_end = kClassicTable + kEntrySize * static_cast<std::uint64_t>(count);
  if (b.size() < table_end) return nullptr;
  auto lib = std::make_shared<CblLibrary>();
  lib->info_texts = {read_utf16_field(b, 64, 512),  read_utf16_field(b, 576, 256),
                     read_utf16_field(b, 832, 64),  read_utf16_field(b, 896, 64),
                     read_utf16_field(b, 960, 64),  read_utf16_field(b, 1024, 64),
                     read_utf16_field(b, 1088, 65536)};
  std::uint64_t d = table_end;
  std::set<std::array<std::uint8_t, 16>> ids;
  for (std::int32_t e = 0; e < count; ++e) {
    std::size_t at = kClassicTable + kEntrySize * static_cast<std::size_t>(e);
    std::uint32_t flags = u32le(b, at);
    auto sort_key = static_cast<std::int32_t>(u32le(b, at + 4));
    // An entry reserves whole blocks: 3 blocks move `d` on by 12288 even if the record itself is
    // 5000 bytes long.
    std::uint64_t span = static_cast<std::uint64_t>(u32le(b, at + 8)) * kBlock;
    std::uint64_t size = u32le(b, at + 12);
    if (d + span > b.size()) return nullptr;
    // An entry without this bit yields no game, but its span is still added to `d` below, or the
    // following records would be read from the wrong place.
    if (flags & 2) {
      if (size > span || d + size > b.size()) return nullptr;
      auto id = guid_bytes(read_utf16_field(b, at + 20, 76));
      // An unreadable identifier or one already seen in the table fails the library.
      if (!id || !ids.insert(*id).second) return nullptr;
      ByteSpan rec = b.subspan(static_cast<std::size_t>(d), static_cast<std::size_t>(size));
      if (rec.size() < 16 || std::memcmp(rec.data(), "CCBridge Record\0", 16) != 0) return nullptr;
      // The record repeats the entry's identifier at offset 20, which ties the table to the block
      // that `d` points at.
      if (rec.size() < 36 || std::memcmp(rec.data() + 20, id->data(), 16) != 0) return nullptr;
      // These minimum sizes reach to the end of the 90 board cells, the same floor parse_cbr_moves
      // sets for the two versions.
      if (!((rec[19] == 1 && rec.size() >= 1954) || (rec[19] == 2 && rec.size() >= 2210))) return nullptr;
      CblGame g;
      g.header = parse_cbr_header(rec);
      g.kind = CblGameKind::RecordBlock;
      g.start = static_cast<std::size_t>(d);
      g.end = static_cast<std::size_t>(d + size);
      g.sort_key = sort_key;
      lib->games.push_back(std::move(g));
    }
    d += span;
  }
  // Stable, so games with equal sort keys stay in table order.
  std::stable_sort(lib->games.begin(), lib->games.end(),
                   [](const CblGame& a, const CblGame& c) { return a.sort_key < c.sort_key; });
  return lib;
}

// Expects the data area already unpacked behind the 20-byte header, as parse_cbl_container leaves
// it. The fields have no offsets of their own: each starts where the one before ends, so the order
// of these reads is the format.
std::shared_ptr<const CblLibrary> build_v21(ByteSpan b) {
  Cursor c{b, 20};
  std::string t1 = c.text();
  std::string t2 = c.text();
  c.block();
  std::string t3 = c.text();
  std::string t4 = c.text();
  ByteSpan f5 = c.raw(19);
  ByteSpan f6 = c.raw(19);
  std::uint32_t n = c.u32();
  std::string t7 = replace_bars(c.text());
  if (c.bad) return nullptr;
  // A record takes at least its own 4 length bytes, so a count that cannot fit in the rest is
  // refused before the loop.
  if ((b.size() - c.pos) / 4 < n) return nullptr;
  auto lib = std::make_shared<CblLibrary>();
  lib->info_texts = {t1, t2, t3, t4, fixed_text(f5), fixed_text(f6), t7};
  for (std::uint32_t k = 1; k <= n; ++k) {
    if (b.size() - c.pos < 4) return nullptr;
    std::uint32_t r = u32le(b, c.pos);
    // The length includes its own 4 bytes; a smaller value would let the walk stall or run into
    // the middle of a record.
    if (r < 4 || r > b.size() - c.pos) return nullptr;
    // A record that does not decode is skipped and the walk goes on, but it still uses up its
    // number: if record 2 fails, the games are numbered 1 and 3.
    if (auto g = decode_cbl_entry(b.subspan(c.pos, r), k)) {
      g->start = c.pos;
      g->end = c.pos + r;
      lib->games.push_back(std::move(*g));
    }
    c.pos += r;
  }
  // The records must fill the data exactly; trailing bytes reject the library.
  if (c.pos != b.size()) return nullptr;
  return lib;
}

}  // namespace

// An estimate: a header text is counted when its capacity exceeds the size of the string object,
// as shorter ones are taken to live inside it, already covered by sizeof(CblGame).
std::size_t cbl_library_weight(const CblLibrary& lib) {
  std::size_t w = sizeof(CblLibrary);
  for (const auto& t : lib.info_texts) w += t.capacity();
  for (const CblGame& g : lib.games) {
    const GameHeader& h = g.header;
    w += sizeof(CblGame) + g.fen.capacity();
    for (const std::string* t :
         {&h.title, &h.event, &h.round, &h.category, &h.table, &h.date, &h.site, &h.red_player, &h.red_team,
          &h.red_time, &h.black_player, &h.black_team, &h.black_time, &h.referee, &h.recorder,
          &h.initial_comment, &h.author, &h.result, &h.chess_nature, &h.ecco})
      if (t->capacity() > sizeof(std::string)) w += t->capacity();
  }
  return w;
}

namespace {

// Entries stand in order of insertion and a hit does not move them, so the front is the one stored
// longest ago. The time and size are those seen before the file was read.
struct CacheEntry {
  std::filesystem::path path;
  std::filesystem::file_time_type mtime;
  std::uintmax_t size;
  std::shared_ptr<const CblLibrary> lib;
  std::size_t weight;
};
std::mutex g_cache_lock;
std::vector<CacheEntry> g_cache;
std::size_t g_cache_budget = kCblLibraryCacheWeight;  // under g_cache_lock

// The data areas last read (as load_cbl_bytes returns them), most recent first, so that
// reading game after game of one library inflates it once.
struct DataEntry {
  std::filesystem::path path;
  std::filesystem::file_time_type mtime;
  std::uintmax_t size;
  std::shared_ptr<const std::vector<std::uint8_t>> data;
};
std::mutex g_data_lock;
std::list<DataEntry> g_data;

struct FileStamp {
  std::filesystem::file_time_type mtime;
  std::uintmax_t size;
};
// Fails if either the time or the size cannot be read; the callers then leave the caches alone.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return FileStamp{mtime, size};
}

// The tables are indexed straight by the nibbles of a compact move, and the limits 10, 16, 3 and 9
// in load_cbl_entry_game are their lengths. Bytes 0x51 0x24 pick entries 5, 1, 2 and 4: 炮二平五 for
// red, 炮２平５ for black.
const char* const kFirstRed[] = {"车", "马", "相", "仕", "帅", "炮", "兵", "前", "中", "后"};
const char* const kFirstBlack[] = {"车", "马", "象", "士", "将", "炮", "卒", "前", "中", "后"};
const char* const kSecondRed[] = {"一", "二", "三", "四", "五", "六", "七", "八", "九",
                                  "车", "马", "相", "仕", "帅", "炮", "兵"};
const char* const kSecondBlack[] = {"１", "２", "３", "４", "５", "６", "７", "８", "９",
                                    "车", "马", "象", "士", "将", "炮", "卒"};
const char* const kThird[] = {"进", "退", "平"};
const char* const kFourthRed[] = {"一", "二", "三", "四", "五", "六", "七", "八", "九"};
const char* const kFourthBlack[] = {"１", "２", "３", "４", "５", "６", "７", "８", "９"};

}  // namespace

// The result of kind AsIs carries no bytes: the caller goes on with the buffer it passed in. The
// longer magic is tested first because it also begins with the shorter one.
CblContainer parse_cbl_container(ByteSpan b) {
  CblContainer out;
  if (starts_with(b, "CCBridgeLibrary")) {
    out.kind = CblContainer::Kind::AsIs;
    return out;
  }
  if (b.size() < 20 || !starts_with(b, "CCBridge")) return out;
  std::uint32_t version = u32le(b, 8), comp = u32le(b, 12), len = u32le(b, 16);
  // Compression values 1 to 3 are all inflated in the same way; 0 means stored. The cap on len
  // also keeps 20u + len below from wrapping.
  if (version != 21 || comp >= 4 || len > kCblMaxData) return out;
  if (comp == 0) {
    if (b.size() == 20u + len) out.kind = CblContainer::Kind::AsIs;
    return out;
  }
  auto data = inflate_capped(b.subspan(20), len);
  if (!data) return out;
  out.unpacked.reserve(20 + data->size());
  out.unpacked.assign(b.begin(), b.begin() + 20);
  // Clearing the compression field makes the copy a valid stored container: its length field
  // already equals the unpacked size, so parsing it again gives AsIs.
  std::memset(out.unpacked.data() + 12, 0, 4);
  out.unpacked.insert(out.unpacked.end(), data->begin(), data->end());
  out.kind = CblContainer::Kind::Unpacked;
  return out;
}

// Checks the size before allocating, so a huge file costs no memory. An empty file passes the read
// and is then refused by parse_cbl_container.
Result<std::vector<std::uint8_t>> load_cbl_bytes(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return Err{file.error()};
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Err{ec.message()};
  if (size > kCblMaxFile) return Err{kCblContainerError};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // A file that became shorter after its size was taken gives a short count and fails here.
  if (std::fread(bytes.data(), 1, bytes.size(), file->get()) != bytes.size()) return Err{"读取文件失败"};
  auto c = parse_cbl_container(ByteSpan(bytes));
  switch (c.kind) {
    case CblContainer::Kind::AsIs: return bytes;
    case CblContainer::Kind::Unpacked: return std::move(c.unpacked);
    default: return Err{kCblContainerError};
  }
}

// Without a stamp the file is still loaded, but neither looked up nor stored. The lock is released
// during the load, so slow reading does not hold up other threads.
Result<std::shared_ptr<const std::vector<std::uint8_t>>> load_cbl_data(const std::filesystem::path& path) {
  auto stamp = stamp_of(path);
  if (stamp) {
    std::lock_guard<std::mutex> guard(g_data_lock);
    for (auto it = g_data.begin(); it != g_data.end(); ++it) {
      if (it->path == path && it->mtime == stamp->mtime && it->size == stamp->size) {
        // Moves the hit to the front without copying it, which puts it last in line for eviction.
        g_data.splice(g_data.begin(), g_data, it);
        return g_data.front().data;
      }
    }
  }
  auto bytes = load_cbl_bytes(path);
  if (!bytes) return Err{bytes.error()};
  auto data = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  if (stamp && data->size() <= kCblDataCacheBytes) {
    std::lock_guard<std::mutex> guard(g_data_lock);
    // Drops what is held for this path, be it an older stamp or the same data stored by another
    // thread during the load.
    g_data.remove_if([&](const DataEntry& e) { return e.path == path; });
    g_data.push_front(DataEntry{path, stamp->mtime, stamp->size, data});
    std::size_t total = 0, kept = 0;
    for (auto it = g_data.begin(); it != g_data.end();) {
      total += it->data->size();
      // `total` also counts erased entries, so once the limit is passed the rest of the list goes
      // too: with 100, 100, 100 and 1 MiB the last two are dropped. Readers that hold the shared
      // pointer keep their bytes.
      if (kept >= kCblDataCacheEntries || (kept > 0 && total > kCblDataCacheBytes)) {
        it = g_data.erase(it);
      } else {
        ++kept;
        ++it;
      }
    }
  }
  return data;
}

// The classic magic must be tried first, since "CCBridge" matches it as well. Compressed input has
// to go through parse_cbl_container beforehand.
std::shared_ptr<const CblLibrary> build_cbl_library(ByteSpan b) {
  if (b.size() < 8) return nullptr;
  if (starts_with(b, "CCBridgeLibrary")) return build_classic(b);
  if (starts_with(b, "CCBridge")) return build_v21(b);
  return nullptr;
}

// Returns null for whatever goes wrong, without the message that load_cbl_data gives. Reading and
// building run outside the cache lock.
std::shared_ptr<const CblLibrary> open_cbl_library(const std::filesystem::path& path) {
  auto stamp = stamp_of(path);
  if (!stamp) return nullptr;
  {
    std::lock_guard<std::mutex> guard(g_cache_lock);
    for (const auto& e : g_cache)
      if (e.path == path && e.mtime == stamp->mtime && e.size == stamp->size) return e.lib;
  }
  auto bytes = load_cbl_data(path);
  if (!bytes) return nullptr;
  auto lib = build_cbl_library(ByteSpan(**bytes));
  if (!lib) return nullptr;
  // A library too large to keep is answered but not cached; otherwise the oldest entries make
  // room, so the cache never holds more than its budget.
  std::size_t weight = cbl_library_weight(*lib);
  std::lock_guard<std::mutex> guard(g_cache_lock);
  if (weight > g_cache_budget) return lib;
  // With 16 libraries held the cache is emptied outright before the weight is looked at.
  if (g_cache.size() > 15) g_cache.clear();
  std::size_t total = weight;
  for (const auto& e : g_cache) total += e.weight;
  // The new library alone fits the budget, so this ends at the latest when the cache is empty.
  // Evicted libraries live on while a caller still holds them.
  while (total > g_cache_budget && !g_cache.empty()) {
    total -= g_cache.front().weight;
    g_cache.erase(g_cache.begin());
  }
  g_cache.push_back(CacheEntry{path, stamp->mtime, stamp->size, lib, weight});
  return lib;
}

std::size_t cbl_cache_size() {
  std::lock_guard<std::mutex> guard(g_cache_lock);
  return g_cache.size();
}

// Lowering the budget evicts nothing by itself; the next library that is stored makes the cache
// fit.
std::size_t set_cbl_library_cache_budget(std::size_t bytes) {
  std::lock_guard<std::mutex> guard(g_cache_lock);
  std::size_t before = g_cache_budget;
  g_cache_budget = bytes;
  return before;
}

std::size_t cbl_data_cache_size() {
  std::lock_guard<std::mutex> guard(g_data_lock);
  return g_data.size();
}

// Decodes the start position and header of one compact record and notes where its moves begin,
// without reading them. `start` and `end` are left for build_v21 to fill in.
std::optional<CblGame> decode_cbl_entry(ByteSpan rec, std::uint32_t number) {
  if (rec.size() < 36 || u32le(rec, 0) < 36) return std::nullopt;
  std::string cells(90, '*');
  for (std::size_t i = 0; i < 32; ++i) {
    std::uint8_t s = rec[4 + i];
    if (s == 0) continue;
    // High nibble is the column from 1, low nibble the row from 1 at the top of the cells, and 0
    // means the piece is absent. 0x5A is column 5, row 10: cell 9 * 9 + 4 = 85.
    unsigned hi = s >> 4, lo = s & 15;
    if (s > 0x9F || hi == 0 || lo < 1 || lo > 10) return std::nullopt;
    std::size_t cell = (lo - 1) * 9 + (hi - 1);
    // Two pieces on one cell make the record invalid.
    if (cells[cell] != '*') return std::nullopt;
    cells[cell] = PIECE_SLOT_LETTERS[i];
  }
  if (rec.size() < 40) return std::nullopt;
  std::uint32_t kind = u32le(rec, 36);
  if (kind < 1 || kind > 4) return std::nullopt;
  Cursor c{rec, 40};
  CblGame g;
  GameHeader& h = g.header;
  h.event = c.text();
  std::uint32_t base = c.u32();
  h.title = c.text();
  c.block();
  c.block();
  h.site = c.text();
  h.date = c.text();
  h.red_player = c.text();
  h.black_player = c.text();
  std::uint32_t result = c.u32();
  h.author = c.text();
  c.block();
  h.recorder = c.text();
  c.block();
  h.initial_comment = replace_bars(c.text());
  std::uint8_t side = c.u8();
  c.raw(38);
  std::uint32_t m = c.u32();
  // One check covers the reads above: a failed read leaves zero or empty values and sets `bad`. It
  // must come before `result` is used as an index below.
  if (c.bad || base == 0 || result < 1 || result > 4 || side > 1 || m > kMaxGameNodes) return std::nullopt;
  // A move takes 6 bytes; dividing the remainder avoids a product that could overflow.
  if ((rec.size() - c.pos) / 6 < m) return std::nullopt;
  static const char* const kResults[] = {"", "1-0", "0-1", "1/2-1/2", "*"};
  h.result = kResults[result];
  h.chess_nature = kind <= 2 ? "全局" : "残局";
  g.kind = CblGameKind::Compact;
  g.fen = cells_to_fen(cells) + (side == 1 ? " w" : " b");
  g.number = number;
  // Counted from the start of the record, not of the library.
  g.moves_offset = c.pos;
  g.move_count = m;
  g.base_number = base;
  return g;
}

// Gives a GameTree for a classic game and a flat list of moves for a compact one. The ranges are
// tested again because `bytes` comes separately from `game`. A compact game with one invalid move
// or comment is refused as a whole.
std::optional<ParsedCblGame> load_cbl_entry_game(ByteSpan bytes, const CblGame& game) {
  if (game.start > game.end || game.end > bytes.size()) return std::nullopt;
  ByteSpan rec = bytes.subspan(game.start, game.end - game.start);
  if (game.kind == CblGameKind::RecordBlock) {
    auto tree = parse_cbr_moves(rec);
    if (!tree) return std::nullopt;
    return ParsedCblGame{game.header, std::move(*tree)};
  }
  if (game.moves_offset > rec.size() || (rec.size() - game.moves_offset) / 6 < game.move_count)
    return std::nullopt;
  auto start = parse_fen_board(game.fen);
  if (!start) return std::nullopt;
  std::vector<Move> moves;
  Move root;
  root.id = std::string(kRootMoveId);
  root.note = game.header.initial_comment;
  root.fen = game.fen;
  moves.push_back(std::move(root));
  // Holds an index into `moves`, as that vector grows and a pointer would go stale.
  struct Position {
    std::size_t move;
    Board board;
  };
  // The parent number counts plies: base + d names the position at depth d of the line read
  // so far, so a variation refers back to the position its line branches from.
  std::vector<Position> line{{0, *start}};
  // The comments follow the move table, in move order.
  std::size_t comment_pos = game.moves_offset + 6u * game.move_count;
  for (std::uint32_t k = 1; k <= game.move_count; ++k) {
    ByteSpan r = rec.subspan(game.moves_offset + 6u * (k - 1), 6);
    // With base 1 and three moves read, `line` holds depths 0 to 3. A parent number of 2 gives p =
    // 1: the line is cut back to depth 1 and the new move becomes a variation of the move at depth
    // 2.
    std::int64_t p = static_cast<std::int64_t>(r[0] | (r[1] << 8)) - static_cast<std::int64_t>(game.base_number);
    if (p < 0 || p >= static_cast<std::int64_t>(line.size())) return std::nullopt;
    line.resize(static_cast<std::size_t>(p) + 1);
    unsigned fc = r[2] >> 4, frow = r[2] & 15, tc = r[3] >> 4, trow = r[3] & 15;
    if (fc > 8 || frow > 9 || tc > 8 || trow > 9) return std::nullopt;
    if (r[2] == r[3]) return std::nullopt;
    const Board parent = line.back().board;
    // Nibbles count from 0 here and rows from the bottom, unlike the piece list in
    // decode_cbl_entry: 0x72 is column 7, row 2, cell (9 - 2) * 9 + 7 = 70.
    int f = static_cast<int>((9 - frow) * 9 + fc), t = static_cast<int>((9 - trow) * 9 + tc);
    PieceCode mover = parent[f];
    std::uint8_t side = parent.side();
    // The start square must hold a piece of the side to move, and the next test refuses capturing
    // a piece of that side.
    if (mover == 0 || piece_color(mover) != side) return std::nullopt;
    if (parent[t] != 0 && piece_color(parent[t]) == side) return std::nullopt;
    bool red = piece_color(mover) == RED;
    unsigned i1 = r[4] >> 4, i2 = r[4] & 15, i3 = r[5] >> 4, i4 = r[5] & 15;
    if (i1 >= 10 || i2 >= 16 || i3 >= 3 || i4 >= 9) return std::nullopt;
    std::string notation = std::string(red ? kFirstRed[i1] : kFirstBlack[i1]) +
                           (red ? kSecondRed[i2] : kSecondBlack[i2]) + kThird[i3] +
                           (red ? kFourthRed[i4] : kFourthBlack[i4]);
    std::size_t eol = std::string::npos;
    // A move without a comment still has its CR LF, giving an empty note; a missing terminator
    // fails the game.
    for (std::size_t i = comment_pos; i + 1 < rec.size(); ++i)
      if (rec[i] == 0x0D && rec[i + 1] == 0x0A) {
        eol = i;
        break;
      }
    if (eol == std::string::npos) return std::nullopt;
    std::string note = replace_bars(decode_bom_or_gbk(rec.subspan(comment_pos, eol - comment_pos)));
    comment_pos = eol + 2;
    Board after = parent;
    after[t] = mover;
    after[f] = 0;
    after.flip_side();
    Move m;
    // The id joins the depth of the move with its place in the table: the first move is
    // "1.cbl2_1".
    m.id = std::to_string(p + 1) + ".cbl2_" + std::to_string(k);
    m.from = std::to_string(fc) + "," + std::to_string(frow);
    m.to = std::to_string(tc) + "," + std::to_string(trow);
    m.piece = piece_code_text(mover);
    m.notation = std::move(notation);
    m.note = std::move(note);
    m.fen = board_to_fen(after);
    // This reference is good only until moves.push_back below, which may move the elements, so the
    // parent is linked first.
    Move& pm = moves[line.back().move];
    if (!pm.next) {
      pm.next = m.id;
    } else if (auto* one = std::get_if<std::string>(&*pm.next)) {
      // Both ids are copied into `two` before the assignment, which destroys the string `one`
      // points to.
      std::vector<std::string> two{*one, m.id};
      pm.next = std::move(two);
    } else {
      std::get<std::vector<std::string>>(*pm.next).push_back(m.id);
    }
    moves.push_back(std::move(m));
    line.push_back(Position{moves.size() - 1, after});
  }
  // The last comment must end exactly at the end of the record.
  if (comment_pos != rec.size()) return std::nullopt;
  return ParsedCblGame{game.header, std::move(moves)};
}

// A tree body has to be flattened first, which can fail; a compact body is already a list of moves
// and is copied.
std::optional<ChessInfo> parsed_game_to_chess_info(const ParsedCblGame& game) {
  if (const auto* tree = std::get_if<GameTree>(&game.body)) {
    auto moves = tree_to_moves(*tree, true);
    if (!moves) return std::nullopt;
    return chess_info_from_header(game.header, std::move(*moves));
  }
  return chess_info_from_header(game.header, std::get<std::vector<Move>>(game.body));
}

// For a compact game the title gets the record number in front and its slashes replaced: number 12
// with "a/b" gives "12 a_b".
std::string parsed_game_title(const CblGame& game) {
  if (game.kind == CblGameKind::RecordBlock) return game.header.title;
  std::string t = game.header.title;
  for (char& c : t)
    if (c == '/' || c == '\\') c = '_';
  return std::to_string(game.number) + " " + t;
}

std::vector<std::string> cbl_entry_names(const CblLibrary& library) {
  std::vector<std::string> names;
  names.reserve(library.games.size());
  for (const auto& g : library.games) names.push_back(parsed_game_title(g));
  // Holds the names as they were before renaming, so a made-up name cannot take one that a later
  // game owns. For "A", "A", "A (2)" the second game becomes "A (3)".
  std::unordered_set<std::string> titles(names.begin(), names.end());
  std::unordered_set<std::string> used;
  used.reserve(names.size());
  for (auto& name : names) {
    if (used.insert(name).second) continue;
    std::string fresh;
    for (std::size_t n = 2;; ++n) {
      fresh = name + " (" + std::to_string(n) + ")";
      if (!titles.count(fresh) && !used.count(fresh)) break;
    }
    used.insert(fresh);
    name = std::move(fresh);
  }
  return names;
}

// The characters replaced are ASCII, so multi-byte UTF-8 text is untouched. A name that is empty
// after trimming gets a fixed fallback.
std::string sanitize_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (std::strchr("<>:\"/\\|?*", c) && c != '\0') c = '_';
  std::string trimmed(trim_unicode(out));
  if (trimmed.empty()) return "未命名棋谱";
  return trimmed;
}

}  // namespace zentho::records
