/*
 * Answers the chess record functions with fixed results: apart from two text functions that copy
 * their input, board_after_move, which returns its board, and remove_piece_at, which edits a list,
 * the bodies ignore their arguments and yield empty, zero, false, null or an error. No function
 * calls another and no state is kept, so calls may come in any order. Several of the same
 * functions, such as fen_to_pieces and regex_find, are also defined in chess_util.cpp, so one
 * program can link only one of the two files.
 */
#include "records/chess_board.h"
#include "records/chess_mate.h"
#include "records/chess_rules.h"
#include "records/chess_util.h"

namespace zentho::records {
std::optional<Board> parse_fen_board(std::string_view) { return std::nullopt; }
std::string board_to_fen(const Board&) { return {}; }
std::string piece_code_text(PieceCode) { return {}; }
std::uint64_t board_zobrist_hash(const Board&) { return 0; }
std::uint64_t zobrist_side_key() { return 0; }
// The result is a new string owning its characters, so it may outlive the text the view points
// into.
std::string normalize_whitespace(std::string_view t) { return std::string(t); }
std::optional<Board> board_with_both_kings(std::string_view) { return std::nullopt; }
TargetList piece_targets(const Board&, int) { return {}; }
bool is_attacked(const Board&, int, std::uint8_t) { return false; }
// True here, with no legal moves below, matches the header's rule for a side that has no king.
bool side_in_check(const Board&) { return true; }
MoveList legal_moves(const Board&) { return {}; }
int count_legal_moves(const Board&) { return 0; }
bool has_legal_move(const Board&) { return false; }
Board board_after_move(const Board& b, BoardMove) { return b; }
std::uint64_t perft(const Board&, int) { return 0; }
Result<ChessPieceInfo> chess_piece_info_from_json(const nlohmann::json&) { return Err{"todo"}; }
Result<nlohmann::json> get_point_and_eats(const std::vector<ChessPieceInfo>&, const ChessPieceInfo&) { return Err{"todo"}; }
// The counter taken by reference is never written, so the caller reads back the value it put in.
std::optional<MoveList> search_forced_mate(const Board&, std::uint8_t, bool, bool, bool, std::uint32_t&) { return std::nullopt; }
Result<nlohmann::json> mate_check_report(const std::string&, const std::optional<std::string>&, std::optional<std::uint8_t>, bool) { return Err{"todo"}; }
PieceList fen_to_pieces(std::string_view) { return {}; }
std::string pieces_to_fen(const PieceList&, char) { return {}; }
// The piece is copied out before the erase, which shifts the later pieces down one place: index 1
// of three returns the second piece and leaves the first and third. The index must be below the
// list's size, since an empty list has no piece to copy.
PieceInfo remove_piece_at(PieceList& p, std::size_t i) { auto r = p[i]; p.erase(p.begin() + static_cast<long>(i)); return r; }
void set_piece_point(PieceInfo&, std::uint8_t, std::uint8_t) {}
std::string square_to_iccs(int) { return {}; }
std::string move_to_iccs(int, int) { return {}; }
std::optional<IccsMove> parse_iccs_move(std::string_view) { return std::nullopt; }
std::string random_alnum(std::mt19937_64&, std::size_t) { return {}; }
std::string to_fullwidth_digits(std::string_view t) { return std::string(t); }
std::string extract_ecco_code(std::string_view) { return {}; }
std::string piece_name_zh(char, char) { return {}; }
std::string red_numeral(int) { return {}; }
std::string black_digit(int) { return {}; }
std::string file_number_text(char, int) { return {}; }
std::string side_number_text(char, int) { return {}; }
std::optional<std::string> chinese_move_notation(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, const PieceList&) { return std::nullopt; }
Result<int> parse_notation_number(std::string_view, bool) { return Err{"todo"}; }
const char* const CHINESE_MOVE_PATTERN = "";
const char* const ICCS_MOVE_PATTERN = "";
const char* const FEN_IN_TEXT_PATTERN = "";
// A null pattern goes with regex_find_all and regex_find below, which report no match without
// reading the pointer.
const pcre2_real_code_8* chinese_move_regex() { return nullptr; }
const pcre2_real_code_8* iccs_move_regex() { return nullptr; }
const pcre2_real_code_8* fen_in_text_regex() { return nullptr; }
std::vector<RegexMatch> regex_find_all(const pcre2_real_code_8*, std::string_view) { return {}; }
std::optional<RegexMatch> regex_find(const pcre2_real_code_8*, std::string_view, std::size_t) { return std::nullopt; }
}  // namespace zentho::records
