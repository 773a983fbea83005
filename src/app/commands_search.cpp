// Commands of the game search: search_all_files (MessagePack) and search_files (JSON, paged,
// or a plain search of file names).
#include <exception>

#include "app/commands.h"
#include "app/index_setup.h"
#include "files/folder_tree.h"
#include "index/search.h"

namespace zentho::app {

// Lets c.args.required read a whole condition object. What counts as valid is decided by
// parse_search_conditions alone, so both search commands accept the same input.
template <>
struct ArgDecoder<index::SearchConditions> {
  static Result<index::SearchConditions> decode(const Json& v) { return index::parse_search_conditions(v); }
};

namespace {

// The sync message must reach the page unchanged, because it is compared and recognised as a whole
// text. Other errors get the library name, a space and kSearchFailed put in front.
std::string search_failure(std::string_view display) {
  // Our own words, unwrapped: the page recognises them and offers the sync that mends it.
  if (display == index::kIndexNeedsSync) return std::string(display);
  return std::string(index::kSearchLibrary) + " " + index::kSearchFailed + std::string(display);
}

// Runs a search body; an escaping exception is answered as a system error.
template <class F>
Reply guarded(F&& body) {
  // The body runs at once on the calling thread, so callers may capture their locals by reference.
  // A Reply it returns, failed or not, passes through untouched; a thrown object that is not a
  // std::exception has no text of its own and gets a fixed one.
  try {
    return body();
  } catch (const std::exception& e) {
    return Reply::fail(search_failure(index::system_error_display(e.what())));
  } catch (...) {
    return Reply::fail(search_failure(index::system_error_display("search task failed")));
  }
}

}  // namespace

void register_search_commands(CommandTable& table) {
  table.add({"search_all_files", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(conditions, c.args.required<index::SearchConditions>("conditions"));
               auto state = c.app.states.get<index::GameIndexState>();
               if (!state) return Reply::fail(kIndexNotReady);
               // The task owns copies of the state pointer and the conditions, so it needs nothing
               // from this handler's frame and the index state stays alive until the search ends.
               return run_blocking(c, [state, conditions] {
                 return guarded([&] {
                   // A default HitRequest is passed because this command takes no page arguments;
                   // search_files builds its request from page and pageSize instead.
                   auto r = index::run_index_search(*state, conditions, index::HitRequest{});
                   if (!r) return Reply::fail(search_failure(r.error()));
                   std::vector<std::uint8_t> bytes;
                   // Encoding has its own try so that its failure carries kEncodeFailed. Without
                   // it, guarded would report it as a failed search.
                   try {
                     bytes = index::search_result_msgpack(*r);
                   } catch (const std::exception& e) {
                     return Reply::fail(std::string(index::kEncodeFailed) + e.what());
                   }
                   return Reply::binary(Bytes(bytes.begin(), bytes.end()));
                 });
               });
             }});
  table.add({"search_files", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(current_path, c.args.required<std::string>("currentPath"));
               ZENTHO_ARG(conditions, c.args.required<index::SearchConditions>("conditions"));
               ZENTHO_ARG(page, c.args.optional<std::uint64_t>("page"));
               ZENTHO_ARG(page_size, c.args.optional<std::uint64_t>("pageSize"));
               ZENTHO_ARG(indexed_only, c.args.optional<bool>("indexedOnly"));
               // The conditions and the flag together pick the road; an absent indexedOnly counts
               // as false. The index road does not use currentPath.
               if (index::uses_index_search(conditions, indexed_only.value_or(false))) {
                 auto state = c.app.states.get<index::GameIndexState>();
                 if (!state) return Reply::fail(kIndexNotReady);
                 return run_blocking(c, [state, conditions, page, page_size] {
                   return guarded([&] {
                     // An unusable page and pageSize pair is refused here, before the search is
                     // run.
                     auto req = index::page_request(page, page_size);
                     if (!req) return Reply::fail(search_failure(req.error()));
                     auto r = index::run_index_search(*state, conditions, *req);
                     if (!r) return Reply::fail(search_failure(r.error()));
                     return Reply::ok_ordered(index::search_result_json(*r));
                   });
                 });
               }
               // Without a query there is nothing to match names against, so the answer is an
               // empty result and not an error. This comes before the path check, so even a
               // relative currentPath succeeds here.
               if (!conditions.query) return Reply::ok_ordered(index::search_result_json({}));
               std::filesystem::path dir;
               // A given path must be absolute, since a relative one would depend on the process's
               // working directory. An empty path selects the game folder under the program's
               // resources.
               if (!current_path.empty()) {
                 dir = std::filesystem::path(current_path);
                 if (!dir.is_absolute()) return Reply::fail("Search path must be absolute");
               } else {
                 auto res = resource_dir();
                 if (!res) return Reply::fail("Failed to resolve resource path: " + res.error());
                 dir = *res / "resources" / "棋谱";
               }
               std::string query = *conditions.query;
               return run_blocking(c, [dir, query] {
                 // This road does not use guarded, because its errors are not index errors and
                 // must not get the search library's lead text.
                 try {
                   index::SearchResult r;
                   if (auto st = files::search_game_files(dir, query, r.files); !st)
                     return Reply::fail("Error during file search: " + st.error());
                   // The name search is not paged: page and pageSize play no part here, and the
                   // total is simply the number of files found.
                   r.total_count = r.files.size();
                   return Reply::ok_ordered(index::search_result_json(r));
                 } catch (const std::exception& e) {
                   return Reply::fail(std::string("Task panicked: ") + e.what());
                 }
               });
             }});
}

}  // namespace zentho::app
