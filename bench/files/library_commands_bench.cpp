// The record manager's commands on large inputs: saving one entry into a 10,000-game library,
// listing that library, and the folder tree over 20,000 files in 500 folders.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "files/folder_tree.h"
#include "files/library_commands.h"
#include "files/save_game.h"
#include "support/game_gen.h"

namespace {

using namespace zentho;
namespace fs = std::filesystem;

files::ZtlInfo bench_info() {
  files::ZtlInfo info;
  info.name = "bench";
  return info;
}

// Built on first use and then shared by the save and listing benchmarks. The two that save rewrite
// this very file, so they must leave its entries and titles as they found them for the others.
const fs::path& big_library() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / "zentho-bench-save-10000.ztl";
    std::error_code ec;
    // A file left by an earlier run would otherwise be in the way of the new library.
    fs::remove(p, ec);
    auto lib = files::create_ztl_file(p, bench_info());
    std::mt19937 rng(78);
    for (std::size_t i = 0; i < 10000; ++i) {
      testing::GenOptions opt;
      opt.plies = 40 + static_cast<int>(i % 60);
      opt.variations = static_cast<int>(i % 3);
      auto g = testing::random_game(rng, opt, i);
      // The title carries the entry's index, and the save benchmarks find their target by it:
      // 第5000局 is the entry at index 5000.
      g.title = "第" + std::to_string(i) + "局";
      (void)files::ztl_push_game(*lib, records::chess_info_to_zt(std::move(g)));
    }
    (void)files::write_ztl_file(*lib, p);
    return p;
  }();
  return path;
}

// save_ztl_entry of one game (load, replace, rewrite with fsync, rename).
void BM_SaveEntryInto10000(benchmark::State& state) {
  const fs::path& p = big_library();
  files::NullGameIndex index;
  std::mt19937 rng(5);
  testing::GenOptions opt;
  auto game = testing::random_game(rng, opt, 1);
  // The new game keeps the title of the entry it replaces, so the next iteration finds that entry
  // again and the library stays at 10,000 games.
  game.title = "第5000局";
  for (auto _ : state) {
    // The entry is given both by name and by index. The two agree because the library was filled
    // in index order with these titles.
    auto r = files::update_ztl_entry_info(p.string(), game, std::string("第5000局"), 5000, index);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  // Read after the loop, so it is the size of the library as last rewritten.
  state.counters["MiB"] = static_cast<double>(fs::file_size(p)) / (1 << 20);
}
BENCHMARK(BM_SaveEntryInto10000)->Unit(benchmark::kMillisecond);

// save_file into the same library by virtual path.
void BM_SaveFileEntryInto10000(benchmark::State& state) {
  const fs::path& p = big_library();
  files::NullGameIndex index;
  std::mt19937 rng(6);
  testing::GenOptions opt;
  auto game = testing::random_game(rng, opt, 2);
  game.title = "第7000局";
  for (auto _ : state) {
    // The target is written as library path, backslash, entry title and ".zt". As the game carries
    // that same title, each iteration addresses the same entry.
    auto r = files::save_file_inner(p.string() + "\\第7000局.zt", game, false, index);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_SaveFileEntryInto10000)->Unit(benchmark::kMillisecond);

// expand_ztl: the index rows as MessagePack.
void BM_ExpandZtl10000(benchmark::State& state) {
  const fs::path& p = big_library();
  for (auto _ : state) {
    auto r = files::expand_ztl(p.string());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExpandZtl10000)->Unit(benchmark::kMillisecond);

// Made once for both tree benchmarks, which only read it. Any older tree is deleted first, so the
// counts hold exactly.
const fs::path& big_tree() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / "zentho-bench-tree";
    std::error_code ec;
    fs::remove_all(r, ec);
    // 500 folders (25 top folders of 19 subfolders each, plus the 25), 40 files each.
    std::size_t folders = 0, files = 0;
    for (int a = 0; a < 25; ++a) {
      fs::path top = r / ("分类" + std::to_string(a));
      // b == 0 stands for the top folder itself, so each top folder yields 20 folders: 25 * 20 *
      // 40 = 20,000 files.
      for (int b = 0; b < 20; ++b) {
        fs::path d = b == 0 ? top : top / ("赛事" + std::to_string(b));
        fs::create_directories(d);
        ++folders;
        for (int f = 0; f < 40; ++f) {
          // Of the 40 files in a folder, 4 end in .ztl, 4 in .cbl and 32 in .xqf, which gives the
          // models different kinds of file to sort out.
          const char* ext = f % 10 == 0 ? ".ztl" : (f % 10 == 1 ? ".cbl" : ".xqf");
          // One byte per file keeps the tree quick to build; none of them is a readable game or
          // library.
          std::ofstream(d / ("棋谱" + std::to_string(f) + ext)) << "x";
          ++files;
        }
      }
    }
    (void)folders;
    (void)files;
    return r;
  }();
  return root;
}

void BM_FolderTree20000Files(benchmark::State& state) {
  const fs::path& r = big_tree();
  const char* models[] = {"all", "writable", "ztl"};
  // The argument is an index into models, so an Arg added below needs an entry there too.
  const char* model = models[state.range(0)];
  for (auto _ : state) {
    auto t = files::folder_tree_for_model(r, model);
    benchmark::DoNotOptimize(t);
  }
  // Shows the model's name in the results, where the bare argument would only be 0, 1 or 2.
  state.SetLabel(model);
}
BENCHMARK(BM_FolderTree20000Files)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_ListFolder(benchmark::State& state) {
  // A top folder, so the listing meets 19 subfolders besides its 40 files.
  const fs::path d = big_tree() / "分类0";
  for (auto _ : state) {
    auto rows = files::list_chess_folder(d);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListFolder)->Unit(benchmark::kMicrosecond);

}  // namespace
