// Saving games: record files by format and library entries by virtual path.

#include "files/save_game.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <algorithm>

#include "common/utf8.h"
#include "files/chess_file.h"
#include "files/file_ztl.h"
#include "files/rooted_item.h"
#include "records/ecco.h"
#include "records/file_pgn.h"
#include "records/file_ubb.h"
#include "records/file_xqf.h"
#include "records/file_zt.h"
#include "records/result_text.h"

namespace zentho::files {

namespace {

// Guards g_hook, since a test may swap the hook while another thread is in the middle of a write.
std::mutex g_hook_mu;
std::function<int(std::string_view)> g_hook;

// The lock stays held while the hook runs, so a hook must not call set_write_fault_hook itself:
// the mutex is not recursive. With no hook set the answer is 0, which means no failure.
int fault(std::string_view step) {
  std::lock_guard lock(g_hook_mu);
  return g_hook ? g_hook(step) : 0;
}

// One generator serves the whole process, seeded once. The mutex is needed because each draw
// changes the generator's state. A repeated number does no harm to an existing file, as O_EXCL
// refuses a name that is taken.
std::uint64_t random_u64() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return gen();
}

std::string trim_ws(std::string_view s) { return std::string(records::trim_unicode(s)); }

// The last component without its last extension ("Game 1.zt" -> "Game 1").
std::string title_of_component(std::string_view name) {
  // Only the last dot counts: "a.b.zt" gives "a.b". ".zt" gives an empty title, which
  // save_file_inner refuses later.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace

// An empty function switches the failures off again.
void set_write_fault_hook(std::function<int(std::string_view)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
}

Status write_file_replacing(const fs::path& path, std::span<const std::uint8_t> bytes, bool create_only,
                            bool force_to_disk) {
  // The folder is opened once (from the record root when the file lies below it) and every
  // step works relative to it: nothing is written through a link planted on the way.
  auto at = open_write_target(record_write_root(), path, Reach::anywhere);
  if (!at) return Err{at.error()};
  // `at` owns the folder descriptor and closes it when this function returns, so it stays open for
  // the whole write.
  return write_file_in(at->parent.get(), at->name, bytes, create_only, force_to_disk);
}

// The order is write, fsync, close, rename. Until the rename the name still shows the old file, so
// a failure at an earlier step leaves that file as it was.
Status write_file_in(int dir, const std::string& name, std::span<const std::uint8_t> bytes, bool create_only,
                     bool force_to_disk) {
  std::string target = name;
  // The temporary file lies in the same folder because a rename works only within one file system.
  // "a.zt" is first written as ".a.zt.<number>.tmp".
  if (!create_only) target = "." + name + "." + std::to_string(random_u64()) + ".tmp";
  // O_EXCL never follows a link at the name: a new file is always this call's own.
  int fd = ::openat(dir, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  // Returns directly instead of through fail(): nothing was created here, and a file found at this
  // name belongs to someone else and must not be unlinked.
  if (fd < 0) return Err{os_error_text(errno)};
  // Takes the errno as an argument, so the close and the unlinkat cannot overwrite it before it is
  // turned into text.
  auto fail = [&](int code) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, target.c_str(), 0);
    return Err{os_error_text(code)};
  };
  // A write may take fewer bytes than asked. If 4096 of 10000 are taken, the next round starts at
  // offset 4096 with 5904 left. Empty input skips the loop and gives an empty file.
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (int e = fault("write")) return fail(e);
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal came before any byte was taken; `done` has not moved, so the same piece is tried
      // again.
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // A replacement is forced to disk even when force_to_disk is false. Otherwise the rename could
  // reach the disk before the data, and a crash would leave a broken file under the old name.
  if (force_to_disk || !create_only) {
    if (int e = fault("fsync")) return fail(e);
    if (::fsync(fd) != 0) return fail(errno);
  }
  int c = ::close(fd);
  // Cleared before the result is checked, so that fail() does not close the same number twice;
  // another thread may have been given it by then.
  fd = -1;
  if (c != 0) return fail(errno);
  if (!create_only) {
    // A link at the name is replaced by the new file, never written through.
    if (int e = fault("rename")) return fail(e);
    if (::renameat(dir, target.c_str(), dir, name.c_str()) != 0) return fail(errno);
  }
  return ok_status();
}

// Each path must name a folder, as it is opened with O_DIRECTORY. Device numbers already handled
// are remembered, so three folders on one file system need a single syncfs. The first failure ends
// the loop and leaves later paths unforced.
Status sync_file_systems(const std::vector<fs::path>& paths) {
  std::vector<dev_t> done;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Err{os_error_text(errno)};
    if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) return Err{os_error_text(errno)};
    if (int e = fault("fsync")) {
      ::close(fd);
      return Err{os_error_text(e)};
    }
    int r = ::syncfs(fd);
    // Kept before the close, which may change errno.
    int e = errno;
    ::close(fd);
    if (r != 0) return Err{os_error_text(e)};
    done.push_back(st.st_dev);
  }
  return ok_status();
}

bool has_variations(const records::ChessInfo& info) {
  // Looks at all moves in the list, not just the main line, so a branch inside a side line counts
  // too.
  return std::any_of(info.moves.begin(), info.moves.end(), [](const auto& m) { return records::next_ids(m).size() > 1; });
}

// The extension is compared as it stands, so callers pass it in lower case and without the dot.
Result<std::vector<std::uint8_t>> game_file_bytes(const records::ChessInfo& info, std::string_view ext) {
  if (ext == "zt") {
    auto bytes = records::encode_zt_bytes(records::chess_info_to_zt(info));
    // Empty output is taken as the sign of a failed compression, and no file is made from it.
    if (bytes.empty()) return Err{"Zstd 压缩失败"};
    return bytes;
  }
  if (ext == "xqf") return records::chess_info_to_xqf_bytes(info);
  if (ext == "pgn") {
    auto text = records::write_pgn_text(info);
    if (!text) return Err{text.error()};
    return std::vector<std::uint8_t>(text->begin(), text->end());
  }
  if (ext == "dxq") {
    if (auto refusal = records::ubb_position_refusal(info)) return Err{*refusal};
    std::string text = records::write_ubb_text(info);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  return Err{"不支持的文件类型: " + std::string(ext)};
}

Status save_chess_file(const fs::path& path, const records::ChessInfo& info, bool create_only) {
  if (auto st = reject_cbl_write_path(path); !st) return st;
  std::string ext = path_ext_lower(path).value_or("");
  if (ext != "zt" && ext != "xqf" && ext != "pgn" && ext != "dxq") return Err{"不支持的文件类型: " + ext};
  // The bytes are complete before the disk is touched, so a game that cannot be encoded leaves an
  // existing file as it was.
  auto bytes = game_file_bytes(info, ext);
  if (!bytes) return Err{bytes.error()};
  return write_file_replacing(path, *bytes, create_only);
}

Status save_game_into_ztl(const fs::path& library, const records::ChessInfo& info, bool refuse_duplicate) {
  // Held over load, change and write. Without it two saves could load the same state, and the
  // later write would drop the game the earlier one added.
  auto lock = lock_ztl_library(library);
  auto lib = load_ztl_library(library);
  if (!lib) return Err{lib.error()};
  if (refuse_duplicate)
    for (const auto& e : lib->entries)
      if (e.title == info.title) return Err{"棋库中已存在同名棋谱，请更换标题"};
  if (auto st = load_all_ztl_games(*lib); !st) return st;
  ZtV1 record = records::chess_info_to_zt(info);
  // Games and entries are matched by index below, so both lists must have the same length before
  // one is replaced.
  if (lib->games.size() != lib->entries.size()) return Err{"数据不完整或是预览模式！"};
  // The size stands for "not found" and leads to an append. With titles A, B, B a save of B gives
  // at = 1, and the second B stays untouched.
  std::size_t at = lib->entries.size();
  for (std::size_t i = 0; i < lib->entries.size(); ++i)
    if (lib->entries[i].title == record.title) {
      at = i;
      break;
    }
  Status st = at < lib->entries.size() ? ztl_replace_game(*lib, at, record) : ztl_push_game(*lib, record);
  if (!st) return st;
  // Set after the push so that an appended game is counted.
  lib->info.game_count = static_cast<std::uint32_t>(lib->entries.size());
  return write_ztl_file(*lib, library);
}

bool is_library_entry_path(const fs::path& path) { return ztl_virtual_path_parts(path.native()).has_value(); }

// `info` is a copy, so the title and the fields filled in here do not reach the caller's game.
// After the name checks there are three ways: a plain file, a new library entry, or an existing
// entry that may get a new title. The index is told only after the write has succeeded.
Result<std::string> save_file_inner(const std::string& path, records::ChessInfo info, bool create_only,
                                    GameIndex& index) {
  if (auto st = reject_cbl_write_path(fs::path(path)); !st) return Err{st.error()};
  auto parts = ztl_virtual_path_parts(path);
  // The entry's last component as given ("Game 1.zt"), before any suffix is removed.
  std::string last_component;
  if (parts) last_component = split_at_last_backslash(strip_verbatim_prefix(path))->second;
  // The name rule applies to every name the save makes: the last component of a create-only
  // save (also of an entry path), and a file the save writes new under a name of its own
  // (the save dialog of the system); an existing file is saved in place under its name.
  bool makes_name = create_only;
  if (!parts && !makes_name) {
    std::error_code ec;
    // Links are not followed, so a link that leads nowhere counts as an existing name. Other
    // errors do not give not_found either and are left for the write to report.
    makes_name = fs::symlink_status(fs::path(path), ec).type() == fs::file_type::not_found;
  }
  if (makes_name) {
    fs::path named = parts ? fs::path(last_component) : fs::path(path);
    if (auto st = check_record_file_name(named); !st) return Err{st.error()};
  }
  records::fill_ecco(info);
  if (!parts) {
    if (auto st = save_chess_file(fs::path(path), info, create_only); !st) return Err{st.error()};
    index.schedule_index_update_after_save(strip_verbatim_prefix(path), {});
    return std::string("ok!");
  }
  const fs::path library(parts->first);
  {
    // A FIFO or a folder named like a library would block or mislead the reader.
    std::error_code ec;
    // Links are followed here, so a link to a regular library file passes. A missing library
    // passes too and is left to the loader.
    auto st = fs::status(library, ec);
    if (!ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::regular)
      return Err{"不是普通文件: " + path_text(library)};
  }
  const std::string lib_text = strip_verbatim_prefix(parts->first);
  const std::string p_title = title_of_component(last_component);
  const std::string i_title = trim_ws(info.title);
  if (create_only) {
    // For a new entry the name in the path wins over the game's own title: "lib.ztl\Game 1.zt" is
    // stored as "Game 1".
    info.title = p_title;
    if (p_title.empty()) return Err{"棋谱标题不能为空"};
    if (auto st = check_entry_title_chars(p_title); !st) return Err{st.error()};
    if (auto st = save_game_into_ztl(library, info, true); !st) return Err{st.error()};
    index.schedule_index_update_after_save(strip_verbatim_prefix(path), {});
    return std::string("ok!");
  }
  // Taken before the titles are read, so the choice below still holds when the library is written.
  // save_game_into_ztl asks for the same lock again on this thread, so the lock has to let its
  // holder in twice.
  auto lock = lock_ztl_library(library);
  std::vector<std::string> titles;
  // A library that does not load leaves the list empty; the load inside save_game_into_ztl then
  // returns the error.
  if (auto lib = load_ztl_library(library))
    for (const auto& e : lib->entries) titles.push_back(e.title);
  auto has = [&](const std::string& t) {
    return !t.empty() && std::find(titles.begin(), titles.end(), t) != titles.end();
  };
  const bool p_exists = has(p_title);
  const bool i_exists = has(i_title);
  const bool retitled = !i_title.empty() && !p_title.empty() && i_title != p_title;
  // With path title A and game title B: if A is still in the library, A is chosen for now and the
  // block below retitles it to B. If A is gone, B is chosen and appended. A blank game title keeps
  // A.
  const std::string chosen = retitled && !p_exists ? i_title : p_title;
  info.title = chosen;
  if (chosen.empty()) return Err{"棋谱标题不能为空"};
  if (auto st = check_entry_title_chars(chosen); !st) return Err{st.error()};
  // A new title that names another entry is refused whether or not the old entry is still
  // there: the save must never overwrite an unrelated game.
  if (retitled && i_exists) return Err{"棋库中已存在同名棋谱，请更换标题"};
  // Replaces A by index, so the game keeps its place under the new title B. Going through
  // save_game_into_ztl would look for B, find nothing and append, leaving the old A behind.
  if (retitled && p_exists) {
    auto lib = load_ztl_library(library);
    if (!lib) return Err{lib.error()};
    if (auto st = load_all_ztl_games(*lib); !st) return Err{st.error()};
    std::size_t at = lib->entries.size();
    for (std::size_t i = 0; i < lib->entries.size(); ++i)
      if (lib->entries[i].title == p_title) {
        at = i;
        break;
      }
    if (at == lib->entries.size()) return Err{"棋库中找不到该棋谱"};
    info.title = i_title;
    if (auto st = check_entry_title_chars(i_title); !st) return Err{st.error()};
    if (auto st = ztl_replace_game(*lib, at, records::chess_info_to_zt(info)); !st) return Err{st.error()};
    lib->info.game_count = static_cast<std::uint32_t>(lib->entries.size());
    if (auto st = write_ztl_file(*lib, library); !st) return Err{st.error()};
    // The entry's address changed with its title, so the index gets the new path and the old one.
    index.schedule_index_update_after_save(lib_text + "\\" + i_title + ".zt", {lib_text + "\\" + p_title + ".zt"});
    return std::string("ok!");
  }
  if (auto st = save_game_into_ztl(library, info, false); !st) return Err{st.error()};
  // Built from the chosen title and not from `path`, because the game may have been stored under
  // its own title.
  index.schedule_index_update_after_save(lib_text + "\\" + chosen + ".zt", {});
  return std::string("ok!");
}

// The answer is free only at the moment of the look. A caller has to create the file in a way that
// refuses an existing one, and ask again if the name was taken meanwhile.
fs::path unique_path_in_dir(const fs::path& dir, const std::string& name) {
  std::size_t dot = name.rfind('.');
  // A name whose only dot leads (".zt") is all stem, as for a file stem.
  bool has_ext = dot != std::string::npos && dot != 0;
  std::string stem = has_ext ? name.substr(0, dot) : name;
  std::string ext = has_ext ? name.substr(dot + 1) : std::string();
  if (stem.empty()) stem = "未命名";
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory);
  };
  auto candidate = [&](std::uint64_t n) {
    std::string file = stem + " (" + std::to_string(n) + ")" + (has_ext ? "." + ext : "");
    return dir / file;
  };
  fs::path first = dir / fs::path(name).filename();
  if (!taken(first)) return first;
  for (std::uint64_t n = 1; n <= 999; ++n)
    if (auto p = candidate(n); !taken(p)) return p;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number;
  // it starts from 0 instead.
  std::uint64_t n = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  while (true) {
    if (auto p = candidate(n); !taken(p)) return p;
    ++n;
  }
}

}  // namespace zentho::files
