#pragma once
// Record files named on the command line: those of the first start wait in PendingFiles
// until the main page asks for them; those of a later start arrive as "open-file".

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zentho::app {

// The openable file paths of the first start's command line, emptied by get_pending_files.
struct PendingFiles {
  std::mutex mu;
  std::vector<std::string> files;
};

// The canonical path of an existing file or folder of a kind the open dialog opens (its
// extension, lower-cased, is zt, xqf, dxq, pgn, cbr, ztl or cbl, or html, htm or txt holding
// a DhtmlXQ record); nothing otherwise. A relative argument is resolved against `base_dir`.
std::optional<std::string> is_openable_record_file(const std::string& arg, const std::filesystem::path& base_dir);

// is_openable_record_file over the arguments, in their order (duplicates kept).
std::vector<std::string> collect_openable_files(const std::vector<std::string>& args,
                                                const std::filesystem::path& base_dir);

// The body of the command get_pending_files: moves every entry out (a JSON array of texts).
nlohmann::json get_pending_files(PendingFiles& pending);

}  // namespace zentho::app

#include "app/dispatcher.h"

namespace zentho::app {

// The command row of get_pending_files (main thread, no arguments, state PendingFiles):
// the shell adds it to the table when the table has no such row yet.
CommandSpec get_pending_files_command();

}  // namespace zentho::app
