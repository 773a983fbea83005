/*
 * Keeps string-keyed JSON values in memory and writes them to one JSON object file per store.
 * `open` hands out one shared store per normalised path, filled from disk by `read_file`. Changes
 * go through `schedule_save`, which lets a background thread write them after a quiet period;
 * `save` and `set_all_and_save` write at once. All these writes end in `write_locked`, which
 * replaces the file through a temporary one. `mu_` guards a store's content and its save state,
 * and `flush_all` writes what is still unsaved at exit.
 */
#include "common/kv_store.h"

#include "common/json_text.h"
#include "common/temp_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zentho {

namespace fs = std::filesystem;

namespace {

// Open stores by absolute, normalised path; `mu` guards the map, not the stores' contents.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<KvStore>> stores;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: stores flush in flush_all()
  return *r;
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

// Returns 0 or an errno value. `folder_failed` becomes true only when creating the parent folder
// failed, so the caller can word that case differently.
int write_file_atomically_errno(const fs::path& file, std::string_view bytes, bool* folder_failed) {
  if (folder_failed) *folder_failed = false;
  std::error_code ec;
  fs::path dir = file.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) {
      if (folder_failed) *folder_failed = true;
      return ec.value() ? ec.value() : EIO;
    }
  }
  TempFile temp;
  if (int e = create_temp_beside(file, temp)) return e;
  const int fd = temp.fd;
  const char* const temp_path = temp.path.c_str();
  // The error number comes in by value because `unlink` and `close` may overwrite errno.
  auto fail = [&](int e) {
    ::unlink(temp_path);
    ::close(fd);
    return e;
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A write may take only part of the data: with 10 bytes left and 4 taken, the next round
    // starts 4 bytes on with 6 left.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Keep the permissions of the file being replaced; new files get 0644 less the umask.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    ::fchmod(fd, st.st_mode & 07777);
  } else {
    // The umask can only be read by setting it, so it is put back right after. A mask of 0027
    // turns 0644 into 0640.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0644 & ~mask);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on
  // incomplete content. Up to the rename the old file stays untouched.
  if (::fsync(fd) != 0) return fail(errno);
  if (::rename(temp_path, file.c_str()) != 0) return fail(errno);
  ::close(fd);  // the data is on disk under its name; closing only drops the lock
  return 0;
}

Status write_file_atomically(const fs::path& file, const std::string& bytes) {
  bool folder = false;
  int e = write_file_atomically_errno(file, bytes, &folder);
  if (e == 0) return ok_status();
  if (folder) return Err{"无法创建文件夹 " + file.parent_path().string() + ": " + errno_text(e)};
  return Err{"无法写入 " + file.string() + ": " + errno_text(e)};
}

// A missing file gives an empty object, so a store can be opened before its first save.
Result<KvStore::Json> KvStore::read_file(const fs::path& file) {
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return Json::object();
  if (!fs::is_regular_file(status)) return Err{"设置文件不是普通文件: " + file.string()};
  auto size = fs::file_size(file, ec);
  if (ec) return Err{"无法读取设置文件 " + file.string() + ": " + ec.message()};
  // Checked before reading, so an oversized file is never loaded into memory.
  if (size > kMaxFileBytes) return Err{"设置文件过大: " + file.string()};
  std::ifstream in(file, std::ios::binary);
  if (!in) return Err{"无法读取设置文件 " + file.string()};
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  // An empty (or blank) file counts as an empty store.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  JsonReadOptions options;
  options.depth_limit = kJsonFileDepthLimit;
  auto value = read_json(text, options);
  if (!value) return Err{"设置文件不是有效的 JSON: " + file.string() + ": " + value.error()};
  if (!value->is_object()) return Err{"设置文件内容不是 JSON 对象: " + file.string()};
  return value;
}

Result<std::shared_ptr<KvStore>> KvStore::open(const fs::path& file) {
  std::error_code ec;
  fs::path abs = fs::absolute(file, ec);
  if (ec) abs = file;
  abs = abs.lexically_normal();
  auto& reg = registry();
  // Held through the file read as well, so two threads opening the same path cannot build two
  // stores that overwrite each other's file.
  std::lock_guard lock(reg.mu);
  auto it = reg.stores.find(abs.string());
  if (it != reg.stores.end()) return it->second;
  remove_abandoned_temp_files(abs);
  auto content = read_file(abs);
  if (!content) return std::move(content).take_error();
  // A static initialiser runs once, so the exit handler is registered once however many stores are
  // opened.
  static bool hooked = (std::atexit([] { KvStore::flush_all(); }), true);
  (void)hooked;
  std::shared_ptr<KvStore> store(new KvStore(abs));
  store->data_ = std::move(content).value();
  reg.stores.emplace(abs.string(), store);
  return store;
}

void KvStore::flush_all() {
  // The stores are copied out first so that the registry lock is not held during disk writes.
  std::vector<std::shared_ptr<KvStore>> all;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    for (auto& [k, s] : reg.stores) all.push_back(s);
  }
  for (auto& s : all) {
    std::lock_guard lock(s->mu_);
    if (s->dirty_) (void)s->write_locked();
  }
}

KvStore::KvStore(fs::path path) : path_(std::move(path)) {}

KvStore::~KvStore() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined without holding `mu_`, which the saver needs to wake up and see `stop_`. The last write
  // follows once the thread is gone.
  if (saver_.joinable()) saver_.join();
  std::lock_guard lock(mu_);
  if (dirty_) (void)write_locked();
}

std::optional<KvStore::Json> KvStore::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

bool KvStore::has(const std::string& key) const {
  std::lock_guard lock(mu_);
  return data_.contains(key);
}

void KvStore::set(const std::string& key, Json value) {
  std::lock_guard lock(mu_);
  data_[key] = std::move(value);
  schedule_save();
}

bool KvStore::erase(const std::string& key) {
  std::lock_guard lock(mu_);
  bool had = data_.erase(key) != 0;
  // Erasing an absent key changes nothing and so does not postpone a pending save.
  if (had) schedule_save();
  return had;
}

void KvStore::clear() {
  std::lock_guard lock(mu_);
  data_ = Json::object();
  schedule_save();
}

std::vector<std::string> KvStore::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& [k, v] : data_.items()) out.push_back(k);
  return out;
}

std::vector<KvStore::Json> KvStore::values() const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (auto& v : data_) out.push_back(v);
  return out;
}

std::vector<std::pair<std::string, KvStore::Json>> KvStore::entries() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, Json>> out;
  for (auto& [k, v] : data_.items()) out.emplace_back(k, v);
  return out;
}

std::size_t KvStore::length() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

KvStore::Json KvStore::snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

Status KvStore::save() {
  std::lock_guard lock(mu_);
  return write_locked();
}

// All or nothing: if the write fails, memory returns to its earlier state. The lock is held
// throughout, so no reader sees values that are then taken back.
Status KvStore::set_all_and_save(std::vector<std::pair<std::string, Json>> entries) {
  std::lock_guard lock(mu_);
  const bool was_dirty = dirty_, was_held = held_;
  // The values replaced, in order; nothing: the key was not held.
  std::vector<std::optional<Json>> earlier;
  earlier.reserve(entries.size());
  for (auto& [key, value] : entries) {
    auto it = data_.find(key);
    if (it == data_.end()) {
      earlier.emplace_back();
      data_[key] = std::move(value);
    } else {
      earlier.emplace_back(std::move(*it));
      *it = std::move(value);
    }
  }
  auto st = write_locked();
  if (st) return st;
  // Back to the earlier content, newest entry first (an entry may repeat a key).
  for (std::size_t i = entries.size(); i-- > 0;) {
    // With a=0 and entries a=1, a=2, `earlier` holds 0, 1; undoing backwards sets a to 1, then 0.
    // Forwards it would end at 1.
    if (earlier[i]) data_[entries[i].first] = std::move(*earlier[i]);
    else data_.erase(entries[i].first);
  }
  dirty_ = was_dirty;
  held_ = was_held;
  return st;
}

Status KvStore::reload() {
  auto content = read_file(path_);
  if (!content) return std::move(content).take_error();
  std::lock_guard lock(mu_);
  // Merges rather than replaces: memory {a:1, b:2} and file {a:5} give {a:5, b:2}. No save is
  // scheduled.
  for (auto& [k, v] : content->items()) data_[k] = std::move(v);
  return ok_status();
}

void KvStore::remove_abandoned_temp_files(const fs::path& file) { zentho::remove_abandoned_temp_files(file); }

// The caller holds `mu_`. Each change restarts the delay, so a burst of changes ends in one write,
// and the thread starts only with the first change.
void KvStore::schedule_save() {
  dirty_ = true;
  held_ = false;
  due_ = std::chrono::steady_clock::now() + kAutosaveDelay;
  if (!saver_.joinable()) saver_ = std::thread([this] { saver_loop(); });
  cv_.notify_all();
}

// The caller holds `mu_`. Content over the size limit sets `held_`, which stops automatic retries
// until the next change.
Status KvStore::write_locked() {
  // Never write a file that the store itself would refuse to read.
  auto text = dump_json_within(data_, 2, kMaxFileBytes);
  if (!text) {
    held_ = true;
    return Err{"设置内容写出后会超过 64 MiB 的读取上限，未保存: " + path_.string()};
  }
  dirty_ = false;
  auto st = write_file_atomically(path_, *text);
  if (!st) dirty_ = true;
  return st;
}

void KvStore::saver_loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!dirty_ || held_) {
      cv_.wait(lock);
      continue;
    }
    if (cv_.wait_until(lock, due_) == std::cv_status::timeout || std::chrono::steady_clock::now() >= due_) {
      // Checked again because the lock was released while waiting: a direct save may have cleared
      // `dirty_`, or a new change may have moved `due_`.
      if (dirty_ && !stop_ && std::chrono::steady_clock::now() >= due_) {
        // The content stays in memory; try again a little later (a content too large to
        // write waits for the next change instead).
        if (!write_locked()) due_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      }
    }
  }
}

}  // namespace zentho
