// Reading the binary record formats: zt and XQF files into games, and a CBL library of
// 10,000 games (opening it, and reading one game from it).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>

#include "records/chess_board.h"
#include "records/chess_rules.h"
#include "records/file_cbl.h"
#include "records/file_xqf.h"
#include "records/file_zt.h"

namespace {

using namespace zentho::records;
using Bytes = std::vector<std::uint8_t>;

// Generates Chinese chess games from seeded random legal moves, encodes them as zt, XQF and CBL
// bytes, and times the readers on the result. The zt and XQF benchmarks share the 100 games of one
// corpus, while the CBL benchmarks share one 10,000-game file in the temporary folder. Both are
// built on first use and kept in static locals, and each benchmark asks for them before its timed
// loop. Moves are written as "x,y" text with y counted up from the bottom row, so square 0 becomes
// "0,9" and square 89 becomes "8,0"; the CBL builder reads that text back by character position.
std::string xy(int sq) { return std::to_string(sq % 9) + "," + std::to_string(9 - sq / 9); }

// A game of `plies` random legal moves with `variations` short side lines and a few notes.
ChessInfo random_game(std::mt19937_64& rng, int plies, int variations) {
  ChessInfo info;
  info.title = "基准对局";
  info.red_player = "红方";
  info.black_player = "黑方";
  info.result = "1-0";
  Move root;
  root.id = "root";
  root.fen = std::string(START_FEN);
  info.moves.push_back(root);
  // Runs parallel to info.moves: kids[i] collects the child ids of move i, so both vectors must
  // grow together.
  std::vector<std::vector<std::string>> kids(1);
  int counter = 0;
  // Appends up to n moves below index at and stops early when no legal move is left. It works with
  // an index, not a reference, because push_back may reallocate info.moves.
  auto extend = [&](std::size_t at, int n) {
    for (int i = 0; i < n; ++i) {
      auto board = parse_fen_board(info.moves[at].fen);
      auto legal = legal_moves(*board);
      if (legal.empty()) return;
      // A plain remainder instead of a library distribution keeps the choice independent of the
      // standard library, whose distributions may differ.
      auto mv = legal[rng() % legal.size()];
      Move m;
      m.id = "g" + std::to_string(++counter);
      m.from = xy(mv.first);
      m.to = xy(mv.second);
      m.fen = board_to_fen(board_after_move(*board, mv));
      if (rng() % 5 == 0) m.note = "注释文字";
      kids[at].push_back(m.id);
      info.moves.push_back(m);
      kids.emplace_back();
      at = info.moves.size() - 1;
    }
  };
  extend(0, plies);
  // A side line may start at any move, the root included. Starting at a leaf, it lengthens that
  // line instead of branching.
  for (int v = 0; v < variations; ++v) extend(rng() % info.moves.size(), 4);
  // Links are made last because side lines keep adding children to earlier moves. The main line
  // was extended first, so its continuation is the first id in each list.
  for (std::size_t i = 0; i < info.moves.size(); ++i) info.moves[i].next = make_next(kids[i]);
  return info;
}

const std::vector<ChessInfo>& corpus() {
  // The fixed seed gives each run the same random sequence. A game has at most 1 + 80 + 8 × 4 =
  // 113 moves, counting the root.
  static std::vector<ChessInfo> games = [] {
    std::mt19937_64 rng(42);
    std::vector<ChessInfo> out;
    for (int i = 0; i < 100; ++i) out.push_back(random_game(rng, 80, 8));
    return out;
  }();
  return games;
}

void BM_ReadZtGames(benchmark::State& state) {
  std::vector<Bytes> files;
  // Encoding happens before the loop, so only decoding and conversion to ChessInfo are timed.
  for (const auto& g : corpus()) files.push_back(encode_zt_bytes(chess_info_to_zt(g)));
  for (auto _ : state) {
    for (const auto& f : files) {
      auto z = decode_zt_bytes(ByteSpan(f));
      benchmark::DoNotOptimize(zt_to_chess_info(*z));
    }
  }
  // One iteration reads the whole corpus, so games are counted as iterations times files.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
  state.counters["games/s"] = benchmark::Counter(static_cast<double>(state.iterations() * files.size()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadZtGames)->Unit(benchmark::kMillisecond);

void BM_ReadXqfGames(benchmark::State& state) {
  std::vector<Bytes> files;
  for (const auto& g : corpus()) files.push_back(*chess_info_to_xqf_bytes(g));
  for (auto _ : state) {
    for (const auto& f : files) {
      auto game = parse_xqf_bytes(ByteSpan(f));
      auto moves = tree_to_moves(game->tree, false);
      // The move list belongs to this pass alone and is parsed again next time, so it can be moved
      // from.
      benchmark::DoNotOptimize(chess_info_from_xqf(game->header, std::move(*moves)));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
  state.counters["games/s"] = benchmark::Counter(static_cast<double>(state.iterations() * files.size()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadXqfGames)->Unit(benchmark::kMillisecond);

// Overwrites four existing bytes at `at`, lowest byte first, and never grows the buffer. 10000
// (0x2710) becomes 10 27 00 00.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A classic library of `count` games, each a version 2 CBR record of 60 plies in one block.
const std::filesystem::path& library_10k() {
  static std::filesystem::path path = [] {
    const std::size_t count = 10000;
    std::mt19937_64 rng(9);
    // Without variations the moves vector is one chain in playing order, which lets the loop below
    // write it front to back.
    ChessInfo game = random_game(rng, 60, 0);
    Bytes rec(2214, 0);
    // The text has 15 characters; the sixteenth byte copied is its terminating zero.
    std::memcpy(rec.data(), "CCBridge Record", 16);
    rec[19] = 2;
    // UTF-16 text, low byte first. The copy needs the explicit length of 10 because a string
    // function would stop at the first zero.
    const char* title = "T\0i\0t\0l\0e\0";
    std::memcpy(rec.data() + 180, title, 10);
    std::string cells = expand_fen_cells(std::string(START_FEN).substr(0, std::string(START_FEN).find(' ')));
    const std::string letters = "RNBAKCP";
    for (int i = 0; i < 90; ++i) {
      char c = cells[static_cast<std::size_t>(i)];
      if (c == '*') continue;
      auto p = letters.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      // The piece code is the letter's place in `letters` plus 17 for upper case or 33 for lower
      // case: R gives 17, K gives 21 and p gives 39.
      rec[2120 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((std::isupper(static_cast<unsigned char>(c)) ? 17 : 33) + p);
    }
    rec[2112] = 1;
    // Starts at 1 to skip the root, which holds a position but no move.
    for (std::size_t i = 1; i < game.moves.size(); ++i) {
      const Move& m = game.moves[i];
      int fx = m.from[0] - '0', fy = m.from[2] - '0', tx = m.to[0] - '0', ty = m.to[2] - '0';
      // Each move takes four bytes, and the first is 1 only on the last move. A move from "7,2" to
      // "4,2" stores squares 2 × 9 + 7 = 25 and 22.
      rec.push_back(i + 1 == game.moves.size() ? 1 : 0);
      rec.push_back(0);
      rec.push_back(static_cast<std::uint8_t>(fy * 9 + fx));
      rec.push_back(static_cast<std::uint8_t>(ty * 9 + tx));
    }
    // Room for the header and the index only; the records are appended behind it, so the first one
    // starts at 66624 + 276 × 10000 = 2826624.
    Bytes file(66624 + 276 * count, 0);
    std::memcpy(file.data(), "CCBridgeLibrary", 15);
    put_u32(file, 60, static_cast<std::uint32_t>(count));
    for (std::size_t e = 0; e < count; ++e) {
      std::size_t at = 66624 + 276 * e;
      put_u32(file, at, 2);
      put_u32(file, at + 4, static_cast<std::uint32_t>(e));
      put_u32(file, at + 8, 1);
      put_u32(file, at + 12, static_cast<std::uint32_t>(rec.size()));
      char guid[40];
      std::snprintf(guid, sizeof guid, "%08zX-0000-0000-0000-000000000000", e);
      // Widens the ASCII digits to UTF-16 by writing every second byte; the bytes between are
      // already zero.
      for (int k = 0; guid[k]; ++k) file[at + 20 + 2 * static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(guid[k]);
      Bytes r = rec;
      // Pads every record to the same 4096 bytes. 60 plies need 2214 + 240 = 2454, and anything
      // over 4096 would be cut off here.
      r.resize(4096, 0);
      // binary identifier: first four bytes reversed
      std::uint32_t n = static_cast<std::uint32_t>(e);
      // Must name the same game as the text identifier in the index entry. For game 5000 the text
      // starts with 00001388 and these bytes are 88 13 00 00.
      r[20] = static_cast<std::uint8_t>(n);
      r[21] = static_cast<std::uint8_t>(n >> 8);
      r[22] = static_cast<std::uint8_t>(n >> 16);
      r[23] = static_cast<std::uint8_t>(n >> 24);
      for (int k = 24; k < 36; ++k) r[static_cast<std::size_t>(k)] = 0;
      file.insert(file.end(), r.begin(), r.end());
    }
    auto p = std::filesystem::temp_directory_path() / "zentho-bench-10k.cbl";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // caller gets the path.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return p;
  }();
  return path;
}

void BM_OpenCblLibrary10k(benchmark::State& state) {
  const auto& path = library_10k();
  for (auto _ : state) {
    // read and build without the cache, as the first opening of a library does
    auto bytes = load_cbl_bytes(path);
    auto lib = build_cbl_library(ByteSpan(*bytes));
    if (!lib || lib->games.size() != 10000) state.SkipWithError("library did not open");
    benchmark::DoNotOptimize(lib);
  }
}
BENCHMARK(BM_OpenCblLibrary10k)->Unit(benchmark::kMillisecond);

void BM_OpenCblLibrary10kCached(benchmark::State& state) {
  const auto& path = library_10k();
  // An untimed first opening, so that work done only once stays out of the measurement.
  open_cbl_library(path);
  for (auto _ : state) benchmark::DoNotOptimize(open_cbl_library(path));
}
BENCHMARK(BM_OpenCblLibrary10kCached)->Unit(benchmark::kMicrosecond);

void BM_ReadOneCblGame(benchmark::State& state) {
  const auto& path = library_10k();
  auto lib = open_cbl_library(path);
  for (auto _ : state) {
    // what opening one game of an already listed library costs: the bytes, then the game
    auto bytes = load_cbl_bytes(path);
    // Takes a game from the middle of the list; the index needs a library of more than 5000 games.
    auto parsed = load_cbl_entry_game(ByteSpan(*bytes), lib->games[5000]);
    benchmark::DoNotOptimize(parsed_game_to_chess_info(*parsed));
  }
}
BENCHMARK(BM_ReadOneCblGame)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// Loads the library bytes once before the loop, so the gap between this time and that of
// BM_ReadOneCblGame is the cost of reading the file.
void BM_DecodeOneCblGame(benchmark::State& state) {
  const auto& path = library_10k();
  auto lib = zentho::records::open_cbl_library(path);
  auto bytes = zentho::records::load_cbl_bytes(path);
  for (auto _ : state) {
    auto parsed = zentho::records::load_cbl_entry_game(zentho::records::ByteSpan(*bytes), lib->games[5000]);
    benchmark::DoNotOptimize(zentho::records::parsed_game_to_chess_info(*parsed));
  }
}
BENCHMARK(BM_DecodeOneCblGame)->Unit(benchmark::kMicrosecond);
}  // namespace
