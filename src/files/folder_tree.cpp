// The record root, its listings, its folder tree and the file-name search.

#include "files/folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "files/chess_file.h"
#include "records/file_cbl.h"
#include "records/game_msgpack.h"

namespace zentho::files {

namespace {

// Turns folders on disk into a flat sorted listing, a nested tree packed as MessagePack, and the
// hits of a name search. Listing and search fill the same row type through shared helpers for
// time, size and ids. The tree goes through three stages: it is built whole, pruned for the
// requested model, then encoded. Listing follows links, while the tree and the search look at the
// entry itself first and so do not descend through a link. Tree nodes take their ids from one
// shared counter, which is reset before a tree is built for a model.
bool ascii_iends_with(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char a = s[s.size() - suffix.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    // Only the text is folded to lower case, so the suffix must be passed in lower case: given
    // ".ZTL" as suffix, no name would match.
    if (a != suffix[i]) return false;
  }
  return true;
}

// Seconds since 1970 of a modification time; nothing before 1970.
std::optional<std::uint64_t> mtime_seconds(const struct stat& st) {
  // A negative time cast to unsigned would wrap, -1 becoming 18446744073709551615; callers drop
  // the entry instead.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// Written in lower case without the dot, because they are compared exactly with what
// path_ext_lower returns.
const char* kRecordExts[] = {"zt", "pgn", "xqf", "dxq", "cbr", "cbl", "ztl"};

// Lists the games inside one library as if they were files in a folder. A library that cannot be
// opened gives the same empty list as one without games.
std::vector<ChessFileEntry> list_cbl_games(const fs::path& path) {
  std::vector<ChessFileEntry> rows;
  auto lib = records::open_cbl_library(path);
  if (!lib) return rows;
  const std::string base = strip_verbatim_prefix(path_text(path));
  const auto names = records::cbl_entry_names(*lib);
  for (std::size_t i = 0; i < lib->games.size(); ++i) {
    const auto& game = lib->games[i];
    ChessFileEntry row;
    // A game whose title came before shows the number its name adds, " (2)" and so on.
    const std::size_t title_size = records::parsed_game_title(game).size();
    // The row shows the header title plus whatever the entry name has beyond the parsed title:
    // parsed title "A" and entry name "A (2)" add " (2)". The min keeps the start within the name,
    // since substr throws when it lies past the end.
    row.name = game.header.title + names[i].substr(std::min(title_size, names[i].size()));
    row.type_ = "file";
    // A virtual path: the library's own path, a backslash, then the entry name. No such file
    // exists on disk, so it must not be handed to file calls.
    row.path = base + "\\" + names[i] + ".cbr";
    row.ext = "cbr";
    row.id = static_cast<std::uint32_t>(rows.size());
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Joins the record root to the resource base and creates it when absent. Only "not found" triggers
// creation; after another lookup failure the path is still returned, so success does not prove the
// folder can be read.
Result<fs::path> chess_root_dir(const fs::path& resource_base) {
  if (resource_base.empty()) return Err{"Failed to get 棋谱 directory"};
  fs::path root = resource_base / fs::path(kRecordRootRelative);
  std::error_code ec;
  if (fs::symlink_status(root, ec).type() == fs::file_type::not_found) {
    fs::create_directories(root, ec);
    if (ec) return Err{"Failed to create 棋谱 directory"};
  }
  return root;
}

// Accepts a target only if it lies strictly below the root. Links in its parent folders are
// resolved, but its last name is not, so a link is judged by where it sits rather than by where it
// points.
Status require_below_record_root(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  auto refuse = [&] { return Err{"只能操作棋谱目录内的文件: " + path_text(target)}; };
  fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return refuse();
  fs::path abs = fs::absolute(target, ec);
  if (ec) return refuse();
  abs = abs.lexically_normal();
  if (abs.filename().empty()) abs = abs.parent_path();  // a trailing "/"
  fs::path name = abs.filename();
  if (name.empty() || name == "." || name == "..") return refuse();
  fs::path parent = fs::weakly_canonical(abs.parent_path(), ec);
  if (ec) return refuse();
  fs::path t = parent / name;
  // Compares whole path components, not text: with root /a/b, the target /a/bc/x is refused
  // although its text starts the same. Running out of target components first means the target
  // lies above the root.
  auto ri = r.begin(), ti = t.begin();
  for (; ri != r.end(); ++ri, ++ti)
    if (ti == t.end() || *ri != *ti) return refuse();
  if (ti == t.end()) return refuse();  // the root itself
  return ok_status();
}

nlohmann::ordered_json file_entry_json(const ChessFileEntry& row) {
  nlohmann::ordered_json j;
  j["id"] = row.id;
  j["name"] = row.name;
  j["type_"] = row.type_;
  j["size"] = row.size;
  j["modified_at"] = row.modified_at;
  j["path"] = row.path;
  j["ext"] = row.ext;
  return j;
}

nlohmann::ordered_json serialize_file_items_json(const std::vector<ChessFileEntry>& rows) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& r : rows) arr.push_back(file_entry_json(r));
  return arr;
}

std::vector<std::uint8_t> serialize_file_items_msgpack(const std::vector<ChessFileEntry>& rows) {
  std::vector<std::uint8_t> out;
  // Only a size guess, 968 bytes for 10 rows; the buffer grows if names or paths are longer.
  out.reserve(rows.size() * 96 + 8);
  records::MsgpackWriter w(out);
  w.array_header(rows.size());
  for (const auto& r : rows) {
    // The low four bits hold the number of pairs, so adding or removing a field below means
    // changing this byte too, or readers lose their place.
    out.push_back(0x87);  // a map of the seven fields, in the JSON form's order
    w.str("id");
    w.uint(r.id);
    w.str("name");
    w.str(r.name);
    w.str("type_");
    w.str(r.type_);
    w.str("size");
    w.str(r.size);
    w.str("modified_at");
    w.uint(r.modified_at);
    w.str("path");
    w.str(r.path);
    w.str("ext");
    w.str(r.ext);
  }
  return out;
}

// The generator is shared and not thread-safe by itself, hence the lock. Ids are random draws with
// no check for repeats, so they are not guaranteed unique.
std::uint32_t random_row_id() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<std::uint32_t>(gen());
}

// Sorts by class first, then by name: folder "b" comes before "a.ztl", which comes before "a.pgn".
// Equal rows compare as not less both ways, as std::stable_sort requires.
bool listing_row_less(const ChessFileEntry& a, const ChessFileEntry& b) {
  auto cls = [](const ChessFileEntry& r) {
    if (r.type_ == "folder") return 0;
    if (r.ext.size() == 3 && ext_eq_ignore_case(r.ext, "ztl")) return 1;
    return 2;
  };
  int ca = cls(a), cb = cls(b);
  if (ca != cb) return ca < cb;
  return natural_name_cmp(a.name, b.name) < 0;
}

// Lists one level only. A .cbl file is opened like a folder; other regular files, and folders that
// cannot be opened, give an empty list rather than an error.
std::vector<ChessFileEntry> list_chess_folder(const fs::path& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    auto ext = path_ext_lower(path);
    if (ext && ext_eq_ignore_case(*ext, "cbl")) return list_cbl_games(path);
    return {};
  }
  std::vector<ChessFileEntry> rows;
  fs::directory_iterator it(path, ec);
  if (ec) return rows;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;  // links followed; dangling ones left out
    ChessFileEntry row;
    bool dir = S_ISDIR(st.st_mode);
    row.type_ = dir ? "folder" : "file";
    row.size = dir ? "--" : format_file_size(static_cast<std::uint64_t>(st.st_size));
    auto secs = mtime_seconds(st);
    if (!secs) continue;
    row.modified_at = *secs;
    row.ext = path_ext_lower(p).value_or("--");
    // The extension filter applies to files alone; folders stay whatever their names end in.
    if (!dir && std::find(std::begin(kRecordExts), std::end(kRecordExts), row.ext) == std::end(kRecordExts))
      continue;
    row.name = path_text(p.filename());
    row.path = strip_verbatim_prefix(path_text(p));
    row.id = random_row_id();
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), listing_row_less);
  return rows;
}

std::atomic<std::uint32_t>& folder_tree_counter() {
  static std::atomic<std::uint32_t> counter{0};
  return counter;
}

namespace {

FolderTreeNode make_node(const fs::path& p) {
  FolderTreeNode n;
  // fetch_add answers the value before the increment, so the first node after a reset gets id 0.
  n.id = folder_tree_counter().fetch_add(1);
  n.label = path_text(p.filename());
  n.path = path_text(p);
  return n;
}

// The children of one folder in tree order; folders are returned for the caller to fill.
// Reads the folder with readdir and its entry types (no stat per entry): a link is never
// entered, even when it points at a folder, so a link loop cannot make the walk endless.
void fill_children(FolderTreeNode& node, const fs::path& dir, std::vector<fs::path>& child_dirs) {
  struct Item {
    std::string name;
    bool folder;
  };
  std::vector<Item> items;
  DIR* d = ::opendir(dir.c_str());
  // An unreadable folder stays in the tree as a node without children; the rest of the walk goes
  // on.
  if (!d) return;
  const int dfd = ::dirfd(d);
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems do not report entry types, so the entry itself is examined without
    // following a link. Anything that is neither folder nor link counts as a plain file.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    bool folder = type == DT_DIR;
    // The name test runs before the link check below, so only links named like a library cost an
    // extra stat.
    if (!folder && !ascii_iends_with(name, ".ztl") && !ascii_iends_with(name, ".cbl")) continue;
    if (type == DT_LNK) {
      // A link named like a library that points at a folder is left out.
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    }
    items.push_back({std::string(name), folder});
  }
  ::closedir(d);
  // Folders first, then byte order, so "B" sorts before "a". child_dirs is filled in this same
  // order, which build_folder_tree relies on to pair folders with nodes.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.folder != b.folder) return a.folder;
    return a.name < b.name;
  });
  node.children.reserve(items.size());
  for (const Item& item : items) {
    fs::path p = dir / item.name;
    node.children.push_back(make_node(p));
    node.children.back().folder = item.folder;
    if (item.folder) child_dirs.push_back(std::move(p));
  }
}

}  // namespace

FolderTreeNode build_folder_tree(const fs::path& dir) {
  FolderTreeNode root = make_node(dir);
  root.folder = true;
  // Iterative walk: (node, its folder, depth). A node's children are complete before any
  // of them is entered, so the pointers into them stay valid.
  struct Work {
    FolderTreeNode* node;
    fs::path dir;
    int depth;
  };
  std::vector<Work> stack{{&root, dir, 0}};
  while (!stack.empty()) {
    Work w = std::move(stack.back());
    stack.pop_back();
    if (w.depth >= kMaxFolderDepth) continue;  // too deep: the folder stays an empty node
    std::vector<fs::path> child_dirs;
    fill_children(*w.node, w.dir, child_dirs);
    std::size_t k = 0;
    for (auto& child : w.node->children) {
      // child_dirs is a subsequence of the children in the same order, so one forward cursor pairs
      // them. A child that is not a folder matches nothing and leaves the cursor in place.
      if (k < child_dirs.size() && child.path == path_text(child_dirs[k])) {
        stack.push_back({&child, child_dirs[k], w.depth + 1});
        ++k;
      }
    }
  }
  return root;
}

// Works bottom up: a node with children survives only if one of them does, so branches without a
// .ztl leaf vanish. Kept nodes retain their ids, which may leave gaps in the numbering.
std::optional<FolderTreeNode> keep_ztl_tree_entries(const FolderTreeNode& node) {
  if (node.children.empty()) {
    if (ascii_iends_with(node.path, ".ztl")) return node;
    return std::nullopt;
  }
  FolderTreeNode out;
  out.id = node.id;
  out.label = node.label;
  out.path = node.path;
  out.folder = node.folder;
  for (const auto& c : node.children)
    if (auto kept = keep_ztl_tree_entries(c)) out.children.push_back(std::move(*kept));
  if (out.children.empty()) return std::nullopt;
  return out;
}

// Removes .cbl files but not folders named that way. Folders emptied by this stay in the tree,
// unlike in keep_ztl_tree_entries.
void drop_cbl_tree_entries(FolderTreeNode& node) {
  std::erase_if(node.children, [](const FolderTreeNode& c) {
    return !c.folder && ascii_iends_with(c.path, ".cbl");
  });
  for (auto& c : node.children) drop_cbl_tree_entries(c);
}

namespace {
// The keyed form written directly: map of 4 (fixmap), each value in its shortest encoding.
void write_tree(const FolderTreeNode& n, records::MsgpackWriter& w) {
  // The count of four must match the pairs written below. The folder flag is not among them, so a
  // file and an empty folder both appear with an empty children array.
  w.buffer().push_back(0x84);
  w.str("id");
  w.uint(n.id);
  w.str("label");
  w.str(n.label);
  w.str("path");
  w.str(n.path);
  w.str("children");
  w.array_header(n.children.size());
  for (const auto& c : n.children) write_tree(c, w);
}
}  // namespace

std::vector<std::uint8_t> folder_tree_msgpack(const FolderTreeNode& node) {
  std::vector<std::uint8_t> out;
  records::MsgpackWriter w(out);
  write_tree(node, w);
  return out;
}

Result<std::vector<std::uint8_t>> folder_tree_for_model(const fs::path& root, std::string_view model) {
  // Restarting here makes the root's id 0. It has to come before the build, which hands out the
  // ids.
  folder_tree_counter().store(0);
  FolderTreeNode tree = build_folder_tree(root);
  if (model == "all") {
  } else if (model == "writable") {
    drop_cbl_tree_entries(tree);
  } else if (model == "ztl") {
    auto kept = keep_ztl_tree_entries(tree);
    if (kept) {
      tree = std::move(*kept);
    } else {
      // When nothing is kept the root is still sent, without children, so the reply is a tree in
      // this case too.
      tree.children.clear();
    }
  } else {
    return Err{"model 参数只能是 'all'、'writable' 或 'ztl'"};
  }
  try {
    return folder_tree_msgpack(tree);
  } catch (const std::exception& e) {
    return Err{std::string("序列化失败: ") + e.what()};
  }
}

// Matches the query as a case-sensitive part of the file name, with no extension filter. Hits are
// appended to out in walk order, unsorted, and those found before an error stay there. An empty
// query or a dir that is not a folder succeeds without hits.
Status search_game_files(const fs::path& dir, std::string_view query, std::vector<ChessFileEntry>& out) {
  std::error_code ec;
  if (query.empty() || !fs::is_directory(dir, ec)) return ok_status();
  std::vector<std::pair<fs::path, int>> stack{{dir, 0}};
  while (!stack.empty()) {
    auto [d, depth] = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(d, ec);
    if (ec) return Err{os_error_text(ec.value())};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return Err{os_error_text(ec.value())};
      const fs::path& p = it->path();
      auto type = it->symlink_status(ec).type();
      if (ec) return Err{os_error_text(ec.value())};
      if (type == fs::file_type::directory) {
        // The start folder has depth 0. Folders at kMaxFolderDepth itself are still read, and
        // deeper ones are passed over without an error.
        if (depth + 1 <= kMaxFolderDepth) stack.push_back({p, depth + 1});
        continue;
      }
      std::string name = path_text(p.filename());
      if (name.find(query) == std::string::npos) continue;
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return Err{os_error_text(errno)};
      if (S_ISDIR(st.st_mode)) continue;  // a link to a folder is neither entered nor listed
      auto secs = mtime_seconds(st);
      if (!secs) continue;
      ChessFileEntry row;
      row.name = name;
      row.type_ = "file";
      row.size = format_file_size(static_cast<std::uint64_t>(st.st_size));
      row.path = strip_verbatim_prefix(path_text(p));
      row.ext = path_ext_lower(p).value_or("--");
      row.modified_at = *secs;
      row.id = random_row_id();
      out.push_back(std::move(row));
    }
  }
  return ok_status();
}

// Expects a lower-case extension without the dot. The library types cbl and ztl are absent because
// they hold many games rather than one.
bool is_readable_game_ext(std::string_view e) {
  return e == "zt" || e == "xqf" || e == "cbr" || e == "pgn" || e == "dxq";
}

}  // namespace zentho::files
