/*
 * Picks from an archive's entry names the files of one complete piece set and maps them to uniform
 * target names. Each name is normalised and checked, then image files are grouped by folder and
 * extension. A group counts when it holds all seven black codes and all seven red ones; exactly
 * one such group may exist. Nothing is read or unpacked here.
 */
#include "skins/piece_set.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <unordered_set>

#include "common/utf8.h"
#include "skins/skin_images.h"
#include "skins/skin_kinds.h"

namespace zentho::skins {

namespace {

constexpr std::array<char, 7> kLetters = {'a', 'b', 'c', 'k', 'n', 'p', 'r'};

// Absolute, a drive or stream (":"), a control character, or a ".." part.
bool unsafe_name(const std::string& norm) {
  if (!norm.empty() && norm.front() == '/') return true;
  if (norm.find(':') != std::string::npos) return true;
  for (std::size_t i = 0; i < norm.size();) {
    auto u = static_cast<unsigned char>(norm[i]);
    if (u < 0x20 || u == 0x7F) return true;
    std::size_t n = valid_utf8_sequence(norm, i);
    // U+0080 … U+009F are C2 80 … C2 9F in UTF-8.
    if (n == 2 && u == 0xC2 && static_cast<unsigned char>(norm[i + 1]) <= 0x9F) return true;
    // An invalid byte advances the scan by one, so the bytes after it are still checked.
    i += n ? n : 1;
  }
  return has_dotdot_part(norm);
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

Result<std::vector<PieceSetFile>> find_piece_set(const std::vector<std::string>& entry_names) {
  // (folder, extension) → code → entry name as listed.
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>> groups;
  std::unordered_set<std::string> seen;
  for (const std::string& entry : entry_names) {
    std::string norm = entry;
    for (char& c : norm)
      if (c == '\\') c = '/';
    // Folder entries pass this test too, since they are skipped only afterwards.
    if (unsafe_name(norm)) return Err{kUnsafeEntryText};
    if (!entry.empty() && (entry.back() == '/' || entry.back() == '\\')) continue;
    // Names are compared with slashes unified, so "a\bk.png" and "a/bk.png" count as duplicates.
    if (!seen.insert(norm).second) return Err{kDuplicateEntryText};
    std::string ext = lower_file_extension(fs::path(norm));
    if (!is_skin_image_extension(ext)) continue;
    std::size_t slash = norm.rfind('/');
    std::string last = slash == std::string::npos ? norm : norm.substr(slash + 1);
    std::string folder;
    if (slash != std::string::npos) {
      std::size_t end = slash;
      while (end > 0 && norm[end - 1] == '/') --end;
      folder = norm.substr(0, end);
    }
    std::string code = lower_ascii(last.substr(0, last.rfind('.')));
    // Codes ignore ASCII case, so "BK.png" is stored as "bk". The value keeps the listed spelling,
    // needed to find the entry in the archive again.
    groups[{folder, ext}][code] = entry;
  }
  std::vector<PieceSetFile> found;
  int sets = 0;
  for (const auto& group : groups) {
    const auto& key = group.first;
    const auto& codes = group.second;
    auto complete = [&](char prefix) {
      for (char l : kLetters)
        if (!codes.count(std::string{prefix, l})) return false;
      return true;
    };
    if (!complete('b')) continue;
    // Prefix w wins when both are complete, and the group still counts as one set.
    char red = complete('w') ? 'w' : complete('r') ? 'r' : 0;
    if (!red) continue;
    if (++sets > 1) return Err{kSeveralPieceSetsText};
    for (char side : {'b', red})
      for (char l : kLetters) {
        std::string code{side, l};
        // Red files are named with w whatever their prefix was: "rk.png" becomes "wk.png".
        std::string target{side == 'b' ? 'b' : 'w', l};
        found.push_back({fmt::format("{}.{}", target, key.second), codes.at(code)});
      }
  }
  if (sets == 0) return Err{kNoPieceSetText};
  return found;
}

}  // namespace zentho::skins
