/*
 * Finds game files below a folder and turns them into documents and positions for the two index
 * writers. build_group_items takes a list of paths to the thread pool, where each path is tested
 * against the record root and then read by build_file_item into an item of its own; library files
 * are only flagged. add_parsed_items feeds finished items to the writers and commits both along
 * the way, leaving the last partial batch to its caller.
 */
#include "index/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <tbb/parallel_for.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "files/chess_file.h"
#include "index/documents.h"
#include "records/result_text.h"

namespace zentho::index {

namespace {

std::string os_text(int err) { return std::strerror(err); }

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char b = p[i];
    std::size_t need;
    if (b < 0x80) need = 0;
    else if (b >= 0xC2 && b < 0xE0) need = 1;
    else if (b >= 0xE0 && b < 0xF0) need = 2;
    else if (b >= 0xF0 && b <= 0xF4) need = 3;
    else return false;
    // The last continuation byte sits at i + need and must lie inside the text: with n = 3, i = 1
    // and need = 2 the sequence is cut off. The loop below relies on this bound.
    if (need > 0 && i + need >= n) return false;
    for (std::size_t k = 1; k <= need; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += need + 1;
  }
  return true;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The extension of a file name, when it has one that is valid UTF-8, in lower case.
std::optional<std::string> ext_of(const std::string& name) {
  // "a.b.PGN" gives "pgn", while ".pgn" and "a." count as having no extension.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string e = name.substr(dot + 1);
  if (!valid_utf8(e)) return std::nullopt;
  return lower_ascii(e);
}

}  // namespace

const std::vector<std::string>& indexed_extensions() {
  static const std::vector<std::string> exts{"xqf", "cbr", "pgn", "dxq", "zt", "ztl"};
  return exts;
}

namespace {
std::function<int(const fs::path&)> g_open_hook;
}

void set_scan_open_hook(std::function<int(const fs::path&)> hook) { g_open_hook = std::move(hook); }

Status scan_game_files(const fs::path& folder, const std::vector<std::string>& extensions,
                       std::vector<fs::path>& files, std::vector<std::string>* skipped) {
  // Depth first with an explicit stack of open listings; a folder is entered when it is met.
  struct Frame {
    fs::path dir;
    DIR* d;
  };
  std::vector<Frame> stack;
  // Device and inode of each folder entered, so a folder reachable by two paths is listed once. A
  // repeat counts as success and pushes nothing.
  std::set<std::pair<dev_t, ino_t>> seen;
  auto open_dir = [&](const fs::path& dir) -> Status {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second) return ok_status();
    int hooked = g_open_hook ? g_open_hook(dir) : 0;
    DIR* d = hooked ? nullptr : ::opendir(dir.c_str());
    if (!d) {
      std::string text = "读取目录失败 [" + dir.string() + "]: " + os_text(hooked ? hooked : errno);
      // An empty stack means the starting folder itself failed; that ends the scan even when
      // `skipped` is given.
      if (skipped && !stack.empty()) {
        skipped->push_back(std::move(text));
        return ok_status();
      }
      return Err{text};
    }
    stack.push_back({dir, d});
    return ok_status();
  };
  auto close_all = [&] {
    for (auto& f : stack) ::closedir(f.d);
    stack.clear();
  };
  if (auto s = open_dir(folder); !s) return s;
  while (!stack.empty()) {
    Frame& top = stack.back();
    // readdir answers null both at the end and on an error; only a cleared errno tells them apart.
    errno = 0;
    dirent* e = ::readdir(top.d);
    if (!e) {
      if (errno != 0) {
        std::string text = "读取目录条目失败 [" + top.dir.string() + "]: " + os_text(errno);
        close_all();
        return Err{text};
      }
      ::closedir(top.d);
      stack.pop_back();
      continue;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::path p = top.dir / name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // lstat rather than stat, so that a link is still seen as a link and dropped below.
      struct stat st{};
      if (::lstat(p.c_str(), &st) != 0) {
        std::string text = "读取文件类型失败 [" + p.string() + "]: " + os_text(errno);
        close_all();
        return Err{text};
      }
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_LNK) continue;
    if (type == DT_DIR) {
      // open_dir may grow the stack and move its frames, so `top` must not be used after this
      // call.
      if (auto s = open_dir(p); !s) {
        close_all();
        return s;
      }
      continue;
    }
    auto ext = ext_of(name);
    if (!ext) continue;
    for (const auto& want : extensions)
      if (*ext == want) {
        files.push_back(p);
        break;
      }
  }
  return ok_status();
}

// Resolves the nearest existing ancestor and appends the missing rest. With root /r and no folder
// /r/a, the path /r/a/b.pgn climbs to /r, gets "a/b.pgn" back and counts as inside.
Result<bool> file_in_records_root(const fs::path& records_root, const fs::path& path) {
  auto rel = index_relative_path(records_root, path);
  std::error_code ec;
  fs::path root = fs::canonical(records_root, ec);
  if (ec) return Err{"无法确认棋谱根目录 [" + records_root.string() + "]: " + ec.message()};
  if (!rel || !*rel) return false;
  fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return Err{ec.message()};
  // The nearest ancestor that exists gives the real location; the rest is appended.
  fs::path probe = abs;
  fs::path canon;
  while (true) {
    canon = fs::canonical(probe, ec);
    if (!ec) break;
    // Only a missing path leads to the parent; any other error, such as denied access, is reported
    // rather than answered with false.
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      return Err{"无法确认索引路径 [" + probe.string() + "]: " + ec.message()};
    if (!probe.has_relative_path()) return false;
    probe = probe.parent_path();
  }
  fs::path rest = abs.lexically_relative(probe);
  if (rest.empty() && abs != probe) return Err{"prefix not found"};
  fs::path result = canon;
  for (const auto& c : rest) {
    // When the whole path exists the rest is ".", which adds nothing. A ".." in the missing part
    // cannot be resolved on disk, so it is refused.
    if (c == ".") continue;
    if (c == ".." || c.empty()) return false;
    result /= c;
  }
  // Inside: the root's components are a strict prefix of the result's.
  auto ri = root.begin(), pi = result.begin();
  // Comparing components keeps /r/games2 out of /r/games, which a plain text prefix would let in.
  // The root itself is not inside either.
  for (; ri != root.end(); ++ri, ++pi) {
    if (pi == result.end() || *ri != *pi) return false;
  }
  return pi != result.end();
}

IndexedGame make_indexed_game(const records::ChessInfo& game, const std::string& relative) {
  IndexedGame g;
  g.relative_path = relative;
  g.document = build_game_document(game, relative);
  g.id = g.document.id;
  g.positions = records::collect_game_positions(game.moves);
  return g;
}

FileItem build_file_item(const fs::path& records_root, const fs::path& path, const ExistingSet* existing, bool force) {
  FileItem item;
  auto rel = index_relative_path(records_root, path);
  if (!rel) {
    item.failures.push_back(rel.error());
    return item;
  }
  if (!*rel) {
    item.skipped = 1;
    return item;
  }
  if (has_ext_ci(path.native(), "ztl")) return item;
  if (!force && existing && existing->count(**rel)) {
    item.skipped = 1;
    return item;
  }
  GameDocument stamp;
  // Taken before the file is read: a write during the read then leaves the older stamp with the
  // document, so the change can still be noticed.
  stamp_indexed_file(stamp, path);
  auto game = files::load_game_file_by_ext(path);
  if (!game) {
    item.failures.push_back(files::path_text(path.filename()) + ": " + game.error());
    item.unreadable = UnreadableFile{**rel, FileStamp{stamp.file_size, stamp.file_mtime_ns}, game.error()};
    return item;
  }
  std::string_view t = records::trim_unicode(game->title);
  // An empty or default title gives way to the file name without its extension, or to a fixed text
  // when that name is not valid UTF-8.
  if (t.empty() || t == records::kDefaultTitle) {
    std::string stem = path.stem().native();
    game->title = (!stem.empty() && valid_utf8(stem)) ? stem : std::string("未命名");
  }
  item.games.push_back(make_indexed_game(*game, **rel));
  auto& d = item.games.back().document;
  d.file_size = stamp.file_size;
  d.file_mtime_ns = stamp.file_mtime_ns;
  d.checked_ns = stamp.checked_ns;
  return item;
}

Status add_parsed_items(SyncCounters& c, GamesWriter& games, FensWriter& fens, FileItem& item) {
  c.skipped += item.skipped;
  for (auto& f : item.failures) c.failures.push_back(std::move(f));
  item.failures.clear();
  for (auto& g : item.games) {
    if (auto s = games.add(g.document); !s) return Err{"写入对局失败 [" + g.relative_path + "]: " + s.error()};
    if (auto s = index_position_documents(fens, g.id, g.positions); !s)
      return Err{"写入局面失败 [" + g.relative_path + "]: " + s.error()};
    ++c.imported;
    // The count runs across items, so a commit can fall inside one: at 9,990 imported, an item of
    // 20 games commits after its tenth. Both documents and positions of a game are added before
    // this point, so no batch splits a game.
    if (c.imported % kCommitEvery == 0) {
      if (auto s = games.commit(); !s) return Err{"批次提交棋谱失败: " + s.error()};
      if (auto s = fens.commit(); !s) return Err{"批次提交局面失败: " + s.error()};
    }
  }
  return ok_status();
}

std::vector<FileItem> build_group_items(const fs::path& records_root, const std::vector<fs::path>& paths,
                                        const ExistingSet* existing, bool force) {
  std::vector<FileItem> items(paths.size());
  // Each task writes only its own slot, so the items need no lock and keep the order of the paths;
  // `existing` is shared and must not change meanwhile.
  tbb::parallel_for(std::size_t(0), paths.size(), [&](std::size_t i) {
    try {
      auto inside = file_in_records_root(records_root, paths[i]);
      if (!inside) {
        items[i].failures.push_back(inside.error());
      } else if (!*inside) {
        items[i].skipped = 1;
      } else if (has_ext_ci(paths[i].native(), "ztl")) {
        items[i].library = true;
      } else {
        items[i] = build_file_item(records_root, paths[i], existing, force);
      }
    } catch (const std::exception& e) {
      // An exception becomes the failure of this one file; left uncaught it would end the loop for
      // the whole group.
      items[i] = FileItem{};
      items[i].failures.push_back(files::path_text(paths[i]) + ": " + e.what());
    }
  });
  return items;
}

}  // namespace zentho::index
