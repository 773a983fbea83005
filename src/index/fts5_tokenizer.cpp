/*
 * Plugs the shared segmenter into SQLite's full-text engine. Registration fetches the FTS5 API
 * through a connection and hands it three callbacks; FTS5 then creates a tokenizer, passes it text
 * and receives each token through its emit callback.
 */
#include "index/fts5_tokenizer.h"

#include <new>

#include "index/segmenter.h"

namespace zentho::index {

namespace {

// Holds no state, since the segmenter is shared; it only gives FTS5 a handle to pass back and
// delete.
struct JiebaTokenizer {};

int jieba_create(void*, const char**, int, Fts5Tokenizer** out) {
  *out = reinterpret_cast<Fts5Tokenizer*>(new (std::nothrow) JiebaTokenizer());
  return *out ? SQLITE_OK : SQLITE_NOMEM;
}

void jieba_delete(Fts5Tokenizer* t) { delete reinterpret_cast<JiebaTokenizer*>(t); }

int jieba_tokenize(Fts5Tokenizer*, void* ctx, int, const char* text, int n,
                   int (*emit)(void*, int, const char*, int, int, int)) {
  if (n <= 0) return SQLITE_OK;
  // Exceptions must not unwind into SQLite's C code, so they become result codes here.
  try {
    auto tokens = shared_segmenter().search_tokens(std::string_view(text, static_cast<std::size_t>(n)));
    for (const auto& t : tokens) {
      // Flag 0 gives each token its own position; the offsets are byte offsets, as FTS5 expects.
      int rc = emit(ctx, 0, t.text.data(), static_cast<int>(t.text.size()), static_cast<int>(t.byte_start),
                    static_cast<int>(t.byte_end));
      if (rc != SQLITE_OK) return rc;
    }
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

fts5_tokenizer g_tokenizer{jieba_create, jieba_delete, jieba_tokenize};

}  // namespace

Status register_jieba_tokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK)
    return Err{sqlite3_errmsg(db)};
  // SQLite hands over the pointer only if this type string matches the one FTS5 asks for;
  // otherwise api stays null.
  sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (!api || api->iVersion < 2) return Err{"FTS5 is not available in this SQLite build"};
  if (api->xCreateTokenizer(api, "jieba", nullptr, &g_tokenizer, nullptr) != SQLITE_OK)
    return Err{sqlite3_errmsg(db)};
  return ok_status();
}

}  // namespace zentho::index
