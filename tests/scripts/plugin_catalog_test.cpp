/*
 * Checks how a folder of script files becomes a catalogue, and how that catalogue is kept and
 * shared. The scan tests write real files into a folder of their own, call scan_script_folder and
 * compare the accepted ids and the refused files, both in name order. The small helpers flatten a
 * catalogue into plain lists, so that one comparison covers content and order together. The last
 * test goes through a CatalogCell, where loading reuses the stored catalogue and reloading
 * replaces it.
 */
#include "scripts/plugin_catalog.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "support/test_files.h"

using namespace zentho::scripts;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotPlain = "脚本必须是普通 JS 文件，不支持链接或目录";
constexpr const char* kTooLarge = "脚本文件过大（单文件 4 MiB / 总计 32 MiB）";
constexpr const char* kNotUtf8 = "JS 文件需使用 UTF-8 编码";
constexpr std::size_t kMiB = 1u << 20;

// Binary mode keeps the bytes as given, which the byte-order mark, the invalid UTF-8 and the exact
// sizes depend on. The stream closes on return, so the file is complete before a scan reads it.
void write(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A valid script of exactly `size` bytes: one block comment.
std::string script_of_size(std::size_t size, char fill = 'x') {
  std::string s = "/*";
  s.append(size - 4, fill);
  return s + "*/";
}

std::vector<std::string> ids(const PluginCatalog& c) {
  std::vector<std::string> out;
  for (const auto& p : c.plugins) out.push_back(p.id);
  return out;
}

std::vector<std::pair<std::string, std::string>> errors(const PluginCatalog& c) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : c.errors) out.emplace_back(e.file, e.message);
  return out;
}

}  // namespace

TEST(ScriptFolderScan, MissingFolderIsCreatedAndAFileInItsPlaceIsTheFoldersError) {
  auto base = zentho::testing::fresh_test_dir("scan", "folder");
  // Neither "a" nor "script" was made by the test, so the scan has to create the parent as well.
  auto catalog = scan_script_folder(base / "a" / "script");
  EXPECT_TRUE(fs::is_directory(base / "a" / "script"));
  EXPECT_EQ(catalog.directory, (base / "a" / "script").string());
  EXPECT_TRUE(catalog.plugins.empty());
  EXPECT_TRUE(catalog.errors.empty());

  write(base / "file", "x");
  catalog = scan_script_folder(base / "file");
  ASSERT_EQ(catalog.errors.size(), 1u);
  // The error is filed under the fixed name "script", not under the real name of the path, which
  // is "file" here.
  EXPECT_EQ(catalog.errors[0].file, "script");
  // rfind with position 0 tests for a prefix. The reason after it is left open, but the next check
  // requires that there is one.
  EXPECT_EQ(catalog.errors[0].message.rfind("无法读取脚本目录：", 0), 0u) << catalog.errors[0].message;
  EXPECT_GT(catalog.errors[0].message.size(), std::string("无法读取脚本目录：").size());
}

// One folder holding every kind of candidate; each gets exactly one entry, in name order.
TEST(ScriptFolderScan, CandidatesAndTheirRefusals) {
  auto dir = zentho::testing::fresh_test_dir("scan", "kinds");
  write(dir / "Upper.js", "// @name 大写\nreturn 1;");
  write(dir / "lower.JS", "\xEF\xBB\xBFreturn 'bom kept';");
  write(dir / "mixed.Js", "return 2;");
  // The extension matches in upper, lower or mixed case. This file and the next three are skipped
  // silently: they appear neither as plug-ins nor as errors.
  write(dir / "skip.jsx", "return 3;");
  write(dir / "skip.json", "{}");
  write(dir / ".js", "return 4;");
  write(dir / "noext", "return 5;");
  fs::create_directory(dir / "sub.js");
  // The target is a valid script that loads under its own name, so the refusal is due to the link
  // alone.
  fs::create_symlink(dir / "Upper.js", dir / "link.js");
  // Opening a FIFO for reading waits until a writer appears, so the scan must look at the file
  // type before it opens anything.
  ASSERT_EQ(::mkfifo((dir / "pipe.js").c_str(), 0600), 0);  // must not block the scan
  write(dir / "syntax.js", "return (;");
  // The invalid bytes sit inside a comment, yet they still refuse the whole file.
  write(dir / "gbk.js", "// \xD6\xD0\xCE\xC4\nreturn 1;");
  write(dir / "header.js", "// @Name x\nreturn 1;");
  write(dir / "bad\xFFname.js", "return 6;");

  auto catalog = scan_script_folder(dir);
  // The order is by bytes, so "U" comes before the lower-case names. The byte FF is not valid
  // UTF-8 and appears in the id as U+FFFD, written EF BF BD.
  EXPECT_EQ(ids(catalog), (std::vector<std::string>{"Upper.js", "bad\xEF\xBF\xBDname.js", "lower.JS", "mixed.Js"}));
  EXPECT_EQ(catalog.plugins[0].manifest.name, "大写");
  EXPECT_EQ(catalog.plugins[1].manifest.name, "bad\xEF\xBF\xBDname");
  EXPECT_EQ(catalog.plugins[2].source, "\xEF\xBB\xBFreturn 'bom kept';");

  auto errs = errors(catalog);
  // Of the fourteen entries made above, four load, six are refused and four are skipped.
  ASSERT_EQ(errs.size(), 6u);
  EXPECT_EQ(errs[0], (std::pair<std::string, std::string>{"gbk.js", kNotUtf8}));
  EXPECT_EQ(errs[1], (std::pair<std::string, std::string>{"header.js", "不支持的脚本元信息：@Name"}));
  EXPECT_EQ(errs[2], (std::pair<std::string, std::string>{"link.js", kNotPlain}));
  EXPECT_EQ(errs[3], (std::pair<std::string, std::string>{"pipe.js", kNotPlain}));
  EXPECT_EQ(errs[4], (std::pair<std::string, std::string>{"sub.js", kNotPlain}));
  EXPECT_EQ(errs[5].first, "syntax.js");
  // Only the prefix is fixed; the rest is the syntax error's own wording.
  EXPECT_EQ(errs[5].second.rfind("Error: ", 0), 0u) << errs[5].second;
}

// 4 MiB per file and 32 MiB in all, both inclusive; refused files that were read count toward
// the total, oversized ones do not.
TEST(ScriptFolderScan, SizeLimits) {
  auto dir = zentho::testing::fresh_test_dir("scan", "sizes");
  // Comes first in name order. Were it counted, b.js and d.js would no longer fit.
  write(dir / "a0.js", script_of_size(4 * kMiB + 1));  // refused, not counted
  for (int i = 1; i <= 6; ++i) write(dir / ("a" + std::to_string(i) + ".js"), script_of_size(4 * kMiB));
  // Brings the running total to 28 MiB: six accepted files make 24, and this refused one adds 4
  // because it was read.
  write(dir / "a7.js", script_of_size(4 * kMiB, '\xFF'));  // not UTF-8, still 4 MiB of the total
  write(dir / "b.js", script_of_size(4 * kMiB - 10));      // total 32 MiB - 10
  // Being refused for the total adds nothing to it, so the sum stays at 32 MiB - 10 and the ten
  // bytes of d.js still fit. After that no room is left for e.js.
  write(dir / "c.js", script_of_size(20));                 // would cross 32 MiB
  write(dir / "d.js", script_of_size(10));                 // exactly 32 MiB in all
  write(dir / "e.js", script_of_size(5));                  // one byte too many again

  auto catalog = scan_script_folder(dir);
  EXPECT_EQ(ids(catalog), (std::vector<std::string>{"a1.js", "a2.js", "a3.js", "a4.js", "a5.js", "a6.js", "b.js", "d.js"}));
  EXPECT_EQ(catalog.plugins[0].source.size(), 4 * kMiB);
  EXPECT_EQ(errors(catalog), (std::vector<std::pair<std::string, std::string>>{
                                 {"a0.js", kTooLarge}, {"a7.js", kNotUtf8}, {"c.js", kTooLarge}, {"e.js", kTooLarge}}));
}

TEST(ScriptFolderScan, AtMostSixtyFourEntries) {
  auto dir = zentho::testing::fresh_test_dir("scan", "many");
  for (int i = 0; i < 66; ++i) {
    char name[16];
    // The two-digit padding makes name order equal to number order.
    std::snprintf(name, sizeof name, "p%02d.js", i);
    write(dir / name, i == 3 ? "return (;" : "return 1;");
  }
  auto catalog = scan_script_folder(dir);
  // The refused p03.js uses up one of the 64 places, so p00 to p63 give 63 plug-ins. p64.js gets
  // the limit error and p65.js gets no entry at all.
  ASSERT_EQ(catalog.plugins.size(), 63u);
  ASSERT_EQ(catalog.errors.size(), 2u);  // p03's syntax error, then the limit at p64
  EXPECT_EQ(catalog.errors[0].file, "p03.js");
  EXPECT_EQ(catalog.errors[1].file, "p64.js");
  EXPECT_EQ(catalog.errors[1].message, "最多加载 64 个 JS 文件，多余文件请移出 script");
  EXPECT_EQ(catalog.plugins.back().id, "p63.js");
}

TEST(PluginCatalogLoad, ScansOnceAndSharesTheResult) {
  auto dir = zentho::testing::fresh_test_dir("scan", "once") / "script";
  fs::create_directories(dir);
  write(dir / "one.js", "return 1;");
  CatalogCell cell;
  EXPECT_EQ(cell.get(), nullptr);
  // Sized before the threads start, so the elements do not move and each thread writes only its
  // own.
  std::vector<std::shared_ptr<const PluginCatalog>> seen(6);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&] { s = load_plugin_catalog(cell, dir); });
  for (auto& t : threads) t.join();
  // Compares pointers: the callers must share one object, not hold equal copies.
  for (auto& s : seen) EXPECT_EQ(s, seen[0]);
  write(dir / "two.js", "return 2;");  // added after the scan: not seen until a restart
  auto later = load_plugin_catalog(cell, dir);
  EXPECT_EQ(later, seen[0]);
  EXPECT_EQ(ids(*later), std::vector<std::string>{"one.js"});
  // A reload scans again and later callers share the new catalogue; the old one stays whole
  // for whoever holds it.
  fs::remove(dir / "one.js");
  // `later` still points at the old catalogue, so the reload must put a new object into the cell
  // and not change the old one in place.
  auto reloaded = reload_plugin_catalog(cell, dir);
  EXPECT_EQ(ids(*reloaded), std::vector<std::string>{"two.js"});
  EXPECT_EQ(load_plugin_catalog(cell, dir), reloaded);
  EXPECT_EQ(ids(*later), std::vector<std::string>{"one.js"});

  CatalogCell no_folder;
  // Without a folder there is nothing to scan, yet the caller still gets a catalogue, with an
  // empty directory and one error to show.
  auto c = load_plugin_catalog(no_folder, std::nullopt);
  EXPECT_EQ(c->directory, "");
  EXPECT_TRUE(c->plugins.empty());
  EXPECT_EQ(errors(*c), (std::vector<std::pair<std::string, std::string>>{{"script", "无法取得程序目录"}}));
}
