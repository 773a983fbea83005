// Commands of the record folder and its ztl libraries: saving games, the folder listing and
// tree, the library commands, batch delete, the small file commands and the neighbouring
// game. The bodies live in src/files; here they get their arguments and their thread.
#include <chrono>
#include <memory>

#include "app/commands.h"
#include "app/record_commands.h"
#include "app/records_args.h"
#include "files/file_commands.h"
#include "files/folder_tree.h"
#include "files/library_commands.h"
#include "files/save_game.h"
#include "records/json_wording.h"

namespace zentho::app {

namespace {

// Reads one field of a record argument with the argument decoders' wording.
template <class T>
Result<T> field(const Json& obj, std::string_view key) {
  // A missing key and a key holding null differ: the first is reported here, the second goes to
  // the decoder of T. The callers check for an object first, because find on any other JSON value
  // returns end() and would report a missing field instead of a wrong type.
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return Err{records::json_missing_field(key)};
  return ArgDecoder<T>::decode(*it);
}

}  // namespace

// The shape is checked here so that a wrong type is named in the argument decoders' wording; the
// fields are left to the files layer.
template <>
struct ArgDecoder<files::ZtlInfo> {
  static Result<files::ZtlInfo> decode(const Json& v) {
    if (!v.is_object()) return Err{invalid_type(v, "struct ZtlInfo")};
    return files::ztl_info_from_json(v);
  }
};

// Accepts two forms of the same value: ["a.ztl", "Game 3", 2] and {"ztlPath": "a.ztl",
// "expectedTitle": "Game 3", "index": 2} decode alike. In both, the parts are read in the order
// path, title, index, and the first bad one decides the error.
template <>
struct ArgDecoder<files::MoveZtlSource> {
  static Result<files::MoveZtlSource> decode(const Json& v) {
    files::MoveZtlSource s;
    if (v.is_array()) {
      // Must come before v[0] to v[2] are read: on a const array, nlohmann's operator[] does not
      // check the index. Two or four elements are refused alike.
      if (v.size() != 3) return Err{records::json_invalid_length(v.size(), "struct MoveZtlSource with 3 elements")};
      // The positional form's first element is the library path.
      if (auto nul = nul_in_path_value("ztlPath", v[0])) return Err{*nul};
      // Runs after the NUL test, so a path caught by that test is reported with its text and not
      // with the string decoder's.
      auto p = ArgDecoder<std::string>::decode(v[0]);
      if (!p) return Err{p.error()};
      auto t = ArgDecoder<std::string>::decode(v[1]);
      if (!t) return Err{t.error()};
      auto i = ArgDecoder<std::uint64_t>::decode(v[2]);
      if (!i) return Err{i.error()};
      return files::MoveZtlSource{*p, *t, *i};
    }
    // Arrays have returned by now, so this turns away strings, numbers, booleans and null.
    if (!v.is_object()) return Err{invalid_type(v, "struct MoveZtlSource")};
    auto p = field<std::string>(v, "ztlPath");
    if (!p) return Err{p.error()};
    auto t = field<std::string>(v, "expectedTitle");
    if (!t) return Err{t.error()};
    auto i = field<std::uint64_t>(v, "index");
    if (!i) return Err{i.error()};
    return files::MoveZtlSource{*p, *t, *i};
  }
};

// Unlike MoveZtlSource this has no positional form, so an array is a type error.
template <>
struct ArgDecoder<files::ExportZtlGameRequest> {
  static Result<files::ExportZtlGameRequest> decode(const Json& v) {
    if (!v.is_object()) return Err{invalid_type(v, "struct ExportZtlGameRequest")};
    auto vp = field<std::string>(v, "virtualPath");
    if (!vp) return Err{vp.error()};
    auto tp = field<std::string>(v, "targetPath");
    if (!tp) return Err{tp.error()};
    // Both members are filled from strings by position; the game's virtual path comes first, the
    // file to write second.
    return files::ExportZtlGameRequest{*vp, *tp};
  }
};

// Names games of one library by index, with the titles the caller expects. The two lists are
// decoded separately and their lengths are not compared here.
template <>
struct ArgDecoder<files::ZtlGamesDelete> {
  static Result<files::ZtlGamesDelete> decode(const Json& v) {
    if (!v.is_object()) return Err{invalid_type(v, "struct ZtlGamesDelete")};
    auto p = field<std::string>(v, "path");
    if (!p) return Err{p.error()};
    auto i = field<std::vector<std::uint64_t>>(v, "indices");
    if (!i) return Err{i.error()};
    // The titles may come under either spelling. If both keys are present, expected_titles is read
    // and the other one is ignored.
    const char* titles_key = v.contains("expected_titles") ? "expected_titles" : "expectedTitles";
    auto t = field<std::vector<std::string>>(v, titles_key);
    if (!t) return Err{v.contains("expectedTitles") ? t.error() : records::json_missing_field("expected_titles")};
    return files::ZtlGamesDelete{*p, *i, *t};
  }
};

namespace {

// Fails both when the state was never registered and when its base is empty. The second happens
// when setup_headless_states found neither an absolute ZENTHO_RESOURCE_DIR nor the program's
// folder: it registers the state all the same.
Result<std::filesystem::path> resource_base(CommandContext& c) {
  auto dir = c.app.states.get<files::ResourceDir>();
  if (!dir || dir->base.empty()) return Err{"无法确定资源目录"};
  return dir->base;
}

}  // namespace

// Adds the rows in groups that follow the pages' use of libraries. Only add_in_ztl,
// add_in_ztl_batch and move_in_ztl_batch hand their work to run_blocking; the others finish it in
// the handler. Commands that change games mostly take the game index from the state and pass it
// on, so that the files layer can use it along with the change.
void register_library_commands(CommandTable& table) {
  // ---- saving ----
  table.add({"save_file", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("path"));
               ZENTHO_ARG(info, c.args.required<records::ChessInfo>("info"));
               // Leaving createOnly out means false, so only a caller that sends true asks for
               // create-only saving.
               ZENTHO_ARG(create_only, c.args.optional<bool>("createOnly"));
               ZENTHO_ARG(index, c.args.state<files::GameIndex>("state"));
               // info is moved because this is its last use; do not read it below this line.
               auto r = files::save_file_inner(path, std::move(info), create_only.value_or(false), *index);
               if (!r) return Reply::fail(r.error());
               return Reply::ok(*r);
             }});

  // ---- folder listing and tree ----
  table.add({"get_chess_files", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(current, c.args.required<std::string>("currentPath"));
               // Looked up even when currentPath is given, so without a record root no folder can
               // be listed at all.
               auto root = record_root(c);
               if (!root) return Reply::fail(root.error());
               // An empty currentPath stands for the record root. Any other text is taken as a
               // path as it is and is not joined to the root.
               auto rows = files::list_chess_folder(current.empty() ? *root : std::filesystem::path(current));
               return Reply::ok_ordered(files::serialize_file_items_json(rows));
             }});
  table.add({"get_folder_tree", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(model, c.args.required<std::string>("model"));
               auto root = record_root(c);
               if (!root) return Reply::fail(root.error());
               // The tree starts at the record root, and model is handed on unchecked by this
               // handler, so an unknown model is for the files layer to judge.
               auto r = files::folder_tree_for_model(*root, model);
               if (!r) return Reply::fail(r.error());
               return Reply::binary(std::move(*r));
             }});

  // ---- library: create, list, open, save an entry, information ----
  table.add({"create_ztl", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(parent, c.args.required<std::string>("parentPath"));
               ZENTHO_ARG(info, c.args.required<files::ZtlInfo>("ztlInfo"));
               return status_reply(files::create_ztl(parent, info));
             }});
  table.add({"expand_ztl", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("ztlPath"));
               auto r = files::expand_ztl(path);
               if (!r) return Reply::fail(r.error());
               // The result is moved into a binary reply instead of being turned into JSON; r must
               // not be used afterwards.
               return Reply::binary(std::move(*r));
             }});
  table.add({"open_ztl_zt", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("ztlPath"));
               ZENTHO_ARG(index, c.args.required<std::uint64_t>("index"));
               auto r = files::open_ztl_zt(path, index);
               if (!r) return Reply::fail(r.error());
               return Reply::binary(std::move(*r));
             }});
  table.add({"save_ztl_entry", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("ztlPath"));
               ZENTHO_ARG(index, c.args.required<std::uint64_t>("index"));
               // Stays optional down to the files layer, so a caller that sends no title can be
               // told from one that expects an empty title.
               ZENTHO_ARG(expected, c.args.optional<std::string>("expectedTitle"));
               ZENTHO_ARG(info, c.args.required<records::ChessInfo>("info"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               auto r = files::update_ztl_entry_info(path, std::move(info), expected, index, *gi);
               if (!r) return Reply::fail(r.error());
               return Reply::ok(*r);
             }});
  table.add({"update_ztl_info", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("ztlPath"));
               ZENTHO_ARG(author, c.args.optional<std::string>("author"));
               ZENTHO_ARG(description, c.args.optional<std::string>("description"));
               // Here too an absent author or description arrives as nullopt and an empty one as
               // "", and the worker can treat the two differently.
               return status_reply(files::update_ztl_info(path, author, description));
             }});

  // ---- library: reorder, rename, delete, move, export ----
  table.add({"organize_ztl", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("path"));
               ZENTHO_ARG(index, c.args.required<std::uint64_t>("index"));
               ZENTHO_ARG(action, c.args.required<std::string>("action"));
               // Optional because one command serves several actions; whether the chosen action
               // needs a new title is decided in organize_ztl.
               ZENTHO_ARG(new_title, c.args.optional<std::string>("newTitle"));
               ZENTHO_ARG(expected, c.args.optional<std::string>("expectedTitle"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               // new_title and expected are both optional strings side by side, so the compiler
               // would accept them in the wrong order.
               return status_reply(files::organize_ztl(path, index, action, new_title, expected, *gi));
             }});
  table.add({"move_ztl_entry", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(vp, c.args.required<std::string>("virtualPath"));
               ZENTHO_ARG(action, c.args.required<std::string>("action"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               auto r = files::move_ztl_entry(vp, action, *gi);
               if (!r) return Reply::fail(r.error());
               return Reply::ok(*r);
             }});
  table.add({"export_ztl_games", Mode::Task, [](CommandContext& c) {
               // The whole list is decoded before the first game is exported: one malformed item
               // refuses the call with nothing written.
               ZENTHO_ARG(items, c.args.required<std::vector<files::ExportZtlGameRequest>>("items"));
               ZENTHO_ARG(unique, c.args.required<bool>("unique"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               // There is no failure branch after the arguments: whatever export_ztl_games reports
               // goes out as a successful reply, so the caller must read the outcome from the
               // JSON.
               return Reply::ok_ordered(files::export_ztl_games(items, unique, *gi));
             }});

  // ---- adding and moving games into libraries (blocking pool) ----
  table.add({"add_in_ztl", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("ztlPath"));
               ZENTHO_ARG(file, c.args.required<std::string>("filePath"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               // One file is a batch of one, so both add commands share the same worker and its
               // rules. The count that the batch command asks for is left out here.
               return run_blocking(c, [path, file, gi] {
                 return status_reply(files::add_in_ztl_batch(path, {file}, *gi));
               });
             }});
  table.add({"add_in_ztl_batch", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("ztlPath"));
               ZENTHO_ARG(files_, c.args.required<std::vector<std::string>>("filePaths"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               // Answers the number of games added (a PGN file can hold many).
               return run_blocking(c, [path, files_, gi] {
                 // Filled in by the worker through the pointer. It is sent only on success; a
                 // failed batch answers with the error text alone, without saying how many games
                 // were counted until then.
                 std::uint64_t games = 0;
                 if (auto st = files::add_in_ztl_batch(path, files_, *gi, &games); !st) return Reply::fail(st.error());
                 return Reply::ok(Json(games));
               });
             }});
  table.add({"move_in_ztl_batch", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(target, c.args.required<std::string>("targetZtlPath"));
               // Each source may be in the array or the object form, since every element goes
               // through the MoveZtlSource decoder above.
               ZENTHO_ARG(sources, c.args.required<std::vector<files::MoveZtlSource>>("sources"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               return run_blocking(c, [target, sources, gi] {
                 return status_reply(files::move_in_ztl_batch(target, sources, *gi));
               });
             }});

  // ---- folder to library ----
  auto emitter = [](AppHandle& app) {
    // The worker hands over ordered JSON while the event sink is given a Json, hence the trip
    // through text. The callback reports success once the event is handed over, so sending an
    // event gives the worker no reason to stop. It refers to app, which must outlive it.
    return [&app](const nlohmann::ordered_json& payload) -> Status {
      app.events->emit_all("app_event", Json::parse(payload.dump()));
      return ok_status();
    };
  };
  // "app_event" {kind: "progress", task: "toZtl", done, total} over the files of all the
  // folders of one call, at most every 200 ms and at the end.
  auto folder_progress = [](AppHandle& app, std::size_t folder, std::size_t folders) {
    // Made anew for each callback, so every folder of a batch starts its own 200 ms interval and
    // its first report is not held back by the last one of the folder before.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    return [&app, last, folder, folders](std::size_t done, std::size_t total) {
      auto now = std::chrono::steady_clock::now();
      // Reports of 10, 11 and 12 out of 40 at 0, 90 and 205 ms send 10 and 12. A report with done
      // equal to total passes whatever the time.
      if (done != total && now - *last < std::chrono::milliseconds(200)) return;
      *last = now;
      // folder and folders place the counts within the batch: while the second of three folders is
      // converted, the event carries folder 2 and folders 3.
      Json payload = {{"kind", "progress"}, {"task", "toZtl"}, {"done", done}, {"total", total},
                      {"folder", folder}, {"folders", folders}};
      app.events->emit_all("app_event", payload);
    };
  };
  // Both helpers are captured by copy because the table keeps this handler after
  // register_library_commands has returned and its locals are gone.
  table.add({"folder_to_ztl", Mode::Task, [emitter, folder_progress](CommandContext& c) {
               ZENTHO_ARG(folder, c.args.required<std::string>("folderPath"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               // A single conversion reports itself as folder 1 of 1, so the page can handle its
               // events like those of a batch.
               auto r = files::folder_to_ztl_worker(folder, *gi, emitter(c.app), folder_progress(c.app, 1, 1));
               if (!r) return Reply::fail(r.error());
               return Reply::ok_ordered(files::folder_library_report_json(*r));
             }});
  table.add({"folder_to_ztl_batch", Mode::Task, [emitter, folder_progress](CommandContext& c) {
               ZENTHO_ARG(folders, c.args.required<std::vector<std::string>>("folderPaths"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               nlohmann::ordered_json out = nlohmann::ordered_json::array();
               // Folders are converted one after the other, in the order given. An empty list
               // skips the loop and answers an empty array.
               for (std::size_t i = 0; i < folders.size(); ++i) {
                 auto r = files::folder_to_ztl_worker(folders[i], *gi, emitter(c.app),
                                                      folder_progress(c.app, i + 1, folders.size()));
                 // The first failure ends the batch. If B fails among A, B and C, then A has
                 // already been converted, C is not started, and the reply holds only B's error,
                 // without A's report.
                 if (!r) return Reply::fail(r.error());
                 out.push_back(files::folder_library_report_json(*r));
               }
               return Reply::ok_ordered(out);
             }});

  // ---- batch delete ----
  table.add({"batch_delete", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(paths, c.args.required<std::vector<std::string>>("filePaths"));
               // Both lists are required, so a caller that deletes only files still sends an empty
               // ztlGames, and the other way round.
               ZENTHO_ARG(games, c.args.required<std::vector<files::ZtlGamesDelete>>("ztlGames"));
               ZENTHO_ARG(gi, c.args.state<files::GameIndex>("state"));
               auto root = record_root(c);
               if (!root) return Reply::fail(root.error());
               // Files and games go to one worker call with one status, so the reply does not list
               // results item by item.
               return status_reply(files::batch_delete(paths, games, *root, *gi));
             }});

  // ---- small file commands (main thread) ----
  table.add({"create_folder", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("path"));
               ZENTHO_ARG(name, c.args.required<std::string>("name"));
               auto root = record_root(c);
               if (!root) return Reply::fail(root.error());
               // The record root goes along with the requested path, so the worker can relate the
               // new folder to it.
               return status_reply(files::create_folder(path, name, *root));
             }});
  table.add({"reveal_in_folder", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("path"));
               return status_reply(files::reveal_in_folder(path));
             }});
  table.add({"get_resource_root", Mode::Main, [](CommandContext& c) {
               auto base = resource_base(c);
               if (!base) return Reply::fail(base.error());
               return Reply::ok(files::resource_root_text(*base));
             }});
  table.add({"get_files", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("path"));
               auto base = resource_base(c);
               // Puts a prefix before the reason that get_resource_root sends bare: here the page
               // sees "Error resolving image path: 无法确定资源目录".
               if (!base) return Reply::fail("Error resolving image path: " + base.error());
               auto r = files::get_files(*base, path);
               if (!r) return Reply::fail(r.error());
               return Reply::ok(std::move(*r));
             }});
  table.add({"save_file_to_disk", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("path"));
               // Decoded in full before the write, so a bad byte list leaves the target file
               // untouched.
               ZENTHO_ARG(bytes, c.args.required<Bytes>("bytes"));
               return status_reply(files::save_file_to_disk(path, bytes));
             }});
  table.add({"create_ubb", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(info, c.args.required<records::ChessInfo>("info"));
               // Only builds the text and returns it to the caller; this handler does not put it
               // on the clipboard.
               auto text = files::create_ubb(std::move(info));
               return text ? Reply::ok(*text) : Reply::fail(text.error());
             }});

  // ---- neighbouring game ----
  table.add({"get_neighbor_chess_file", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(current, c.args.required<std::string>("currentPath"));
               // Signed, unlike the indexes of the other library commands, and so is delta, which
               // can therefore point backwards as well as forwards. Both have the same type, so
               // their order in the call below matters.
               ZENTHO_ARG(index, c.args.required<std::int32_t>("index"));
               ZENTHO_ARG(delta, c.args.required<std::int32_t>("delta"));
               auto r = files::get_neighbor_chess_file(current, index, delta);
               if (!r) return Reply::fail(r.error());
               return Reply::binary(std::move(*r));
             }});
}

}  // namespace zentho::app
