// Small file commands and the neighbouring game.

#include "files/file_commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "common/utf8.h"
#include "files/chess_file.h"
#include "files/file_ztl.h"
#include "files/folder_tree.h"
#include "files/load_games.h"
#include "files/rooted_item.h"
#include "files/save_game.h"
#include "records/ecco.h"
#include "records/file_cbl.h"
#include "records/file_ubb.h"
#include "records/file_zt.h"
#include "records/game_msgpack.h"
#include "records/result_text.h"

extern char** environ;

namespace zentho::files {

namespace {

constexpr const char* kImageExts[] = {"png", "jpg", "jpeg", "jfif", "svg", "webp", "gif", "avif", "bmp", "ico"};

}  // namespace

// The name is checked before the path is looked at, so both modes obey one rule. Each mode then
// opens a base folder as a descriptor and calls mkdirat relative to it, which makes a single level
// and never a missing parent.
Status create_folder(const std::string& path, const std::string& name, const fs::path& record_root) {
  if (auto st = check_new_name(name); !st) return st;
  if (path.empty()) {
    if (record_root.empty()) return Err{"Failed to get 棋谱 directory"};
    auto root = open_rooted_folder(record_root, record_root);
    if (!root) return Err{root.error()};
    // An existing folder is fine here.
    if (::mkdirat(root->get(), name.c_str(), 0777) == 0) return ok_status();
    // errno is kept first because the fstatat below may overwrite it. With AT_SYMLINK_NOFOLLOW a
    // link of that name does not count as a folder, even when it leads to one, so it ends in the
    // EEXIST text.
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::fstatat(root->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      return ok_status();
    return Err{os_error_text(e)};
  }
  auto item = open_rooted_item(record_root, fs::path(path) / name);
  if (!item) return Err{item.error()};
  if (::mkdirat(item->parent.get(), item->name.c_str(), 0777) != 0) return Err{os_error_text(errno)};
  return ok_status();
}

std::string resource_root_text(const fs::path& resource_base) {
  std::string text = path_text(resource_base / "resources");
  // The search restarts at the front after each removal, so a prefix that forms when the remaining
  // parts join is removed too. "\\?\C:\app" becomes "C:\app".
  for (std::size_t at; (at = text.find("\\\\?\\")) != std::string::npos;) text.erase(at, 4);
  return text;
}

// The shape of the answer follows the target: an array for a folder, a bare string for a single
// file. Callers must be ready for both.
Result<nlohmann::json> get_files(const fs::path& resource_base, const std::string& path) {
  fs::path rel(path);
  // An absolute path has to be refused because operator/ would drop the base and keep just the
  // right side. Whole components are compared, so "a/../b" is refused although it stays inside,
  // while "a..b" passes.
  if (rel.is_absolute() || std::any_of(rel.begin(), rel.end(), [](const fs::path& c) { return c == ".."; }))
    return Err{"路径不能离开资源目录: " + path};
  fs::path target = resource_base / "resources" / rel;
  std::error_code ec;
  auto st = fs::status(target, ec);
  if (st.type() == fs::file_type::not_found) return Err{"目录不存在"};
  if (st.type() == fs::file_type::directory) {
    nlohmann::json out = nlohmann::json::array();
    fs::directory_iterator it(target, ec);
    if (ec) return Err{os_error_text(ec.value())};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().native();
      // One name that is not UTF-8 fails the whole listing, because the JSON library throws by
      // default when it has to print such a string.
      if (!is_valid_utf8(name)) return Err{"Invalid file name"};
      std::error_code dec;
      if (it->is_directory(dec)) {
        fs::directory_iterator sub(it->path(), dec);
        if (dec) continue;
        // The first file with a listed extension decides the entry, in whatever order the
        // directory yields its files: "flags" holding a.png gives "flags|||png". A subfolder
        // without an image adds nothing, and deeper levels are not searched.
        for (; sub != fs::directory_iterator(); sub.increment(dec)) {
          if (dec) break;
          std::error_code fec;
          if (sub->is_directory(fec)) continue;
          auto ext = path_ext_lower(sub->path());
          if (ext && std::find(std::begin(kImageExts), std::end(kImageExts), *ext) != std::end(kImageExts)) {
            out.push_back(name + "|||" + *ext);
            break;
          }
        }
        continue;
      }
      out.push_back(name);
    }
    return out;
  }
  if (st.type() == fs::file_type::regular) {
    const std::string name = target.filename().native();
    if (!is_valid_utf8(name)) return Err{"Invalid file name"};
    return nlohmann::json(name);
  }
  return Err{"Path is neither a file nor a directory"};
}

Status save_file_to_disk(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  if (auto st = reject_cbl_write_path(fs::path(path)); !st) return st;
  return write_file_replacing(fs::path(path), bytes, false);
}

// The position is tested first, so a refused game is never classified or written. The game is
// taken by value because the opening data is filled into it before the text is produced.
Result<std::string> create_ubb(records::ChessInfo info) {
  if (auto refusal = records::ubb_position_refusal(info)) return Err{*refusal};
  records::fill_ecco(info);
  return records::write_ubb_text(info);
}

namespace {

// "file://" and the absolute path with every byte outside [A-Za-z0-9-._~/] percent-encoded, so
// the URI needs no quoting inside the GVariant text below.
std::string file_uri(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec).lexically_normal();
  if (ec) abs = p;
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // The byte must be unsigned: a negative char would be an invalid argument for isalnum and a
  // negative index into hex. A space gives "%20", and the three UTF-8 bytes of 棋 give "%E6%A3%8B".
  for (unsigned char c : abs.native()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Starts the program (argv, no shell); 0 or the spawn error.
int spawn(std::vector<std::string> args, pid_t& pid) {
  // The pointers refer to the strings in args, which live until posix_spawnp has returned, and the
  // list must end with a null pointer. posix_spawnp returns its error number instead of setting
  // errno.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
}

// Waiting also reaps the child, so it does not stay behind as a zombie. A child ended by a signal
// has no exit code and counts as 1, a failure.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

Status reveal_in_folder(const std::string& path) {
  // Only an existing local file or folder (a library entry: its library) is shown; the desktop
  // gets URIs we build from its absolute path, never the text as given (a URL or an option).
  fs::path p(path);
  std::error_code ec;
  // A library entry has no file of its own, so its path fails the existence test and is split:
  // "/g/a.ztl\Game.zt" is shown as "/g/a.ztl", provided that is a regular file.
  if (path.empty() || !fs::exists(p, ec)) {
    auto parts = is_ztl_virtual_path(path) ? split_at_last_backslash(path) : std::nullopt;
    if (!parts || !fs::is_regular_file(fs::path(parts->first), ec)) return Err{"文件或目录不存在: " + path};
    p = fs::path(parts->first);
  }
  p = fs::absolute(p, ec);
  if (ec) return Err{"文件或目录不存在: " + path};
  fs::path folder = fs::is_directory(p, ec) ? p : p.parent_path();
  // The file manager's ShowItems selects the item; without a file manager on the session bus
  // the folder is opened with xdg-open instead.
  std::vector<std::string> show = {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                   "--object-path", "/org/freedesktop/FileManager1", "--method",
                                   "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(p) + "']", ""};
  std::vector<std::string> open = {"xdg-open", file_uri(folder)};
  pid_t pid = 0;
  if (spawn(show, pid) == 0) {
    // Waiting happens on a detached thread so the caller is not held up, and the captures are
    // copies because the locals are gone by then. A non-zero exit of gdbus starts the fallback;
    // its outcome no longer reaches the caller.
    std::thread([pid, open] {
      if (wait_status(pid) == 0) return;
      pid_t second = 0;
      if (spawn(open, second) == 0) wait_status(second);
    }).detach();
    return ok_status();
  }
  if (int rc = spawn(open, pid); rc != 0) return Err{os_error_text(rc)};
  std::thread([pid] { wait_status(pid); }).detach();
  return ok_status();
}

// ---- neighbouring game ----

std::int64_t neighbor_index(std::int64_t current, std::int32_t delta) {
  // Both operands fit in 33 bits here, so the 64-bit sum cannot overflow.
  return current + static_cast<std::int64_t>(delta);
}

namespace {

// Only the last extension goes: "a.b.zt" gives "a.b". A name such as ".zt" is kept whole, since
// cutting it would leave an empty title.
std::string stem_unless_leading_dot(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

// The array has three elements with an index and two without. The optional itself is tested, so
// index 0 is still sent.
std::vector<std::uint8_t> answer(const records::ChessInfo& game, const std::string& path,
                                 std::optional<std::uint64_t> index) {
  std::vector<std::uint8_t> out;
  records::MsgpackWriter w(out);
  w.array_header(index ? 3 : 2);
  records::chess_info_to_msgpack(game, w);
  w.str(path);
  if (index) w.uint(*index);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> get_neighbor_chess_file(const std::string& current_path, std::int32_t index,
                                                          std::int32_t delta) {
  // Either separator may come last, because a library entry is joined to its library with a
  // backslash: "/g/a.ztl\Game.zt" splits into "/g/a.ztl" and "Game.zt". The type of the left part
  // then chooses between library and folder.
  std::size_t sep = current_path.find_last_of("\\/");
  if (sep == std::string::npos) return Err{"无法获取父目录"};
  // For "/a.zt" the separator is at 0 and the parent must stay "/", not become empty.
  std::string parent = sep == 0 ? current_path.substr(0, 1) : current_path.substr(0, sep);
  const std::string last = current_path.substr(sep + 1);
  std::error_code ec;
  auto st = fs::status(fs::path(parent), ec);
  if (ec || st.type() == fs::file_type::not_found) return Err{"不存在的父目录！"};
  const char* kOpenFailed = "打开一下局失败！";
  if (st.type() == fs::file_type::regular) {
    auto ext = path_ext_lower(fs::path(parent)).value_or("");
    if (ext == "ztl") {
      auto lib = load_ztl_library(fs::path(parent));
      if (!lib) return Err{"解析棋库失败: " + lib.error()};
      // In a ztl library the current place is found by title and the index argument is ignored, so
      // a changed order does no harm. With the title at 4 and delta -1, entry 3 is answered.
      std::string title = stem_unless_leading_dot(last);
      if (title.empty() || !is_valid_utf8(title)) return Err{"无效的棋谱路径"};
      const auto& entries = lib->entries;
      auto it = std::find_if(entries.begin(), entries.end(), [&](const ZtlEntry& e) { return e.title == title; });
      if (it == entries.end()) return Err{"当前棋谱已不在棋库中，请刷新后重新打开"};
      std::int64_t i = neighbor_index(it - entries.begin(), delta);
      if (i < 0) return Err{"已经是第一局了"};
      if (i >= static_cast<std::int64_t>(entries.size())) return Err{"已经是最后一局了"};
      auto zt = read_ztl_game(*lib, static_cast<std::size_t>(i));
      if (!zt) return Err{"在棋库中未找到索引为 " + std::to_string(i) + " 的棋谱"};
      return answer(records::zt_to_chess_info_fresh_ids(*zt), parent + "\\" + entries[i].title + ".zt",
                    static_cast<std::uint64_t>(i));
    }
    if (ext == "cbl") {
      auto cbl = records::open_cbl_library(fs::path(parent));
      if (!cbl) return Err{kOpenFailed};
      const auto seen = records::cbl_entry_names(*cbl);
      // For a cbl library index is already the wanted game and delta is not used. The sign is
      // tested before the cast, since -1 would become a huge unsigned number.
      if (index < 0) return Err{"已经是第一局了"};
      if (static_cast<std::size_t>(index) >= seen.size()) return Err{"已经是最后一局了"};
      auto bytes = records::load_cbl_bytes(fs::path(parent));
      if (!bytes) return Err{kOpenFailed};
      auto parsed = records::load_cbl_entry_game(*bytes, cbl->games[static_cast<std::size_t>(index)]);
      if (!parsed) return Err{kOpenFailed};
      auto info = records::parsed_game_to_chess_info(*parsed);
      if (!info) return Err{"解析CBR失败！"};
      return answer(*info, parent + "\\" + seen[index] + ".cbr", std::nullopt);
    }
    return Err{kOpenFailed};
  }
  if (st.type() != fs::file_type::directory) return Err{kOpenFailed};
  std::vector<ChessFileEntry> rows = list_chess_folder(fs::path(parent));
  std::erase_if(rows, [](const ChessFileEntry& r) { return r.type_ == "folder"; });
  // The comparison is on the exact text, so current_path must be spelled as the folder listing
  // spells it. The order of that listing, without its folders, defines what previous and next
  // mean.
  auto it = std::find_if(rows.begin(), rows.end(), [&](const ChessFileEntry& r) { return r.path == current_path; });
  if (it == rows.end()) return Err{"当前文件不在目录列表中"};
  std::int64_t j = neighbor_index(it - rows.begin(), delta);
  if (j < 0) return Err{"已经是第一局了"};
  if (j >= static_cast<std::int64_t>(rows.size())) return Err{"已经是最后一局了"};
  std::error_code fec;
  if (!fs::is_regular_file(fs::path(rows[j].path), fec)) return Err{"不是普通文件: " + rows[j].path};
  auto games = load_games_from_paths({rows[j].path}, false);
  if (!games) return Err{games.error()};
  // A file may hold several games; the first one is answered, so an empty list has to be stopped
  // before front().
  if (games->empty()) return Err{"解析成功但未找到棋谱内容"};
  return answer(games->front(), rows[j].path, std::nullopt);
}

}  // namespace zentho::files
