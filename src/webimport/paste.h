#pragma once
// Games from clipboard text (PGN, DhtmlXQ, a FEN with moves) and from share links of the
// 天天象棋 app, converted by an online service.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/result.h"
#include "records/chess_info.h"

namespace zentho::webimport {

inline constexpr const char* kNoClipboardText = "剪贴板当前没有文本内容！";

// The game as the compact JSON text both commands answer with.
std::string paste_result_json(const records::ChessInfo& info);

// `paste`: the clipboard text (nothing when it could not be read) parsed as `kind`.
Result<records::ChessInfo> paste_text(const std::optional<std::string>& clipboard, std::string_view kind);

// Trims, and when the text holds "[" and ends with "]" cuts it at its first "[" and trims.
std::string strip_bracket_suffix(std::string_view text);
// Red player, black player and result text around the first of 先胜, 先和, 先负.
std::tuple<std::string, std::string, std::string> find_result_word(std::string_view title);
// The link text as posted: trimmed, then percent-decoded at most three times.
std::string share_link_text(std::string_view clipboard);

struct ShareConversion {
  std::string base;  // scheme and host of the conversion service; empty: not configured
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds total_timeout{30};
};

// `paste_qq_share`: the share link on the clipboard converted into a game.
Result<records::ChessInfo> paste_share_link(const std::optional<std::string>& clipboard, const ShareConversion& service);

}  // namespace zentho::webimport
