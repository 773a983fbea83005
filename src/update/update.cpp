/*
 * Looks for a newer release, downloads it and hands it to a separate updater process. check_update
 * compares the MD5 published in update.txt with that of the running executable, asks the user, and
 * lets download_update fetch the file and check its MD5 and Ed25519 signature. The result is held
 * in PREPARED_UPDATE in memory, so install_update works only after a download has succeeded in the
 * same process. install_update checks file and signature again from disk before it starts the
 * updater. UPDATE_BUSY keeps a check and an installation from overlapping, and UpdateEnv supplies
 * addresses, paths, clock and dialogs.
 */
#include "update/update.h"

#include "common/kv_store.h"
#include "common/utf8.h"
#include "config/app_paths.h"
#include "update/http.h"
#include "update/release_signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

extern char** environ;

namespace zentho::update {

namespace fs = std::filesystem;

// Held through BusyGuard by check_update and install_update. run_update_check and download_update
// do not take it themselves, so whoever calls them directly has no such exclusion.
std::atomic<bool> UPDATE_BUSY{false};

namespace {

constexpr const char* kRepository = "Zentho_publish";
// In seconds, the unit of UpdateEnv::now: 18000 s is 5 hours between automatic checks.
constexpr std::uint64_t kAutoCheckInterval = 18000;
constexpr std::size_t kUpdateTxtMax = 8192;
// A raw signature has 64 bytes, so this only bounds what is buffered; verify_file_signature
// insists on the exact size.
constexpr std::size_t kSignatureMax = 1024;
constexpr std::uint64_t kMiB = 1048576;
constexpr int kAttempts = 3;

// Guards PREPARED_UPDATE and is held just to copy, set or reset it, never across a download or a
// hash.
std::mutex prepared_mu;
std::optional<PreparedUpdate> PREPARED_UPDATE;

std::mutex env_hook_mu;
std::function<void(UpdateEnv&)> env_hook;

// Takes UPDATE_BUSY for its lifetime (released on every way out).
class BusyGuard {
 public:
  // Test and set are one atomic step, so of two threads arriving together exactly one gets the
  // flag. The other keeps taken_ false, and its destructor must then leave the flag alone, or it
  // would end the owner's turn.
  BusyGuard() {
    bool expected = false;
    taken_ = UPDATE_BUSY.compare_exchange_strong(expected, true);
  }
  ~BusyGuard() {
    if (taken_) UPDATE_BUSY.store(false);
  }
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

std::string sys_error(int code) { return std::strerror(code); }

// One decimal place in units of 1048576 bytes: 1572864 gives "1.5".
std::string mb(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / kMiB); }

std::optional<std::string> read_whole(const fs::path& path) {
  // O_NOFOLLOW makes a symbolic link at the end of the path fail. The type is then checked on the
  // open descriptor, so the check and the reading concern the same file even if the name is
  // replaced meanwhile. The whole file ends up in memory.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return data;
}

std::string signature_path_of(const fs::path& download) {
  return download.string() + ".sig";
}

void remove_download(const fs::path& download) {
  std::error_code ec;
  fs::remove(download, ec);
  fs::remove(signature_path_of(download), ec);
}

// Finds update/updater beside the running executable. run_update_check calls it before the
// download just to report a missing updater early; install_update calls it again for the path it
// starts.
std::optional<fs::path> updater_path(const UpdateEnv& env, std::string& error) {
  fs::path dir = env.exe_path.parent_path();
  if (dir.empty()) {
    error = "无法确定程序所在目录";
    return std::nullopt;
  }
  fs::path updater = dir / "update" / "updater";
  std::error_code ec;
  if (!fs::exists(updater, ec)) {
    error = "更新器不存在（缺少 " + updater.string() + "），请重新安装应用";
    return std::nullopt;
  }
  return updater;
}

// The private download folder: made 0700, the user's own, never a link.
Status prepare_download_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  // mkdir creates only the last folder, hence the parents first; if those fail, mkdir fails too
  // and reports it. An existing entry is accepted here because the open below decides whether it
  // is usable.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err{"创建下载目录失败: " + sys_error(errno)};
  // Fails when the name is a file or a link. Owner and mode are then handled through this
  // descriptor, so both concern the very folder that was opened.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err{"创建下载目录失败: " + sys_error(errno)};
  struct stat st{};
  bool mine = fstat(fd, &st) == 0 && st.st_uid == getuid();
  // mkdir's mode applies only to a new folder, and this narrows one that already existed with
  // wider rights.
  if (mine) fchmod(fd, 0700);
  close(fd);
  if (!mine) return Err{"创建下载目录失败: " + dir.string() + " 不属于当前用户"};
  return ok_status();
}

// Fetches a small release file over the three lines; the kept per-line texts on failure.
Result<std::string> fetch_small(UpdateEnv& env, const std::string& file, std::size_t cap,
                                const std::string& too_big, std::vector<std::string>& failures) {
  // The first body that arrives completely wins. With no endpoint the list is empty and the loop
  // is skipped; the error text is empty because the caller words its own message.
  for (const auto& url : update_download_urls(env.lines, file)) {
    std::string body;
    HttpRequest req{url, {"Cache-Control: no-cache"}, std::chrono::seconds(10), std::chrono::seconds(15)};
    HttpHooks hooks;
    // Ends the line on an error status, so that the body of an error page is not taken for the
    // file.
    hooks.on_headers = [&](long status, const HttpHeaders&, long long) -> std::optional<std::string> {
      if (status >= 400 && status <= 599) return "HTTP status " + status_text(status) + " for url (" + url + ")";
      return std::nullopt;
    };
    hooks.on_data = [&](const char* p, std::size_t n) -> std::optional<std::string> {
      // Tested before appending, so body never grows beyond cap, however long the reply is.
      if (body.size() + n > cap) return too_big;
      body.append(p, n);
      return std::nullopt;
    };
    auto out = http_get(req, hooks);
    std::string error;
    if (out.kind == HttpOutcome::Aborted || out.kind == HttpOutcome::Failed) error = out.error;
    else if (out.kind != HttpOutcome::Done) error = "operation timed out";
    if (error.empty()) return body;
    failures.push_back(url + ": " + error);
    spdlog::warn("更新：读取 {} 失败 [{}]: {}", file, url, error);
  }
  return Err{""};
}

// Unlike fetch_small, this judges the content inside the loop: a mirror that answers with status
// 200 but sends an HTML page counts as a failed line, and the next one is tried.
Result<std::string> fetch_remote_md5(UpdateEnv& env) {
  std::vector<std::string> failures;
  // Each line in turn; body checks are part of the line's outcome.
  for (const auto& url : update_download_urls(env.lines, "update.txt")) {
    std::string body;
    HttpRequest req{url, {"Cache-Control: no-cache"}, std::chrono::seconds(10), std::chrono::seconds(15)};
    HttpHooks hooks;
    hooks.on_headers = [&](long status, const HttpHeaders&, long long) -> std::optional<std::string> {
      if (status >= 400 && status <= 599)
        return "HTTP status " + status_text(status) + " for url (" + url + ")";
      return std::nullopt;
    };
    hooks.on_data = [&](const char* p, std::size_t n) -> std::optional<std::string> {
      if (body.size() + n > kUpdateTxtMax) return std::string("更新 TXT 超过 8KB");
      body.append(p, n);
      return std::nullopt;
    };
    auto out = http_get(req, hooks);
    std::string error;
    if (out.kind == HttpOutcome::Aborted || out.kind == HttpOutcome::Failed) error = out.error;
    else if (out.kind != HttpOutcome::Done) error = "operation timed out";
    if (error.empty()) {
      if (!is_valid_utf8(body)) {
        error = "更新 TXT 不是 UTF-8: invalid utf-8 sequence";
      } else if (auto md5 = normalize_update_txt(body)) {
        return *md5;
      } else {
        error = "更新 TXT 必须只包含程序的 32 位 MD5";
      }
    }
    spdlog::warn("读取更新 TXT 失败 [{}]: {}", url, error);
    failures.push_back(url + ": " + error);
  }
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "\n" : "") + failures[i];
  return Err{"无法读取更新信息（三条线路均失败）：\n" + joined};
}

// The signature of the release, fetched over the lines and kept beside the download.
Status fetch_and_check_signature(UpdateEnv& env, const fs::path& download) {
  // The signature is checked against the download before it is stored, and each failure removes
  // the download as well, so a file that failed here is not picked up by a later attempt.
  std::vector<std::string> failures;
  auto sig = fetch_small(env, "zentho.sig", kSignatureMax, "签名文件过大", failures);
  if (!sig) {
    remove_download(download);
    return Err{"更新文件缺少签名，已删除临时文件"};
  }
  if (!verify_file_signature(download, *sig, env.public_key)) {
    remove_download(download);
    return Err{"更新文件签名校验失败，已删除临时文件"};
  }
  std::string sig_path = signature_path_of(download);
  ::unlink(sig_path.c_str());
  // After the unlink, O_EXCL guarantees a new file with mode 0600 and refuses a name that has
  // reappeared. A short write counts as a failure, since a truncated signature could not verify
  // later.
  int fd = open(sig_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, sig->data(), sig->size()) != static_cast<ssize_t>(sig->size())) {
    if (fd >= 0) close(fd);
    remove_download(download);
    return Err{"写入临时文件失败: " + sys_error(errno)};
  }
  close(fd);
  return ok_status();
}

// Reads the part after the slash of a Content-Range header. A "*" for an unknown size gives
// nothing, and the caller falls back to the content length. More than 20 characters are refused,
// as the largest 64-bit value has 20 digits.
std::optional<std::uint64_t> parse_total(const std::string& text) {
  std::string s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  s = s.substr(i);
  if (!s.empty() && s[0] == '+') s = s.substr(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Detects wrap-around: with v = 1844674407370955161, the digit 5 gives 18446744073709551615,
    // which still fits, while 6 wraps next to 0, and 0 / 10 differs from v.
    if (next / 10 != v) return std::nullopt;
    v = next;
  }
  return v;
}

}  // namespace

ReleaseLines configured_release_lines() {
  return {ZENTHO_RELEASE_ENDPOINT, ZENTHO_RELEASE_MIRROR_1, ZENTHO_RELEASE_MIRROR_2};
}

std::string configured_release_public_key() { return compiled_release_public_key(); }

UpdateEnv default_update_env(EventSink* events, DialogHost* dialogs, std::function<void(int)> exit_app) {
  UpdateEnv env;
  env.lines = configured_release_lines();
  env.public_key = configured_release_public_key();
  env.events = events;
  env.dialogs = dialogs;
  std::error_code ec;
  // On failure the path stays empty; run_update_check and install_update both test for that and
  // return an error.
  env.exe_path = fs::read_symlink("/proc/self/exe", ec);
  env.download_dir = config::local_data_dir() / "update";
  env.state_file = config::roaming_data_dir() / "update-state.json";
  env.exit_app = std::move(exit_app);
  env.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  env.now = [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
  };
  // The hook runs last, so it can override any field set above. It runs under env_hook_mu, which
  // is not recursive, so it must not call set_update_env_hook_for_tests.
  std::lock_guard lock(env_hook_mu);
  if (env_hook) env_hook(env);
  return env;
}

void set_update_env_hook_for_tests(std::function<void(UpdateEnv&)> hook) {
  std::lock_guard lock(env_hook_mu);
  env_hook = std::move(hook);
}

std::vector<std::string> update_download_urls(const ReleaseLines& lines, const std::string& file) {
  // No endpoint, no address: a build without a release location asks nobody.
  if (lines.endpoint.empty()) return {};
  std::string direct = lines.endpoint + "/" + kRepository + "/releases/latest/download/" + file;
  std::vector<std::string> urls{direct};
  // A mirror is put in front of the complete direct address, with no separator added, so its
  // setting has to end in whatever the mirror needs. Empty mirrors are skipped, which leaves one
  // to three addresses with the direct one first.
  for (const std::string* m : {&lines.mirror1, &lines.mirror2})
    if (!m->empty()) urls.push_back(*m + direct);
  return urls;
}

std::optional<std::string> file_md5_hex(const fs::path& path) {
  auto data = read_whole(path);
  if (!data) return std::nullopt;
  return md5_hex(*data);
}

bool verify_file_signature(const fs::path& file, const std::string& signature, const std::string& public_key) {
  // Sizes come first, so a build without a key refuses at once, without reading a whole release
  // into memory.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  auto data = read_whole(file);
  return data && verify_release_signature(*data, signature, public_key);
}

void emit_update_progress(UpdateEnv& env, const std::string& phase, const std::string& title,
                          std::uint64_t total, std::uint64_t current, const std::string& message) {
  // A total of 0 is sent when the size is unknown or does not apply, as in the start and aborted
  // phases.
  nlohmann::json payload = {{"kind", "sync_progress"}, {"title", title}, {"over_title", "新版本下载完毕"},
                            {"phase", phase},          {"total", total}, {"current", current},
                            {"message", message}};
  try {
    if (env.events) env.events->emit_all("app_event", payload);
  } catch (const std::exception& e) {
    spdlog::warn("更新：进度事件发送失败（不影响更新）: {}", e.what());
  }
}

// Strips leading byte order marks, then white space at both ends, and demands that exactly 32 hex
// digits remain; a digest followed by a file name is refused. Lower case matters because the
// result is compared as text with md5_hex, which gives lower-case digits.
std::optional<std::string> normalize_update_txt(const std::string& text) {
  std::string s = text;
  static const std::string bom = "\xEF\xBB\xBF";
  while (s.compare(0, bom.size(), bom) == 0) s.erase(0, bom.size());
  auto sp = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && sp(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && sp(s[i])) ++i;
  s = s.substr(i);
  if (s.size() != 32) return std::nullopt;
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return s;
}

// Returns a copy, so the caller can work with it without holding the lock.
std::optional<PreparedUpdate> prepared_update() {
  std::lock_guard lock(prepared_mu);
  return PREPARED_UPDATE;
}
void clear_prepared_update_for_tests() {
  std::lock_guard lock(prepared_mu);
  PREPARED_UPDATE.reset();
}

// True means an update has been prepared. False covers every quiet ending: already current,
// declined, no release address, or an automatic check that was too early, met a busy flag or
// failed before the user agreed.
Result<bool> check_update(UpdateEnv& env, bool automatic) {
  BusyGuard busy;
  if (!busy.taken()) {
    if (automatic) return false;
    return Err{"正在检查或下载更新，请稍候"};
  }
  if (env.lines.endpoint.empty()) {
    // No release location in this build: no request, and only the user who asked is told.
    spdlog::info("更新：未设置发布地址，不检查更新");
    if (!automatic && env.dialogs)
      env.dialogs->message("软件更新", "此版本未设置发布地址，不检查更新。", DialogKind::Information);
    return false;
  }
  bool accepted = false;
  auto run = [&]() -> Result<bool> {
    if (automatic) {
      auto store = KvStore::open(env.state_file);
      if (!store) return Err{store.error()};
      std::int64_t now = env.now();
      if (now < 0) return Err{"系统时间早于 1970-01-01"};
      auto last = (*store)->get("last_auto_check_at");
      // A stored time that is missing, negative or not an integer is ignored, and the check goes
      // ahead.
      if (last && last->is_number_integer() && last->get<std::int64_t>() >= 0) {
        auto prev = last->get<std::uint64_t>();
        // The first comparison keeps the unsigned subtraction from wrapping when the clock was set
        // back; the check then runs at once. With prev = 100000, a now of 117999 is too early and
        // 118000 is not.
        if (static_cast<std::uint64_t>(now) >= prev && static_cast<std::uint64_t>(now) - prev < kAutoCheckInterval)
          return false;
      }
      (*store)->set("last_auto_check_at", static_cast<std::uint64_t>(now));
      // Saved before any request, so a check that fails on the network also waits the full
      // interval instead of being repeated at each start.
      if (auto saved = (*store)->save(); !saved) return Err{"保存自动更新检查时间失败: " + saved.error()};
    }
    return run_update_check(env, automatic, accepted);
  };
  auto result = run();
  if (result) return result;
  // Once the user has agreed to the download, even an automatic check reports its failure like a
  // manual one, because someone is waiting for the result.
  if (automatic && !accepted) {
    spdlog::warn("自动检查更新失败（不影响使用）: {}", result.error());
    return false;
  }
  spdlog::error("更新流程失败: {}", result.error());
  emit_update_progress(env, "aborted", "更新失败", 0, 0, result.error());
  return result;
}

// Any difference between the two digests counts as an update. No version numbers are compared, so
// publishing an older build offers that one too.
Result<bool> run_update_check(UpdateEnv& env, bool automatic, bool& accepted) {
  auto remote = fetch_remote_md5(env);
  if (!remote) return Err{remote.error()};
  if (env.exe_path.empty()) return Err{"获取当前程序路径失败: " + sys_error(ENOENT)};
  auto local = file_md5_hex(env.exe_path);
  if (!local) return Err{"计算当前程序 MD5 失败"};
  spdlog::info("更新：本地 MD5 {}，远端 MD5 {}", *local, *remote);
  if (*local == *remote) {
    if (!automatic && env.dialogs)
      env.dialogs->message("软件更新", "当前已是最新版本，无需更新。", DialogKind::Information);
    return false;
  }
  // Set through the reference so that check_update can still tell, after an error, whether the
  // user had agreed. Without a dialog host it is false and nothing is downloaded.
  accepted = env.dialogs &&
             env.dialogs->confirm("软件更新",
                                  "检测到可用更新，是否下载并更新？\n\n下载完成后将提醒处理未保存的棋谱，再重启Zentho完成更新。");
  if (!accepted) {
    spdlog::info("更新：用户取消更新");
    return false;
  }
  std::string error;
  if (!updater_path(env, error)) return Err{error};
  emit_update_progress(env, "start", "开始下载", 0, 0, "开始下载新版本...");
  if (auto st = download_update(env, *remote); !st) return Err{st.error()};
  return true;
}

Status download_update(UpdateEnv& env, const std::string& remote_md5) {
  if (auto st = prepare_download_dir(env.download_dir); !st) return st;
  // The name carries the expected digest, so a partial file of another release is never continued
  // with bytes of this one.
  const fs::path file = env.download_dir / ("zentho-" + remote_md5);
  const std::string file_s = file.string();
  const auto urls = update_download_urls(env.lines, "zentho");
  if (urls.empty()) return Err{"此版本未设置发布地址，不检查更新。"};
  std::uint64_t last_total = 0, last_downloaded = 0;

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // A complete file left by an earlier run or attempt needs no transfer. It still passes the
    // digest and signature checks after the loop.
    if (auto md5 = file_md5_hex(file); md5 && *md5 == remote_md5) {
      std::error_code ec;
      auto size = fs::file_size(file, ec);
      if (ec) return Err{ec.message()};
      last_total = last_downloaded = size;
      break;
    }
    if (attempt > 1) {
      emit_update_progress(env, "progress", "下载新版本中", last_total, last_downloaded,
                           fmt::format("下载中断，正在重试（{}/{}）…", attempt, kAttempts));
      env.sleep(std::chrono::milliseconds(2000));
    }
    // Each attempt moves to the next address: with three, attempts 1, 2 and 3 use indexes 0, 1 and
    // 2; with the direct one alone, index 0 each time.
    const std::string& url = urls[static_cast<std::size_t>(attempt - 1) % urls.size()];
    spdlog::info("更新：下载 {} -> {}", url, file_s);
    struct stat st{};
    // lstat does not follow links, so anything but a regular file gives 0 and the download starts
    // from the beginning.
    std::uint64_t resume = lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    HttpRequest req{url, {}, std::chrono::seconds(10), std::chrono::seconds(0), env.header_timeout, env.stall_timeout};
    if (resume > 0) {
      req.headers.push_back("Range: bytes=" + std::to_string(resume) + "-");
      spdlog::info("更新：尝试断点续传，从 {} 字节继续", resume);
    }
    int fd = -1;
    std::uint64_t total = 0, downloaded = 0, last_reported = 0;
    HttpHooks hooks;
    hooks.on_headers = [&](long status, const HttpHeaders& headers, long long length) -> std::optional<std::string> {
      // The server has nothing from this offset on, so the partial file is useless. Removing it
      // makes the next attempt see size 0 and send no Range header.
      if (status == 416 && resume > 0) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) return "清理失效下载断点失败: " + sys_error(errno);
        return std::string("下载断点已失效，下次重试将从头下载");
      }
      if (status < 200 || status > 299) return "服务器返回错误状态码: " + status_text(status);
      if (status != 206 && resume > 0) spdlog::warn("更新：服务端未按 Range 返回，改为从头下载");
      // Only status 206 continues the file; a plain 200 carries the whole release from its first
      // byte, and appending that would corrupt it.
      std::uint64_t offset = status == 206 ? resume : 0;
      std::optional<std::uint64_t> from_range;
      if (auto it = headers.find("content-range"); it != headers.end()) {
        auto slash = it->second.rfind('/');
        if (slash != std::string::npos) from_range = parse_total(it->second.substr(slash + 1));
      }
      // With resume = 3000, "bytes 3000-9999/10000" gives 10000 directly. Without that header, a
      // 206 with length 7000 gives 7000 + 3000, the same total. If no length is known on a full
      // reply, total is 0, meaning unknown.
      total = from_range ? *from_range : (length > 0 ? static_cast<std::uint64_t>(length) : 0) + (status == 206 ? resume : 0);
      // Appending keeps the bytes already there. Otherwise the old entry is removed and O_EXCL
      // creates a fresh file, so no leftover bytes remain behind a shorter download.
      if (offset > 0) {
        fd = open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
      } else {
        ::unlink(file.c_str());
        fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      }
      if (fd < 0) return fmt::format("创建临时文件失败（{}）: {}", file_s, sys_error(errno));
      downloaded = last_reported = offset;
      if (offset > 0)
        emit_update_progress(env, "progress", "下载新版本中", total, offset,
                             fmt::format("已下载 {} MB，继续下载…", mb(offset)));
      return std::nullopt;
    };
    hooks.on_data = [&](const char* p, std::size_t n) -> std::optional<std::string> {
      std::size_t done = 0;
      while (done < n) {
        // write may take fewer bytes than asked, so the loop continues from done until the block
        // is on disk.
        ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return "写入临时文件失败: " + sys_error(errno);
        done += static_cast<std::size_t>(w);
      }
      downloaded += n;
      // One event per MiB of new data instead of one per block. After a resume, last_reported
      // starts at the offset, so old bytes do not trigger an event.
      if (downloaded - last_reported >= kMiB) {
        last_reported = downloaded;
        std::string msg = total > 0 ? fmt::format("正在下载 {:.1f}%（{}/{} MB）",
                                                  static_cast<double>(downloaded) * 100.0 / static_cast<double>(total),
                                                  mb(downloaded), mb(total))
                                    : fmt::format("已下载 {} MB", mb(downloaded));
        emit_update_progress(env, "progress", "下载新版本中", total, downloaded, msg);
      }
      return std::nullopt;
    };
    auto out = http_get(req, hooks);
    if (fd >= 0) close(fd);
    std::string error;
    switch (out.kind) {
      case HttpOutcome::Done: break;
      case HttpOutcome::Aborted: error = out.error; break;
      case HttpOutcome::HeaderTimeout:
        error = fmt::format("下载请求超时：{} 秒内没有收到响应头", env.header_timeout.count());
        break;
      case HttpOutcome::Stalled:
        error = fmt::format("下载卡住：{} 秒内没有收到任何数据（已下载 {} 字节）", env.stall_timeout.count(), downloaded);
        break;
      case HttpOutcome::Failed:
        error = (out.headers_seen ? "读取下载数据失败: " : "下载请求失败: ") + out.error;
        break;
    }
    // A connection that ends early may still count as Done. With an unknown total this test is
    // skipped, and the MD5 below has to catch the gap.
    if (error.empty() && total > 0 && downloaded < total)
      error = fmt::format("下载不完整：{}/{} 字节", downloaded, total);
    // The partial file is left in place on purpose of resuming: the next attempt reads its size
    // and asks for the rest, from another line if there is one.
    if (!error.empty()) {
      spdlog::error("更新：下载失败（第 {}/{} 次）: {}", attempt, kAttempts, error);
      if (attempt == kAttempts) return Err{fmt::format("下载新版本失败（已重试 {} 次）: {}", kAttempts, error)};
      continue;
    }
    last_total = total;
    last_downloaded = downloaded;
    emit_update_progress(env, "processing", "正在校验下载文件", total, downloaded, "正在校验下载文件...");
    if (auto md5 = file_md5_hex(file); md5 && *md5 == remote_md5) break;
    // A file that is complete but wrong cannot be repaired by a Range request, so it has to go
    // before the next attempt.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Err{"清理校验失败文件失败: " + sys_error(errno)};
    spdlog::warn("更新：第 {} 次下载 MD5 校验失败，已清理临时文件", attempt);
    if (attempt == kAttempts) return Err{"更新文件 MD5 校验失败，请稍后重试"};
  }
  spdlog::info("更新：下载完成，共 {} 字节（{}）", last_downloaded, file_s);
  emit_update_progress(env, "processing", "正在校验下载文件", last_total, last_downloaded, "正在校验下载文件...");
  auto md5 = file_md5_hex(file);
  if (!md5) return Err{"计算下载文件 MD5 失败"};
  if (*md5 != remote_md5) {
    remove_download(file);
    return Err{"下载文件 MD5 校验失败（文件可能不完整），已删除临时文件，请重试"};
  }
  spdlog::info("更新：MD5 校验通过");
  if (auto st = fetch_and_check_signature(env, file); !st) return st;
  spdlog::info("更新：签名校验通过");
  {
    // Set only after digest and signature have both passed; install_update relies on that order. A
    // newer download replaces the earlier entry.
    std::lock_guard lock(prepared_mu);
    PREPARED_UPDATE = PreparedUpdate{file, remote_md5};
  }
  emit_update_progress(env, "done", "更新已就绪", last_total, last_downloaded, "下载与校验完成，等待确认重启...");
  return ok_status();
}

Status install_update(UpdateEnv& env) {
  BusyGuard busy;
  if (!busy.taken()) return Err{"正在检查或安装更新，请稍候"};
  auto prepared = prepared_update();
  if (!prepared) return Err{"没有已下载并校验的更新，请重新检查更新"};
  // The file may have lain on disk for some time since the download, so its digest and signature
  // are both checked anew. The stored .sig file makes this possible without the network.
  auto md5 = file_md5_hex(prepared->file);
  if (!md5 || *md5 != prepared->md5) return Err{"更新文件已失效，请重新检查并下载"};
  auto sig = read_whole(signature_path_of(prepared->file));
  if (!sig) {
    remove_download(prepared->file);
    return Err{"更新文件缺少签名，已删除临时文件"};
  }
  if (!verify_file_signature(prepared->file, *sig, env.public_key)) {
    remove_download(prepared->file);
    return Err{"更新文件签名校验失败，已删除临时文件"};
  }
  if (env.exe_path.empty()) return Err{"获取当前程序路径失败: " + sys_error(ENOENT)};
  std::string error;
  auto updater = updater_path(env, error);
  if (!updater) return Err{error};
  // The updater's arguments in order: the process to wait for, the executable to replace and the
  // new file. A main_pid of 0 or less means this process.
  std::string pid = std::to_string(env.main_pid > 0 ? env.main_pid : static_cast<long>(getpid())), old_exe = env.exe_path.string(), new_exe = prepared->file.string();
  if (!is_valid_utf8(old_exe)) return Err{"旧 EXE 路径无效"};
  if (!is_valid_utf8(new_exe)) return Err{"新 EXE 路径无效"};
  std::string updater_s = updater->string();
  // Detached: a session of its own, no terminal, nothing waited for.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // argv points into these strings without copying them, so they must stay alive and unchanged
  // until posix_spawn returns. The null pointer ends the list.
  std::vector<char*> argv{updater_s.data(), pid.data(), old_exe.data(), new_exe.data(), nullptr};
  pid_t child = 0;
  int rc = posix_spawn(&child, updater_s.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, hence rc in the message.
  if (rc != 0) return Err{"启动更新器失败: " + sys_error(rc)};
  spdlog::info("更新：已启动更新器，准备重启: {}", updater_s);
  emit_update_progress(env, "done", "正在更新", 0, 0, "更新文件下载完成，程序即将重启...");
  env.sleep(std::chrono::milliseconds(500));
  // The updater is already running here. Without an exit_app the function simply returns success,
  // and ending the program is left to the caller.
  if (env.exit_app) env.exit_app(0);
  return ok_status();
}

}  // namespace zentho::update
