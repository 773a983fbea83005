// Commands that reshape the record collection: file operations, file properties and the
// listing's information columns, editing one game's information, and format conversion.
// The bodies live in src/files; here they get their arguments and their thread.
#include <chrono>
#include <memory>

#include "app/commands.h"
#include "app/record_commands.h"
#include "app/records_args.h"
#include "files/convert_files.h"
#include "files/file_operations.h"
#include "files/folder_tree.h"
#include "files/game_properties.h"
#include "files/import_files.h"
#include "files/note_cleaning.h"
#include "files/property_repair.h"
#include "files/ztl_bulk.h"

namespace zentho::app {

// Lets required<files::PropertyEditSpec> in repair_chess_properties read its argument. The parsing
// and its error texts belong to the files layer. The specialization has to stand before the
// handler that uses it, or the primary template would be picked there.
template <>
struct ArgDecoder<files::PropertyEditSpec> {
  static Result<files::PropertyEditSpec> decode(const Json& v) { return files::property_edit_spec_from_json(v); }
};

namespace {

// "app_event" {kind: "progress", task, done, total}, at most every 200 ms and at the end.
files::ConvertProgress progress_events(AppHandle& app, std::string task) {
  // Shared through a pointer because the callback is copied, into the blocking closure among
  // others: all copies then throttle against one time. It starts at the clock's epoch, so the
  // first report does not wait 200 ms after the start of the task.
  auto last = std::make_shared<std::chrono::steady_clock::time_point>();
  return [&app, task = std::move(task), last](std::size_t done, std::size_t total) {
    auto now = std::chrono::steady_clock::now();
    // The last report skips the time check, so a finished task is not left showing an earlier
    // count. With total 50, reports at 0, 120 and 210 ms for done 1, 2 and 3 send the first and
    // third; done 50 at 230 ms is sent too, though only 20 ms have passed.
    if (done != total && now - *last < std::chrono::milliseconds(200)) return;
    *last = now;
    // Several tasks report under the one event name, so the page has to tell them apart by the
    // task field.
    Json payload = {{"kind", "progress"}, {"task", task}, {"done", done}, {"total", total}};
    app.events->emit_all("app_event", payload);
  };
}

}  // namespace

// Handlers decode their arguments and look up the record root before any work starts, so a bad
// call is answered without touching a file. The longer jobs then go through run_blocking, with
// their inputs copied into the closure; get_properties, get_files_meta, update_chess_properties
// and ubb_batch_to_ztl do their work in the handler itself.
void register_convert_commands(CommandTable& table) {
  table.add({"deal_file", Mode::Task, [](CommandContext& c) {
               files::DealFileRequest req;
               ZENTHO_ARG(model, c.args.required<std::string>("model"));
               ZENTHO_ARG(path, c.args.required<std::string>("path"));
               ZENTHO_ARG(deal, c.args.required<std::vector<std::string>>("dealPaths"));
               ZENTHO_ARG(name, c.args.required<std::string>("newName"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               auto root = record_root(c);
               if (!root) return Reply::fail(root.error());
               // The braces fill the request by position, so this order must follow the members of
               // DealFileRequest. model and path are both strings here, and a swap may well
               // compile.
               req = {model, path, deal, name};
               // The closure owns copies of the request, the root and the index handle, so it does
               // not depend on the locals of this handler.
               return run_blocking(c, [req, root = *root, gi] { return status_reply(files::deal_file(req, root, *gi)); });
             }});

  table.add({"get_properties", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("path"));
               auto r = files::get_properties(path);
               if (!r) return Reply::fail(r.error());
               // Sent as ordered JSON, so the properties reach the page in the order in which
               // get_properties wrote them.
               return Reply::ok_ordered(*r);
             }});
  table.add({"get_files_meta", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(paths, c.args.required<std::vector<std::string>>("paths"));
               auto r = files::get_files_meta(paths);
               if (!r) return Reply::fail(r.error());
               return Reply::binary(std::move(*r));
             }});
  table.add({"update_chess_properties", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("path"));
               ZENTHO_ARG(info, c.args.required<records::ChessInfo>("info"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               auto r = files::update_chess_properties(path, info, *gi);
               if (!r) return Reply::fail(r.error());
               return Reply::ok(*r);
             }});

  table.add({"repair_chess_properties", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(paths, c.args.required<std::vector<std::string>>("paths"));
               ZENTHO_ARG(edit, c.args.required<files::PropertyEditSpec>("edit"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               // Made here, while c is at hand; the closure below takes the callback and not the
               // context.
               auto progress = progress_events(c.app, "repair");
               return run_blocking(c, [paths, edit, gi, progress] {
                 try {
                   auto r = files::repair_chess_properties(paths, edit, *gi, progress);
                   if (!r) return Reply::fail(r.error());
                   return Reply::ok_ordered(files::repair_summary_json(*r));
                 } catch (const std::exception& e) {
                   // Only thrown errors get this prefix; a failure returned by the worker is
                   // passed on with its own text. A thrown "bad value" is answered as "编辑任务失败: bad
                   // value". The try also covers building the summary.
                   return Reply::fail(std::string("编辑任务失败: ") + e.what());
                 }
               });
             }});

  table.add({"transform", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(list, c.args.required<std::vector<std::string>>("files"));
               ZENTHO_ARG(folders, c.args.required<std::vector<std::string>>("folders"));
               ZENTHO_ARG(target, c.args.required<std::string>("targetType"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               auto progress = progress_events(c.app, "transform");
               // list and folders have the same type, so the compiler would not notice if they
               // changed places in the call below.
               return run_blocking(c, [list, folders, target, gi, progress] {
                 auto r = files::transform(list, folders, target, *gi, progress);
                 if (!r) return Reply::fail(r.error());
                 return Reply::ok_ordered(files::transform_report_json(*r));
               });
             }});

  table.add({"import_chess_files", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(dir, c.args.required<std::string>("dirPath"));
               ZENTHO_ARG(paths, c.args.required<std::vector<std::string>>("filePaths"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               auto root = record_root(c);
               // Answers a fixed text in place of root.error(), which deal_file passes on.
               if (!root) return Reply::fail("无法定位棋谱目录");
               auto progress = progress_events(c.app, "import");
               return run_blocking(c, [dir, paths, root = *root, gi, progress] {
                 try {
                   auto r = files::import_chess_files(dir, paths, root, *gi, progress);
                   if (!r) return Reply::fail(r.error());
                   return Reply::ok(Json(*r));
                 } catch (const std::exception& e) {
                   // Keeps an exception out of run_blocking and turns it into an ordinary failed
                   // reply, as the other batch commands with a try block do.
                   return Reply::fail(std::string("后台导入失败: ") + e.what());
                 }
               });
             }});

  table.add({"ubb_batch_to_ztl", Mode::Task, [](CommandContext& c) {
               files::UbbBatchRequest req;
               ZENTHO_ARG(preview, c.args.required<bool>("preview"));
               ZENTHO_ARG(parent, c.args.optional<std::string>("parentPath"));
               ZENTHO_ARG(name, c.args.optional<std::string>("name"));
               ZENTHO_ARG(author, c.args.optional<std::string>("author"));
               ZENTHO_ARG(description, c.args.optional<std::string>("description"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               // Positional again: parent, name, author and description are four optional strings
               // in a row, so only their order keeps them apart.
               req = {preview, parent, name, author, description};
               Clipboard* clipboard = c.app.clipboard;
               auto read = [clipboard]() -> Result<std::string> {
                 // No clipboard object, no text and an empty text all end in the same error. The
                 // worker gets a reader instead of the text, so it decides when, and whether, the
                 // clipboard is read.
                 std::optional<std::string> text = clipboard ? clipboard->read_text() : std::nullopt;
                 if (!text || text->empty()) return Err{"剪贴板当前没有文本内容！"};
                 return *text;
               };
               auto r = files::ubb_batch_to_ztl(req, read, *gi);
               if (!r) return Reply::fail(r.error());
               return Reply::ok_ordered(files::ztl_convert_result_json(*r));
             }});
  table.add({"cbl_to_ztl", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(paths, c.args.required<std::vector<std::string>>("cblPaths"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               auto progress = progress_events(c.app, "cbl_to_ztl");
               return run_blocking(c, [paths, gi, progress] {
                 try {
                   // The reply is a list with one object for each result, in the order the worker
                   // returns them: one good and one failed library give [{"Ok": {...}}, {"Err":
                   // "..."}]. The command itself succeeds even when every entry is an Err, so the
                   // caller has to look at each one.
                   nlohmann::ordered_json out = nlohmann::ordered_json::array();
                   for (const auto& r : files::cbl_to_ztl(paths, *gi, progress)) {
                     nlohmann::ordered_json item;
                     if (r) item["Ok"] = files::ztl_convert_result_json(*r);
                     else item["Err"] = r.error();
                     out.push_back(std::move(item));
                   }
                   return Reply::ok_ordered(out);
                 } catch (const std::exception& e) {
                   // An exception drops the entries collected so far: the caller gets this one
                   // text and no list, even if earlier libraries were converted.
                   return Reply::fail(std::string("后台转换棋库失败: ") + e.what());
                 }
               });
             }});

  table.add({"clean_notes_command", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(paths, c.args.required<std::vector<std::string>>("filePaths"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               return run_blocking(c, [paths, gi] {
                 try {
                   // The worker reports only a status, so the page learns that the cleaning
                   // succeeded or why it failed, with no count and no progress events.
                   return status_reply(files::clean_notes_worker(paths, *gi));
                 } catch (const std::exception& e) {
                   return Reply::fail(std::string("后台清洗失败: ") + e.what());
                 }
               });
             }});
}

}  // namespace zentho::app
