// eval.db speed: key lookups in batches, upserts in transactions, a 120-ply review answered
// wholly from the database, and a text import of 1,000,000 lines.
#include "engine/position_db.h"
#include "engine/review.h"
#include "support/pawn_fens.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace {

using namespace zentho;
using namespace zentho::engine;
namespace fs = std::filesystem;

// Distinct positions: four red pawns on ranks 1..8, either side to move.
std::vector<std::string> positions(std::size_t n) { return zentho::testing::pawn_fens(4, n); }

// Each benchmark gets a folder of its own, removed with everything in it at the end. Declare it
// before the slot that uses it: locals are destroyed in reverse order, so the slot goes before its
// files do.
struct Scratch {
  Scratch() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/zentho-posdb-bench-XXXXXX";
    dir = ::mkdtemp(t);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

// A failed open is not reported here: the caller gets a slot that was never filled.
std::unique_ptr<PositionDbSlot> open_slot(const fs::path& file) {
  auto slot = std::make_unique<PositionDbSlot>();
  auto c = open_position_db_file(file);
  if (c) slot->fill(std::move(*c));
  return slot;
}

// Writes the positions in batches of 2,000, so 200,000 positions take 100 batches and 121 take a
// single short one. A failed write throws, since timing a half-filled database would mean nothing.
void fill(PositionDbSlot& slot, const std::vector<std::string>& fens) {
  std::vector<PositionRow> rows;
  for (std::size_t i = 0; i < fens.size(); ++i) {
    rows.push_back({fens[i], static_cast<std::int16_t>(i % 500), 20, 0, "e0e1"});
    // The second condition flushes the last batch when the count is no multiple of 2,000.
    if (rows.size() == 2000 || i + 1 == fens.size()) {
      if (auto w = write_position_batch(slot, rows); !w) throw std::runtime_error(w.error());
      rows.clear();
    }
  }
}

void BM_Lookup(benchmark::State& state) {
  Scratch s;
  auto slot = open_slot(s.dir / "eval.db");
  auto fens = positions(200000);
  fill(*slot, fens);
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  std::size_t at = 0;
  for (auto _ : state) {
    // The keys are copied inside the timed loop, so the figure includes building the request as
    // well as answering it.
    std::vector<std::string> ask(fens.begin() + static_cast<std::ptrdiff_t>(at),
                                 fens.begin() + static_cast<std::ptrdiff_t>(at + batch));
    auto r = position_lookup(*slot, ask);
    benchmark::DoNotOptimize(r.data());
    // The modulus keeps the next slice inside the list: with 200,000 positions and a batch of
    // 2,048, at stays below 197,952, so at + batch is at most 199,999.
    at = (at + batch) % (fens.size() - batch);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
// Goals are in wall time: items_per_second counts it.
BENCHMARK(BM_Lookup)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upsert(benchmark::State& state) {
  Scratch s;
  auto slot = open_slot(s.dir / "eval.db");
  auto fens = positions(100000);
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  std::size_t at = 0;
  int depth = 1;
  for (auto _ : state) {
    std::vector<PositionRow> rows;
    rows.reserve(batch);
    for (std::size_t i = 0; i < batch; ++i)
      rows.push_back({fens[(at + i) % fens.size()], 7, static_cast<std::uint8_t>(depth), 0, "e0e1"});
    auto r = write_position_batch(*slot, rows);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    at += batch;
    // After 50 batches of 2,000 all 100,000 keys have been written. The next pass meets keys
    // already stored, and its greater depth makes the rows differ from those of the pass before.
    if (at >= fens.size()) {
      at = 0;
      ++depth;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_Upsert)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

class NullSink : public EventSink {
 public:
  void emit_all(const std::string&, const nlohmann::json& p) override { benchmark::DoNotOptimize(p.size()); }
  void emit_to(const std::string&, const std::string&, const nlohmann::json&) override {}
};

void BM_ReviewFromDatabase(benchmark::State& state) {
  Scratch s;
  // 120 plies give 121 positions, the starting one included.
  auto fens = positions(121);
  {
    // The slot is destroyed at the end of this block, so this function no longer holds the
    // database when run_review gets its path.
    auto slot = open_slot(s.dir / "eval.db");
    fill(*slot, fens);
  }
  NullSink sink;
  std::atomic<bool> cancel{false};
  ReviewEnv env;
  env.db_file = s.dir / "eval.db";
  env.sink = &sink;
  env.cancel = &cancel;
  for (auto _ : state) {
    auto r = run_review(env, "bench", fens);
    // An engine name in the result means the answer did not come wholly from the database, so the
    // run is marked failed instead of timing something else.
    if (!r || r->engine_name != "") state.SkipWithError("review needed the engine");
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_ReviewFromDatabase)->Unit(benchmark::kMillisecond);

void BM_TextImport1M(benchmark::State& state) {
  Scratch s;
  auto fens = positions(1000000);
  fs::path f = s.dir / "in.txt";
  {
    std::ofstream out(f);
    for (std::size_t i = 0; i < fens.size(); ++i) out << fens[i] << '\t' << (i % 300) << "\t20\n";
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    // Each import starts from an empty database. SQLite's -wal and -shm side files have to go with
    // the main one, or leftovers of the old database would lie beside the new one.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(s.dir / (std::string("eval.db") + suffix), ec);
    auto slot = open_slot(s.dir / "eval.db");
    state.ResumeTiming();
    auto r = position_db_import_text(*slot, f.string(), 30, 2);
    // The count must equal the lines written, so a line skipped or merged with another fails the
    // run.
    if (!r || r->entries != fens.size()) state.SkipWithError("import failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fens.size()));
}
// A fixed count stops the library from calling the function again to find one, which would
// generate the million positions and the text file anew each time.
BENCHMARK(BM_TextImport1M)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
