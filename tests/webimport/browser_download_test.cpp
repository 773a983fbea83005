/*
 * Runs browser_download against a fake window host instead of a browser. The host records the
 * window it is asked for, then plays a scripted page on a thread of its own, which drives the
 * download through the hooks while the call under test waits. The hooks arrive when the window is
 * created, so creation has to come before navigation. Results are judged by the returned path or
 * error text, the number of destroyed windows and the task folders left on disk.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "webimport/browser_download.h"

namespace zentho::webimport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A window host whose "page" is a script run on its own thread once navigated.
class FakeWindows final : public DownloadWindows {
 public:
  using Page = std::function<void(DownloadWindowHooks&, const std::string& url)>;
  explicit FakeWindows(Page page) : page_(std::move(page)) {}
  ~FakeWindows() override {
    // A page may still be using page_ and hooks_, so its thread has to end before the members go.
    for (auto& t : threads_) t.join();
  }
  std::optional<std::string> create_download_window(const std::string& label, const std::string& title, int w, int h,
                                                    DownloadWindowHooks hooks) override {
    labels.push_back(label);
    EXPECT_EQ(title, "Zentho · 下载文件");
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 420);
    hooks_ = std::move(hooks);
    return std::nullopt;
  }
  std::optional<std::string> navigate_download_window(const std::string&, const std::string& url) override {
    // url is copied into the thread, as the caller's string may be gone by the time the page runs.
    threads_.emplace_back([this, url] { page_(hooks_, url); });
    return std::nullopt;
  }
  std::optional<std::string> destroy_download_window(const std::string&) override {
    ++destroyed;
    // With confirm_destroy off the hook stays silent, like a window that never reports its end.
    if (confirm_destroy) hooks_.destroyed();
    return std::nullopt;
  }
  std::vector<std::string> labels;
  int destroyed = 0;
  bool confirm_destroy = true;

 private:
  Page page_;
  DownloadWindowHooks hooks_;
  std::vector<std::thread> threads_;
};

struct Dir {
  // Only a name, kept apart from others by process id and object address. The folder is not made
  // here, and tasks() counts a missing one as 0.
  fs::path path = fs::temp_directory_path() / ("bdl-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  ~Dir() { fs::remove_all(path); }
  std::size_t tasks() const {
    std::error_code ec;
    fs::path d = path / "browser-downloads";
    return fs::exists(d, ec) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator())) : 0;
  }
};

// Short waits let the time-out cases end quickly. The expected messages still speak of 30 seconds
// and 10 minutes, as their text does not follow these values.
const BrowserDownloadLimits kShort{300ms, 2000ms, 300ms, 0};

void write(const std::string& path, const std::string& body) { std::ofstream(path, std::ios::binary) << body; }

TEST(BrowserDownload, AddressesAreCheckedBeforeAnythingIsMade) {
  Dir dir;
  FakeWindows windows([](DownloadWindowHooks&, const std::string&) {});
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://example.test/a", "下载地址必须是 http 或 https 网址"},
      {"file:///etc/passwd", "下载地址必须是 http 或 https 网址"},
      {"https://user:pw@example.test/a", "下载地址不支持内嵌用户名或密码"},
      {"https://user@example.test/a", "下载地址不支持内嵌用户名或密码"},
  };
  for (const auto& [url, text] : cases) EXPECT_EQ(browser_download(url, dir.path, &windows, kShort).error(), text) << url;
  auto bad = browser_download("no address", dir.path, &windows, kShort);
  EXPECT_EQ(bad.error().rfind("下载地址无效：", 0), 0u) << bad.error();
  EXPECT_TRUE(windows.labels.empty());
  EXPECT_FALSE(fs::exists(dir.path / "browser-downloads"));
  EXPECT_TRUE(browser_download_navigation_filter("https://a"));
  EXPECT_TRUE(browser_download_navigation_filter("about:blank"));
  for (const char* refused : {"about:srcdoc", "data:text/html,x", "blob:https://a/1", "file:///x", "zentho://localhost/", "magnet:?x"})
    EXPECT_FALSE(browser_download_navigation_filter(refused)) << refused;
}

TEST(BrowserDownload, TheFirstDownloadIsKeptAndLaterOnesAndOtherAddressesAreRefused) {
  Dir dir;
  FakeWindows windows([](DownloadWindowHooks& h, const std::string& url) {
    EXPECT_EQ(url, "https://files.test/a.zip");
    std::string first, second;
    ASSERT_TRUE(h.requested("https://files.test/a.zip", first));
    EXPECT_FALSE(h.requested("https://files.test/b.zip", second));
    h.finished("https://files.test/b.zip", second, false, "");  // not the accepted one: ignored
    write(first, "PK-data");
    h.finished("https://files.test/a.zip", first, true, "");
  });
  // The blanks around the address are trimmed before navigation, as the page's own check of url
  // shows.
  auto r = browser_download("  https://files.test/a.zip \n", dir.path, &windows, kShort);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(windows.labels.size(), 1u);
  // The label is 33 characters long and also names the task folder in the path below.
  EXPECT_EQ(windows.labels[0].size(), 17u + 16u);
  EXPECT_EQ(r->path, (dir.path / "browser-downloads" / windows.labels[0] / "download.bin").string());
  EXPECT_EQ(r->size, 7u);
  EXPECT_EQ(windows.destroyed, 1);
}

TEST(BrowserDownload, FailuresCleanUpOrKeepTheTaskFolderAsTheySay) {
  struct Case {
    FakeWindows::Page page;
    bool confirm = true;
    std::string error;     // its beginning
    std::size_t kept = 0;  // task folders left
  };
  // Each page stops at another point: no request, no finish, a failed finish, a finish with a path
  // other than the one handed out, a closed window. An empty result and an unconfirmed window keep
  // the task folder; the others leave none.
  const Case cases[] = {
      {[](DownloadWindowHooks&, const std::string&) {}, true,
       "30 秒内未触发文件下载：网络异常、链接失效，或网址返回了页面而非下载响应", 0},
      {[](DownloadWindowHooks& h, const std::string&) {
         std::string d;
         h.requested("https://x.test/f", d);
       }, true, "下载超时（10 分钟），任务已取消", 0},
      {[](DownloadWindowHooks& h, const std::string& u) {
         std::string d;
         h.requested(u, d);
         h.finished(u, d, false, "");
       }, true, "浏览器下载失败或被取消，请检查网络及链接有效期", 0},
      {[](DownloadWindowHooks& h, const std::string& u) {
         std::string d;
         h.requested(u, d);
         h.finished(u, d, false, "下载文件超过 1 MiB 的上限，已取消");
       }, true, "下载文件超过 1 MiB 的上限，已取消", 0},
      {[](DownloadWindowHooks& h, const std::string& u) {
         std::string d;
         h.requested(u, d);
         h.finished(u, std::string("/tmp/elsewhere.bin"), true, "");
       }, true, "浏览器返回了非预期的下载路径", 0},
      {[](DownloadWindowHooks& h, const std::string&) { h.close_requested(); }, true, "下载窗口已关闭，任务取消", 0},
      {[](DownloadWindowHooks& h, const std::string& u) {
         std::string d;
         h.requested(u, d);
         write(d, "");
         h.finished(u, d, true, "");
       }, true, "下载结果不是有效的非空文件", 1},
      {[](DownloadWindowHooks&, const std::string&) {}, false, "未能确认下载窗口已销毁，缓存目录保留于 ", 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Dir dir;
    FakeWindows windows(cases[i].page);
    windows.confirm_destroy = cases[i].confirm;
    auto r = browser_download("https://x.test/f", dir.path, &windows, kShort);
    ASSERT_FALSE(r) << i;
    // Compared as a beginning, because the last text goes on after the part given here.
    EXPECT_EQ(r.error().rfind(cases[i].error, 0), 0u) << i << ": " << r.error();
    EXPECT_EQ(dir.tasks(), cases[i].kept) << i;
    EXPECT_EQ(windows.destroyed, 1) << i;
  }
}

}  // namespace
}  // namespace zentho::webimport
