#pragma once
// The FTS5 tokenizer "jieba": the search-mode tokens of the shared segmenter, in order, one
// position each, no case folding and no filters. Every connection that reads or writes the
// games text table registers it first.

#include <sqlite3.h>

#include "common/result.h"

namespace zentho::index {

Status register_jieba_tokenizer(sqlite3* db);

}  // namespace zentho::index
