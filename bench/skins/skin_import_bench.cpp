// Importing a piece-set archive (the blocking body of skin_import) and finding the set among
// the most entry names an archive may hold.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "archive_fixtures.h"
#include "skins/piece_set.h"
#include "skins/skin_import.h"

namespace fs = std::filesystem;
using namespace zentho;

// The argument picks the format, 0 for zip and 1 for 7z; the archive is built and saved once,
// outside the timed loop.
static void BM_ImportPieceSetZip(benchmark::State& state) {
  std::string t = (fs::temp_directory_path() / "skins-import-bench-XXXXXX").string();
  if (!::mkdtemp(t.data())) {
    state.SkipWithError("mkdtemp");
    return;
  }
  fs::path base = t;
  auto zip = testing::make_archive(state.range(0) ? "7zip" : "zip", testing::piece_set_items("set/"));
  fs::path src = base / (state.range(0) ? "Set.7z" : "Set.zip");
  // The temporary stream closes at the end of this statement, so the archive is flushed before the
  // first import.
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), std::streamsize(zip.size()));
  int n = 0;
  for (auto _ : state) {
    // Each run imports into its own folder, p0, p1 and so on, so none meets the set left by the
    // one before.
    fs::path pieces = base / ("p" + std::to_string(n++));
    auto o = skins::import_skin_path("piece", pieces, src);
    if (!o.value) state.SkipWithError(o.error->c_str());
  }
  fs::remove_all(base);
}
BENCHMARK(BM_ImportPieceSetZip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

static void BM_FindPieceSet4096(benchmark::State& state) {
  std::vector<std::string> names;
  // These 4082 names, file0 to file4081, come first and the set's follow, so a front-to-back scan
  // meets the set last.
  for (int i = 0; i < 4096 - 14; ++i) names.push_back("extra/file" + std::to_string(i) + ".png");
  for (const auto& it : testing::piece_set_items("木纹/")) names.push_back(it.name);
  for (auto _ : state) benchmark::DoNotOptimize(skins::find_piece_set(names));
}
BENCHMARK(BM_FindPieceSet4096)->Unit(benchmark::kMicrosecond);
