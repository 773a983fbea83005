// Reading PGN and DhtmlXQ text: throughput over a corpus of generated games.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <algorithm>
#include <array>
#include <regex>

#include "files/chess_file.h"
#include "files/load_games.h"
#include "files/pgn_games.h"
#include "records/file_pgn.h"
#include "records/file_ubb.h"
#include "support/game_gen.h"

namespace {

using namespace zentho;

struct Corpus {
  std::vector<std::string> pgn;
  std::vector<std::string> ubb;
  std::size_t pgn_bytes = 0, ubb_bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937 rng(2024);
    for (std::size_t i = 0; i < 200; ++i) {
      testing::GenOptions opt;
      opt.plies = 60 + static_cast<int>(i % 80);
      opt.variations = static_cast<int>(i % 5);
      records::ChessInfo g = testing::random_game(rng, opt, i);
      c.ubb.push_back(records::write_ubb_text(g));
      c.ubb_bytes += c.ubb.back().size();
      c.pgn.push_back(*records::write_pgn_text(g));
      c.pgn_bytes += c.pgn.back().size();
    }
    return c;
  }();
  return c;
}

void BM_ParsePgn(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state)
    for (const std::string& t : c.pgn) benchmark::DoNotOptimize(records::parse_pgn_text(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.pgn_bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.pgn.size()));
}
BENCHMARK(BM_ParsePgn)->Unit(benchmark::kMillisecond);

void BM_ParseUbb(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state)
    for (const std::string& t : c.ubb) benchmark::DoNotOptimize(records::parse_ubb_text(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.ubb_bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.ubb.size()));
}
BENCHMARK(BM_ParseUbb)->Unit(benchmark::kMillisecond);

void BM_WriteUbb(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<records::ChessInfo> games;
  for (const std::string& t : c.ubb) games.push_back(*records::parse_ubb_text(t));
  for (auto _ : state)
    for (const auto& g : games) benchmark::DoNotOptimize(records::write_ubb_text(g));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * games.size()));
}
BENCHMARK(BM_WriteUbb)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// One very long move text: the reader stays linear in the number of moves.
void BM_ParseLongPgn(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < state.range(0) / 4; ++i) text += "马二进三 马8进7 马三退二 马7退8 ";
  for (auto _ : state) benchmark::DoNotOptimize(zentho::records::parse_pgn_text(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseLongPgn)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_ParseLongUbb(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < state.range(0) / 4; ++i) text += "7967106279671062";
  for (auto _ : state) benchmark::DoNotOptimize(zentho::records::parse_ubb_text(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseLongUbb)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

// A hostile paste: one line of N wrapper tags ("[DhtmlXQ_…]", each opening the next) before a
// single "[/". The fitted complexity must stay O(N): time per byte is the figure to watch, and
// the 1 MB and 8 MB sizes should differ by about eight times, not sixty-four.
void BM_ReadDhtmlxqWrapperFlood(benchmark::State& state) {
  std::string line = "[DhtmlXQ]";
  for (int i = 0; line.size() < static_cast<std::size_t>(state.range(0)); ++i)
    line += "[DhtmlXQ_w" + std::to_string(i) + "]";
  line += "x[/DhtmlXQ]";
  for (auto _ : state) benchmark::DoNotOptimize(zentho::records::read_dhtmlxq_tags(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  state.SetComplexityN(static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_ReadDhtmlxqWrapperFlood)
    ->RangeMultiplier(8)
    ->Range(1 << 17, 1 << 23)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

namespace {

// The largest real DhtmlXQ file: 546 KB, 1,446 variations, about 107,000 moves.
const std::string kLargeDhtmlxq = std::string(ZENTHO_FIXTURES_DIR) + "/dhtmlxq/vschess-dhtmlxq.txt";

// Its text, decoded as opening the file decodes it.
auto large_dhtmlxq_text() { return zentho::files::read_text_file_any_encoding(kLargeDhtmlxq); }

// That file opened as parse_file_content opens it.
void BM_OpenLargeDhtmlxqFixture(benchmark::State& state) {
  auto text = large_dhtmlxq_text();
  if (!text) {
    state.SkipWithError("fixture missing");
    return;
  }
  for (auto _ : state) {
    auto info = zentho::records::parse_ubb_text(*text);
    if (!info) state.SkipWithError("fixture did not open");
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}
BENCHMARK(BM_OpenLargeDhtmlxqFixture)->Unit(benchmark::kMillisecond);

// The same text read into the reader's compact form (what the game-opening answer is written
// from), made and freed each time.
void BM_ReadLargeDhtmlxqDraft(benchmark::State& state) {
  auto text = large_dhtmlxq_text();
  if (!text) {
    state.SkipWithError("fixture missing");
    return;
  }
  for (auto _ : state) {
    auto draft = zentho::records::read_ubb_draft(*text);
    if (!draft) state.SkipWithError("fixture did not open");
    benchmark::DoNotOptimize(draft);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}
BENCHMARK(BM_ReadLargeDhtmlxqDraft)->Unit(benchmark::kMillisecond);

// The MessagePack answer written from that draft (bytes counted of the text it was read from).
void BM_WriteLargeDhtmlxqAnswer(benchmark::State& state) {
  auto text = large_dhtmlxq_text();
  auto draft = text ? zentho::records::read_ubb_draft(*text) : std::nullopt;
  if (!draft) {
    state.SkipWithError("fixture missing");
    return;
  }
  for (auto _ : state) {
    zentho::records::Bytes out;
    zentho::records::MsgpackWriter w(out);
    zentho::records::draft_to_msgpack(*draft, w);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}
BENCHMARK(BM_WriteLargeDhtmlxqAnswer)->Unit(benchmark::kMillisecond);

// Copying and freeing the game read from that file: what the move form itself costs (every
// move's strings and its FEN allocated, written and freed), a floor for any reader filling it.
void BM_CopyLargeDhtmlxqGame(benchmark::State& state) {
  auto text = large_dhtmlxq_text();
  auto info = text ? zentho::records::parse_ubb_text(*text) : std::nullopt;
  if (!info) {
    state.SkipWithError("fixture missing");
    return;
  }
  for (auto _ : state) {
    zentho::records::ChessInfo copy = *info;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}
BENCHMARK(BM_CopyLargeDhtmlxqGame)->Unit(benchmark::kMillisecond);

// The games of the real PGN files (decoded to UTF-8 first, split into games as opening the
// files splits them) that parse, in the notation asked for: Chinese, ICCS or both. Games the
// reader refuses (WXF, WinBoard SAN) are left out, so the bytes counted are bytes read into
// games.
enum class PgnNotation { Any, Chinese, Iccs };

struct PgnGames {
  std::vector<std::string> texts;
  std::size_t bytes = 0;
};

const PgnGames& real_pgn_games(PgnNotation notation) {
  static const auto all = [] {
    std::array<PgnGames, 3> sets;
    std::error_code ec;
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(std::string(ZENTHO_FIXTURES_DIR) + "/pgn", ec))
      paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      auto text = zentho::files::read_text_file_any_encoding(path);
      if (!text) continue;
      for (std::string_view game : zentho::files::split_pgn_games(*text)) {
        auto info = zentho::records::parse_pgn_text(game);
        if (!info) continue;
        // A coordinate game holds a coordinate move as a word (h2e2, h2-e2).
        static const std::regex kIccs(R"(\b[a-iA-I][0-9]-?[a-iA-I][0-9]\b)");
        const bool iccs = std::regex_search(game.begin(), game.end(), kIccs);
        for (PgnNotation n : {PgnNotation::Any, iccs ? PgnNotation::Iccs : PgnNotation::Chinese}) {
          PgnGames& set = sets[static_cast<std::size_t>(n)];
          set.texts.emplace_back(game);
          set.bytes += game.size();
        }
      }
    }
    return sets;
  }();
  return all[static_cast<std::size_t>(notation)];
}

void run_pgn_games(benchmark::State& state, PgnNotation notation) {
  const PgnGames& games = real_pgn_games(notation);
  if (games.texts.empty()) {
    state.SkipWithError("fixtures missing");
    return;
  }
  for (auto _ : state)
    for (const std::string& t : games.texts) benchmark::DoNotOptimize(zentho::records::parse_pgn_text(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * games.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * games.texts.size()));
}

// Every game of the real PGN files that the reader takes (Chinese and ICCS, comments and
// variations), read in memory: the reader's throughput on text nobody here wrote.
void BM_ParseRealPgnFixtures(benchmark::State& state) { run_pgn_games(state, PgnNotation::Any); }
BENCHMARK(BM_ParseRealPgnFixtures)->Unit(benchmark::kMicrosecond);

// The real games in Chinese notation alone, and those in ICCS coordinates alone.
void BM_ParseRealChinesePgn(benchmark::State& state) { run_pgn_games(state, PgnNotation::Chinese); }
BENCHMARK(BM_ParseRealChinesePgn)->Unit(benchmark::kMicrosecond);
void BM_ParseRealIccsPgn(benchmark::State& state) { run_pgn_games(state, PgnNotation::Iccs); }
BENCHMARK(BM_ParseRealIccsPgn)->Unit(benchmark::kMicrosecond);

// The largest real DhtmlXQ file opened as the front end opens it: read from disk, decoded and
// answered as MessagePack (parse_file_content), bytes counted of the file.
void BM_AnswerLargeDhtmlxqFile(benchmark::State& state) {
  const std::string& path = kLargeDhtmlxq;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    state.SkipWithError("fixture missing");
    return;
  }
  for (auto _ : state) {
    auto answer = zentho::files::parse_file_content({path});
    if (!answer) state.SkipWithError("fixture did not open");
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_AnswerLargeDhtmlxqFile)->Unit(benchmark::kMillisecond);


}  // namespace
