#include "app/pending_files.h"

#include "common/utf8.h"
#include "files/chess_file.h"

#include <climits>
#include <cstdlib>

namespace zentho::app {

namespace fs = std::filesystem;

std::optional<std::string> is_openable_record_file(const std::string& arg, const fs::path& base_dir) {
  if (arg.empty()) return std::nullopt;
  fs::path p(arg);
  if (p.is_relative()) p = base_dir / p;
  // The final path with every link resolved; a path that cannot be resolved gives nothing.
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string resolved(real);
  std::free(real);

  auto slash = resolved.rfind('/');
  std::string name = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;  // not valid text: counts as empty
  // No character outside ASCII lower-cases to a letter of these extensions, so ASCII
  // lower-casing gives the same answer as full Unicode lower-casing here.
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Saved web pages and texts count only when they hold a DhtmlXQ record.
  if (ext == "html" || ext == "htm" || ext == "txt") {
    if (files::count_dhtmlxq_records_in_file(resolved) == 0) return std::nullopt;
  } else {
    // What the open dialog offers: records, and the libraries it imports.
    static constexpr const char* kRecordExtensions[] = {"zt", "xqf", "dxq", "pgn", "cbr", "ztl", "cbl"};
    bool known = false;
    for (const char* e : kRecordExtensions) known = known || ext == e;
    if (!known) return std::nullopt;
  }
  return to_valid_utf8(resolved);
}

std::vector<std::string> collect_openable_files(const std::vector<std::string>& args, const fs::path& base_dir) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (auto p = is_openable_record_file(a, base_dir)) out.push_back(std::move(*p));
  return out;
}

nlohmann::json get_pending_files(PendingFiles& pending) {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(pending.mu);
    taken.swap(pending.files);
  }
  return nlohmann::json(taken);
}

}  // namespace zentho::app

namespace zentho::app {

CommandSpec get_pending_files_command() {
  return CommandSpec{"get_pending_files", Mode::Main, [](CommandContext& ctx) -> Reply {
                       auto state = ctx.args.state<PendingFiles>("state");
                       if (!state) return Reply::fail(state.error());
                       return Reply::ok(get_pending_files(**state));
                     }};
}

}  // namespace zentho::app
