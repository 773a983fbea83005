/*
 * Deletes, renames and pastes real files and folders, and reports each change to the game index so
 * that it follows the disk. deal_file chooses the operation and checks the record root, then hands
 * over to a helper that does the work relative to opened folders. Pasting checks the whole batch
 * before it touches the disk; a move tries a rename and falls back to copy, compare and remove.
 * The index is told after the disk has changed, and with what really happened, even when a batch
 * stops half-way. A process-wide hook behind a mutex can make chosen steps fail.
 */
#include "files/file_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "common/regular_file.h"
#include "files/chess_file.h"
#include "files/file_ztl.h"
#include "files/folder_tree.h"
#include "files/library_commands.h"
#include "files/rooted_item.h"
#include "records/result_text.h"

namespace zentho::files {

namespace {

std::mutex g_hook_mutex;
std::function<int(std::string_view)> g_hook;

// The hook runs while the mutex is held, so it must not install another hook from inside itself.
// Without a hook the answer is 0 and the step goes ahead.
int fault(std::string_view step) {
  std::lock_guard lock(g_hook_mutex);
  return g_hook ? g_hook(step) : 0;
}

// The link itself is examined, so a dangling link still counts as existing and its name as taken.
// A status that cannot be read counts as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

void set_file_operation_fault_hook(std::function<int(std::string_view)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

// Resolving links lets two spellings of one folder give the same key. A path that cannot be
// resolved keeps its given text, so it matches just that spelling.
std::string path_compare_key(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  // Paths on this system are case-sensitive: Games/ and games/ are two folders.
  return strip_verbatim_prefix(path_text(ec ? path : c));
}

// Equality is accepted when both paths resolve; in the remaining cases the stricter check decides
// and supplies the error text.
Status require_at_or_below_record_root(const fs::path& root, const fs::path& target) {
  std::error_code e1, e2;
  auto r = fs::canonical(root, e1);
  auto t = fs::canonical(target, e2);
  if (!e1 && !e2 && r == t) return ok_status();
  return require_below_record_root(root, target);
}

Status rename_path(const fs::path& from, const fs::path& to) {
  // rename_no_replace_at answers an error number, with 0 for success. AT_FDCWD makes a relative
  // path count from the working directory.
  if (int e = fault("rename")) return Err{os_error_text(e)};
  if (int e = rename_no_replace_at(AT_FDCWD, from.native(), AT_FDCWD, to.native())) return Err{os_error_text(e)};
  return ok_status();
}

namespace {

// Removes a file of `dir` and says how that went, in the words of the copy messages.
std::string remove_outcome_at(int dir, const std::string& name) {
  // The outcome is returned as text because it is added to a copy error that is already being
  // reported; a failed clean-up must not hide that first cause.
  if (::unlinkat(dir, name.c_str(), 0) != 0) return "Err(" + os_error_text(errno) + ")";
  return "Ok(())";
}

// The copy into `name` of the folder `dir` (AT_FDCWD: `name` is a path); `target` is the
// text the messages show.
Status copy_file_into(const fs::path& source, int dir, const std::string& name, const fs::path& target) {
  auto in = open_regular_fd(source);
  if (!in) return Err{"读取源文件失败 [" + path_text(source) + "]: " + in.error()};
  int src = *in;
  // O_EXCL makes the create fail when the name exists, a dangling link included. From here on the
  // name belongs to this call, which is why a failure below may delete it.
  int dst = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (dst < 0) {
    // errno is saved before close can change it.
    int e = errno;
    ::close(src);
    return Err{"创建目标失败（不会覆盖同名文件）[" + path_text(target) + "]: " + os_error_text(e)};
  }
  std::string failure;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = os_error_text(errno);
      break;
    }
    if (n == 0) break;
    // The hook is asked once for each block read, after the end test, so copying an empty file
    // never reaches it.
    if (int e = fault("copy")) {
      failure = os_error_text(e);
      break;
    }
    ssize_t off = 0;
    // write may take fewer bytes than offered: of 8192 bytes it may take 5000, and the next round
    // writes the other 3192 from offset 5000.
    while (off < n) {
      ssize_t w = ::write(dst, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = os_error_text(errno);
        break;
      }
      off += w;
    }
    // The break in the write loop leaves just that loop; this test ends the read loop as well.
    if (!failure.empty()) break;
  }
  // The copy is forced to disk before success is reported, because a move deletes the source
  // afterwards.
  if (failure.empty() && ::fsync(dst) != 0) failure = os_error_text(errno);
  ::close(src);
  // close can report a late write error, so it counts too, but an earlier failure keeps its own
  // text.
  if (::close(dst) != 0 && failure.empty()) failure = os_error_text(errno);
  if (!failure.empty())
    return Err{"复制失败 [" + path_text(target) + "]: " + failure + "；清理未完成副本: " + remove_outcome_at(dir, name)};
  return ok_status();
}

}  // namespace

Status copy_file_no_overwrite(const fs::path& source, const fs::path& target) {
  // Opening the target's folder first gives the copy a descriptor and a plain name to work with. A
  // failure here gets the same wording as a failed create.
  auto at = open_write_target(record_write_root(), target, Reach::anywhere);
  if (!at) return Err{"创建目标失败（不会覆盖同名文件）[" + path_text(target) + "]: " + at.error()};
  return copy_file_into(source, at->parent.get(), at->name, target);
}

Status copy_file_into_folder(const fs::path& source, int dir, const std::string& name, const fs::path& target) {
  return copy_file_into(source, dir, name, target);
}

namespace {

// A moved copy must hold what the source held before the source goes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  // Both files are held in memory at once. A file that cannot be read counts as different, so the
  // source is kept.
  auto x = read_file_bytes(a, UINTMAX_MAX);
  auto y = read_file_bytes(b, UINTMAX_MAX);
  return x && y && *x == *y;
}

Status delete_item(const fs::path& root, const fs::path& path, GameIndex& index) {
  auto r = delete_path(root, path);
  if (r) {
    // On success r holds the paths that were removed, and the index drops those. An index failure
    // is still reported as an error although the files are gone.
    if (auto st = index.remove_paths_from_index(*r); !st) return Err{"文件已删除，但索引清理失败: " + st.error()};
    return ok_status();
  }
  // Deleting a folder can fail after part of it has gone, so the index is checked for the given
  // path even now. The original error is returned in both cases.
  if (auto st = index.check_partial_delete({strip_verbatim_prefix(path_text(path))}); !st)
    return Err{r.error() + "；已删除部分的索引清理失败: " + st.error()};
  return Err{r.error()};
}

Status rename_item(const fs::path& root, const fs::path& given, const std::string& new_name, GameIndex& index) {
  if (auto st = check_new_name(new_name); !st) return st;
  auto item = open_rooted_item(root, given);
  if (!item) return Err{item.error()};
  // The path comes from the opened item, and both sides of the rename use that item's parent
  // descriptor, so the item cannot leave its folder.
  const fs::path& path = item->path;
  fs::path parent = path.parent_path();
  if (parent.empty()) return Err{"无法获取父目录"};
  fs::path target = parent / new_name;
  const bool is_dir = S_ISDIR(rooted_item_mode(*item));
  // The rule for record file names applies to files alone; a folder has passed the general name
  // check above.
  if (!is_dir)
    if (auto st = check_record_file_name(target); !st) return st;
  // An existing target is not refused as such at this point, just when it fails the CBL check. The
  // rename below refuses to replace it.
  if (exists_no_follow(target))
    if (auto st = reject_cbl_write_path(target); !st) return st;
  if (int e = fault("rename")) return Err{os_error_text(e)};
  if (int e = rename_no_replace_at(item->parent.get(), item->name, item->parent.get(), new_name))
    return Err{os_error_text(e)};
  if (is_dir) {
    index.schedule_renamed_ztl_index(strip_verbatim_prefix(path_text(path)) + "\\",
                                     strip_verbatim_prefix(path_text(target)));
  } else {
    index.schedule_index_update_after_save(strip_verbatim_prefix(path_text(target)),
                                           {strip_verbatim_prefix(path_text(path))});
  }
  return ok_status();
}

struct PastePlanItem {
  fs::path source;
  fs::path target;
};

// Works in two passes. The first checks each source and builds the plan without writing, so a bad
// entry stops the batch before it starts. The second acts on the plan and stops at the first
// failure, leaving the finished items in place.
Status paste(const std::vector<std::string>& sources, const fs::path& folder, bool move, const fs::path& root,
             GameIndex& index) {
  std::vector<PastePlanItem> plan;
  std::set<std::string> targets;
  const std::string folder_key = path_compare_key(folder);
  for (const auto& s : sources) {
    fs::path src(s);
    std::error_code ec;
    // The link itself is examined, so a link to a game file is refused as a source.
    auto st = fs::symlink_status(src, ec);
    if (ec || st.type() != fs::file_type::regular) return Err{"源棋谱文件不存在或不是文件：" + s};
    // A cut removes the source from its folder, so the source must lie below the root. A copy just
    // reads it and has no such limit here.
    if (move && !root.empty())
      if (auto r = require_below_record_root(root, src); !r) return r;
    fs::path name = src.filename();
    if (name.empty()) return Err{"无效源文件名"};
    fs::path target = folder / name;
    // The guard is for writes into a CBL library. A CBL file copied or moved into a folder is a
    // new file there and changes no library, so only the folder is checked, not the new name.
    if (auto r = reject_cbl_write_path(folder); !r) return r;
    // Cutting a file into its own folder changes nothing and is skipped; without this the file
    // would collide with itself below. A bare "a.zt" has an empty parent, which stands for ".". A
    // copy into the same folder is not skipped and gets the error about the existing name.
    if (move && path_compare_key(src.parent_path().empty() ? fs::path(".") : src.parent_path()) == folder_key)
      continue;
    auto tst = fs::symlink_status(target, ec);
    // A missing target may also be reported through ec, and that is the wanted case. Other errors
    // stop the batch.
    if (ec && ec != std::errc::no_such_file_or_directory) return Err{os_error_text(ec.value())};
    if (!ec && tst.type() != fs::file_type::not_found) return Err{"目标文件夹中已存在同名文件：" + path_text(name)};
    // Two sources may share a name, such as "x/a.zt" and "y/a.zt". The second is refused now,
    // before the first has been moved.
    if (!targets.insert(path_text(name)).second) return Err{"目标文件夹中已存在同名文件：" + path_text(name)};
    plan.push_back({src, target});
  }
  // Every step acts relative to the destination folder and the source's folder, both opened
  // from the record root, so a folder swapped for a link meanwhile is refused, not followed.
  auto dir = open_rooted_folder(root, folder);
  if (!dir) return Err{dir.error()};
  std::vector<std::string> written, removed;
  Status result = ok_status();
  for (const auto& item : plan) {
    const std::string target_text = strip_verbatim_prefix(path_text(item.target));
    const std::string source_text = strip_verbatim_prefix(path_text(item.source));
    const std::string name = item.target.filename().native();
    if (move) {
      auto src = open_rooted_item(root, item.source);
      if (!src) {
        result = Err{src.error()};
        break;
      }
      int e = fault("rename");
      // A failed rename leads to the copy whatever its cause. If the name has been taken
      // meanwhile, the exclusive create in the copy refuses it.
      if (e == 0) e = rename_no_replace_at(src->parent.get(), src->name, dir->get(), name);
      if (e == 0) {
        written.push_back(target_text);
        removed.push_back(source_text);
        continue;
      }
      // Another file system: copy, check the copy, then remove the source.
      if (auto st = copy_file_into(item.source, dir->get(), name, item.target); !st) {
        result = st;
        break;
      }
      if (!same_bytes(item.source, item.target)) {
        result = Err{"复制失败 [" + target_text + "]: 副本与源文件不一致；清理未完成副本: " +
                     remove_outcome_at(dir->get(), name)};
        break;
      }
      // The copy is recorded before the source is removed, so it is indexed even when the removal
      // fails and both files remain.
      written.push_back(target_text);
      int gone = fault("remove_source");
      if (gone == 0 && ::unlinkat(src->parent.get(), src->name.c_str(), 0) != 0) gone = errno;
      if (gone != 0) {
        result = Err{"副本已保存但未删除源文件 [" + source_text + "]: " + os_error_text(gone)};
        break;
      }
      removed.push_back(source_text);
    } else {
      if (auto st = copy_file_into(item.source, dir->get(), name, item.target); !st) {
        result = st;
        break;
      }
      written.push_back(target_text);
    }
  }
  // This runs after a break too: the lists hold just the steps that were completed, and the index
  // must learn of them although the batch failed.
  index.schedule_saved_game_index_update(written, removed, false);
  return result;
}

}  // namespace

Result<fs::path> rename_ztl_file(const fs::path& root, const fs::path& given, const std::string& new_name,
                                 GameIndex& index) {
  std::string name(records::trim_unicode(new_name));
  if (auto st = check_new_name(name); !st) return Err{st.error()};
  std::string lower = name;
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  // The lower-case text serves the comparison alone: "Open.ZTL" keeps its spelling and "Open"
  // becomes "Open.ztl".
  std::string file_name = lower.size() >= 4 && lower.ends_with(".ztl") ? name : name + ".ztl";
  auto item = open_rooted_item(root, given);
  if (!item) return Err{item.error()};
  const fs::path& library = item->path;
  fs::path parent = library.parent_path();
  if (parent.empty()) return Err{"无法获取父目录"};
  fs::path target = parent / file_name;
  // An unchanged name is a success with nothing to rename and nothing to index.
  if (target == library) return library;
  if (exists_no_follow(target)) {
    std::error_code e1, e2;
    auto a = fs::canonical(library, e1), b = fs::canonical(target, e2);
    if (e1 || e2 || a != b) return Err{"目标名称已存在，请使用其他名称"};
  }
  // The index is read to prove that the file is a usable library; the loaded content is then
  // dropped.
  if (auto lib = load_ztl_library(library); !lib) return Err{"无法打开棋库: " + lib.error()};
  if (int e = fault("rename")) return Err{"重命名棋库失败: " + os_error_text(e)};
  if (int e = rename_no_replace_at(item->parent.get(), item->name, item->parent.get(), file_name))
    return Err{"重命名棋库失败: " + os_error_text(e)};
  index.schedule_renamed_ztl_index(path_text(library), path_text(target));
  return target;
}

Status deal_file(const DealFileRequest& request, const fs::path& record_root, GameIndex& index) {
  const fs::path path(request.path);
  // Links are not followed, so a dangling link can still be deleted or renamed.
  if (!exists_no_follow(path)) return Err{"File or directory does not exist"};
  const std::string& model = request.model;
  if (model == "del") {
    if (!record_root.empty())
      if (auto st = require_below_record_root(record_root, path); !st) return st;
    return delete_item(record_root, path, index);
  }
  if (model == "rename") {
    if (!record_root.empty())
      if (auto st = require_below_record_root(record_root, path); !st) return st;
    std::error_code ec;
    // A folder whose name ends in ".ztl" is not a library and takes the general rename, which adds
    // no extension.
    const bool is_dir = fs::symlink_status(path, ec).type() == fs::file_type::directory;
    auto ext = path_ext_lower(path);
    if (!is_dir && ext && *ext == "ztl") {
      auto r = rename_ztl_file(record_root, path, request.new_name, index);
      if (!r) return Err{r.error()};
      return ok_status();
    }
    return rename_item(record_root, path, request.new_name, index);
  }
  if (model == "copyPaste" || model == "cutPaste") {
    std::error_code ec;
    // A link is judged by what it leads to: one to a folder outside the root is refused by
    // the root check below, not called a CBL library.
    if (fs::status(path, ec).type() != fs::file_type::directory) return Err{"粘贴目标必须是文件夹，不能是 CBL 棋库"};
    // The root itself is a valid place to paste into, whereas deleting and renaming use the check
    // that asks for a path below it.
    if (!record_root.empty())
      if (auto st = require_at_or_below_record_root(record_root, path); !st) return st;
    // Allocation and path calls in paste can throw; the exception becomes an error text so that it
    // does not leave this function.
    try {
      return paste(request.deal_paths, path, model == "cutPaste", record_root, index);
    } catch (const std::exception& e) {
      return Err{std::string("后台文件操作失败: ") + e.what()};
    }
  }
  return Err{"错误的模式！"};
}

}  // namespace zentho::files
