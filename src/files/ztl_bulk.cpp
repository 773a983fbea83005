/*
 * Builds new ztl libraries from clipboard text or from CBL libraries. Both ways create an empty
 * library under a free name, give each game a title unique in it, push the games in memory and
 * write the library once; if no game gets in or the write fails, the created file is removed. A
 * clipboard preview counts the games and keeps its text, and a later creation works on that kept
 * text, so it stores what was counted. The kept text is shared by the whole process behind a
 * mutex. The index is given only libraries that were written.
 */
#include "files/ztl_bulk.h"

#include <filesystem>
#include <mutex>

#include "files/chess_file.h"
#include "files/file_ztl.h"
#include "files/save_game.h"
#include "records/file_cbl.h"
#include "records/file_ubb.h"
#include "records/file_zt.h"
#include "records/result_text.h"

namespace zentho::files {

namespace fs = std::filesystem;
using records::ChessInfo;

namespace {

std::mutex g_cache_mutex;
// Set by each preview and emptied after a successful creation, so a creation that failed can be
// repeated on the same text. No value means the clipboard is read.
std::optional<std::string> g_ubb_clipboard_cache;  // UBB_CLIPBOARD_CACHE

bool blank(std::string_view t) { return records::trim_unicode(t).empty(); }

// Creates the library at the first free "<name>.ztl"; a name taken meanwhile by another call
// moves on to the next free one, and a failed creation removes nothing.
Result<std::pair<fs::path, ZtlLibrary>> create_fresh_library(const fs::path& folder, const std::string& file_name,
                                                              const ZtlInfo& info) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path path = unique_path_in_dir(folder, file_name);
    auto lib = create_ztl_file(path, info);
    if (lib) return std::pair{path, std::move(*lib)};
    // The start of the error text is the only sign that the name was taken, so it has to match the
    // wording create_ztl_file uses. Other errors end the loop at once.
    if (lib.error().rfind("棋库文件已存在", 0) == 0) continue;
    return Err{"创建棋库失败: " + lib.error()};
  }
  return Err{"创建棋库失败: 棋库文件已存在: " + file_name};
}

void remove_created(const fs::path& path) { remove_written_file(path); }

// The first n Unicode characters of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    auto c = static_cast<unsigned char>(text[i]);
    // The first byte tells the length of the character: 0xE6 starts one of three bytes, so 200
    // Chinese characters take 600 bytes. The min below keeps a character cut off at the end from
    // running past the text.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

nlohmann::ordered_json ztl_convert_result_json(const ZtlConvertResult& r) {
  nlohmann::ordered_json j;
  j["ztl_path"] = r.ztl_path;
  j["total"] = r.total;
  j["converted"] = r.converted;
  j["skipped"] = r.skipped;
  // Left out of the JSON when unset, as after a clipboard batch, so a missing value differs from
  // 0.
  if (r.renamed) j["renamed"] = *r.renamed;
  return j;
}

// The blocks are views into `text`, so the caller must keep that buffer alive and unchanged while
// using them.
Result<std::vector<std::string_view>> split_ubb_blocks(std::string_view text) {
  static constexpr std::string_view kOpen = "[DhtmlXQ]", kClose = "[/DhtmlXQ]";
  std::vector<std::string_view> blocks;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    // An opening tag inside a block starts no new one: "[DhtmlXQ]a[DhtmlXQ]b[/DhtmlXQ]" is a
    // single block.
    std::size_t close = text.find(kClose, open);
    if (close == std::string_view::npos) {
      blocks.push_back(text.substr(open));
      break;
    }
    blocks.push_back(text.substr(open, close + kClose.size() - open));
    pos = close + kClose.size();
  }
  if (blocks.empty()) {
    if (blank(text)) return Err{"剪贴板里没有可识别的 UBB 内容（应为 [DhtmlXQ]…[/DhtmlXQ]）"};
    blocks.push_back(text);
  }
  return blocks;
}

std::string unique_library_title(std::set<std::string>& taken, const std::string& title, std::uint64_t* renamed) {
  std::string base = title;
  bool changed = false;
  if (!entry_title_is_addressable(base)) {
    base = sanitize_entry_title(base);
    changed = true;
  }
  std::string chosen = base;
  // Numbering starts at 2 because the bare title is the first. Three games called "A" become "A",
  // "A (2)" and "A (3)".
  for (std::uint64_t n = 2; taken.count(chosen); ++n) {
    chosen = base + " (" + std::to_string(n) + ")";
    changed = true;
  }
  taken.insert(chosen);
  // Counts a title once, even when it was both cleaned and numbered. Callers without interest in
  // the count pass null.
  if (changed && renamed) ++*renamed;
  return chosen;
}

void clear_ubb_clipboard_cache() {
  std::lock_guard lock(g_cache_mutex);
  g_ubb_clipboard_cache.reset();
}

Result<ZtlConvertResult> ubb_batch_to_ztl(const UbbBatchRequest& req, const ClipboardReader& read_clipboard,
                                          GameIndex& game_index) {
  std::string text;
  if (req.preview) {
    auto r = read_clipboard();
    if (!r) return Err{r.error()};
    text = std::move(*r);
    std::lock_guard lock(g_cache_mutex);
    g_ubb_clipboard_cache = text;
  } else {
    // Copied out under the lock, so that the parsing and a possible clipboard read run without
    // holding it.
    std::optional<std::string> cached;
    {
      std::lock_guard lock(g_cache_mutex);
      cached = g_ubb_clipboard_cache;
    }
    if (cached) {
      text = std::move(*cached);
    } else {
      auto r = read_clipboard();
      if (!r) return Err{r.error()};
      text = std::move(*r);
    }
  }
  auto blocks = split_ubb_blocks(text);
  if (!blocks) return Err{blocks.error()};
  ZtlConvertResult out;
  out.total = blocks->size();
  std::vector<ChessInfo> games;
  for (auto b : *blocks)
    if (auto g = records::parse_ubb_text(b)) games.push_back(std::move(*g));
  if (games.empty()) return Err{"剪贴板里的 " + std::to_string(blocks->size()) + " 段 UBB 都不是有效棋谱"};
  // Of 5 blocks with 3 valid games, no_game is 2. If one push fails later, converted is 2 and
  // skipped 3, so the two still add up to total.
  std::uint64_t no_game = out.total - games.size();
  // A preview ends before the name and folder are checked, so the request may leave them out.
  if (req.preview) {
    out.converted = games.size();
    out.skipped = no_game;
    return out;
  }
  const std::string name(records::trim_unicode(req.name.value_or("")));
  if (name.empty()) return Err{"棋库名称不能为空"};
  const std::string parent(records::trim_unicode(req.parent_path.value_or("")));
  if (parent.empty()) return Err{"目标目录路径不能为空"};
  // Called to make the missing folders before a library is created there; the descriptor itself is
  // not used and closes with this statement.
  if (auto made = open_write_folder(record_write_root(), fs::path(parent), Reach::anywhere, true); !made)
    return Err{"无法创建目标目录: " + made.error()};
  ZtlInfo info;
  info.name = name;
  if (req.author && !blank(*req.author)) info.author = *req.author;
  if (req.description && !blank(*req.description)) info.description = *req.description;
  auto created = create_fresh_library(fs::path(parent), name + ".ztl", info);
  if (!created) return Err{created.error()};
  auto& [path, lib] = *created;
  std::set<std::string> taken;
  std::uint64_t added = 0, failed = 0, k = 0;
  for (auto& g : games) {
    ++k;
    std::string title(records::trim_unicode(g.title));
    // k counts the valid games, not the blocks: if the first block was unreadable, the untitled
    // game of the second gets number 1.
    if (title.empty()) title = name + " 第" + std::to_string(k) + "局";
    g.title = unique_library_title(taken, title, nullptr);
    if (ztl_push_game(lib, records::chess_info_to_zt(g))) ++added;
    else ++failed;
  }
  // The empty library is already on disk at this point, so it has to be removed before the error
  // is returned.
  if (added == 0) {
    remove_created(path);
    return Err{"没有可写入棋库的有效棋谱"};
  }
  if (auto st = write_ztl_file(lib, path); !st) {
    remove_created(path);
    return Err{"写入棋库失败: " + st.error()};
  }
  clear_ubb_clipboard_cache();
  const std::string shown = strip_verbatim_prefix(path_text(path));
  game_index.schedule_renamed_ztl_index(shown, shown);
  out.ztl_path = shown;
  out.converted = added;
  out.skipped = no_game + failed;
  return out;
}

namespace {

// Whatever can refuse the source is checked before the library is created, so a bad source leaves
// no file behind. The source data is loaded once and each entry is parsed from it.
Result<ZtlConvertResult> one_cbl_to_ztl(const std::string& cbl) {
  const fs::path path(cbl);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Err{"找不到棋库文件！"};
  auto lib = records::open_cbl_library(path);
  if (!lib) return Err{"无法解析该 .cbl 棋库（文件不是象棋桥棋谱库，或已损坏）"};
  auto data = records::load_cbl_data(path);
  if (!data) return Err{"读取棋库失败: " + data.error()};
  if (lib->games.empty()) return Err{"该棋库中没有任何棋谱"};
  fs::path parent = path.parent_path();
  if (parent.empty()) return Err{"无法获取棋库所在目录"};
  std::string stem = path_text(path.stem());
  // The three bytes are U+FFFD, the mark left where a name was not valid text; such a stem is
  // replaced by a general name.
  if (stem.empty() || stem.find("\xEF\xBF\xBD") != std::string::npos) stem = "棋库";
  ZtlInfo info;
  info.name = stem;
  if (auto a = records::trim_unicode(lib->info_texts[2]); !a.empty()) info.author = std::string(a);
  if (auto d = records::trim_unicode(lib->info_texts[6]); !d.empty()) info.description = first_chars(d, 200);
  auto created = create_fresh_library(parent, stem + ".ztl", info);
  if (!created) return Err{created.error()};
  auto& [out_path, ztl] = *created;
  ZtlConvertResult out;
  out.total = lib->games.size();
  // Set to 0 so that the counter can be passed by address below and is reported even when no title
  // changed.
  out.renamed = 0;
  std::set<std::string> taken;
  std::uint64_t k = 0;
  for (const auto& entry : lib->games) {
    // Raised before a game can be skipped, so a made-up title carries the entry's place in the
    // source: after a skipped second entry the third is still number 3.
    ++k;
    auto parsed = records::load_cbl_entry_game(**data, entry);
    std::optional<ChessInfo> game = parsed ? records::parsed_game_to_chess_info(*parsed) : std::nullopt;
    // A game without a move whose id is "root" is counted as skipped, like one that cannot be
    // parsed.
    bool has_root = game && std::any_of(game->moves.begin(), game->moves.end(), [](const auto& m) { return m.id == "root"; });
    if (!has_root) {
      ++out.skipped;
      continue;
    }
    std::string title = game->title;
    if (blank(title)) title = stem + " 第" + std::to_string(k) + "局";
    game->title = unique_library_title(taken, title, &*out.renamed);
    if (ztl_push_game(ztl, records::chess_info_to_zt(*game))) ++out.converted;
    else ++out.skipped;
  }
  if (out.converted == 0) {
    remove_created(out_path);
    return Err{"转换失败：" + std::to_string(out.skipped) + " 局棋谱都因数据异常被跳过"};
  }
  if (auto st = write_ztl_file(ztl, out_path); !st) {
    remove_created(out_path);
    return Err{"写入棋库失败: " + st.error()};
  }
  out.ztl_path = strip_verbatim_prefix(path_text(out_path));
  return out;
}

}  // namespace

// A library that fails does not stop the rest; its error takes its place, so answers stay in the
// order of the paths.
std::vector<Result<ZtlConvertResult>> cbl_to_ztl(const std::vector<std::string>& cbl_paths, GameIndex& game_index,
                                                 const std::function<void(std::size_t, std::size_t)>& progress) {
  std::vector<Result<ZtlConvertResult>> out;
  std::vector<std::string> written;
  for (const auto& p : cbl_paths) {
    auto r = one_cbl_to_ztl(p);
    if (r) written.push_back(r->ztl_path);
    out.push_back(std::move(r));
    // Called after the answer is stored, so the first of three libraries reports (1, 3), whether
    // it succeeded or not.
    if (progress) progress(out.size(), cbl_paths.size());
  }
  game_index.schedule_saved_game_index_update(written, {}, false);
  return out;
}

}  // namespace zentho::files
