#pragma once
// The two skin kinds with their folders, and the per-path result of a skin or mark import.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zentho::skins {

namespace fs = std::filesystem;

enum class SkinKind { Board, Piece };

// "board" → Board, "piece" → Piece (exact, case-sensitive); else "不支持的皮肤类型: {}".
Result<SkinKind> parse_skin_kind(std::string_view text);
inline Result<SkinKind> skin_kind_folder(std::string_view text) { return parse_skin_kind(text); }

// 棋盘 or 棋子.
const char* skin_folder_word(SkinKind kind);

// resource_base / "resources/<folder word>" (neither created nor tested). An empty base (the
// resource directory is unknown) fails with "无法定位{}皮肤目录: {}".
Result<fs::path> skin_root_dir(const fs::path& resource_base, SkinKind kind);

// The result of importing one path: exactly one of value and error is set.
struct SkinImportOutcome {
  std::string file;
  std::optional<std::string> value;
  std::optional<std::string> error;
};

// The last component of a path as text (invalid UTF-8 replaced by U+FFFD); "" when none.
std::string outcome_file_name(const fs::path& path);

// [{"file":…,"value":…|null,"error":…|null}, …] with the keys in that order.
nlohmann::ordered_json outcomes_to_json(const std::vector<SkinImportOutcome>& outcomes);

// Writes every byte to an open descriptor; 0, or the errno of the failure.
int write_all(int fd, std::span<const std::uint8_t> bytes);

// True when a "/"-separated name has a part that is exactly "..".
bool has_dotdot_part(std::string_view name);

// Removes what an installation or import killed midway left in a skin folder: hidden staging
// entries (".import-", ".unzip-", ".old-", ".<name>.tmp-") untouched for longer than `age`.
// Running ones are far younger: an extraction stops after 30 s.
void sweep_stale_staging(const fs::path& skin_dir, std::chrono::seconds age = std::chrono::seconds(600));

}  // namespace zentho::skins
