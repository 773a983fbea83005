// Search conditions typed by the user: the query parser, and the FTS5 expression it emits run
// against a small in-memory index with our tokenizer. Whatever the parser accepts must be an
// expression FTS5 runs without an error.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "index/fts5_tokenizer.h"
#include "index/search.h"

namespace {

sqlite3* index_db() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK || !zentho::index::register_jieba_tokenizer(d) ||
        sqlite3_exec(d,
                     "CREATE VIRTUAL TABLE game_text USING fts5(title, red, black, event, tokenize='jieba');"
                     "INSERT INTO game_text VALUES('全国象棋个人赛 第一轮', '许银川', '吕钦', '2001 全国赛');"
                     "INSERT INTO game_text VALUES('中炮对屏风马', '胡荣华', 'AND OR', 'NOT \"x\" (y)');",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      std::abort();
    return d;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> kAll = {"title", "red", "black", "event"};
  auto fts = zentho::index::parse_fts_query(text, kAll);
  if (!fts.ok()) return 0;
  sqlite3* db = index_db();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT rowid, bm25(game_text) FROM game_text WHERE game_text MATCH ?1", -1, &st,
                         nullptr) != SQLITE_OK)
    std::abort();
  sqlite3_bind_text(st, 1, fts->data(), static_cast<int>(fts->size()), SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "accepted query failed in FTS5: %s\n%s\n", sqlite3_errmsg(db), fts->c_str());
    std::abort();
  }
  sqlite3_finalize(st);
  return 0;
}
