/*
 * Turns clipboard text, or a share link that an online service converts, into a game record. Both
 * entry points first insist on real text and report every failure as an error value. Local text
 * goes straight to the parser its kind selects. A share link is recognised, unwrapped and posted;
 * the JSON answer is then checked field by field, and its title and moves are wrapped in DhtmlXQ
 * markup so that the ordinary UBB parser builds the game.
 */
#include "webimport/paste.h"

#include <fmt/format.h>

#include <cstring>

#include "common/json_text.h"
#include "common/utf8.h"
#include "records/file_pgn.h"
#include "records/file_ubb.h"
#include "records/game_from_fen.h"
#include "records/result_text.h"
#include "update/http.h"
#include "webimport/web_config.h"
#include "webimport/web_text.h"

namespace zentho::webimport {

namespace {

using records::trim_unicode;

constexpr const char* kShareLinkKeys[] = {"QipuId", "QipuID", "qqchess_invite_qipu"};

// -1 marks a character that is no hex digit, which percent_pass tests before it combines two
// values.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass of percent-decoding; nothing when it replaced nothing.
std::optional<std::string> percent_pass(std::string_view in) {
  std::string out;
  bool replaced = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the text, so a "%" among the last two bytes is copied as it
    // stands. "%E5" gives 14 * 16 + 5 = 229, one byte of a longer UTF-8 sequence.
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
      replaced = true;
    } else {
      out += in[i];
    }
  }
  if (!replaced) return std::nullopt;
  return out;
}

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    // A zero length still advances one byte, so the loop ends on malformed input too.
    std::size_t len = valid_utf8_sequence(text, i);
    i += len ? len : 1;
  }
  return std::string(text.substr(0, i));
}

// Clipboard content that is text: valid UTF-8 without NUL bytes (a picture's bytes handed
// out for a text request are none).
bool is_text(const std::optional<std::string>& clipboard) {
  return clipboard && is_valid_utf8(*clipboard) && clipboard->find('\0') == std::string::npos;
}

}  // namespace

std::string paste_result_json(const records::ChessInfo& info) { return records::chess_info_to_json(info).dump(); }

Result<records::ChessInfo> paste_text(const std::optional<std::string>& clipboard, std::string_view kind) {
  if (!is_text(clipboard)) return Err{kNoClipboardText};
  const std::string& text = *clipboard;
  if (kind == "txt") {
    auto r = records::parse_pgn_text(text);
    if (!r) return Err{r.error()};
    return std::move(r).value();
  }
  if (kind == "ubb") {
    auto r = records::parse_ubb_text(text);
    // The parser's own message is replaced here, whereas the PGN and FEN branches pass theirs on.
    if (!r) return Err{"解析 UBB 格式失败，请检查棋谱内容！"};
    return std::move(*r);
  }
  if (kind == "fen") {
    auto moves = records::parse_fen_moves_text(text);
    if (!moves) return Err{fmt::format("解析 Fen 出现错误: {}", moves.error())};
    return records::new_chess_info(std::move(moves).value());
  }
  return Err{fmt::format("不支持的解析类型: {}", kind)};
}

std::string strip_bracket_suffix(std::string_view text) {
  std::string_view t = trim_unicode(text);
  // Text that starts with "[" and ends with "]" comes back empty; "A [B] [C]" gives "A".
  if (t.find('[') != std::string_view::npos && !t.empty() && t.back() == ']') t = trim_unicode(t.substr(0, t.find('[')));
  return std::string(t);
}

std::tuple<std::string, std::string, std::string> find_result_word(std::string_view title) {
  static const std::pair<const char*, const char*> kWords[] = {{"先胜", "1-0"}, {"先和", "1/2-1/2"}, {"先负", "0-1"}};
  // Words are tried in table order, not by position in the title. "甲[北京]先胜乙" splits into "甲" and
  // "乙" with "1-0", the bracketed part being cut from each side separately.
  for (const auto& [word, result] : kWords) {
    std::size_t at = title.find(word);
    if (at == std::string_view::npos) continue;
    return {strip_bracket_suffix(title.substr(0, at)), strip_bracket_suffix(title.substr(at + std::strlen(word))), result};
  }
  return {"", "", ""};
}

std::string share_link_text(std::string_view clipboard) {
  std::string text(trim_unicode(clipboard));
  for (int pass = 0; pass < 3; ++pass) {
    if (text.empty() || text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0) break;
    auto decoded = percent_pass(text);
    // A pass that would break UTF-8 is dropped and the text before it kept.
    if (!decoded || !is_valid_utf8(*decoded)) break;
    text = std::move(*decoded);
  }
  return text;
}

Result<records::ChessInfo> paste_share_link(const std::optional<std::string>& clipboard, const ShareConversion& service) {
  if (!is_text(clipboard)) return Err{kNoClipboardText};
  bool marked = false;
  // The raw clipboard is searched, before any decoding; one key is enough.
  for (const char* key : kShareLinkKeys) marked = marked || clipboard->find(key) != std::string::npos;
  if (!marked) return Err{"不是天天象棋棋谱分享链接"};
  // Checked before the request is built, so nothing is sent without a configured service.
  if (service.base.empty()) return Err{kShareConvertMissing};
  WebRequest req;
  req.url = service.base + "/web/api/get_qipu.php";
  req.post_body = share_link_text(*clipboard);
  req.content_type = "text/plain;charset=UTF-8";
  req.connect_timeout = service.connect_timeout;
  req.total_timeout = service.total_timeout;
  auto answer = web_request(req);
  if (!answer) return Err{fmt::format("转谱接口请求失败: {}", answer.error())};
  if (answer->status >= 400 && answer->status <= 599)
    return Err{fmt::format("转谱接口请求失败: HTTP status {}", update::status_text(answer->status))};
  std::string body = decode_body(answer->body, charset_of(answer->content_type));
  auto value = read_json(body);
  if (!value) return Err{fmt::format("转谱接口返回的不是 JSON: {}", first_chars(body, 120))};
  const nlohmann::json& v = *value;
  if (!v.is_object()) return Err{"转谱接口返回失败"};
  auto ok = v.find("ok");
  // Only a JSON boolean true counts as success; 1 or "true" is refused.
  if (ok == v.end() || !ok->is_boolean() || !ok->get<bool>()) {
    auto error = v.find("error");
    if (error != v.end() && error->is_string()) return Err{error->get<std::string>()};
    return Err{"转谱接口返回失败"};
  }
  // Missing or mistyped fields stay empty; an empty move list is then refused below, while an
  // empty title is accepted.
  std::string title, movelist;
  if (auto data = v.find("data"); data != v.end() && data->is_object()) {
    if (auto t = data->find("title"); t != data->end() && t->is_string()) title = t->get<std::string>();
    if (auto m = data->find("movelist"); m != data->end() && m->is_string()) movelist = m->get<std::string>();
  }
  title = std::string(trim_unicode(title));
  movelist = std::string(trim_unicode(movelist));
  // Moves come in groups of four digits: "77474267" passes as two, "774" fails. Digits alone also
  // cannot disturb the markup they are placed in.
  bool digits = !movelist.empty() && movelist.size() % 4 == 0;
  for (char c : movelist) digits = digits && c >= '0' && c <= '9';
  if (!digits) return Err{"转谱接口返回的着法串不可用"};
  std::string ubb = fmt::format("[DhtmlXQ]\n[DhtmlXQ_title]{}[/DhtmlXQ_title]\n[DhtmlXQ_movelist]{}[/DhtmlXQ_movelist]\n[/DhtmlXQ]\n",
                                title, movelist);
  auto game = records::parse_ubb_text(ubb);
  if (!game) return Err{"解析转谱结果失败"};
  game->title = title;
  auto [red, black, result] = find_result_word(title);
  // Names are overwritten even when the title has no result word, leaving both empty; the result
  // is replaced only when one was found.
  game->red_player = red;
  game->black_player = black;
  if (!result.empty()) game->result = result;
  return std::move(*game);
}

}  // namespace zentho::webimport
