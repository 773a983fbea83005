// Writing games in the MessagePack game form (every opened game goes through it) and reading
// a game from JSON (every save goes through it).
#include "records/chess_info.h"
#include "records/game_msgpack.h"

#include <benchmark/benchmark.h>

namespace {

using namespace zentho::records;

// A main line of `plies` moves with a variation every tenth move.
ChessInfo make_game(std::size_t plies) {
  std::vector<Move> moves;
  // Enough for the root, the main line and the variations: 100 plies give 1 + 100 + 9 = 110 moves
  // for 111 places.
  moves.reserve(plies + plies / 10 + 1);
  const std::string fen = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w";
  // The root always points to "1.m", so plies must be at least 1. Every move reuses this one
  // position, as the moves are never played out.
  moves.push_back(Move{"root", "", "", "", "", "", fen, Next{std::string("1.m")}});
  for (std::size_t i = 1; i <= plies; ++i) {
    std::string id = std::to_string(i) + ".m";
    // Stays empty on the last move, which ends the line.
    std::optional<Next> next;
    if (i < plies) {
      std::string main = std::to_string(i + 1) + ".m";
      if (i % 10 == 0) {
        std::string var = std::to_string(i + 1) + ".v";
        // The variation is stored before its parent and its main-line sibling: "11.v" comes ahead
        // of "10.m" and "11.m". Moves are therefore linked by id, not by order.
        moves.push_back(Move{var, "1,9", "2,7", "wn", "马八进七", "", fen, std::nullopt});
        // The main continuation comes first, then the variation.
        next = Next{std::vector<std::string>{main, var}};
      } else {
        next = Next{main};
      }
    }
    moves.push_back(Move{id, "7,7", "4,7", "wc", "炮二平五", i % 7 == 0 ? "一段注释文字" : "", fen, next});
  }
  ChessInfo g = new_chess_info(std::move(moves));
  g.red_player = "红方棋手";
  g.black_player = "黑方棋手";
  g.event = "全国象棋个人赛";
  return g;
}

void BM_ChessInfoToMsgpack(benchmark::State& state) {
  ChessInfo g = make_game(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    Bytes b = chess_info_to_msgpack(g);
    // The game does not change, so the size from the last pass stands for each iteration in the
    // byte total.
    bytes = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["moves"] = static_cast<double>(g.moves.size());
}
BENCHMARK(BM_ChessInfoToMsgpack)->Arg(100)->Arg(1000)->Arg(100000);

void BM_ChessInfoFromJson(benchmark::State& state) {
  ChessInfo g = make_game(static_cast<std::size_t>(state.range(0)));
  // Going through text gives the tree a parser would build from a saved game; it is done once, so
  // text parsing is not timed.
  nlohmann::json j = nlohmann::json::parse(chess_info_to_json(g).dump());
  for (auto _ : state) {
    auto r = chess_info_from_json(j);
    benchmark::DoNotOptimize(r.ok());
  }
  state.counters["moves"] = static_cast<double>(g.moves.size());
}
BENCHMARK(BM_ChessInfoFromJson)->Arg(100)->Arg(1000);

}  // namespace
