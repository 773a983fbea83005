// Game index figures: segmentation throughput, full synchronisation of a generated corpus,
// re-indexing one saved game, and the index size per game.
//
// Corpus: ZENTHO_BENCH_GAMES (default 4000) zt files in folders of 200, each a random legal
// game of 60-140 plies with 2-5 variations of 4-10 plies and notes (tests/support/game_gen.h),
// with real-looking titles, players and events; written once per run under $TMPDIR, or once
// into $ZENTHO_BENCH_DIR/zentho-index-bench-<N> and reused by later runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "index/documents.h"
#include "index/scan.h"
#include "index/segmenter.h"
#include "index/sync.h"
#include "index/updates.h"
#include "records/file_zt.h"
#include "support/game_gen.h"

namespace fs = std::filesystem;
using namespace zentho;

namespace {

// The draws below use % 20 here and % 8 for the events, so those numbers must change together with
// the lengths of the two arrays.
const char* kPlayers[] = {"胡荣华", "吕钦", "许银川", "赵国荣", "王天一", "郑惟桐", "蒋川", "洪智", "谢靖", "孙勇征",
                          "柳大华", "李来群", "徐天红", "陶汉明", "于幼华", "汪洋", "赵鑫鑫", "孟辰", "Wang Tianyi", "Lai Li-hsiung"};
const char* kEvents[] = {"全国象棋个人锦标赛", "五羊杯全国象棋冠军邀请赛", "亚洲象棋锦标赛", "全国象棋甲级联赛",
                         "世界象棋锦标赛", "银荔杯象棋争霸赛", "BGN World Xiangqi Masters", "全国运动会象棋比赛"};

// Takes two draws from the caller's generator, one for the joining words and one for a round from
// 1 to 11. Adding or dropping a draw changes every game generated after it.
std::string game_title(std::mt19937& rng, const std::string& red, const std::string& black) {
  const char* joins[] = {"先胜", "先负", "先和", "对"};
  return red + joins[rng() % 4] + black + "（第" + std::to_string(1 + rng() % 11) + "轮）";
}

// atoi gives 0 for text that is not a number, and max lifts that to 1, so the corpus is never
// empty and the per-game division in BM_FullSync never divides by zero.
int corpus_size() {
  const char* n = std::getenv("ZENTHO_BENCH_GAMES");
  return n ? std::max(1, std::atoi(n)) : 4000;
}

// Returns the folder that holds "resources", not the records folder itself. The static makes the
// first caller in the process write the corpus, and later callers get the same path.
fs::path corpus_resources() {
  static fs::path dir = [] {
    int n = corpus_size();
    // With ZENTHO_BENCH_DIR the corpus is kept in <dir>/zentho-index-bench-<N> and written
    // only once ("written" marks a complete one); otherwise it lives under $TMPDIR for one run.
    const char* keep = std::getenv("ZENTHO_BENCH_DIR");
    // An empty ZENTHO_BENCH_DIR counts as unset. The process id in the temporary name keeps two
    // runs at the same time out of each other's folder.
    fs::path d = keep && *keep ? fs::path(keep) / ("zentho-index-bench-" + std::to_string(n))
                               : fs::temp_directory_path() / ("zentho-index-bench-" + std::to_string(::getpid()));
    fs::path records = d / "resources" / "棋谱";
    if (keep && *keep) {
      if (fs::exists(d / "written")) return d;
    } else {
      // The atexit handler captures nothing, so the path has to be static. It is constructed
      // before the handler is registered, so it is destroyed only after the handler has run.
      static fs::path remove_at_exit = d;
      std::atexit([] {
        std::error_code ec;
        fs::remove_all(remove_at_exit, ec);
      });
    }
    // The fixed seed repeats the same draws in every run. A kept corpus is recognised by its game
    // count alone, so after a change to the generation below its folder must be deleted to get the
    // new games.
    std::mt19937 rng(20261219);
    for (int i = 0; i < n; ++i) {
      testing::GenOptions o;
      o.plies = 60 + static_cast<int>(rng() % 81);
      o.variations = 2 + static_cast<int>(rng() % 4);
      o.variation_plies = 4 + static_cast<int>(rng() % 7);
      auto g = testing::random_game(rng, o, static_cast<std::size_t>(i));
      g.red_player = kPlayers[rng() % 20];
      g.black_player = kPlayers[rng() % 20];
      g.event = kEvents[rng() % 8];
      g.title = game_title(rng, g.red_player, g.black_player);
      g.date = std::to_string(1980 + rng() % 45) + "-05-01";
      // Integer division fills the folders: games 0 to 199 go to 组0, game 200 starts 组1.
      // BM_ReindexSavedGame builds the path of game 7 from this same naming.
      fs::path f = records / ("组" + std::to_string(i / 200)) / ("第" + std::to_string(i) + "局.zt");
      fs::create_directories(f.parent_path());
      auto bytes = records::encode_zt_bytes(records::chess_info_to_zt(g));
      std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Written last, so a run that stops halfway leaves no marker and the next one writes the games
    // again.
    if (keep && *keep) std::ofstream(d / "written") << n << "\n";
    return d;
  }();
  return dir;
}

std::uintmax_t tree_bytes(const fs::path& d) {
  std::uintmax_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(d))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// Builds at least 1 MiB of titles and events before the loop. The throughput counts UTF-8 bytes,
// not characters.
void BM_SegmentSearchMode(benchmark::State& st) {
  std::mt19937 rng(1);
  std::string text;
  while (text.size() < (1u << 20)) {
    text += game_title(rng, kPlayers[rng() % 20], kPlayers[rng() % 20]);
    text += kEvents[rng() % 8];
    text += "　";
  }
  const auto& seg = index::shared_segmenter();
  for (auto _ : st) benchmark::DoNotOptimize(seg.search_tokens(text));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_SegmentSearchMode)->Unit(benchmark::kMillisecond);

void BM_SegmenterLoad(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(index::Segmenter::load_builtin());
}
BENCHMARK(BM_SegmenterLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

// User plus system time of the whole process, all threads together, so with several busy threads
// it can grow faster than the wall clock.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// The argument caps the TBB threads for as long as the control object lives, here the whole
// function. Each iteration starts from a deleted index, and only the sync itself is timed.
void BM_FullSync(benchmark::State& st) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(st.range(0)));
  fs::path res = corpus_resources();
  (void)index::shared_segmenter();
  double cpu = 0;
  for (auto _ : st) {
    st.PauseTiming();
    std::error_code ec;
    // Only the index folder goes; the game files lie beside it in 棋谱 and stay. The previous
    // iteration has closed its state by now, so no open database is deleted.
    fs::remove_all(res / "resources" / "棋谱库", ec);
    index::IndexStartOptions o;
    o.resource_dir = res;
    auto s = index::init_game_index(std::move(o));
    if (!s) {
      st.SkipWithError(s.error().c_str());
      return;
    }
    st.ResumeTiming();
    // PauseTiming has no effect on this clock, so it is read directly around the sync to leave out
    // opening and closing.
    double cpu0 = process_cpu_seconds();
    auto r = index::sync_chess_files(**s, true);
    cpu += process_cpu_seconds() - cpu0;
    if (!r) {
      st.SkipWithError(r.error().c_str());
      return;
    }
    st.PauseTiming();
    s->reset();  // closing checkpoints the write-ahead log
    st.ResumeTiming();
  }
  // The sizes are read after the loop, when the last state is closed and its index is still on
  // disk.
  int n = corpus_size();
  st.counters["games_per_s"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(st.iterations()),
                                                  benchmark::Counter::kIsRate);
  // CPU seconds of every thread of the process per run: steadier than the wall time on a
  // shared machine.
  st.counters["process_cpu_s"] = cpu / static_cast<double>(st.iterations());
  st.counters["index_bytes_per_game"] =
      static_cast<double>(tree_bytes(res / "resources" / "棋谱库" / "search_index")) / n;
}
BENCHMARK(BM_FullSync)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The writer side alone: documents built beforehand, added and committed (one rebuild).
void BM_WritersOnly(benchmark::State& st) {
  fs::path res = corpus_resources();
  // The documents are built once, outside the timing, and the loop only reads them, so each
  // iteration adds the same rows.
  std::vector<index::IndexedGame> games;
  {
    std::vector<fs::path> files;
    (void)index::scan_game_files(res / "resources" / "棋谱", index::indexed_extensions(), files);
    auto items = index::build_group_items(res / "resources" / "棋谱", files, nullptr, true);
    for (auto& it : items)
      for (auto& g : it.games) games.push_back(std::move(g));
  }
  double phase[4] = {0, 0, 0, 0};
  for (auto _ : st) {
    st.PauseTiming();
    std::error_code ec;
    fs::remove_all(res / "resources" / "棋谱库", ec);
    index::IndexStartOptions o;
    o.resource_dir = res;
    auto s = index::init_game_index(std::move(o));
    st.ResumeTiming();
    // Both references point into the state, so they must not be used after the reset at the end of
    // the iteration.
    auto& g = *(*s)->games_writer.writer;
    auto& f = *(*s)->fens_writer.writer;
    using clock = std::chrono::steady_clock;
    auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // The first phase also includes emptying both indexes, not just adding the games.
    auto t0 = clock::now();
    (void)g.delete_all();
    (void)f.delete_all();
    for (auto& game : games) (void)g.add(game.document);
    auto t1 = clock::now();
    // The game's id goes along with its positions, which are written through the other writer.
    for (auto& game : games) (void)index::index_position_documents(f, game.id, game.positions);
    auto t2 = clock::now();
    // Both finish_bulk calls fall in the third phase, so games_commit_ms includes the one for the
    // positions too.
    g.finish_bulk();
    f.finish_bulk();
    (void)g.commit();
    auto t3 = clock::now();
    (void)f.commit();
    auto t4 = clock::now();
    phase[0] += ms(t1 - t0);
    phase[1] += ms(t2 - t1);
    phase[2] += ms(t3 - t2);
    phase[3] += ms(t4 - t3);
    st.PauseTiming();
    s->reset();
    st.ResumeTiming();
  }
  st.counters["games_per_s"] =
      benchmark::Counter(static_cast<double>(games.size()) * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  // Where the writers' time goes, in ms per run: games rows, position rows, the two commits.
  const char* names[] = {"games_add_ms", "fens_add_ms", "games_commit_ms", "fens_commit_ms"};
  // The names stand in the order of the phase array. Each sum is divided by the iterations to give
  // ms per run.
  for (int k = 0; k < 4; ++k) st.counters[names[k]] = phase[k] / static_cast<double>(st.iterations());
}
BENCHMARK(BM_WritersOnly)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Measures one saved game going into an index that already holds the corpus. The state is opened
// once and stays open for all iterations.
void BM_ReindexSavedGame(benchmark::State& st) {
  fs::path res = corpus_resources();
  index::IndexStartOptions o;
  o.resource_dir = res;
  auto s = index::init_game_index(std::move(o));
  if (!s) {
    st.SkipWithError(s.error().c_str());
    return;
  }
  auto& state = **s;
  // An index left by an earlier benchmark is used as it is. If it is empty, or its count cannot be
  // read, a full sync fills it before the timing starts.
  if (auto n = state.games_reader->document_count(); !n || *n == 0) (void)index::sync_chess_files(state, true);
  std::string path = (res / "resources" / "棋谱" / "组0" / "第7局.zt").string();
  for (auto _ : st) {
    // Loading the file is part of the measured work, and it must be repeated because the game is
    // moved into the call below.
    auto game = index::load_saved_game(path);
    auto rel = index::index_relative_path(state.records_root, std::string_view(path));
    auto r = index::index_saved_games(state, {{**rel, std::move(*game)}}, true);
    if (!r) st.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_ReindexSavedGame)->Unit(benchmark::kMillisecond);

}  // namespace
