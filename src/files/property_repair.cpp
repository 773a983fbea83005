/*
 * Edits the properties of many games in one run, both record files on disk and entries inside ztl
 * libraries. The spec is first tried on an empty game, then the paths are sorted into files and
 * libraries. Files are loaded, edited and written back in parallel and their outcomes merged in
 * order; libraries follow one by one, each edited in memory under its lock and written once. Both
 * go through apply_property_edit, which fills gaps, renders the templates and then sets the
 * fields. Trouble with a single game becomes an error line in the summary, and the changed paths
 * reach the index in one call at the end.
 */
#include "files/property_repair.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <tbb/parallel_for.h>

#include "files/chess_file.h"
#include "files/file_ztl.h"
#include "files/folder_tree.h"
#include "files/save_game.h"
#include "records/chess_util.h"
#include "records/ecco.h"
#include "records/file_zt.h"
#include "records/result_text.h"

namespace zentho::files {

using records::ChessInfo;

namespace {

// Files per parallel round; the outcomes of one round are held in memory and merged before the
// next begins.
constexpr std::size_t kRepairChunk = 2000;

std::string trimmed(std::string_view t) { return std::string(records::trim_unicode(t)); }
bool blank(std::string_view t) { return records::trim_unicode(t).empty(); }

// The one table of property keys, used both to set a field and to fill a placeholder, so a key
// added here becomes editable and usable in templates at once. The pointer leads into `r` and
// lives as long as it does; an unknown key gives null.
std::string* text_field(ChessInfo& r, const std::string& key) {
  if (key == "title") return &r.title;
  if (key == "event") return &r.event;
  if (key == "round") return &r.round;
  if (key == "table") return &r.table;
  if (key == "site") return &r.site;
  if (key == "date") return &r.date;
  if (key == "category") return &r.category;
  if (key == "red_player") return &r.red_player;
  if (key == "black_player") return &r.black_player;
  if (key == "red_team") return &r.red_team;
  if (key == "black_team") return &r.black_team;
  if (key == "red_time") return &r.red_time;
  if (key == "black_time") return &r.black_time;
  if (key == "time_control") return &r.time_control;
  if (key == "referee") return &r.referee;
  if (key == "recorder") return &r.recorder;
  if (key == "author") return &r.author;
  if (key == "chess_nature") return &r.chess_nature;
  if (key == "ecco") return &r.ecco;
  if (key == "result") return &r.result;
  return nullptr;
}

// A game without a known result has no word: a title does not say "未知".
std::string result_word(std::string_view result) {
  auto t = records::trim_unicode(result);
  if (t == "1-0") return "胜";
  if (t == "0-1") return "负";
  if (t == "1/2-1/2") return "和";
  return {};
}

bool ascii_space(char c) { return c == ' ' || c == '\t'; }

// "a.b.pgn" gives "a.b"; a name whose last dot is its first character is kept whole.
std::string file_stem_text(const fs::path& p) {
  std::string name = path_text(p.filename());
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

}  // namespace

// A missing or null member keeps the default of PropertyEditSpec, a member of the wrong type is
// refused, and unknown members are ignored.
Result<PropertyEditSpec> property_edit_spec_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return Err{"invalid type: expected struct PropertyEditSpec"};
  PropertyEditSpec s;
  if (auto it = v.find("smart_patch"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return Err{"invalid type: expected a boolean for `smart_patch`"};
    s.smart_patch = it->get<bool>();
  }
  if (auto it = v.find("templates"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Err{"invalid type: expected a map for `templates`"};
    for (auto& [k, t] : it->items()) {
      if (!t.is_string()) return Err{"invalid type: expected a string for a template"};
      s.templates[k] = t.get<std::string>();
    }
  }
  return s;
}

nlohmann::ordered_json repair_summary_json(const RepairSummary& s) {
  nlohmann::ordered_json j;
  j["scanned"] = s.scanned;
  j["updated"] = s.updated;
  j["red_filled"] = s.red_filled;
  j["black_filled"] = s.black_filled;
  j["result_fixed"] = s.result_fixed;
  j["ecco_filled"] = s.ecco_filled;
  j["fields_written"] = s.fields_written;
  j["titles_deduped"] = s.titles_deduped;
  j["no_filename_skipped"] = s.no_filename_skipped;
  j["errors"] = s.errors;
  // Set before the loop so that a run without renames answers an empty array rather than leaving
  // the member out. A rename is written as [old path, new path].
  j["renamed_paths"] = nlohmann::ordered_json::array();
  for (const auto& [a, b] : s.renamed_paths) j["renamed_paths"].push_back({a, b});
  return j;
}

// Answers whether the field changed, and an error for an unknown key. The value is brought to its
// stored form before the comparison, so "红胜" on a game that already holds "1-0" counts as no
// change.
Result<bool> set_chess_info_field(ChessInfo& record, const std::string& key, const std::string& value) {
  std::string* field = text_field(record, key);
  if (!field) return Err{"不支持编辑属性「" + key + "」"};
  std::string v = value;
  if (key == "result") {
    // Text that matches none of these words, an empty one included, is stored as "*", so clearing
    // the result means setting it to "*".
    auto t = records::trim_unicode(value);
    if (t == "1-0" || t == "红胜" || t == "红方胜") v = "1-0";
    else if (t == "0-1" || t == "黑胜" || t == "黑方胜") v = "0-1";
    else if (t == "1/2-1/2" || t == "和" || t == "和棋") v = "1/2-1/2";
    else v = "*";
  } else if (key == "ecco") {
    // Text around a code is dropped; text in which no code is found is stored as given.
    if (auto code = records::extract_ecco_code(value); !code.empty()) v = code;
  }
  if (*field == v) return false;
  *field = std::move(v);
  return true;
}

// Builds the text in one pass over the template. Inserted field texts are not scanned again, so
// braces inside a player's name stay plain text. An unknown placeholder is an error, while a "{"
// without a "}" after it is copied literally.
Result<RenderOutcome> render_property_template(const std::string& tmpl, const ChessInfo& record,
                                               const std::optional<std::string>& file_name) {
  std::string out;
  std::size_t pos = 0;
  ChessInfo& r = const_cast<ChessInfo&>(record);  // read only: text_field hands out pointers
  while (pos < tmpl.size()) {
    std::size_t open = tmpl.find('{', pos);
    if (open == std::string::npos) break;
    std::size_t close = tmpl.find('}', open + 1);
    if (close == std::string::npos) break;
    out.append(tmpl, pos, open - pos);
    const std::string name = trimmed(std::string_view(tmpl).substr(open + 1, close - open - 1));
    // This placeholder stands for nothing on purpose: a template made of it alone asks
    // apply_property_edit to clear the field.
    if (name == "空") {
    } else if (name == "file_name") {
      // Not an error: entries of a library are edited without a file name, and the caller counts
      // these skips on their own.
      if (!file_name) return RenderOutcome{SkipNoFileName{}};
      out += *file_name;
    } else if (name == "result" || name == "result_cn") {
      const std::string word = result_word(record.result);
      out += word;
      // No word leaves no gap: "{red_player} {result_cn} {black_player}" gives "甲 乙".
      if (word.empty() && (out.empty() || ascii_space(out.back())))
        while (close + 1 < tmpl.size() && ascii_space(tmpl[close + 1])) ++close;
    } else if (const std::string* f = text_field(r, name)) {
      out += *f;
    } else {
      return Err{"未知占位符 {" + name + "}"};
    }
    pos = close + 1;
  }
  // The text after the last placeholder, or from the point where the search for a complete one
  // gave up.
  out.append(tmpl, pos, std::string::npos);
  return RenderOutcome{std::move(out)};
}

// Works on `record` in place, and may leave it partly changed when it answers an error or a skip.
// The caller must therefore store the record only when the outcome holds PropertyEditStats.
EditOutcome apply_property_edit(ChessInfo& record, const std::string& name_hint,
                                const std::optional<std::string>& file_name, const PropertyEditSpec& spec) {
  PropertyEditStats stats;
  if (spec.smart_patch) {
    std::string source = trimmed(record.title);
    // The title is the first source to read names and result from; an empty or default one says
    // nothing about the game, so the name of the file or entry takes its place.
    if (source.empty() || source == records::kDefaultTitle) source = trimmed(name_hint);
    if (!source.empty()) {
      if (auto found = records::infer_result_from_text(source)) {
        // Only gaps are filled: a player already named stays, even if the title says otherwise.
        if (blank(record.red_player) && !blank(found->red_player)) {
          record.red_player = found->red_player;
          stats.red_filled = true;
        }
        if (blank(record.black_player) && !blank(found->black_player)) {
          record.black_player = found->black_player;
          stats.black_filled = true;
        }
        auto r = records::trim_unicode(record.result);
        // The inferred result counts 1 as a red win, 2 as a black win and 3 as a draw; other
        // values leave the field alone. A result already known is kept.
        if ((r.empty() || r == "*" || r == "未知") && found->result >= 1 && found->result <= 3) {
          record.result = found->result == 1 ? "1-0" : found->result == 2 ? "0-1" : "1/2-1/2";
          stats.result_fixed = true;
        }
      }
    }
    if (blank(record.ecco))
      if (auto cls = records::classify_opening(record.moves)) {
        record.ecco = cls->code;
        stats.ecco_filled = true;
      }
  }
  // The templates are rendered before the first field is set, so they read the same state of the
  // game whatever their order. With red 甲 and black 乙, red_player "{black_player}" and
  // black_player "{red_player}" swap the two; setting while rendering would give one name twice.
  // Values filled in by the smart patch above are already visible here.
  std::vector<std::pair<const std::string*, std::string>> rendered;
  for (const auto& [key, tmpl] : spec.templates) {
    // A blank template means the property was not chosen, not that it should be emptied.
    if (blank(tmpl)) continue;
    auto r = render_property_template(tmpl, record, file_name);
    if (!r) return EditOutcome{r.error()};
    if (std::holds_alternative<SkipNoFileName>(*r)) return EditOutcome{SkipNoFileName{}};
    rendered.emplace_back(&key, std::get<std::string>(std::move(*r)));
  }
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    const std::string& key = *rendered[i].first;
    const std::string& text = rendered[i].second;
    // A template can come out blank because the game lacks the data: "{red_team}" on a game
    // without a red team leaves the target field as it was. Clearing takes the explicit "{空}".
    if (blank(text) && trimmed(spec.templates.at(key)) != "{空}") continue;
    auto changed = set_chess_info_field(record, key, text);
    if (!changed) return EditOutcome{changed.error()};
    if (*changed) ++stats.fields_written;
  }
  // Kept apart from the stats so that the callers do not write back a game in which nothing
  // changed.
  if (!stats.changed()) return EditOutcome{EditUnchanged{}};
  return EditOutcome{stats};
}

void collect_game_files_recursive(const fs::path& folder, std::vector<std::string>& out) {
  // An explicit stack keeps the depth-first order without recursion on deep trees.
  struct Level {
    fs::directory_iterator it;
  };
  std::vector<Level> stack;
  std::error_code ec;
  fs::directory_iterator first(folder, ec);
  // A folder that cannot be opened adds no files and reports no error.
  if (ec) return;
  stack.push_back({std::move(first)});
  while (!stack.empty()) {
    auto& it = stack.back().it;
    if (it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    // The entry is copied and the iterator advanced before a subfolder is pushed: the push may
    // move the stack's storage, after which `it` would refer to freed memory.
    fs::directory_entry entry = *it;
    it.increment(ec);
    // A failed step ends this folder alone; the walk goes on in the parent.
    if (ec) it = fs::directory_iterator();
    std::error_code e2;
    // Asks about the entry itself, not a link's target, so links are neither entered nor collected
    // and cannot lead the walk in a circle.
    auto st = entry.symlink_status(e2);
    if (e2) continue;
    if (st.type() == fs::file_type::directory) {
      // The stack holds one level per open folder, the starting one included, so its size is the
      // current depth.
      if (static_cast<int>(stack.size()) > kMaxFolderDepth) continue;
      fs::directory_iterator sub(entry.path(), e2);
      if (!e2) stack.push_back({std::move(sub)});
      continue;
    }
    if (st.type() != fs::file_type::regular) continue;
    auto ext = path_ext_lower(entry.path());
    if (ext && (*ext == "xqf" || *ext == "pgn" || *ext == "dxq" || *ext == "zt" || *ext == "ztl"))
      out.push_back(path_text(entry.path()));
  }
}

namespace {

// What to edit in one library: the entries with the given titles or, with `whole`, every entry, in
// which case `titles` is not consulted.
struct Selection {
  bool whole = false;
  std::set<std::string> titles;
};

// Counts of one library, kept out of the summary until its file is written, so that a failed save
// does not report games as updated.
struct LibraryCounters {
  std::uint64_t updated = 0, red = 0, black = 0, result = 0, ecco = 0, fields = 0, deduped = 0;
};

void add_stats(RepairSummary& s, const PropertyEditStats& st) {
  s.red_filled += st.red_filled;
  s.black_filled += st.black_filled;
  s.result_fixed += st.result_fixed;
  s.ecco_filled += st.ecco_filled;
  s.fields_written += st.fields_written;
}

// Refuses the targets that cannot be written before the save is started. The set of formats is
// narrower than what can be loaded.
Status write_back(const std::string& path, const ChessInfo& record) {
  const fs::path p(path);
  if (auto st = reject_cbl_write_path(p); !st) return st;
  auto ext = path_ext_lower(p);
  if (!ext) return Err{"缺少文件后缀: " + path};
  if (*ext != "xqf" && *ext != "dxq" && *ext != "pgn" && *ext != "zt") return Err{"该格式暂不支持写回：." + *ext};
  if (*ext == "pgn" && has_variations(record)) return Err{"PGN 格式不支持分支变招，无法写回"};
  return save_chess_file(p, record, false);
}

// An edited game has been written back; a failed write is its error.
struct FileResult {
  EditOutcome outcome;
};

}  // namespace

// Answers an error only for an unusable spec, found before a game is opened; what goes wrong later
// is listed in `summary.errors` and the run continues. While files are processed `progress` may be
// called from worker threads, though not by two at once.
Result<RepairSummary> repair_chess_properties(const std::vector<std::string>& paths, const PropertyEditSpec& spec,
                                              GameIndex& game_index,
                                              const std::function<void(std::size_t, std::size_t)>& progress) {
  const bool any_template =
      std::any_of(spec.templates.begin(), spec.templates.end(), [](const auto& kv) { return !blank(kv.second); });
  if (!spec.smart_patch && !any_template) return Err{"没有选择任何要修改的属性"};
  for (const auto& [key, tmpl] : spec.templates) {
    if (blank(tmpl)) continue;
    // A trial on an empty game finds an unknown property or placeholder now instead of once per
    // game. The "x" stands in as the file name so that {file_name} is accepted here.
    ChessInfo empty;
    if (auto st = set_chess_info_field(empty, key, "x"); !st) return Err{st.error()};
    // Only a template that is nothing but {空} is refused; one that happens to render blank for a
    // game is passed over in apply_property_edit and leaves the title alone.
    if (key == "title" && trimmed(tmpl) == "{空}")
      return Err{"「标题名」不能填 {空}（棋库内棋谱的标题就是它的名字，清空会弄丢条目）"};
    if (auto r = render_property_template(tmpl, ChessInfo{}, std::string("x")); !r)
      return Err{"属性「" + key + "」的模板有问题：" + r.error()};
  }

  RepairSummary summary;
  std::vector<std::string> files;
  std::vector<std::pair<std::string, Selection>> libraries;  // in order of first mention
  auto find_lib = [&](const std::string& l) {
    return std::find_if(libraries.begin(), libraries.end(), [&](const auto& e) { return e.first == l; });
  };
  auto add_whole = [&](const std::string& l) {
    if (find_lib(l) == libraries.end()) libraries.push_back({l, Selection{true, {}}});
  };
  for (const auto& p : paths) {
    std::error_code ec;
    const fs::path path(p);
    // A folder is expanded on the spot: libraries found in it are taken whole, the other files
    // join the list.
    if (fs::is_directory(fs::symlink_status(path, ec)) && !ec) {
      std::vector<std::string> found;
      collect_game_files_recursive(path, found);
      for (auto& f : found) {
        if (path_ext_lower(fs::path(f)).value_or("") == "ztl") add_whole(strip_verbatim_prefix(f));
        else files.push_back(std::move(f));
      }
      continue;
    }
    // Tested before the existence check below, because a path into a library names an entry and
    // not something the file system could find.
    if (is_ztl_virtual_path(p)) {
      auto parts = ztl_virtual_path_parts(p);
      if (!parts) {
        summary.errors.push_back("无法识别的棋库内路径: " + p);
        continue;
      }
      std::string title(strip_zt_suffix(parts->second));
      auto it = find_lib(parts->first);
      if (it == libraries.end()) libraries.push_back({parts->first, Selection{false, {title}}});
      else if (!it->second.whole) it->second.titles.insert(title);
      continue;
    }
    if (!fs::exists(fs::symlink_status(path, ec)) || ec) {
      summary.errors.push_back("路径不存在: " + p);
      continue;
    }
    if (path_ext_lower(path).value_or("") == "ztl") add_whole(strip_verbatim_prefix(p));
    else files.push_back(p);
  }
  {
    // A path can come in twice, by itself and through its folder. The repeats must go, since two
    // parallel tasks would otherwise read and write the same file at once. The first mention keeps
    // its place.
    std::set<std::string> seen;
    std::vector<std::string> distinct;
    for (auto& f : files)
      if (seen.insert(f).second) distinct.push_back(std::move(f));
    files = std::move(distinct);
  }

  std::vector<std::string> changed_paths, removed_paths;
  // The files are read, edited and written back in parallel (each is its own file); the
  // count is reported as each one is done, so a long run shows how far it has got.
  std::atomic<std::size_t> done{0};
  std::mutex report;
  auto tell = [&](std::size_t n, std::size_t total) {
    if (!progress) return;
    // A worker that finds another one reporting drops its own count instead of waiting, so slow
    // reporting does not hold up the files.
    std::unique_lock<std::mutex> held(report, std::try_to_lock);
    if (held) progress(n, total);
  };
  for (std::size_t base = 0; base < files.size(); base += kRepairChunk) {
    const std::size_t n = std::min(kRepairChunk, files.size() - base);
    // One slot per file of the round; a task writes just its own slot, so the vector needs no
    // lock.
    std::vector<std::optional<FileResult>> results(n);
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
      const std::string& p = files[base + i];
      // For a file on disk the stem serves twice, as the text to infer from when the title says
      // nothing and as {file_name}.
      std::string name = file_stem_text(fs::path(p));
      auto loaded = load_game_file_by_ext(fs::path(p));
      if (!loaded) {
        results[i] = FileResult{EditOutcome{loaded.error()}};
      } else {
        ChessInfo record = std::move(*loaded);
        EditOutcome outcome = apply_property_edit(record, name, name, spec);
        // An unchanged game is not written. A failed write replaces the stats with its error, so
        // the file is not counted as updated.
        if (std::holds_alternative<PropertyEditStats>(outcome))
          if (auto st = write_back(p, record); !st) outcome = EditOutcome{st.error()};
        results[i] = FileResult{std::move(outcome)};
      }
      tell(++done, files.size());
    });
    // Merged after the round on the calling thread, so the summary needs no lock and errors and
    // paths follow the order of the files, not the order in which tasks finished.
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& p = files[base + i];
      auto& r = *results[i];
      ++summary.scanned;
      if (auto* e = std::get_if<std::string>(&r.outcome)) {
        summary.errors.push_back(p + ": " + *e);
        continue;
      }
      auto* stats = std::get_if<PropertyEditStats>(&r.outcome);
      // What is left without stats was merely looked at: it counts as scanned and is not sent to
      // the index.
      if (!stats) continue;
      ++summary.updated;
      add_stats(summary, *stats);
      changed_paths.push_back(strip_verbatim_prefix(p));
    }
  }
  // The last count may be among those dropped above, so the full one is sent once more after the
  // workers are done.
  if (progress && !files.empty()) {
    std::lock_guard<std::mutex> held(report);
    progress(summary.scanned, files.size());
  }

  // The games known so far: the files, then each library's as it is read.
  std::size_t total = files.size();
  for (const auto& [lib_path, sel] : libraries) {
    const fs::path L(lib_path);
    // Held to the end of this pass of the loop, also when it leaves by `continue`, so that no
    // other holder of the lock can change the library between the load and the write.
    auto lock = lock_ztl_library(L);
    auto lib = load_ztl_library(L);
    if (!lib) {
      summary.errors.push_back(lib_path + ": 无法打开棋库 - " + lib.error());
      continue;
    }
    if (auto st = load_all_ztl_games(*lib); !st) {
      summary.errors.push_back(lib_path + ": 读取棋库内容失败 - " + st.error());
      continue;
    }
    std::vector<std::size_t> indices;
    if (sel.whole) {
      for (std::size_t i = 0; i < lib->entries.size(); ++i) indices.push_back(i);
    } else {
      // A title that is not found is reported and the rest go on. If several entries bear a chosen
      // title, they are all taken.
      for (const auto& t : sel.titles)
        if (std::none_of(lib->entries.begin(), lib->entries.end(), [&](const auto& e) { return e.title == t; }))
          summary.errors.push_back(lib_path + ": 棋库中找不到条目「" + t + "」");
      for (std::size_t i = 0; i < lib->entries.size(); ++i)
        if (sel.titles.count(lib->entries[i].title)) indices.push_back(i);
    }
    struct Change {
      std::string old_title;
      ChessInfo record;
      std::size_t index;
      PropertyEditStats stats;
    };
    std::vector<Change> changes;
    // The total grows as libraries are read: after 10 files a library of 5 entries reports 11 of
    // 15 up to 15 of 15, and a next one of 3 raises the total to 18.
    total += indices.size();
    for (std::size_t i : indices) {
      ++summary.scanned;
      if (progress) progress(summary.scanned, total);
      const std::string title = lib->entries[i].title;
      auto zt = read_ztl_game(*lib, i);
      if (!zt) {
        summary.errors.push_back(lib_path + "/" + title + ": 读取棋谱失败 - " + zt.error());
        continue;
      }
      ChessInfo record = records::zt_to_chess_info(*zt);
      // An entry has no file name, so a template with {file_name} skips the whole entry, including
      // what the smart patch filled in.
      EditOutcome outcome = apply_property_edit(record, title, std::nullopt, spec);
      if (std::holds_alternative<SkipNoFileName>(outcome)) ++summary.no_filename_skipped;
      else if (auto* e = std::get_if<std::string>(&outcome)) summary.errors.push_back(lib_path + "/" + title + ": " + *e);
      else if (auto* st = std::get_if<PropertyEditStats>(&outcome)) changes.push_back({title, std::move(record), i, *st});
    }
    if (changes.empty()) continue;
    LibraryCounters counters;
    // Titles stay unique inside the library; path separators and control characters, which
    // would make an entry unaddressable, become "_".
    std::set<std::string> taken;
    // The titles that stay are reserved first: those of untouched entries, then those of edited
    // entries that keep theirs. A renamed entry thus gives way to them wherever it stands, while a
    // title being given up is free for others.
    std::set<std::size_t> changed_idx;
    for (const auto& c : changes) changed_idx.insert(c.index);
    for (std::size_t i = 0; i < lib->entries.size(); ++i)
      if (!changed_idx.count(i) && !blank(lib->entries[i].title)) taken.insert(lib->entries[i].title);
    for (const auto& c : changes)
      if (c.record.title == c.old_title && !blank(c.old_title)) taken.insert(c.old_title);
    for (auto& c : changes) {
      if (c.record.title == c.old_title) continue;
      std::string t = trimmed(c.record.title);
      if (t.empty()) continue;
      // Done before the check for duplicates, since two titles that differ in a replaced character
      // alone can become equal here.
      if (!entry_title_is_addressable(t)) {
        t = sanitize_entry_title(t);
        c.record.title = t;
      }
      if (!taken.count(t)) {
        taken.insert(t);
        continue;
      }
      std::string candidate;
      // The first entry to ask for a title gets it bare and the next ones count from 2: three
      // games rendered as "决赛" become "决赛", "决赛(2)" and "决赛(3)". A number already in use is passed
      // over.
      for (std::uint64_t n = 2;; ++n) {
        candidate = t + "(" + std::to_string(n) + ")";
        if (!taken.count(candidate)) break;
      }
      taken.insert(candidate);
      c.record.title = candidate;
      ++counters.deduped;
    }
    const std::string shown = strip_verbatim_prefix(lib_path);
    std::vector<std::string> lib_changed, lib_removed;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& c : changes) {
      // Replaces the game in the loaded library only; the disk is touched once, after the loop. An
      // entry that fails here is reported and the others are still saved.
      if (auto st = ztl_replace_game(*lib, c.index, records::chess_info_to_zt(c.record)); !st) {
        summary.errors.push_back(lib_path + "/" + c.old_title + ": 写回棋库失败 - " + st.error());
        continue;
      }
      ++counters.updated;
      counters.red += c.stats.red_filled;
      counters.black += c.stats.black_filled;
      counters.result += c.stats.result_fixed;
      counters.ecco += c.stats.ecco_filled;
      counters.fields += c.stats.fields_written;
      // Read back from the library after the replacement, so the path sent to the index carries
      // the title the entry really has.
      const std::string now_title = lib->entries[c.index].title;
      std::string new_path = shown + "\\" + now_title + ".zt";
      lib_changed.push_back(new_path);
      // A rename is recorded three ways: the new path as changed, the old one as removed, and the
      // pair for the summary, which lets the caller follow an entry to its new name.
      if (now_title != c.old_title) {
        std::string old_path = shown + "\\" + c.old_title + ".zt";
        pairs.emplace_back(old_path, new_path);
        lib_removed.push_back(old_path);
      }
    }
    // With no entry replaced there is nothing to save, and the file on disk stays as it is.
    if (counters.updated == 0) continue;
    lib->info.game_count = static_cast<std::uint32_t>(lib->entries.size());
    // On failure the pass ends before the merge below, so the counters, renames and index paths of
    // this library are dropped together.
    if (auto st = write_ztl_file(*lib, L); !st) {
      summary.errors.push_back(lib_path + ": 保存棋库失败 - " + st.error());
      continue;
    }
    summary.updated += counters.updated;
    summary.red_filled += counters.red;
    summary.black_filled += counters.black;
    summary.result_fixed += counters.result;
    summary.ecco_filled += counters.ecco;
    summary.fields_written += counters.fields;
    summary.titles_deduped += counters.deduped;
    summary.renamed_paths.insert(summary.renamed_paths.end(), pairs.begin(), pairs.end());
    changed_paths.insert(changed_paths.end(), lib_changed.begin(), lib_changed.end());
    removed_paths.insert(removed_paths.end(), lib_removed.begin(), lib_removed.end());
  }

  // Runs once for files and libraries together. Its failure is added to the errors and the summary
  // is still answered, because the games are already on disk.
  if (!changed_paths.empty() || !removed_paths.empty())
    if (auto st = game_index.reindex_changed_files(changed_paths, removed_paths, false); !st)
      summary.errors.push_back("棋谱已保存，但索引更新失败；需全量重建索引: " + st.error());
  return summary;
}

}  // namespace zentho::files
