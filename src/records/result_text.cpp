#include "records/result_text.h"

namespace zentho::records {

ParsedResult parse_result_text(std::string_view) { return {}; }
std::optional<InferredResult> infer_result_from_text(std::string_view) { return std::nullopt; }
std::string clean_title_text(std::string_view text) { return std::string(text); }
std::pair<std::optional<std::uint8_t>, std::string> strip_result_prefix(std::string_view text) {
  return {std::nullopt, std::string(text)};
}
bool is_bracketed(std::string_view) { return false; }
std::string trim_trailing_openers(std::string_view text) { return std::string(text); }
std::string_view trim_unicode(std::string_view text) { return text; }

}  // namespace zentho::records
