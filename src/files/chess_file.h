#pragma once
// Opening record files by path, and the path and name rules that every file command shares:
// extensions, virtual paths of games inside a ztl library, the CBL write guard, the names
// users give record files, natural ordering and size texts.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/regular_file.h"
#include "common/result.h"
#include "records/chess_info.h"
#include "records/file_zt.h"
#include "records/game_draft.h"

namespace zentho::files {

namespace fs = std::filesystem;
using records::ChessInfo;
using records::ZtV1;

// Size caps for whole-file reads of outside data.
inline constexpr std::uintmax_t kMaxRecordFileBytes = 64u << 20;   // one game file
inline constexpr std::uintmax_t kMaxTextFileBytes = 16u << 20;     // PGN / DhtmlXQ text

// Every reader of outside files opens them through this one helper (regular files only, no
// path with a NUL): see common/regular_file.h.
using zentho::open_regular_file;
using zentho::path_has_nul;
using zentho::UniqueFile;

// The message of an operating-system failure: "<description> (os error <code>)".
std::string os_error_text(int code);

// The whole file, refused above `cap` bytes. The error is the system's text.
Result<std::vector<std::uint8_t>> read_file_bytes(const fs::path& path, std::uintmax_t cap);

// A path as UTF-8 text for messages (invalid sequences replaced).
std::string path_text(const fs::path& path);

// One game file read by its lower-case extension (zt, xqf, cbr, pgn, dxq, and html, htm or
// txt holding a DhtmlXQ record).
Result<ChessInfo> load_game_file_by_ext(const fs::path& path);

// Text files read for the DhtmlXQ records they hold: dxq, and saved web pages and texts
// (html, htm, txt) with a record among other text.
bool is_dhtmlxq_text_ext(std::string_view ext);
// The first DhtmlXQ record of the text of such a file (`ext` lower-case, `shown` the path for
// messages): its first "[DhtmlXQ]…[/DhtmlXQ]" block wherever it stands, else (dxq, or a text
// with bare DhtmlXQ tags) the whole text. An html/htm/txt text without any record gives
// "文件中没有 DhtmlXQ 棋谱: {shown}"; a record that does not read "DXQ 内容解析失败: {shown}".
Result<ChessInfo> parse_dhtmlxq_file_text(const std::string& text, std::string_view ext, const std::string& shown);
// The same game in the readers' compact form (the game-opening answer is written from it).
Result<records::GameDraft> parse_dhtmlxq_file_draft(const std::string& text, std::string_view ext,
                                                    const std::string& shown);
// How many DhtmlXQ records the file holds (0 when it cannot be read or is no such file).
std::size_t count_dhtmlxq_records_in_file(const fs::path& path);
// Whole .zt file decoded; "读取文件失败: {}" when it cannot be read.
Result<ZtV1> load_zt_file(const fs::path& path);
// Whole .cbr file as a game; nothing on any failure.
std::optional<ChessInfo> load_cbr_file(const fs::path& path);

// Whole text file decoded by its byte-order mark, else by the detected character set.
Result<std::string> read_text_file_any_encoding(const fs::path& path);
// The decoding step alone; never fails (malformed bytes become U+FFFD).
std::string decode_text_any_encoding(std::span<const std::uint8_t> bytes);

// The extension of the file name, lower-cased; nothing without one or when it is no UTF-8.
std::optional<std::string> path_ext_lower(const fs::path& path);
// Exactly three bytes equal to `three` with ASCII letters folded.
bool ext_eq_ignore_case(std::string_view ext, std::string_view three);
// The text without a leading "\\?\".
std::string strip_verbatim_prefix(std::string_view text);

// Refuses a write at or below a .cbl file.
Status reject_cbl_write_path(const fs::path& path);

// Virtual path of a library entry: library path, "\", title, optional ".zt".
// The one split of such texts: at the last backslash; nothing without one.
std::optional<std::pair<std::string, std::string>> split_at_last_backslash(std::string_view text);
bool is_ztl_virtual_path(std::string_view text);
// (library path, title) after the verbatim prefix is removed; nothing when the text has no
// backslash or its library part does not end in ".ztl" (any case).
std::optional<std::pair<std::string, std::string>> ztl_virtual_path_parts(std::string_view text);
// The title part without one trailing ".zt" (these three lower-case bytes).
std::string_view strip_zt_suffix(std::string_view title);

// Control characters or one of < > : " / \ | ? *.
bool has_forbidden_name_char(std::string_view text);

// The one rule for every name a command makes (a record file, a folder, a library, a game
// downloaded from the web, a record written beside a GIF, an installed skin): not blank, no
// control character (line breaks included) or one of < > : " / \ | ? *, not beginning with a
// dot (a hidden file; "." and ".."), not ending with a dot or a blank, and not a device name
// (CON, PRN, AUX, NUL, COM1–COM9, LPT1–LPT9 in any case, alone or before a dot). Refusal:
// kBadNameText; a name holding a NUL gets the NUL refusal of paths.
inline constexpr const char* kBadNameText = "名称不能为空，不能含路径符号、控制字符或保留名称，不能以点开头或以点、空格结尾";
Status check_new_name(std::string_view name);
// The rule for the name of a record file: check_new_name on the file name and on the name
// without its last extension.
Status check_record_file_name(const fs::path& path);
// A name from outside text (a page title, a competition, a skin) made to pass check_new_name:
// sanitize_file_name, then control characters and leading dots become "_", trailing dots and
// blanks go, a device name gets a leading "_"; nothing left: "未命名棋谱".
std::string safe_file_name(std::string_view text);

// "512 B", "1.5 KB", "1 MB".
std::string format_file_size(std::uint64_t bytes);

// Natural order of file names: digit runs compare as numbers, white space is skipped.
std::weak_ordering natural_name_cmp(std::string_view a, std::string_view b);

}  // namespace zentho::files
