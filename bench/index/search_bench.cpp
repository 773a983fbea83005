// Search figures over a generated corpus: a player search, position searches with next-move
// statistics (a middle-game position and the start position), and building the
// search_all_files answer for every hit.
//
// Corpus: ZENTHO_BENCH_GAMES (default 100000) zt files in folders of 500, random legal games of
// 30-90 plies with one or two short variations (tests/support/game_gen.h). It is written and
// indexed once into $TMPDIR/zentho-search-bench-<N> and reused by later runs (delete the folder
// to rebuild it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "index/search.h"
#include "index/sync.h"
#include "records/chess_board.h"
#include "records/file_zt.h"
#include "support/game_gen.h"

namespace fs = std::filesystem;
using namespace zentho;

namespace {

const char* kPlayers[] = {"胡荣华", "吕钦", "许银川", "赵国荣", "王天一", "郑惟桐", "蒋川", "洪智", "谢靖", "孙勇征",
                          "柳大华", "李来群", "徐天红", "陶汉明", "于幼华", "汪洋", "赵鑫鑫", "孟辰", "Wang Tianyi", "Lai Li-hsiung"};

int corpus_size() {
  const char* n = std::getenv("ZENTHO_BENCH_GAMES");
  return n ? std::max(1, std::atoi(n)) : 100000;
}

std::string g_mid_fen;

index::GameIndexPtr& corpus() {
  static index::GameIndexPtr state = [] {
    int n = corpus_size();
    fs::path d = fs::temp_directory_path() / ("zentho-search-bench-" + std::to_string(n));
    fs::path records = d / "resources" / "棋谱";
    bool ready = fs::exists(d / "ready");
    std::mt19937 rng(20261219);
    for (int i = 0; i < n; ++i) {
      testing::GenOptions o;
      o.plies = 30 + static_cast<int>(rng() % 61);
      o.variations = 1 + static_cast<int>(rng() % 2);
      o.variation_plies = 4;
      o.notes = false;
      auto g = testing::random_game(rng, o, static_cast<std::size_t>(i));
      if (i == 0 && g.moves.size() > 20) g_mid_fen = g.moves[20].fen;
      if (ready) {
        if (i > 0) break;
        continue;
      }
      g.red_player = kPlayers[rng() % 20];
      g.black_player = kPlayers[rng() % 20];
      g.date = std::to_string(1980 + rng() % 45) + "-05-01";
      fs::path f = records / ("组" + std::to_string(i / 500)) / ("第" + std::to_string(i) + "局.zt");
      fs::create_directories(f.parent_path());
      auto bytes = records::encode_zt_bytes(records::chess_info_to_zt(g));
      std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    index::IndexStartOptions o;
    o.resource_dir = d;
    auto s = index::init_game_index(std::move(o));
    if (!s) std::abort();
    if (!ready) {
      if (!index::sync_chess_files(**s, true)) std::abort();
      std::ofstream(d / "ready") << "1";
    }
    // One search first: the word segmenter and the database pages are loaded once.
    (void)index::run_index_search(**s, *index::parse_search_conditions({{"query", "许银川"}}), {});
    return *s;
  }();
  return state;
}

// Every iteration is a cache miss: the conditions change the key but not the work (the
// counter is shared by every benchmark and repetition, so no key comes twice).
std::uint64_t g_key = 0;

void run(benchmark::State& st, nlohmann::json cond, bool all) {
  auto& s = corpus();
  std::uint64_t& k = g_key;
  std::uint64_t total = 0;
  for (auto _ : st) {
    cond["scopes"] = {std::string(++k, ' ')};
    auto c = index::parse_search_conditions(cond);
    index::HitRequest req;
    if (!all) req = *index::page_request(1, 20);
    auto r = index::run_index_search(*s, *c, req);
    if (!r) {
      st.SkipWithError(r.error().c_str());
      return;
    }
    total = r->total_count;
    if (all) benchmark::DoNotOptimize(index::search_result_msgpack(*r));
  }
  st.counters["hits"] = static_cast<double>(total);
}

void BM_PlayerSearchPage(benchmark::State& st) { run(st, {{"redPlayer", "许银"}, {"year", "2001"}}, false); }
BENCHMARK(BM_PlayerSearchPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlayerSearchWide(benchmark::State& st) { run(st, {{"redPlayer", "许银"}}, false); }
BENCHMARK(BM_PlayerSearchWide)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MiddlePositionStats(benchmark::State& st) {
  corpus();
  run(st, {{"fen", g_mid_fen}}, false);
}
BENCHMARK(BM_MiddlePositionStats)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartPositionStats(benchmark::State& st) { run(st, {{"fen", std::string(records::START_FEN)}}, false); }
BENCHMARK(BM_StartPositionStats)->Unit(benchmark::kMillisecond)->UseRealTime();

// search_all_files for every game: hits, file entries (one stat each) and the MessagePack.
void BM_SearchAllFilesEveryGame(benchmark::State& st) { run(st, nlohmann::json::object(), true); }
BENCHMARK(BM_SearchAllFilesEveryGame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
