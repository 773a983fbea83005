// Synchronisation of the game index over copies of real record files (XQF, PGN, CBR written by
// other programs), with one file in 25 unreadable (a real XQF whose second move was made
// illegal): the first sync of a fresh index, a re-sync of the unchanged folder, and the
// rebuild that reads everything again.
//
// Corpus: ZENTHO_BENCH_REAL_FILES (default 2225) files in folders of 200, the real files
// taken in turn; written once per run under $TMPDIR.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "index/sync.h"
#include "index/game_index_state.h"

namespace fs = std::filesystem;
using namespace zentho;

namespace {

int corpus_size() {
  const char* n = std::getenv("ZENTHO_BENCH_REAL_FILES");
  return n ? std::max(1, std::atoi(n)) : 2225;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// wk-test1.xqf (version 10, unscrambled) with its second move going nowhere.
std::string broken_xqf() {
  std::string b = read_all(fs::path(ZENTHO_FIXTURES_DIR) / "xqf" / "wk-test1.xqf");
  auto u32 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(b[at + 1])) << 8;
  };
  std::size_t first = 1024 + 8 + u32(1024 + 4);
  std::size_t second = first + 8 + u32(first + 4);
  b[second + 1] = static_cast<char>(b[second] + 8);
  return b;
}

fs::path corpus() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("zentho-resync-bench-" + std::to_string(::getpid()));
    static fs::path remove_at_exit = d;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(remove_at_exit, ec);
    });
    std::vector<std::pair<std::string, std::string>> sources;  // extension, bytes
    for (const char* sub : {"xqf", "pgn", "cbr"})
      for (const auto& e : fs::directory_iterator(fs::path(ZENTHO_FIXTURES_DIR) / sub))
        sources.emplace_back(e.path().extension().string(), read_all(e.path()));
    const std::string bad = broken_xqf();
    fs::path records = d / "resources" / "棋谱";
    const int n = corpus_size();
    for (int i = 0; i < n; ++i) {
      fs::path folder = records / ("组" + std::to_string(i / 200));
      fs::create_directories(folder);
      const bool broken = i % 25 == 24;
      const auto& src = sources[static_cast<std::size_t>(i) % sources.size()];
      fs::path f = folder / ("第" + std::to_string(i) + "局" + (broken ? std::string(".xqf") : src.first));
      std::ofstream(f, std::ios::binary) << (broken ? bad : src.second);
    }
    return d;
  }();
  return dir;
}

std::shared_ptr<index::GameIndexState> open_index(benchmark::State& st, bool fresh) {
  fs::path res = corpus();
  if (fresh) {
    std::error_code ec;
    fs::remove_all(res / "resources" / "棋谱库", ec);
  }
  index::IndexStartOptions o;
  o.resource_dir = res;
  auto s = index::init_game_index(std::move(o));
  if (!s) {
    st.SkipWithError(s.error().c_str());
    return nullptr;
  }
  return *s;
}

void report(benchmark::State& st) {
  st.counters["files"] = corpus_size();
  st.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(corpus_size()) * static_cast<double>(st.iterations()),
                         benchmark::Counter::kIsRate);
}

// A fresh index: every file read.
void BM_RealFirstSync(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    auto s = open_index(st, true);
    if (!s) return;
    st.ResumeTiming();
    if (auto r = index::sync_chess_files(*s, false); !r) return st.SkipWithError(r.error().c_str());
  }
  report(st);
}
BENCHMARK(BM_RealFirstSync)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same folder again, nothing changed: no file is read (the unreadable ones included).
void BM_RealResyncUnchanged(benchmark::State& st) {
  auto s = open_index(st, true);
  if (!s) return;
  if (auto r = index::sync_chess_files(*s, false); !r) return st.SkipWithError(r.error().c_str());
  for (auto _ : st)
    if (auto r = index::sync_chess_files(*s, false); !r) return st.SkipWithError(r.error().c_str());
  report(st);
}
BENCHMARK(BM_RealResyncUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The rebuild: everything emptied and read again.
void BM_RealRebuild(benchmark::State& st) {
  auto s = open_index(st, true);
  if (!s) return;
  for (auto _ : st)
    if (auto r = index::sync_chess_files(*s, true); !r) return st.SkipWithError(r.error().c_str());
  report(st);
}
BENCHMARK(BM_RealRebuild)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
