// A real game reviewed by the real engine (fairy-stockfish behind the UCI wrapper) at a low
// depth: each distinct position searched once, legal best moves, values for every position.
#include "engine/position_db.h"
#include "engine/review.h"
#include "engine_test_util.h"
#include "files/load_games.h"
#include "records/chess_board.h"
#include "records/chess_rules.h"
#include "records/chess_util.h"

#include <gtest/gtest.h>

#include <set>
#include <unistd.h>
#include "support/real_files.h"

namespace zentho::engine {
namespace {

using testing::RecordingSink;

// Each sanity step is an ASSERT because the later loop indexes values and positions by the same i
// and could not go on after a failure.
TEST(ReviewFairy, RealGameEndToEnd) {
  ZENTHO_NEED_REAL_FILES();
  ASSERT_EQ(::access("/usr/games/fairy-stockfish", X_OK), 0) << "fairy-stockfish is installed by tools/setup.sh";
  auto games = files::load_games_from_paths({std::string(ZENTHO_FIXTURES_DIR) + "/pgn/wk-test.pgn"}, true);
  ASSERT_TRUE(games.ok()) << games.error();
  std::vector<std::string> fens;
  for (const auto& m : games->front().moves) fens.push_back(m.fen);
  ASSERT_GT(fens.size(), 20u);
  // The first position is repeated at the end so that the list surely holds a duplicate: one
  // search has to answer both entries, which the last checks rely on.
  fens.push_back(fens[0]);
  RecordingSink sink;
  std::atomic<bool> cancel{false};
  ReviewEnv env;
  env.default_engine = [] { return Result<std::string>(std::string(ZENTHO_SOURCE_DIR) + "/tests/support/fairy_uci.sh"); };
  env.sink = &sink;
  env.cancel = &cancel;
  env.depth = 6;
  auto r = run_review(env, "real", fens);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->engine_name, "fairy_uci");
  EXPECT_FALSE(r->error) << *r->error;
  ASSERT_EQ(r->values.size(), fens.size());
  std::size_t with_best = 0;
  for (std::size_t i = 0; i < fens.size(); ++i) {
    ASSERT_TRUE(r->values[i]) << i;
    EXPECT_GE(r->values[i]->depth, 6);
    EXPECT_FALSE(r->values[i]->cached);
    if (r->values[i]->best.empty()) continue;
    ++with_best;
    auto board = records::parse_fen_board(fens[i]);
    bool legal = false;
    // Once one generated move in ICCS form equals the engine's best move, legal stays true for the
    // rest of the loop.
    for (auto [from, to] : records::legal_moves(*board)) legal |= records::move_to_iccs(from, to) == r->values[i]->best;
    EXPECT_TRUE(legal) << r->values[i]->best << " in " << fens[i];
  }
  // An empty best move is skipped above, so this keeps the legality check from passing merely
  // because nothing was compared.
  EXPECT_GT(with_best, fens.size() / 2);
  EXPECT_EQ(r->values.front(), r->values.back());
  std::size_t searches = 0;
  for (auto& e : sink.named(kReviewEvent)) searches += e.payload.contains("current");
  std::set<std::int64_t> distinct;
  // Positions are counted by key, not by text, so FENs with the same key need only one search
  // between them.
  for (auto& f : fens) distinct.insert(fen_position_key(f));
  EXPECT_EQ(searches, distinct.size());
}

}  // namespace
}  // namespace zentho::engine
