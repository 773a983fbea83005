// Reading every game of a 10,000-game CBL library one by one through its virtual paths, as
// listing, indexing or converting a library does.

#include <benchmark/benchmark.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "files/chess_file.h"
#include "files/load_games.h"
#include "records/chess_board.h"
#include "records/file_cbl.h"
#include "records/file_xqf.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kGames = 10000;

// Writes the value low byte first: 0x1234 becomes 34 12 00 00. The four bytes must already exist
// in b, as nothing is grown or checked here.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A classic library (44 MB) of version-2 CBR records of 60 plies, titled "G00000" …
const std::filesystem::path& library() {
  // Built on the first call and kept for the process, so both benchmarks read the same file and
  // making it stays outside their timed loops.
  static const std::filesystem::path path = [] {
    Bytes rec(2214, 0);
    // The text has 15 characters; the sixteenth byte copied is its terminating zero.
    std::memcpy(rec.data(), "CCBridge Record", 16);
    rec[19] = 2;
    const std::string start(zentho::records::START_FEN);
    std::string cells = zentho::records::expand_fen_cells(start.substr(0, start.find(' ')));
    const std::string letters = "RNBAKCP";
    for (int i = 0; i < 90; ++i) {
      char c = cells[static_cast<std::size_t>(i)];
      if (c == '*') continue;
      auto p = letters.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      // The piece code is the letter's place in "RNBAKCP" plus 17 for a red (upper case) or 33 for
      // a black piece: R gives 17, k gives 33 + 4 = 37. Empty cells keep the zero they were
      // created with.
      rec[2120 + static_cast<std::size_t>(i)] =
          static_cast<std::uint8_t>((std::isupper(static_cast<unsigned char>(c)) ? 17 : 33) + p);
    }
    rec[2112] = 1;
    // Points "x,y" with y from black's back rank: cannon h2-e2, horse h9-g7, then the two
    // other horses out and back again.
    struct P {
      int fx, fy, tx, ty;
    };
    std::vector<P> line = {{7, 7, 4, 7}, {7, 0, 6, 2}};
    // Red and black move in turn and all four moves together restore the position, so the cycle
    // can repeat for any length. After the two opening moves it fills the other 58 places.
    const P cycle[] = {{1, 9, 2, 7}, {1, 0, 2, 2}, {2, 7, 1, 9}, {2, 2, 1, 0}};
    while (line.size() < 60) line.push_back(cycle[(line.size() - 2) % 4]);
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Four bytes per move: a byte that is 1 only on the last move, a zero, then the from and to
      // squares as y * 9 + x. The cannon's 7,7 to 4,7 becomes 70 and 67. Sixty moves bring the
      // record to 2,214 + 240 = 2,454 bytes.
      rec.push_back(i + 1 == line.size() ? 1 : 0);
      rec.push_back(0);
      rec.push_back(static_cast<std::uint8_t>(line[i].fy * 9 + line[i].fx));
      rec.push_back(static_cast<std::uint8_t>(line[i].ty * 9 + line[i].tx));
    }
    // Holds only the header and the 276-byte entries, 2,826,624 bytes in all; the records are
    // appended behind them in entry order.
    Bytes file(66624 + 276 * kGames, 0);
    std::memcpy(file.data(), "CCBridgeLibrary", 15);
    put_u32(file, 60, static_cast<std::uint32_t>(kGames));
    for (std::size_t e = 0; e < kGames; ++e) {
      std::size_t at = 66624 + 276 * e;
      put_u32(file, at, 2);
      put_u32(file, at + 4, static_cast<std::uint32_t>(e));
      put_u32(file, at + 8, 1);
      // The record's real length, 2,454, and not the 4,096 bytes it is padded to below.
      put_u32(file, at + 12, static_cast<std::uint32_t>(rec.size()));
      char guid[40];
      std::snprintf(guid, sizeof guid, "%08zX-0000-0000-0000-000000000000", e);
      // Each ASCII character takes two bytes with the upper one left zero, which is UTF-16 in
      // little-endian order. The title further down is written the same way.
      for (int k = 0; guid[k]; ++k) file[at + 20 + 2 * static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(guid[k]);
      Bytes r = rec;
      char title[16];
      std::snprintf(title, sizeof title, "G%05zu", e);
      for (int k = 0; title[k]; ++k) r[180 + 2 * static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(title[k]);
      // Equal padding puts record e at 2,826,624 + 4,096 * e.
      r.resize(4096, 0);
      // The same number as at offset 4 of the entry, so entry and record agree.
      put_u32(r, 20, static_cast<std::uint32_t>(e));
      for (int k = 24; k < 36; ++k) r[static_cast<std::size_t>(k)] = 0;
      file.insert(file.end(), r.begin(), r.end());
    }
    auto p = std::filesystem::temp_directory_path() / "zentho-bench-files-10k.cbl";
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return p;
  }();
  return path;
}

// All 10,000 games, one load_games_from_paths call each.
void BM_ReadEveryCblGame10k(benchmark::State& state) {
  const auto& path = library();
  auto lib = zentho::records::open_cbl_library(path);
  // The item rate below counts kGames per pass, so a library that opens with fewer games must not
  // be timed.
  if (!lib || lib->games.size() != kGames) {
    state.SkipWithError("library did not open");
    return;
  }
  std::vector<std::string> paths;
  // A virtual path is the library's path, a backslash, and the title with ".cbr". The titles are
  // all different, so each path names one game.
  for (const auto& g : lib->games)
    paths.push_back(zentho::files::path_text(path) + "\\" + zentho::records::parsed_game_title(g) + ".cbr");
  for (auto _ : state) {
    for (const std::string& p : paths) {
      auto games = zentho::files::load_games_from_paths({p}, true);
      if (!games) {
        state.SkipWithError(games.error().c_str());
        return;
      }
      benchmark::DoNotOptimize(games);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kGames));
}
// One iteration already makes 10,000 calls.
BENCHMARK(BM_ReadEveryCblGame10k)->Unit(benchmark::kMillisecond)->Iterations(1);

// One game of it, the library and its data already read.
void BM_ReadOneCblGameWarm(benchmark::State& state) {
  const auto& path = library();
  auto lib = zentho::records::open_cbl_library(path);
  if (!lib) {
    state.SkipWithError("library did not open");
    return;
  }
  const std::string p = zentho::files::path_text(path) + "\\" + zentho::records::parsed_game_title(lib->games[5000]) + ".cbr";
  for (auto _ : state) benchmark::DoNotOptimize(zentho::files::load_games_from_paths({p}, true));
}
BENCHMARK(BM_ReadOneCblGameWarm)->Unit(benchmark::kMicrosecond);

}  // namespace
