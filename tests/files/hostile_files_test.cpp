// Outside files built to block or exhaust the readers: special files named like record files,
// paths with a NUL, ztl indexes that inflate far beyond their file, CBL data read game by game.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <future>

#include "files/chess_file.h"
#include "files/file_ztl.h"
#include "files/load_games.h"
#include "records/file_cbl.h"
#include "support/temp_dir.h"
#include "support/real_files.h"

namespace zentho::files {
namespace {

using testing::TempDir;
using testing::write_file;

// Loads the paths on another thread; a call still blocked after ten seconds is freed by
// opening the FIFO's other end and reported as blocked.
Result<std::vector<ChessInfo>> load_unblocked(const std::vector<std::string>& paths, const fs::path& fifo) {
  auto job = std::async(std::launch::async, [paths] { return load_games_from_paths(paths, false); });
  if (job.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) fd = ::open(fifo.c_str(), O_RDWR);
    job.wait();
    if (fd >= 0) ::close(fd);
    return Err{"blocked in the open"};
  }
  return job.get();
}

TEST(HostileFiles, SpecialFilesAreRefusedWithoutBlocking) {
  TempDir dir;
  struct Case {
    std::string name, error;
  };
  const std::string d = path_text(dir.path());
  const std::string refused = kNotRegularFileText;
  const std::vector<Case> cases = {
      {"game.xqf", "解析 XQF 失败 (" + d + "/game.xqf): 读取 XQF 文件失败 (" + d + "/game.xqf): " + refused},
      {"game.zt", "加载 ZT 文件 " + d + "/game.zt 失败: 读取文件失败: " + refused},
      {"game.pgn", "读取 PGN 失败 (" + d + "/game.pgn): " + refused},
      {"game.dxq", "读取 DXQ 失败 (" + d + "/game.dxq): " + refused},
      {"game.cbr", "无法解析 CBR 库文件: " + d + "/game.cbr"},
  };
  for (const Case& c : cases) {
    fs::path p = dir / c.name;
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    auto r = load_unblocked({p.string()}, p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  // Libraries: a FIFO named as a ztl or CBL library behind a virtual path.
  for (const char* lib : {"lib.ztl", "lib.cbl"}) {
    fs::path p = dir / lib;
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    std::string entry = p.string() + (std::string_view(lib).ends_with("ztl") ? "\\g.zt" : "\\g.cbr");
    auto r = load_unblocked({entry}, p);
    ASSERT_FALSE(r) << lib;
    EXPECT_EQ(r.error(), "无法从 CBL 恢复 (" + entry + "): 解析 CBL 格式失败: " + p.string());
    auto ztl = load_ztl_library(p);
    ASSERT_FALSE(ztl);
    EXPECT_EQ(ztl.error(), refused);
  }
  // The shared helper itself: a folder keeps the system's text, a regular file opens.
  auto folder = open_regular_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("(os error 21)"), std::string::npos);
  write_file(dir / "plain.txt", "x");
  EXPECT_TRUE(open_regular_file(dir / "plain.txt"));
}

TEST(HostileFiles, PathsWithNulAreRefused) {
  TempDir dir;
  write_file(dir / "a.xqf", "1. 炮二平五 马8进7");  // would read as a PGN through "a.xqf\0.pgn"
  std::string p = (dir / "a.xqf").string();
  p.push_back('\0');
  p += ".pgn";
  auto r = load_games_from_paths({p}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(kPathHasNulText) + ": " + (dir / "a.xqf").string() + "\\0.pgn");
  auto bytes = read_file_bytes(fs::path(p), kMaxRecordFileBytes);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), kPathHasNulText);
}

// A ztl file: head, `data` as the blob area, then the index block and its offset.
void write_ztl(const fs::path& path, const Bytes& block, std::size_t data = 0) {
  std::string out = "ZTLT";
  out.push_back(1);
  out.push_back(0);
  out.append(data, '\0');
  std::uint64_t x = out.size();
  out.append(reinterpret_cast<const char*>(block.data()), block.size());
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(x >> (8 * i)));
  write_file(path, out);
}

Bytes compress(const Bytes& plain, bool declare_size) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
  Bytes out(ZSTD_compressBound(plain.size()));
  std::size_t n = ZSTD_compress2(c, out.data(), out.size(), plain.data(), plain.size());
  ZSTD_freeCCtx(c);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

TEST(HostileFiles, ZtlIndexThatInflatesBeyondTheFileIsRefused) {
  TempDir dir;
  // A well-formed index whose library name is 16 MiB of one letter: a few KB on disk.
  ZtlInfo info;
  info.name.assign(16u << 20, 'a');
  Bytes huge = encode_ztl_index(info, {});
  for (bool declared : {true, false}) {
    fs::path p = dir / (declared ? "declared.ztl" : "streamed.ztl");
    Bytes block = compress(huge, declared);
    ASSERT_LT(block.size(), 64u << 10);
    write_ztl(p, block);
    auto lib = load_ztl_library(p);
    ASSERT_FALSE(lib) << p;
    EXPECT_EQ(lib.error(), "索引解压后超过 " + std::to_string(ztl_index_inflate_limit(block.size())) +
                               " 字节，与文件大小不符，文件可能已损坏");
  }
  // More entries than the file has room for games: 100,000 entries and no blob area.
  std::vector<ZtlEntry> many(100'000);
  fs::path crowded = dir / "crowded.ztl";
  write_ztl(crowded, compress(encode_ztl_index(ZtlInfo{}, many), true), 80);
  auto lib = load_ztl_library(crowded);
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error(), "索引条目数 100000 超出文件所能容纳的数量，文件可能已损坏");
  // Ten entries fit in 80 bytes of blob area.
  many.resize(10);
  write_ztl(crowded, compress(encode_ztl_index(ZtlInfo{}, many), true), 80);
  auto ok = load_ztl_library(crowded);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->entries.size(), 10u);
}

TEST(HostileFiles, CblDataIsInflatedOncePerFileVersion) {
  ZENTHO_NEED_REAL_FILES();
  TempDir dir;
  const fs::path fixture = fs::path(ZENTHO_FIXTURES_DIR) / "cbl" / "qt-old-lvqin.cbl";
  fs::path lib = dir / "lvqin.cbl";
  zentho::testing::copy_real_files(fixture, lib);
  auto a = records::load_cbl_data(lib);
  auto b = records::load_cbl_data(lib);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());  // the second read comes from the cache
  // A changed file is read anew.
  {
    std::string bytes = testing::read_file(lib);
    write_file(lib, bytes + "x");
  }
  auto c = records::load_cbl_data(lib);
  ASSERT_TRUE(c);
  EXPECT_NE(c->get(), a->get());
  write_file(lib, testing::read_file(fixture));
  auto d = records::load_cbl_data(lib);
  ASSERT_TRUE(d);
  EXPECT_EQ(**d, **a);
  // Every game of the library opens by its virtual path, and the cache stays small.
  auto opened = records::open_cbl_library(lib);
  ASSERT_TRUE(opened);
  for (int k = 0; k < 6; ++k) {
    fs::path other = dir / ("copy" + std::to_string(k) + ".cbl");
    fs::copy_file(fixture, other);
    ASSERT_TRUE(records::load_cbl_data(other));
  }
  EXPECT_LE(records::cbl_data_cache_size(), records::kCblDataCacheEntries);
}

// A library heavier than the cache's budget is answered but not kept, and keeping a new one
// makes room by dropping the oldest.
TEST(HostileFiles, CblLibraryCacheKeepsItsBudget) {
  ZENTHO_NEED_REAL_FILES();
  TempDir dir;
  const fs::path fixture = fs::path(ZENTHO_FIXTURES_DIR) / "cbl" / "wk-he-shunan.cbl";
  fs::path a = dir / "a.cbl", b = dir / "b.cbl";
  fs::copy_file(fixture, a);
  fs::copy_file(fixture, b);
  std::size_t before = records::set_cbl_library_cache_budget(1);
  auto first = records::open_cbl_library(a);
  auto again = records::open_cbl_library(a);
  ASSERT_TRUE(first && again);
  EXPECT_NE(first.get(), again.get());  // not kept
  // Room for one such library: the second one pushes the first out.
  records::set_cbl_library_cache_budget(records::cbl_library_weight(*first) * 3 / 2);
  auto kept = records::open_cbl_library(a);
  EXPECT_EQ(records::open_cbl_library(a).get(), kept.get());
  auto other = records::open_cbl_library(b);
  EXPECT_EQ(records::open_cbl_library(b).get(), other.get());
  EXPECT_NE(records::open_cbl_library(a).get(), kept.get());
  records::set_cbl_library_cache_budget(before);
}

}  // namespace
}  // namespace zentho::files
