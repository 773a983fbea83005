#include "common/kv_store.h"

#include <fcntl.h>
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

Status write_file_atomically(const fs::path& file, const std::string& bytes) {
  std::error_code ec;
  fs::path dir = file.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Err{"无法创建文件夹 " + dir.string() + ": " + ec.message()};
  }
  std::string tmpl = (dir.empty() ? fs::path(".") : dir).string() + "/." +
                     file.filename().string() + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Err{"无法写入 " + file.string() + ": " + errno_text(errno)};
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(name.data());
      return Err{"无法写入 " + file.string() + ": " + errno_text(e)};
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Keep the permissions of the file being replaced; new files get 0644 less the umask.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    ::fchmod(fd, st.st_mode & 07777);
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0644 & ~mask);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(name.data());
    return Err{"无法写入 " + file.string() + ": " + errno_text(e)};
  }
  if (::rename(name.data(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(name.data());
    return Err{"无法写入 " + file.string() + ": " + errno_text(e)};
  }
  return ok_status();
}

Result<KvStore::Json> KvStore::read_file(const fs::path& file) {
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return Json::object();
  if (!fs::is_regular_file(status)) return Err{"设置文件不是普通文件: " + file.string()};
  auto size = fs::file_size(file, ec);
  if (ec) return Err{"无法读取设置文件 " + file.string() + ": " + ec.message()};
  if (size > kMaxFileBytes) return Err{"设置文件过大: " + file.string()};
  std::ifstream in(file, std::ios::binary);
  if (!in) return Err{"无法读取设置文件 " + file.string()};
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  // An empty (or blank) file counts as an empty store.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return Err{"设置文件不是有效的 JSON: " + file.string()};
  if (!value.is_object()) return Err{"设置文件内容不是 JSON 对象: " + file.string()};
  return value;
}

Result<std::shared_ptr<KvStore>> KvStore::open(const fs::path& file) {
  std::error_code ec;
  fs::path abs = fs::absolute(file, ec);
  if (ec) abs = file;
  abs = abs.lexically_normal();
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.stores.find(abs.string());
  if (it != reg.stores.end()) return it->second;
  auto content = read_file(abs);
  if (!content) return std::move(content).take_error();
  static bool hooked = (std::atexit([] { KvStore::flush_all(); }), true);
  (void)hooked;
  std::shared_ptr<KvStore> store(new KvStore(abs));
  for (auto& [k, v] : content->items()) store->data_[k] = v;
  reg.stores.emplace(abs.string(), store);
  return store;
}

void KvStore::flush_all() {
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
  if (saver_.joinable()) saver_.join();
  std::lock_guard lock(mu_);
  if (dirty_) (void)write_locked();
}

std::optional<KvStore::Json> KvStore::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

bool KvStore::has(const std::string& key) const {
  std::lock_guard lock(mu_);
  return data_.count(key) != 0;
}

void KvStore::set(const std::string& key, Json value) {
  std::lock_guard lock(mu_);
  data_[key] = std::move(value);
  schedule_save();
}

bool KvStore::erase(const std::string& key) {
  std::lock_guard lock(mu_);
  bool had = data_.erase(key) != 0;
  if (had) schedule_save();
  return had;
}

void KvStore::clear() {
  std::lock_guard lock(mu_);
  data_.clear();
  schedule_save();
}

std::vector<std::string> KvStore::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& [k, v] : data_) out.push_back(k);
  return out;
}

std::vector<KvStore::Json> KvStore::values() const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (auto& [k, v] : data_) out.push_back(v);
  return out;
}

std::vector<std::pair<std::string, KvStore::Json>> KvStore::entries() const {
  std::lock_guard lock(mu_);
  return {data_.begin(), data_.end()};
}

std::size_t KvStore::length() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

KvStore::Json KvStore::snapshot() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  for (auto& [k, v] : data_) out[k] = v;
  return out;
}

Status KvStore::save() {
  std::lock_guard lock(mu_);
  return write_locked();
}

Status KvStore::reload() {
  auto content = read_file(path_);
  if (!content) return std::move(content).take_error();
  std::lock_guard lock(mu_);
  for (auto& [k, v] : content->items()) data_[k] = v;
  return ok_status();
}

void KvStore::schedule_save() {
  dirty_ = true;
  due_ = std::chrono::steady_clock::now() + kAutosaveDelay;
  if (!saver_.joinable()) saver_ = std::thread([this] { saver_loop(); });
  cv_.notify_all();
}

Status KvStore::write_locked() {
  Json out = Json::object();
  for (auto& [k, v] : data_) out[k] = v;
  dirty_ = false;
  return write_file_atomically(path_, out.dump(2));
}

void KvStore::saver_loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!dirty_) {
      cv_.wait(lock);
      continue;
    }
    if (cv_.wait_until(lock, due_) == std::cv_status::timeout || std::chrono::steady_clock::now() >= due_) {
      if (dirty_ && !stop_ && std::chrono::steady_clock::now() >= due_) (void)write_locked();
    }
  }
}

}  // namespace zentho
