#pragma once
// New ztl libraries built in one step from DhtmlXQ clipboard batches and from CBL libraries.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "files/game_index.h"

namespace zentho::files {

struct ZtlConvertResult {
  std::string ztl_path;
  std::uint64_t total = 0;
  std::uint64_t converted = 0;
  std::uint64_t skipped = 0;
  std::optional<std::uint64_t> renamed;  // cbl_to_ztl only
};
nlohmann::ordered_json ztl_convert_result_json(const ZtlConvertResult& r);

// The [DhtmlXQ]…[/DhtmlXQ] blocks of a text (an unclosed last block runs to the end; a text
// without any block is one block unless it is blank).
Result<std::vector<std::string_view>> split_ubb_blocks(std::string_view text);

// A title not yet in `taken`: the title itself, else "<title> (2)", "(3)", ...; added to the set.
// Path separators and control characters become "_" first. `renamed` counts either change.
std::string unique_library_title(std::set<std::string>& taken, const std::string& title, std::uint64_t* renamed);

struct UbbBatchRequest {
  bool preview = false;
  std::optional<std::string> parent_path, name, author, description;
};
using ClipboardReader = std::function<Result<std::string>()>;
// Body of ubb_batch_to_ztl (a preview stores the text it counted for the creation).
Result<ZtlConvertResult> ubb_batch_to_ztl(const UbbBatchRequest& request, const ClipboardReader& read_clipboard,
                                          GameIndex& game_index);
void clear_ubb_clipboard_cache();

// Body of cbl_to_ztl_worker: one answer per path; the index hears of the written libraries.
// `progress` (optional) hears (libraries done, libraries given) after each library.
std::vector<Result<ZtlConvertResult>> cbl_to_ztl(const std::vector<std::string>& cbl_paths, GameIndex& game_index,
                                                 const std::function<void(std::size_t, std::size_t)>& progress = {});

}  // namespace zentho::files
