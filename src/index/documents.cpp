/*
 * Translates between paths on disk and the paths the index stores, and builds the document for a
 * game. index_relative_path replaces the records root by a fixed token and joins the pieces with
 * "\"; resolve_index_path puts the current root back, so stored paths do not depend on where the
 * root lies. The document id is a hash of the stored path, so the same path gives the same id
 * again. Size and times are stamped in a separate step that needs the real file.
 */
#include "index/documents.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <vector>

#include "files/chess_file.h"
#include "records/result_text.h"

namespace zentho::index {

namespace {

constexpr const char* kBadComponent = "索引路径包含无效的相对路径分量";

// Empty pieces are dropped: "/a//b/" gives "a" and "b" with absolute set. "." and ".." are kept
// for the caller to judge.
std::vector<std::string> split_slash(std::string_view text, bool& absolute) {
  std::vector<std::string> out;
  absolute = !text.empty() && text.front() == '/';
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t e = text.find('/', pos);
    if (e == std::string_view::npos) e = text.size();
    if (e > pos) out.emplace_back(text.substr(pos, e - pos));
    pos = e + 1;
  }
  return out;
}

bool is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(fs::path(p), ec);
}

// A real name may hold a backslash, which in a stored path would read as a separator: it is
// stored as "/", which no name holds.
std::string escape_name(std::string_view name) {
  std::string out(name);
  for (char& ch : out)
    if (ch == '\\') ch = '/';
  return out;
}

// Undoes escape_name; this loses nothing, since no file name on this system can hold a "/".
std::string unescape_name(std::string_view name) {
  std::string out(name);
  for (char& ch : out)
    if (ch == '/') ch = '\\';
  return out;
}

std::string strip_prefix(std::string_view s) {
  if (s.substr(0, 4) == "\\\\?\\") s.remove_prefix(4);
  return std::string(s);
}

}  // namespace

// Only the path's letters are lowered, so `ext` must be given in lower case. "A.ZTL" matches
// "ztl", while a name whose only dot leads, such as ".ztl", has no extension.
bool has_ext_ci(std::string_view path, std::string_view ext) {
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view e = name.substr(dot + 1);
  if (e.size() != ext.size()) return false;
  for (std::size_t i = 0; i < e.size(); ++i) {
    char c = e[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ext[i]) return false;
  }
  return true;
}

// A path outside the root is no error and gives an empty optional; Err is kept for paths below the
// root that cannot be stored.
Result<std::optional<std::string>> index_relative_path(const fs::path& records_root, std::string_view path_in) {
  std::string root_text = strip_prefix(records_root.native());
  std::string path_text = strip_prefix(path_in);
  bool root_abs = false, path_abs = false;
  auto root = split_slash(root_text, root_abs);
  auto comps = split_slash(path_text, path_abs);
  if (root_abs != path_abs) return std::optional<std::string>();
  // Paths are case-sensitive here: the root's components must be matched exactly.
  if (comps.size() < root.size()) return std::optional<std::string>();
  std::string so_far = root_abs ? "/" : "";
  // Whole components are compared, so the root "/a/b" does not take in "/a/bc/x". so_far collects
  // the real path, which the folder checks below need.
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root[i] != comps[i]) return std::optional<std::string>();
    so_far += root[i];
    so_far += '/';
  }
  // With the root "/r", the path "/r/sub/lib.ztl\G.zt" becomes the token followed by
  // "\sub\lib.ztl\G.zt".
  std::string out(kRootToken);
  for (std::size_t i = root.size(); i < comps.size(); ++i) {
    std::string c = comps[i];
    const bool last = i + 1 == comps.size();
    // A trailing "\" marks a folder (the texts of removed folders); it is no part of a name.
    if (last)
      while (!c.empty() && c.back() == '\\') c.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") return Err{kBadComponent};
    // "\" separates only a library entry "<lib>.ztl\<title>": split at the last backslash,
    // and only when the part before it names a library file (not a folder). An earlier
    // backslash after a library name means a title holding a separator.
    for (std::size_t k = c.find('\\'); k != std::string::npos; k = c.find('\\', k + 1)) {
      const std::string before = c.substr(0, k);
      if (!has_ext_ci(before, "ztl") || is_dir(so_far + before)) continue;
      // "lib.ztl\a\b" is refused, because the backslash after the library is not the last one. In
      // "x\lib.ztl\b" the part "x" is no library, the next backslash is the last, and the path
      // passes.
      if (!last || k != c.rfind('\\')) return Err{"ZTL 棋谱标题含路径分隔符，无法建立索引"};
      break;
    }
    auto entry = files::split_at_last_backslash(c);
    if (entry && has_ext_ci(entry->first, "ztl") && !is_dir(so_far + entry->first)) {
      if (entry->second.empty() || entry->second == "." || entry->second == "..") return Err{kBadComponent};
      out += '\\';
      out += escape_name(entry->first);
      out += '\\';
      out += entry->second;
    } else {
      out += '\\';
      out += escape_name(c);
    }
    // The name goes in unescaped, as is_dir asks the disk for it.
    so_far += c;
    so_far += '/';
  }
  // Puts back the folder mark that splitting dropped, unless one is already there.
  if (!path_text.empty() && (path_text.back() == '/' || path_text.back() == '\\') && out.back() != '\\') out += '\\';
  return std::optional<std::string>(std::move(out));
}

Result<std::string> resolve_index_path(const fs::path& records_root, std::string_view rel) {
  if (rel.size() < kRootToken.size() || rel.substr(0, kRootToken.size()) != kRootToken)
    return Err{"索引路径格式已过期，请全量同步棋谱库"};
  std::string path = strip_prefix(records_root.native());
  if (rel.size() == kRootToken.size()) return path;
  if (rel[kRootToken.size()] != '\\') return Err{"无效的索引根路径标记"};
  // The pieces between backslashes, empty ones skipped, walked in place: a search answer
  // resolves every hit's path.
  const std::string_view rest = rel.substr(kRootToken.size() + 1);
  // With only backslashes in `rest`, find_last_not_of gives npos, and adding 1 wraps to 0, so the
  // loop does not run.
  const std::size_t last_end = rest.find_last_not_of('\\') + 1;  // end of the last piece (0: none)
  path.reserve(path.size() + rest.size() + 1);
  for (std::size_t pos = 0; pos < last_end;) {
    std::size_t e = rest.find('\\', pos);
    if (e == std::string_view::npos) e = rest.size();
    const std::string_view p = rest.substr(pos, e - pos);
    pos = e + 1;
    if (p.empty()) continue;
    if (p == "." || p == "..") return Err{kBadComponent};
    const bool last = e >= last_end;
    // An entry title is joined to its library with "\" instead of "/": the token with
    // "\lib.ztl\G.zt" becomes "<root>/lib.ztl\G.zt".
    if (last && p.size() >= 3 && p.substr(p.size() - 3) == ".zt" && has_ext_ci(path, "ztl"))
      return path + "\\" + unescape_name(p);
    if (!path.empty() && path.back() != '/') path += '/';
    const std::size_t at = path.size();
    path += p;
    // Only the piece just added is unescaped; the "/" before it are real separators.
    std::replace(path.begin() + static_cast<std::ptrdiff_t>(at), path.end(), '/', '\\');
  }
  if (rel.back() == '\\') path += '\\';
  return path;
}

// 64-bit FNV-1a: xor the byte, then multiply, wrapping on overflow. Document ids come from here,
// so a change to the constants or the order would give stored paths new ids.
std::uint64_t path_id_hash(std::string_view relative) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : relative) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// "2003-05-01" gives 2003 and "+1999" gives 1999. "20030501" has no separator, is read as one
// number above 2100 and gives 0, the value for an unknown year.
std::uint64_t year_of_date(std::string_view date) {
  std::string_view d = records::trim_unicode(date);
  std::size_t cut = d.find_first_of("-/.");
  if (cut != std::string_view::npos) d = d.substr(0, cut);
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  // Nineteen digits always fit into 64 unsigned bits, so the sum below cannot overflow.
  if (d.empty() || d.size() > 19) return 0;
  std::uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return (v >= 1900 && v <= 2100) ? v : 0;
}

void stamp_indexed_file(GameDocument& doc, const fs::path& file) {
  // Read before the stat, so that a change made after the stat is not older than the recorded
  // check.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct stat sb{};
  // When the file cannot be looked up, the three fields keep the values they had.
  if (::stat(file.c_str(), &sb) != 0) return;
  doc.file_size = static_cast<std::uint64_t>(sb.st_size);
  doc.file_mtime_ns = static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
  doc.checked_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

GameDocument build_game_document(const records::ChessInfo& game, const std::string& relative) {
  std::size_t bs = relative.rfind('\\');
  std::string_view last = bs == std::string::npos ? std::string_view(relative) : std::string_view(relative).substr(bs + 1);
  auto inferred = records::infer_result_from_text(last);
  GameDocument d;
  d.id = path_id_hash(relative);
  d.title = game.title;
  // Each side is filled on its own: a game that names only Red keeps that name and takes Black
  // from the file name, if one can be read there.
  d.red = !game.red_player.empty() ? game.red_player : (inferred ? inferred->red_player : std::string());
  d.black = !game.black_player.empty() ? game.black_player : (inferred ? inferred->black_player : std::string());
  d.red_exact = std::string(records::trim_unicode(d.red));
  d.black_exact = std::string(records::trim_unicode(d.black));
  d.event = game.event;
  d.relative_path = relative;
  auto parsed = records::parse_result_text(game.result);
  // The game's own result text comes first, then the file name, and 0 when neither gives a result.
  d.result = parsed.recognised ? parsed.code : (inferred ? inferred->result : 0);
  d.year = year_of_date(game.date);
  return d;
}

Status index_position_documents(FensWriter& writer, std::uint64_t game_id, const std::vector<PositionRecord>& records) {
  return writer.add_all(game_id, records);
}

}  // namespace zentho::index
