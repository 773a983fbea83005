/*
 * Downloads one http or https address through a window provided by the caller and returns the
 * saved file's path and size. browser_download checks the address, makes a new task folder, opens
 * the window and waits, while the window's hooks report into a shared TaskState under its mutex.
 * The first outcome delivered counts and later ones are dropped. The window must be confirmed
 * destroyed before the folder is deleted or the file is read, so that it no longer writes there.
 */
#include "webimport/browser_download.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <variant>

#include "records/result_text.h"

namespace zentho::webimport {

namespace fs = std::filesystem;

namespace {

using Outcome = std::variant<fs::path, std::string>;  // the file, or an error text

// What the task and the window's hooks share.
struct TaskState {
  // Guards the fields that change while the hooks are active; target is set before the hooks exist
  // and stays as it is.
  std::mutex mu;
  std::condition_variable cv;
  bool result_open = true;  // the result "sender" is still there
  std::optional<Outcome> result;
  bool started = false;
  std::optional<std::string> requested_url;
  // Kept apart from result, because the wait for the window's end goes on after the outcome has
  // been settled.
  bool destroyed = false;
  fs::path target;

  // Closing on the first call matters: after a successful finish, the destroyed hook also delivers
  // a "window closed" text, which must not replace the file.
  void deliver(Outcome o) {  // under mu
    if (!result_open) return;
    result_open = false;
    result = std::move(o);
    cv.notify_all();
  }
};

// Sixteen hex digits from one generator shared by all calls; the lock is needed because drawing a
// number changes its state.
std::string hex_id() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return fmt::format("{:016x}", gen());
}

struct CheckedUrl {
  std::string url;
};

Result<CheckedUrl> check_url(std::string_view raw) {
  std::string text(records::trim_unicode(raw));
  CURLU* u = curl_url();
  if (!u) return Err{"下载地址无效：out of memory"};
  std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
  // The flag lets curl parse schemes it does not support, so that such an address reaches the
  // scheme test below and gets its clearer message.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Err{fmt::format("下载地址无效：{}", curl_url_strerror(rc))};
  auto part = [&](CURLUPart p) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string out(v);
    curl_free(v);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty())
    return Err{"下载地址必须是 http 或 https 网址"};
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) return Err{"下载地址不支持内嵌用户名或密码"};
  // The address as curl puts it together again, trimmed and parsed; this form, not the raw input,
  // is what the window opens.
  auto full = part(CURLUPART_URL);
  if (!full) return Err{"下载地址无效：no URL"};
  return CheckedUrl{*full};
}

}  // namespace

bool browser_download_navigation_filter(std::string_view uri) {
  if (uri == "about:blank") return true;
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  // Compared exactly, so "file:", "data:" and also an upper-case "HTTPS:" are refused.
  std::string_view scheme = uri.substr(0, colon);
  return scheme == "http" || scheme == "https";
}

Result<BrowserDownloadResult> read_downloaded_file(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return Err{fmt::format("下载后无法读取文件：{}", ec.message())};
  if (!fs::is_regular_file(st)) return Err{"下载结果不是有效的非空文件"};
  auto size = fs::file_size(path, ec);
  if (ec) return Err{fmt::format("下载后无法读取文件：{}", ec.message())};
  if (size == 0) return Err{"下载结果不是有效的非空文件"};
  return BrowserDownloadResult{path.string(), static_cast<std::uint64_t>(size)};
}

Result<BrowserDownloadResult> browser_download(const std::string& url, const fs::path& cache_dir,
                                               DownloadWindows* windows, const BrowserDownloadLimits& limits) {
  auto checked = check_url(url);
  if (!checked) return Err{checked.error()};
  const std::string label = "browser-download-" + hex_id();
  if (cache_dir.empty()) return Err{"无法定位下载缓存目录：没有本地数据目录"};
  std::error_code ec;
  fs::path downloads = cache_dir / "browser-downloads";
  fs::create_directories(downloads, ec);
  if (ec) return Err{fmt::format("无法创建下载缓存目录：{}", ec.message())};
  fs::path task = downloads / label;
  // create_directory returns false without an error when the folder exists. That is turned into
  // file_exists, so two tasks never share a folder.
  if (!fs::create_directory(task, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    return Err{fmt::format("无法创建下载任务目录：{}", ec.message())};
  }
  // Each hook holds its own reference, so the state outlives this function if the window is slow
  // to go and calls a hook after the return.
  auto state = std::make_shared<TaskState>();
  state->target = task / "download.bin";

  DownloadWindowHooks hooks;
  hooks.max_bytes = limits.max_bytes;
  hooks.allow_navigation = [](const std::string& uri) { return browser_download_navigation_filter(uri); };
  hooks.requested = [state](const std::string& uri, std::string& destination) {
    std::lock_guard lock(state->mu);
    // One download per task: a second request, or one arriving after the outcome is settled, is
    // refused.
    if (!state->result_open || state->requested_url) return false;
    destination = state->target.string();
    state->requested_url = uri;
    state->started = true;
    state->cv.notify_all();
    return true;
  };
  hooks.finished = [state](const std::string& uri, const std::optional<std::string>& path, bool success,
                           const std::string& reason) {
    std::lock_guard lock(state->mu);
    // Only the address accepted in requested may settle the outcome, and success counts only if
    // the file lies at the expected target.
    if (!state->requested_url || *state->requested_url != uri) return;
    if (!success) state->deliver(reason.empty() ? "浏览器下载失败或被取消，请检查网络及链接有效期" : reason);
    else if (path && fs::path(*path) == state->target) state->deliver(state->target);
    else state->deliver(std::string("浏览器返回了非预期的下载路径"));
  };
  hooks.close_requested = [state] {
    std::lock_guard lock(state->mu);
    state->deliver(std::string("下载窗口已关闭，任务取消"));
  };
  hooks.destroyed = [state] {
    std::lock_guard lock(state->mu);
    state->deliver(std::string("下载窗口已关闭，任务取消"));
    state->destroyed = true;
    state->cv.notify_all();
  };

  // Steps 5 to 7: their outcome, then the clean-up.
  bool window_made = false;
  Outcome outcome = [&]() -> Outcome {
    if (!windows) return std::string("无法创建下载窗口：没有窗口");
    if (auto e = windows->create_download_window(label, "Zentho · 下载文件", 640, 420, hooks))
      return fmt::format("无法创建下载窗口：{}", *e);
    window_made = true;
    if (auto e = windows->navigate_download_window(label, checked->url)) return fmt::format("无法打开下载地址：{}", *e);
    std::unique_lock lock(state->mu);
    // A fixed deadline, so early wake-ups do not lengthen the wait. After a timeout the state is
    // looked at again, since a hook may have reported at the same moment.
    auto start_by = std::chrono::steady_clock::now() + limits.start;
    while (true) {
      if (state->result) return *state->result;
      if (state->started) break;
      if (!state->result_open) return std::string("下载任务中断");
      if (state->cv.wait_until(lock, start_by) == std::cv_status::timeout && !state->result && !state->started)
        return std::string("30 秒内未触发文件下载：网络异常、链接失效，或网址返回了页面而非下载响应");
    }
    // The time for the transfer starts once the download has begun and does not include the wait
    // for it.
    auto end_by = std::chrono::steady_clock::now() + limits.finish;
    while (true) {
      if (state->result) return *state->result;
      if (!state->result_open) return std::string("下载任务中断");
      if (state->cv.wait_until(lock, end_by) == std::cv_status::timeout && !state->result)
        return std::string("下载超时（10 分钟），任务已取消");
    }
  }();

  {
    std::lock_guard lock(state->mu);
    state->deliver(std::string("下载任务已结束"));  // nobody reads it; new downloads are refused
  }
  // The mutex is not held during destroy_download_window, as the destroyed hook takes it too. If
  // the end cannot be confirmed, the task folder is kept, because the window might still be using
  // it.
  if (window_made) {
    if (auto e = windows->destroy_download_window(label))
      return Err{fmt::format("无法关闭下载窗口：{}；缓存目录保留于 {}", *e, task.string())};
    std::unique_lock lock(state->mu);
    if (!state->cv.wait_for(lock, limits.destroy, [&] { return state->destroyed; }))
      return Err{fmt::format("未能确认下载窗口已销毁，缓存目录保留于 {}", task.string())};
  }
  // Only a failed task loses its folder; on success it must stay, since the returned path lies
  // inside it.
  if (auto* error = std::get_if<std::string>(&outcome)) {
    fs::remove_all(task, ec);
    if (ec) return Err{fmt::format("{}；临时文件清理失败：{}（{}）", *error, ec.message(), task.string())};
    return Err{*error};
  }
  return read_downloaded_file(std::get<fs::path>(outcome));
}

}  // namespace zentho::webimport
