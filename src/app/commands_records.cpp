// Commands whose bodies are the game-records model: opening record files, legal targets,
// mate check, opening codes.
#include "app/commands.h"
#include "files/chess_file.h"
#include "files/load_games.h"
#include "records/chess_mate.h"
#include "records/chess_rules.h"
#include "records/ecco.h"

namespace zentho::app {

// This specialization has to stand before the first handler that decodes a ChessPieceInfo. Moved
// below get_point_and_eats, it would come after the use that needs it.
template <>
struct ArgDecoder<records::ChessPieceInfo> {
  static Result<records::ChessPieceInfo> decode(const Json& v) {
    return records::chess_piece_info_from_json(v);
  }
};

namespace {

// Takes the result by value so that the JSON can be moved into the reply and not copied.
Reply from_result(Result<Json> r) {
  if (!r) return Reply::fail(r.error());
  return Reply::ok(std::move(r).value());
}

}  // namespace

void register_records_commands(CommandTable& table) {
  table.add({"parse_file_content", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(paths, c.args.required<std::vector<std::string>>("paths"));
               auto r = files::parse_file_content(paths);
               if (!r) return Reply::fail(r.error());
               // The content leaves as a binary reply, not as JSON, and is moved because r is not
               // used again.
               return Reply::binary(std::move(r).value());
             }});
  // How many DhtmlXQ records a page or text file holds (the board says so when it opens the
  // first of several).
  table.add({"count_dhtmlxq_records", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("path"));
               // This count has no error branch: the number returned is the whole answer.
               // count_file_games below gets a result that may hold an error and has to test it
               // first.
               return Reply::ok(nlohmann::json(files::count_dhtmlxq_records_in_file(path)));
             }});
  table.add({"get_point_and_eats", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(pieces, c.args.required<std::vector<records::ChessPieceInfo>>("pieces"));
               ZENTHO_ARG(selected, c.args.required<records::ChessPieceInfo>("selected"));
               return from_result(records::get_point_and_eats(pieces, selected));
             }});
  table.add({"mate_check", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(fen, c.args.required<std::string>("fen"));
               ZENTHO_ARG(side, c.args.optional<std::string>("side"));
               ZENTHO_ARG(max_moves, c.args.optional<std::uint8_t>("maxMoves"));
               ZENTHO_ARG(exact, c.args.optional<bool>("exact"));
               // A missing exact means the same as false. side and maxMoves stay optional, so the
               // report can still tell "not given" from any given value.
               auto r = records::mate_check_report(fen, side, max_moves, exact.value_or(false));
               if (!r) return Reply::fail(r.error());
               return Reply::ok_ordered(*r);
             }});
  table.add({"ecco_lookup", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(code, c.args.optional<std::string>("code"));
               // code may be absent. The empty optional is passed on, and the lookup decides what
               // to answer for it.
               auto r = records::ecco_lookup(code);
               if (!r) return Reply::fail(r.error());
               return Reply::ok_ordered(*r);
             }});
  table.add({"count_file_games", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("path"));
               // The text is turned into a filesystem path here, whereas
               // count_dhtmlxq_records_in_file takes the string as it came.
               auto r = files::count_file_games(std::filesystem::path(path));
               if (!r) return Reply::fail(r.error());
               return Reply::ok(Json(*r));
             }});
}

}  // namespace zentho::app
