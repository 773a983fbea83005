// browser_download in the program as it starts (run under xvfb-run), against a loopback
// server: a page that opens a popup, tries a program command and then starts a download,
// beside one that never starts a download; commands of download windows are refused.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "gui_program.h"
#include "platform/gui_harness.h"
#include "support/web_server.h"

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

// Both downloads run at the same time in one program, so the test takes about as long as the
// silent page's 30 second limit. The checks after it look at what the two runs left behind: files,
// server requests and windows.
TEST(BrowserDownloadGui, CatchesTheFirstDownloadAndRefusesPopupsCommandsAndSilentPages) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("browser-download");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  fs::create_directories(dir / "resources" / "棋谱");

  // Declared before the program, the server is destroyed after it, so it still answers while the
  // program's windows go away.
  zentho::testing::WebServer server;
  // The order matters: the navigation to the file comes last, after the popup and the command
  // attempt, and the report is awaited before it. Both an answer and a failure are reported, which
  // lets the test tell a refused attempt from one that was not made.
  zentho::testing::WebReply page(200, R"(<html><body><script>
    (async () => {
      window.open('/popup');
      let t;
      try {
        const r = await fetch('zentho://localhost/__zentho_ipc/paste', { method: 'POST', body: '{"kind":"txt"}' });
        t = 'answered ' + r.status + ' ' + (await r.text());
      } catch (e) {
        t = 'failed';
      }
      await fetch('/report?' + encodeURIComponent(t));
      location.href = '/file.bin';
    })();
  </script></body></html>)");
  page.headers = {"Content-Type: text/html; charset=utf-8"};
  server.route("/page", page);
  zentho::testing::WebReply file(200, "ZENTHO-FILE-123");
  file.headers = {"Content-Type: application/octet-stream", "Content-Disposition: attachment; filename=\"a.bin\""};
  server.route("/file.bin", file);
  zentho::testing::WebReply plain(200, "<p>no download here</p>");
  plain.headers = {"Content-Type: text/html"};
  server.route("/plain", plain);

  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  const std::string root = server.root();
  // run turns a rejection into an err field. Without that, the silent page's failure would reject
  // Promise.all and lose the result of the good download. The 60 seconds leave room for the 30
  // second limit of the silent page.
  auto answers = call_script(program.main->web_view(), page_script("", R"JS(
    const run = (url) => window.__ZENTHO__.invoke('browser_download', { url }).then((r) => ({ ok: r }), (e) => ({ err: String(e && e.message || e) }));
    const [file, silent] = await Promise.all([run(')JS" + root + R"JS(/page'), run(')JS" + root + R"JS(/plain')]);
    return { file, silent };
  )JS"), std::chrono::seconds(60));
  ASSERT_TRUE(answers.has_value()) << "no report from the main page";
  auto r = nlohmann::json::parse(*answers);
  // An assert, because the path is read from this object next, and converting a missing value to a
  // string would throw.
  ASSERT_TRUE(r["file"].contains("ok")) << r.dump();
  const std::string path = r["file"]["ok"]["path"];
  // The body ZENTHO-FILE-123 is 15 bytes long.
  EXPECT_EQ(r["file"]["ok"]["size"], 15);
  // The saved file is called neither a.bin, as the header suggests, nor file.bin, as in the
  // address.
  EXPECT_EQ(fs::path(path).filename(), "download.bin");
  // The first parent is the task's own folder, the second the folder shared by the tasks.
  EXPECT_EQ(fs::path(path).parent_path().parent_path(), dir / "data" / "com.zentho.app" / "browser-downloads");
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "ZENTHO-FILE-123");
  EXPECT_EQ(r["silent"]["err"], "30 秒内未触发文件下载：网络异常、链接失效，或网址返回了页面而非下载响应") << r.dump();
  // Only the successful task's folder stays; no popup was opened; no download window is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path().parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(server.hits("/popup"), 0);
  // rfind with position 0 matches only at the start, so this is a prefix test on each window
  // label.
  for (const auto& label : program.app.platform->labels()) EXPECT_EQ(label.rfind("browser-download-", 0), std::string::npos) << label;
  // The page could not reach a program command.
  bool reported = false;
  for (const auto& req : server.requests())
    if (req.path.rfind("/report?", 0) == 0) {
      reported = true;
      EXPECT_EQ(req.path.find("answered 200"), std::string::npos) << req.path;
    }
  // Without this check the loop above would pass when no report had arrived at all.
  EXPECT_TRUE(reported);
  // The guard answers every command of a download window.
  std::promise<app::Reply> answer;
  // The request is handed straight to the dispatcher under a made-up window label, so the refusal
  // depends on the label's prefix and not on an open window.
  program.app.dispatcher->handle({"paste", app::Json{{"kind", "txt"}}, "browser-download-00000000000000ab",
                                  [&](app::Reply rep) { answer.set_value(std::move(rep)); }});
  auto refused = answer.get_future();
  // This wait blocks the thread without running the GTK loop, so the refusal has to arrive without
  // it. Checking for ready first keeps get from blocking forever.
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(refused.get().error, "下载网页不能调用Zentho命令");
}
