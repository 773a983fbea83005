#pragma once
// Result words and result inference from titles and file names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zentho::records {

struct ParsedResult {
  bool recognised = false;
  std::uint8_t code = 0;  // GameResult code 0-3
};

// One result word ("1-0", "红胜", "和棋", "*", ...), matched exactly after trimming.
ParsedResult parse_result_text(std::string_view text);

struct InferredResult {
  std::string red_player;
  std::string black_player;
  std::uint8_t result = 0;
};

// Players and result from a title or a path ("甲先胜乙.xqf"); nothing when no separator
// splits the text into two players.
std::optional<InferredResult> infer_result_from_text(std::string_view text);

// Title clean-up: copy counters "(2)", a bracketed whole, bracketed words, a leading
// bracketed group.
std::string clean_title_text(std::string_view text);
// Trims, removes the first result prefix the text starts with, trims again.
std::pair<std::optional<std::uint8_t>, std::string> strip_result_prefix(std::string_view text);
// At least two characters, the first an opener of ( ) （ ） [ ] 【 】, the last its closer.
bool is_bracketed(std::string_view text);
// Removes every trailing （ ( 【 [ or blank.
std::string trim_trailing_openers(std::string_view text);

// Unicode White_Space trimming of UTF-8 text (shared by the record readers).
std::string_view trim_unicode(std::string_view text);

}  // namespace zentho::records
