// Commands of web import: pasting games from clipboard text and share links, and the
// game-record website's competition list and downloads.
#include <fmt/format.h>

#include "app/commands.h"
#include "config/app_paths.h"
#include "files/folder_tree.h"
#include "webimport/gif_clipboard.h"
#include "webimport/browser_download.h"
#include "webimport/crawler.h"
#include "webimport/paste.h"
#include "scripts/script_host.h"
#include "webimport/web_config.h"

namespace zentho::app {

namespace {

// A script's wait for browser_download outlasts the command's own limits.
constexpr webimport::BrowserDownloadLimits kDownloadLimits{};
// Checked while compiling: raising one of the three limits until their sum reaches the script's
// wait stops the build. Otherwise a script could give up on a download that the command is still
// allowed to finish.
static_assert(kDownloadLimits.start + kDownloadLimits.finish + kDownloadLimits.destroy < scripts::kBrowserDownloadWait);

// An empty result means that no resource directory is registered. The callers test for it before
// they build a path.
std::filesystem::path resource_base(CommandContext& c) {
  auto dir = c.app.states.get<files::ResourceDir>();
  return dir ? dir->base : std::filesystem::path{};
}

constexpr const char* kNoResourceDir = "Error resolving image path: 无法确定程序的资源目录";

// Shared by both paste commands, so a game from plain text and one from a share link reach the
// page in the same JSON form.
Reply game_reply(const Result<records::ChessInfo>& game) {
  if (!game) return Reply::fail(game.error());
  return Reply::ok_ordered(records::chess_info_to_json(*game));
}

}  // namespace

void register_webimport_commands(CommandTable& table) {
  // Both wait for outside work (a long text, the conversion service's answer), so they run on
  // the blocking pool and the window keeps answering meanwhile.
  table.add({"paste", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(kind, c.args.required<std::string>("kind"));
               return run_blocking(c, [kind, clipboard = c.app.clipboard] {
                 // A missing clipboard is handled like one without text: paste_text gets nullopt
                 // and decides on the error. The text is read when the task runs, not when the
                 // command is called.
                 return game_reply(webimport::paste_text(clipboard ? clipboard->read_text() : std::nullopt, kind));
               });
             }});
  table.add({"paste_qq_share", Mode::Task, [](CommandContext& c) {
               return run_blocking(c, [clipboard = c.app.clipboard] {
                 webimport::ShareConversion service;
                 // The address is read from the configuration on each call and is not kept between
                 // calls.
                 service.base = webimport::configured_share_convert_base();
                 return game_reply(
                     webimport::paste_share_link(clipboard ? clipboard->read_text() : std::nullopt, service));
               });
             }});
  table.add({"copy_gif_to_clipboard", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(bytes, c.args.required<Bytes>("bytes"));
               std::filesystem::path data;
               // The lookup happens outside the task, so its exception has to be turned into a
               // reply here; the try inside the task would not see it.
               try {
                 data = config::local_data_dir();
               } catch (const std::exception& e) {
                 return Reply::fail(fmt::format("无法定位 GIF 缓存：{}", e.what()));
               }
               // An empty base would make the cache folder below a relative path, placed wherever
               // the process happens to be running.
               if (data.empty()) return Reply::fail("无法定位 GIF 缓存：没有本地数据目录");
               // The handler has no further use for the bytes, so they are moved into the task; an
               // image can be large.
               return run_blocking(c, [bytes = std::move(bytes), folder = data / webimport::kGifCacheFolder,
                                       clipboard = c.app.clipboard] {
                 try {
                   auto r = webimport::put_gif_file_on_clipboard(bytes, folder, clipboard);
                   return r ? Reply::ok() : Reply::fail(r.error());
                 } catch (const std::exception& e) {
                   return Reply::fail(fmt::format("复制 GIF 任务失败：{}", e.what()));
                 }
               });
             }});
  table.add({"browser_download", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(url, c.args.required<std::string>("url"));
               std::filesystem::path data;
               try {
                 data = config::local_data_dir();
               } catch (const std::exception& e) {
                 return Reply::fail(fmt::format("无法定位下载缓存目录：{}", e.what()));
               }
               // The task takes its own copy of the download window handle, so it does not reach
               // back into the command context.
               return run_blocking(c, [url, data, windows = c.app.download_windows] {
                 try {
                   auto r = webimport::browser_download(url, data, windows);
                   if (!r) return Reply::fail(r.error());
                   // Ordered JSON keeps path before size in the reply.
                   nlohmann::ordered_json out;
                   out["path"] = r->path;
                   out["size"] = r->size;
                   return Reply::ok_ordered(out);
                 } catch (const std::exception& e) {
                   return Reply::fail(fmt::format("下载后处理任务异常：{}", e.what()));
                 }
               });
             }});
  table.add({"get_game_list", Mode::Task, [](CommandContext& c) {
               // Both settings are checked before a task is started: without a site there is
               // nothing to ask, and without a resource directory the base path would be empty.
               std::string site = webimport::configured_record_site();
               if (site.empty()) return Reply::fail(webimport::kRecordSiteMissing);
               if (resource_base(c).empty()) return Reply::fail(kNoResourceDir);
               return run_blocking(c, [base = resource_base(c), site] {
                 try {
                   auto r = webimport::get_game_list(base, site);
                   return r ? Reply::ok_ordered(*r) : Reply::fail(r.error());
                 } catch (const std::exception& e) {
                   return Reply::fail(fmt::format("任务异常:{}", e.what()));
                 }
               });
             }});
  table.add({"download_xqf", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(url, c.args.required<std::string>("url"));
               ZENTHO_ARG(name, c.args.required<std::string>("name"));
               std::string site = webimport::configured_record_site();
               if (site.empty()) return Reply::fail(webimport::kRecordSiteMissing);
               if (resource_base(c).empty()) return Reply::fail(kNoResourceDir);
               webimport::DownloadJob job;
               job.url = url;
               job.name = name;
               // The competition name goes through competition_folder_name before it becomes part
               // of a path, while job.name keeps the text as the page sent it.
               job.folder = resource_base(c) / std::filesystem::path(webimport::kMatchFolderRelative) /
                            webimport::competition_folder_name(name);
               job.site_root = site;
               // The events handle is the job's only way to tell the page how it went, since the
               // command has answered by then.
               job.events = c.app.events;
               // Uses spawn_blocking and not run_blocking, because the answer must not wait for
               // the downloads. The job is captured by value and so outlives this handler.
               c.app.runtime->spawn_blocking([job] {
                 try {
                   webimport::download_match_games(job);
                 } catch (...) {
                   // The job reports through its event; an unexpected fault ends it quietly.
                 }
               });
               // Success means only that the job was handed over, not that a game has been
               // downloaded.
               return Reply::ok();
             }});
}

}  // namespace zentho::app
