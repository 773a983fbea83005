// Opening record files by path, and the shared path and name rules.

#include "common/utf8.h"
#include "files/chess_file.h"
#include "files/pgn_games.h"
#include "records/file_cbl.h"
#include "records/legacy_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <uchardet.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include <sys/stat.h>

#include "records/file_cbr.h"
#include "records/file_pgn.h"
#include "records/file_ubb.h"
#include "records/file_xqf.h"
#include "records/game_node.h"

namespace zentho::files {

namespace {

// Decodes UTF-8 into code points; a malformed byte becomes U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  // Reserving one slot per input byte is enough, since each code point or replacement pushed uses
  // up at least one byte.
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length: 0xE4 shifted right by 4 is 14, so
    // three bytes. A stray continuation byte such as 0x80 fits no pattern and gets 0, which counts
    // as malformed.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text must fail here, before the loop below reads past
    // the view.
    bool ok = n != 0 && i + n <= s.size();
    char32_t cp = 0;
    if (ok) {
      cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
      for (std::size_t k = 1; k < n && ok; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (c & 0x3F);
      }
      // Correct continuation bytes are not enough: overlong forms (C0 80 would decode to 0),
      // surrogates and values above U+10FFFF are malformed too.
      if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                 (cp >= 0xD800 && cp <= 0xDFFF)))
        ok = false;
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Only one byte is skipped, so a valid character right after a broken lead byte survives: E4
      // 41 gives U+FFFD and then "A". A cut-off E4 BD gives two U+FFFD.
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

bool utf8_ok(std::string_view s) { return zentho::is_valid_utf8(s); }

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return utf8_ok(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Bytes in `charset` to UTF-8; malformed input becomes U+FFFD.
std::optional<std::string> convert_to_utf8(std::span<const std::uint8_t> bytes, const char* charset) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(charset, &status);
  if (U_FAILURE(status) || !conv) return std::nullopt;
  // From here the converter is closed on each way out, including the failure returns below.
  std::unique_ptr<UConverter, void (*)(UConverter*)> guard(conv, ucnv_close);
  // Substitute U+FFFD for malformed and unmapped input.
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  icu::UnicodeString text;
  const char* src = reinterpret_cast<const char*>(bytes.data());
  const char* end = src + bytes.size();
  std::vector<UChar> buffer(64 * 1024);
  status = U_ZERO_ERROR;
  while (true) {
    UChar* target = buffer.data();
    // The whole input is offered with the flush flag set, so a sequence cut off at the end is
    // treated as malformed instead of being held back for more input. The call advances src, and
    // the next round goes on from there.
    ucnv_toUnicode(conv, &target, buffer.data() + buffer.size(), &src, end, nullptr, true, &status);
    text.append(buffer.data(), static_cast<int32_t>(target - buffer.data()));
    // A full buffer is no failure: its text is already appended. The status must be cleared,
    // because ICU functions do nothing when they are handed a failing one.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      status = U_ZERO_ERROR;
      continue;
    }
    break;
  }
  if (U_FAILURE(status)) return std::nullopt;
  // ICU substitutes U+001A for some legacy converters; the text shows U+FFFD instead.
  text.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x1A)), icu::UnicodeString(static_cast<UChar>(0xFFFD)));
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The detector's name for the character set, in its own spelling; empty when it has no guess or
// could not be created.
std::string detect_charset(std::span<const std::uint8_t> bytes) {
  uchardet_t ud = uchardet_new();
  if (!ud) return {};
  uchardet_handle_data(ud, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  uchardet_data_end(ud);
  const char* cs = uchardet_get_charset(ud);
  // The name belongs to the detector, so it is copied before the detector is deleted.
  std::string out = cs ? cs : "";
  uchardet_delete(ud);
  return out;
}

// The root locale keeps the result independent of the user's language; under Turkish rules "I"
// would not become "i".
std::string lower_unicode(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Folds only the bytes A to Z. Bytes of multi-byte UTF-8 characters pass unchanged and the length
// stays the same.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool valid_utf8_text(std::string_view s) { return utf8_ok(s); }

}  // namespace

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// For display only: once a byte has been replaced by U+FFFD, the text no longer names the file,
// and two different paths can give the same text. Open files with the original path.
std::string path_text(const fs::path& path) {
  const std::string& native = path.native();
  if (valid_utf8_text(native)) return native;
  std::string out;
  for (char32_t cp : code_points(native)) {
    icu::UnicodeString u(static_cast<UChar32>(cp));
    u.toUTF8String(out);
  }
  return out;
}

Result<std::vector<std::uint8_t>> read_file_bytes(const fs::path& path, std::uintmax_t cap) {
  auto opened = open_regular_file(path);
  if (!opened) return Err{opened.error()};
  std::FILE* f = opened->get();
  std::vector<std::uint8_t> out;
  // Room for the whole file at once (a large record is not copied as the buffer grows); the
  // reading still stops at its end, whatever the size said.
  if (struct stat st{}; ::fstat(::fileno(f), &st) == 0 && st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) <= cap)
    out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[64 * 1024];
  while (true) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n > 0) {
      // The check comes before the insertion, so the result never holds more than the cap; a file
      // of exactly the cap is accepted. It also catches a file that grew after its size was taken.
      if (out.size() + n > cap)
        return Err{"文件过大（上限 " + std::to_string(cap >> 20) + " MiB）"};
      out.insert(out.end(), buf, buf + n);
    }
    // A short read means either the end of the file or an error, and only ferror tells them apart.
    // EIO stands in when the failure left errno at 0.
    if (n < sizeof buf) {
      if (std::ferror(f)) return Err{os_error_text(errno ? errno : EIO)};
      break;
    }
  }
  return out;
}

// The order decides the result: a byte-order mark wins and is removed, then bytes that are valid
// UTF-8 are taken as they are, and only the rest goes to the detector, whose guess can be wrong
// for short texts.
std::string decode_text_any_encoding(std::span<const std::uint8_t> bytes) {
  auto rest = [&](std::size_t n) { return bytes.subspan(n); };
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    // Valid UTF-8 after the mark converts to itself, unless it holds U+001A (shown as U+FFFD).
    const auto text = rest(3);
    // This shortcut has to agree with convert_to_utf8, which turns each U+001A into U+FFFD; a text
    // holding that byte therefore takes the slower way.
    if (is_valid_utf8(text) && std::memchr(text.data(), 0x1A, text.size()) == nullptr)
      return std::string(reinterpret_cast<const char*>(text.data()), text.size());
    return convert_to_utf8(text, "UTF-8").value_or(std::string());
  }
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
    return convert_to_utf8(rest(2), "UTF-16LE").value_or(std::string());
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
    return convert_to_utf8(rest(2), "UTF-16BE").value_or(std::string());
  // Plain ASCII ends here as well, so it never depends on a guess.
  if (is_valid_utf8(bytes)) return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Legacy text: the detector chooses among the encodings record files come in; anything else
  // it may guess for a short Chinese text (a Latin or Cyrillic code page) is read as the GBK
  // family, with its superset GB18030.
  std::string guess = ascii_lower(detect_charset(bytes));
  if (guess == "big5" || guess == "euc-tw" || guess == "utf-16le" || guess == "utf-16be" || guess == "utf-32le" ||
      guess == "utf-32be") {
    // When ICU cannot convert from the guessed set, control falls through to GB18030 instead of
    // giving up.
    if (auto text = convert_to_utf8(bytes, guess.c_str())) return *text;
  }
  return convert_to_utf8(bytes, "GB18030").value_or(std::string());
}

Result<std::string> read_text_file_any_encoding(const fs::path& path) {
  auto bytes = read_file_bytes(path, kMaxTextFileBytes);
  if (!bytes) return Err{bytes.error()};
  return decode_text_any_encoding(*bytes);
}

Result<ZtV1> load_zt_file(const fs::path& path) {
  auto bytes = read_file_bytes(path, kMaxRecordFileBytes);
  if (!bytes) return Err{"读取文件失败: " + bytes.error()};
  return records::decode_zt_bytes(*bytes);
}

// The reason for a failure is dropped at each step, so load_game_file_by_ext can only report that
// the file could not be parsed.
std::optional<ChessInfo> load_cbr_file(const fs::path& path) {
  auto bytes = read_file_bytes(path, kMaxRecordFileBytes);
  if (!bytes) return std::nullopt;
  auto game = records::parse_cbr_bytes(*bytes);
  if (!game) return std::nullopt;
  auto moves = records::tree_to_moves(game->tree, true);
  if (!moves) return std::nullopt;
  return records::chess_info_from_header(game->header, std::move(*moves));
}

// The extension alone picks the reader; the content is not probed, so a PGN text named .xqf fails
// as XQF. A name without a usable extension is refused before the file is opened.
Result<ChessInfo> load_game_file_by_ext(const fs::path& path) {
  const std::string shown = path_text(path);
  auto ext = path_ext_lower(path);
  if (!ext) return Err{"文件缺少有效后缀: " + shown};
  if (*ext == "zt") {
    auto zt = load_zt_file(path);
    if (!zt) return Err{"加载 ZT 文件失败: " + zt.error()};
    return records::zt_to_chess_info(*zt);
  }
  if (*ext == "xqf") {
    auto bytes = read_file_bytes(path, kMaxRecordFileBytes);
    if (!bytes) return Err{"解析 XQF 失败: 读取 XQF 文件失败 (" + shown + "): " + bytes.error()};
    auto game = records::parse_xqf_bytes(*bytes);
    if (!game) return Err{"解析 XQF 失败: " + game.error()};
    auto moves = records::tree_to_moves(game->tree, false);
    if (!moves) return Err{"解析 XQF 失败: 棋谱数据转换失败 (" + shown + "): " + moves.error()};
    return records::chess_info_from_xqf(game->header, std::move(*moves));
  }
  if (*ext == "cbr") {
    auto info = load_cbr_file(path);
    if (!info) return Err{"无法解析 CBR 库文件: " + shown};
    return std::move(*info);
  }
  if (*ext == "pgn") {
    auto text = read_text_file_any_encoding(path);
    if (!text) return Err{"读取 PGN 失败: " + text.error()};
    // A text holding several games opens as its first game.
    auto info = records::parse_pgn_text(split_pgn_games(*text).front());
    if (!info) return Err{"PGN 格式错误: " + info.error()};
    return std::move(*info);
  }
  if (is_dhtmlxq_text_ext(*ext)) {
    auto text = read_text_file_any_encoding(path);
    if (!text) return Err{"读取 DXQ 失败: " + text.error()};
    return parse_dhtmlxq_file_text(*text, *ext, shown);
  }
  return Err{"不支持的文件类型: ." + *ext};
}

// The comparison is exact, so callers pass the extension already lower-cased, as path_ext_lower
// returns it.
bool is_dhtmlxq_text_ext(std::string_view ext) { return ext == "dxq" || ext == "html" || ext == "htm" || ext == "txt"; }

Result<records::GameDraft> parse_dhtmlxq_file_draft(const std::string& text, std::string_view ext,
                                                    const std::string& shown) {
  const bool page = ext == "html" || ext == "htm";
  auto blocks = records::find_dhtmlxq_blocks(text);
  // Without a block the whole text is the record. The next test refuses that for html, htm and txt
  // unless a "[DhtmlXQ" tag occurs somewhere; a dxq file goes on either way and fails at the
  // parser if it holds no record.
  std::string_view record = text;
  if (!blocks.empty()) record = blocks.front();
  else if (ext != "dxq" && text.find("[DhtmlXQ") == std::string::npos) return Err{"文件中没有 DhtmlXQ 棋谱: " + shown};
  // A page's record may carry its HTML (line breaks as <br>, escaped characters); a text
  // file's is read as it stands first.
  std::optional<records::GameDraft> draft;
  if (!page) draft = records::read_ubb_draft(record);
  // A page is read only after its HTML is resolved. A dxq or txt record gets this second try only
  // when the plain reading failed and it contains "<", the sign that markup may have been saved
  // with it.
  if (!draft && (page || record.find('<') != std::string_view::npos))
    draft = records::read_ubb_draft(records::dhtmlxq_from_html(record));
  if (!draft) return Err{"DXQ 内容解析失败: " + shown};
  return std::move(*draft);
}

Result<ChessInfo> parse_dhtmlxq_file_text(const std::string& text, std::string_view ext, const std::string& shown) {
  auto draft = parse_dhtmlxq_file_draft(text, ext, shown);
  if (!draft) return Err{draft.error()};
  return draft->to_chess_info();
}

// Other extensions answer 0 before the file is opened; for the rest the whole text is read and
// decoded on each call.
std::size_t count_dhtmlxq_records_in_file(const fs::path& path) {
  auto ext = path_ext_lower(path);
  if (!ext || !is_dhtmlxq_text_ext(*ext)) return 0;
  auto text = read_text_file_any_encoding(path);
  if (!text) return 0;
  return records::find_dhtmlxq_blocks(*text).size();
}

// Only the last extension counts: "a.b.ZT" gives "zt". A name that merely begins with a dot, such
// as ".zt", has none, and "a." leaves a lone dot, which counts as none.
std::optional<std::string> path_ext_lower(const fs::path& path) {
  fs::path ext = path.filename().extension();
  const std::string& s = ext.native();
  if (s.size() <= 1) return std::nullopt;
  std::string_view e = std::string_view(s).substr(1);
  if (!valid_utf8_text(e)) return std::nullopt;
  return lower_unicode(e);
}

bool ext_eq_ignore_case(std::string_view ext, std::string_view three) {
  return ext.size() == 3 && three.size() == 3 && ascii_lower(ext) == ascii_lower(three);
}

std::string strip_verbatim_prefix(std::string_view text) {
  if (text.size() >= 4 && text.substr(0, 4) == "\\\\?\\") return std::string(text.substr(4));
  return std::string(text);
}

// Checks the path itself and then each parent, so both "/r/a.cbl" and "/r/a.cbl/game.zt" are
// refused. A real folder whose name ends in .cbl is allowed, and the walk goes on above it.
Status reject_cbl_write_path(const fs::path& path) {
  fs::path cur = path;
  while (!cur.empty()) {
    const std::string ext = cur.filename().extension().native();
    if (ext.size() == 4 && ext_eq_ignore_case(std::string_view(ext).substr(1), "cbl")) {
      std::error_code ec;
      // The error-code overload does not throw. A path that does not exist is no directory either,
      // so creating a new .cbl file is refused too.
      if (!fs::is_directory(cur, ec))
        return Err{"CBL 棋库只读，不能保存或修改库内棋谱；请另存为独立棋谱或转换为 ZTL"};
    }
    fs::path parent = cur.parent_path();
    // The parent of the root is the root itself, and without this test an absolute path would loop
    // forever. A relative path ends by becoming empty.
    if (parent == cur) break;
    cur = std::move(parent);
  }
  return ok_status();
}

std::optional<std::pair<std::string, std::string>> split_at_last_backslash(std::string_view text) {
  std::size_t p = text.rfind('\\');
  if (p == std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(text.substr(0, p)), std::string(text.substr(p + 1)));
}

bool is_ztl_virtual_path(std::string_view text) {
  std::string s = ascii_lower(strip_verbatim_prefix(text));
  std::size_t p = s.find(".ztl\\");
  // The 5 is the length of ".ztl\": at least one byte must follow it, so "a.ztl\" alone is not the
  // path of a game.
  return p != std::string::npos && p + 5 < s.size();
}

// Removes one suffix only: "a.zt.zt" becomes "a.zt". The result is a view into the caller's text
// and must not outlive it.
std::string_view strip_zt_suffix(std::string_view title) {
  if (title.size() >= 3 && title.substr(title.size() - 3) == ".zt") title.remove_suffix(3);
  return title;
}

// "D:\x.ZTL\Game.zt" gives "D:\x.ZTL" and "Game". As the split is at the last backslash,
// "a.ztl\b\c" has the library part "a.ztl\b" and gives nothing. The title can be empty, for
// "a.ztl\".
std::optional<std::pair<std::string, std::string>> ztl_virtual_path_parts(std::string_view text) {
  std::string s = strip_verbatim_prefix(text);
  auto parts = split_at_last_backslash(s);
  if (!parts) return std::nullopt;
  const std::string& lib = parts->first;
  if (lib.size() < 4 || ascii_lower(std::string_view(lib).substr(lib.size() - 4)) != ".ztl") return std::nullopt;
  return std::pair<std::string, std::string>(lib, std::string(strip_zt_suffix(parts->second)));
}

bool has_forbidden_name_char(std::string_view text) {
  for (char32_t cp : code_points(text)) {
    // The ranges are tested on code points, not bytes: bytes 0x80 to 0x9F are ordinary parts of
    // Chinese characters in UTF-8, while U+0085 is a control character.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    switch (cp) {
      case U'<': case U'>': case U':': case U'"': case U'/': case U'\\': case U'|': case U'?': case U'*':
        return true;
      default: break;
    }
  }
  return false;
}

namespace {

// The part before the first dot, in upper case, is a device name of other systems.
bool reserved_device_name(std::string_view name) {
  // "nul.tar.gz" is cut to "nul" and so is reserved; a name without a dot is compared whole.
  // "COM10" passes, as only four-character port names match.
  std::string first(name.substr(0, name.find('.')));
  for (char& c : first)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (first == "CON" || first == "PRN" || first == "AUX" || first == "NUL") return true;
  return first.size() == 4 && (first.starts_with("COM") || first.starts_with("LPT")) && first[3] >= '1' &&
         first[3] <= '9';
}

// Follows the Unicode property, so the ideographic space U+3000 counts as blank too.
bool blank_code_point(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

bool ends_blank(std::string_view name) {
  auto cps = code_points(name);
  return !cps.empty() && blank_code_point(cps.back());
}

// True for an empty name as well, and check_new_name relies on that.
bool all_blank(std::string_view name) {
  for (char32_t cp : code_points(name))
    if (!blank_code_point(cp)) return false;
  return true;
}

}  // namespace

Status check_new_name(std::string_view name) {
  // Tested first, because a NUL is also a control character and would otherwise get the general
  // refusal.
  if (name.find('\0') != std::string_view::npos) return Err{path_nul_refusal(name)};
  // all_blank must stay in front: it stops the evaluation for an empty name, on which front() and
  // back() would be undefined.
  if (all_blank(name) || name.front() == '.' || name.back() == '.' || ends_blank(name) ||
      has_forbidden_name_char(name) || reserved_device_name(name))
    return Err{kBadNameText};
  return ok_status();
}

Status check_record_file_name(const fs::path& path) {
  const std::string name = path_text(path.filename());
  if (auto st = check_new_name(name); !st) return st;
  // The name without its last extension follows the rule too ("a .zt", "a..zt").
  const std::size_t dot = name.rfind('.');
  // For "a .zt" the full name passes, but "a " ends with a blank and is refused.
  if (dot != std::string::npos) return check_new_name(std::string_view(name).substr(0, dot));
  return ok_status();
}

std::string safe_file_name(std::string_view text) {
  std::vector<char32_t> cps = code_points(records::sanitize_file_name(text));
  // Control characters (C0, DEL and C1) become "_" like the nine path characters, and so do
  // leading dots: they would hide the file (and "." or ".." name no file at all).
  for (char32_t& cp : cps)
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) cp = U'_';
  // Stops at the first character that is no dot: "..a.b" becomes "__a.b", and "..." becomes "___"
  // before the trimming below could empty it.
  for (char32_t& cp : cps) {
    if (cp != U'.') break;
    cp = U'_';
  }
  while (!cps.empty() && (cps.back() == U'.' || blank_code_point(cps.back()))) cps.pop_back();
  std::string out;
  for (char32_t cp : cps) records::append_utf8(out, cp);
  // These two steps come after the trimming because it can create their cases: "CON ." shrinks to
  // "CON", which then becomes "_CON".
  if (all_blank(out)) out = "未命名棋谱";
  if (reserved_device_name(out)) out = "_" + out;
  return out;
}

std::string format_file_size(std::uint64_t n) {
  auto fmt = [](double x, const char* unit) {
    char buf[64];
    // The exact value decides, not the rounded one: 2048 bytes show as "2 KB", while 2047 bytes
    // show as "2.0 KB".
    if (x == std::floor(x))
      std::snprintf(buf, sizeof buf, "%.0f %s", x, unit);
    else
      std::snprintf(buf, sizeof buf, "%.1f %s", x, unit);
    return std::string(buf);
  };
  if (n <= 1023) return std::to_string(n) + " B";
  if (n <= 0xFFFFF) return fmt(static_cast<double>(n) / 1024.0, "KB");
  return fmt(static_cast<double>(n) / 1048576.0, "MB");
}

// Walks both names in step. Names that differ only in white space are equivalent, "a 1" and "a1"
// for example, so a caller that needs a fixed order for them must break the tie itself.
std::weak_ordering natural_name_cmp(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = code_points(a_text), b = code_points(b_text);
  auto ws = [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; };
  auto digit = [](char32_t c) { return c >= U'0' && c <= U'9'; };
  std::size_t i = 0, j = 0;
  while (true) {
    while (i < a.size() && ws(a[i])) ++i;
    while (j < b.size() && ws(b[j])) ++j;
    if (i >= a.size() && j >= b.size()) return std::weak_ordering::equivalent;
    if (i >= a.size()) return std::weak_ordering::less;
    if (j >= b.size()) return std::weak_ordering::greater;
    if (digit(a[i]) && digit(b[j])) {
      std::weak_ordering r = std::weak_ordering::equivalent;
      // A run with a leading zero is compared digit by digit from the left, like the digits after
      // a decimal point: "01" comes before "1", and "007" before "01". If one run is the beginning
      // of the other, the shorter comes first.
      if (a[i] == U'0' || b[j] == U'0') {
        while (true) {
          bool da = i < a.size() && digit(a[i]), db = j < b.size() && digit(b[j]);
          if (!da && !db) break;
          if (!da) return std::weak_ordering::less;
          if (!db) return std::weak_ordering::greater;
          if (a[i] != b[j]) return a[i] < b[j] ? std::weak_ordering::less : std::weak_ordering::greater;
          ++i;
          ++j;
        }
      } else {
        // Without leading zeros the longer run is the larger number, and the first differing digit
        // decides only between equal lengths. For "9" and "10" the first digits say greater, but
        // the left run ends first, so the answer is less. No number is built, so a run of any
        // length cannot overflow.
        while (true) {
          bool da = i < a.size() && digit(a[i]), db = j < b.size() && digit(b[j]);
          if (!da && !db) break;
          if (!da) return std::weak_ordering::less;
          if (!db) return std::weak_ordering::greater;
          if (r == std::weak_ordering::equivalent && a[i] != b[j])
            r = a[i] < b[j] ? std::weak_ordering::less : std::weak_ordering::greater;
          ++i;
          ++j;
        }
      }
      // Equal runs are both used up here, and the comparison goes on with the text after them.
      if (r != std::weak_ordering::equivalent) return r;
      continue;
    }
    // Other characters compare by code point, with case kept: "B" comes before "a".
    if (a[i] != b[j]) return a[i] < b[j] ? std::weak_ordering::less : std::weak_ordering::greater;
    ++i;
    ++j;
  }
}

}  // namespace zentho::files
