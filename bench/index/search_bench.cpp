// Search figures over a generated corpus: a player search, position searches with next-move
// statistics (a middle-game position and the start position), and building the
// search_all_files answer for every hit.
//
// Corpus: ZENTHO_BENCH_GAMES (default 100000) zt files in folders of 500, random legal games of
// 30-90 plies with one or two short variations (tests/support/game_gen.h). It is written and
// indexed once into $ZENTHO_BENCH_DIR (default $TMPDIR)/zentho-search-bench-<N> and reused by
// later runs (delete the folder to rebuild it; delete its "ready" file to index the written
// files again). The corpus build and the sync print their progress, the sizes of the logs and
// every error to stderr.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "common/host.h"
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

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::uint64_t file_bytes(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Prints the synchronisation's progress with the sizes of both logs and the resident size
// (the peaks are printed at the end), and every failure the sync reports.
class ProgressPrinter final : public EventSink {
 public:
  ProgressPrinter(fs::path index_dir) : dir_(std::move(index_dir)), t0_(std::chrono::steady_clock::now()) {}
  void emit_all(const std::string&, const nlohmann::json&) override {}
  void emit_to(const std::string&, const std::string&, const nlohmann::json&) override {}
  void emit_all_ordered(const std::string& event, const nlohmann::ordered_json& p) override {
    if (event != "app_event" || p.value("kind", "") != "sync_progress") return;
    sample();
    std::string phase = p.value("phase", "");
    if (phase == "processing") {
      std::fprintf(stderr, "[%7.1f s] %s  fens.db-wal %.1f MB  games.db-wal %.1f MB  rss %.0f MB\n", seconds_since(t0_),
                   p.value("message", "").c_str(), static_cast<double>(fens_wal_) / 1e6,
                   static_cast<double>(games_wal_) / 1e6, static_cast<double>(resident_bytes()) / 1e6);
    } else {
      std::fprintf(stderr, "[%7.1f s] %s: %s\n", seconds_since(t0_), phase.c_str(), p.value("message", "").c_str());
      if (p.contains("errors"))
        for (const auto& e : p["errors"]) std::fprintf(stderr, "  failure: %s\n", e.get<std::string>().c_str());
    }
    std::fflush(stderr);
  }
  // The logs' sizes, looked at every second by a thread of the bench, and at every event.
  void sample() {
    std::lock_guard lock(mu_);
    fens_wal_ = file_bytes(dir_ / "fens" / "fens.db-wal");
    games_wal_ = file_bytes(dir_ / "games" / "games.db-wal");
    peak_fens_wal_ = std::max(peak_fens_wal_, fens_wal_);
    peak_games_wal_ = std::max(peak_games_wal_, games_wal_);
    peak_rss_ = std::max(peak_rss_, resident_bytes());
  }
  void print_peaks() {
    std::lock_guard lock(mu_);
    std::fprintf(stderr, "sync %.1f s; peaks: fens.db-wal %.1f MB, games.db-wal %.1f MB, rss %.0f MB\n",
                 seconds_since(t0_), static_cast<double>(peak_fens_wal_) / 1e6,
                 static_cast<double>(peak_games_wal_) / 1e6, static_cast<double>(peak_rss_) / 1e6);
  }

 private:
  fs::path dir_;
  std::chrono::steady_clock::time_point t0_;
  std::mutex mu_;
  std::uint64_t fens_wal_ = 0, games_wal_ = 0, peak_fens_wal_ = 0, peak_games_wal_ = 0, peak_rss_ = 0;
};

// The corpus folder: $ZENTHO_BENCH_DIR (default $TMPDIR) / zentho-search-bench-<N>.
fs::path corpus_dir(int n) {
  const char* base = std::getenv("ZENTHO_BENCH_DIR");
  fs::path b = base && *base ? fs::path(base) : fs::temp_directory_path();
  return b / ("zentho-search-bench-" + std::to_string(n));
}

index::GameIndexPtr& corpus() {
  static index::GameIndexPtr state = [] {
    int n = corpus_size();
    fs::path d = corpus_dir(n);
    fs::path records = d / "resources" / "棋谱";
    // "written": every game file is there; "ready": the index of them is complete too.
    bool written = fs::exists(d / "written");
    bool ready = fs::exists(d / "ready");
    std::mt19937 rng(20261219);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      testing::GenOptions o;
      o.plies = 30 + static_cast<int>(rng() % 61);
      o.variations = 1 + static_cast<int>(rng() % 2);
      o.variation_plies = 4;
      o.notes = false;
      auto g = testing::random_game(rng, o, static_cast<std::size_t>(i));
      if (i == 0 && g.moves.size() > 20) g_mid_fen = g.moves[20].fen;
      if (written) {
        if (i > 0) break;
        continue;
      }
      g.red_player = kPlayers[rng() % 20];
      g.black_player = kPlayers[rng() % 20];
      g.date = std::to_string(1980 + rng() % 45) + "-05-01";
      fs::path f = records / ("组" + std::to_string(i / 500)) / ("第" + std::to_string(i) + "局.zt");
      std::error_code ec;
      fs::create_directories(f.parent_path(), ec);
      if (ec) die("cannot create " + f.parent_path().string() + ": " + ec.message());
      auto bytes = records::encode_zt_bytes(records::chess_info_to_zt(g));
      std::ofstream out(f, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      out.close();
      if (!out) die("cannot write " + f.string() + ": " + std::strerror(errno));
      if ((i + 1) % 100000 == 0)
        std::fprintf(stderr, "[%7.1f s] corpus: %d files written\n", seconds_since(t0), i + 1);
    }
    if (!written) {
      std::ofstream(d / "written") << "1";
      std::fprintf(stderr, "corpus of %d games written in %.1f s\n", n, seconds_since(t0));
    }
    auto progress = std::make_shared<ProgressPrinter>(d / "resources" / "棋谱库" / "search_index");
    index::IndexStartOptions o;
    o.resource_dir = d;
    if (!ready) o.app = progress;
    auto s = index::init_game_index(std::move(o));
    if (!s) die("opening the index failed: " + s.error());
    if (!ready) {
      std::atomic<bool> done{false};
      std::thread sampler([&] {
        while (!done.load()) {
          progress->sample();
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      });
      auto r = index::sync_chess_files(**s, true);
      done = true;
      sampler.join();
      if (!r) die("sync failed: " + r.error());
      progress->print_peaks();
      std::ofstream(d / "ready") << "1";
    }
    // One search first: the word segmenter and the database pages are loaded once.
    auto first = index::run_index_search(**s, *index::parse_search_conditions({{"query", "许银川"}}), {});
    if (!first) die("the first search failed: " + first.error());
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

// The next page of a search just made: the count and statistics come from the cache, only the
// page is listed again.
void run_next_page(benchmark::State& st, nlohmann::json cond) {
  auto& s = corpus();
  cond["scopes"] = {std::string(++g_key, ' ')};
  auto c = index::parse_search_conditions(cond);
  if (auto r = index::run_index_search(*s, *c, *index::page_request(1, 20)); !r) {
    st.SkipWithError(r.error().c_str());
    return;
  }
  for (auto _ : st) {
    auto r = index::run_index_search(*s, *c, *index::page_request(2, 20));
    if (!r || r->files.size() != 20) {
      st.SkipWithError(r ? "short page" : r.error().c_str());
      return;
    }
  }
}

void BM_PlayerSearchPageNext(benchmark::State& st) { run_next_page(st, {{"redPlayer", "许银"}, {"year", "2001"}}); }
BENCHMARK(BM_PlayerSearchPageNext)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlayerSearchWideNext(benchmark::State& st) { run_next_page(st, {{"redPlayer", "许银"}}); }
BENCHMARK(BM_PlayerSearchWideNext)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// With ZENTHO_BENCH_DUMP=<file>, BM_DumpAnswers writes the answers of a fixed set of searches
// (count, statistics, and the hits' paths below the corpus folder, for pages and for all hits)
// as JSON lines, so that two builds can be compared on the same corpus.
void dump_answers(benchmark::State& st, const char* file) {
  auto& s = corpus();
  std::string base = (corpus_dir(corpus_size()) / "resources" / "棋谱").string();
  std::vector<nlohmann::json> conds = {
      {{"redPlayer", "许银"}, {"year", "2001"}},
      {{"redPlayer", "许银"}},
      {{"redPlayer", "银"}, {"year", "1999"}},
      {{"redPlayer", "赵"}},
      {{"redPlayer", "i"}, {"year", "2010"}},
      {{"redPlayer", "Wang"}},
      {{"redPlayer", "wang"}},
      {{"redPlayer", "Lai Li-hsiung"}, {"result", 1}},
      {{"redPlayer", "无此人"}},
      {{"blackPlayer", "王天一"}},
      {{"blackPlayer", "洪"}, {"year", "2020"}},
      {{"redPlayer", "吕"}, {"blackPlayer", "胡"}},
      {{"redPlayer", "汪洋"}, {"blackPlayer", "孟辰"}, {"year", "1985"}},
      {{"redPlayer", "许银川"}, {"scopes", {base + "/组3", base + "/组17"}}},
      {{"redPlayer", "蒋川"}, {"query", "许银川"}},
      {{"redPlayer", "谢"}, {"fen", g_mid_fen}},
      {{"redPlayer", "于幼华"}, {"fen", std::string(records::START_FEN)}},
      {{"redPlayer", "柳大华"}, {"result", 3}, {"year", "1990"}},
      {{"year", "2001"}},
      {{"query", "胡荣华"}},
  };
  for (auto _ : st) {
    std::ofstream out(file);
    for (const auto& c0 : conds) {
      for (int page = 0; page <= 3; ++page) {
        auto c = index::parse_search_conditions(c0);
        index::HitRequest req;
        if (page) req = *index::page_request(page == 3 ? 40 : page, 20);
        auto r = index::run_index_search(*s, *c, req);
        nlohmann::json shown = c0;
        if (shown.contains("scopes"))
          for (auto& x : shown["scopes"]) x = x.get<std::string>().substr(base.size());
        nlohmann::json line = {{"conditions", shown}, {"page", page}};
        if (!r) {
          line["error"] = r.error();
        } else {
          auto j = nlohmann::json::parse(index::search_result_json(*r).dump());
          std::vector<std::string> paths;
          for (const auto& f : j["files"]) {
            std::string p = f["path"];
            paths.push_back(p.rfind(base, 0) == 0 ? p.substr(base.size()) : p);
          }
          line["paths"] = paths;
          line["total"] = j["total_count"];
          line["statistics"] = j["statistics"];
        }
        out << line.dump() << "\n";
      }
    }
  }
}

[[maybe_unused]] const bool g_dump_registered = [] {
  if (const char* f = std::getenv("ZENTHO_BENCH_DUMP"); f && *f)
    benchmark::RegisterBenchmark("BM_DumpAnswers", [f](benchmark::State& st) { dump_answers(st, f); })->Iterations(1);
  return true;
}();

}  // namespace
