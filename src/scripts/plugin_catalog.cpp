#include "scripts/plugin_catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "common/utf8.h"
#include "files/chess_file.h"
#include "scripts/js_engine.h"

namespace zentho::scripts {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderUnreadableText = "无法读取脚本目录：";
constexpr const char* kTooManyText = "最多加载 64 个 JS 文件，多余文件请移出 script";
constexpr const char* kNotPlainFileText = "脚本必须是普通 JS 文件，不支持链接或目录";
constexpr const char* kTooLargeText = "脚本文件过大（单文件 4 MiB / 总计 32 MiB）";
constexpr const char* kNotUtf8Text = "JS 文件需使用 UTF-8 编码";
constexpr const char* kScanFailedText = "加载脚本失败：";

// "js" in any ASCII case after the last dot, when that dot is not the name's first byte.
bool has_js_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = name.substr(dot + 1);
  return ext.size() == 2 && (ext[0] | 0x20) == 'j' && (ext[1] | 0x20) == 's';
}

// The candidate names, at most the first 4096 listing entries looked at; nothing when the
// folder cannot be listed (with the errno).
std::optional<std::vector<std::string>> list_candidates(const fs::path& folder, int* error) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    *error = errno;
    return std::nullopt;
  }
  std::vector<std::string> names;
  std::size_t taken = 0;
  while (taken < kScanMaxListingEntries) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      // A read error ends the listing as if it were exhausted; it still counts one entry.
      if (errno == 0) break;
      ++taken;
      continue;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++taken;
    if (has_js_extension(name)) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());  // byte order = code-point order of UTF-8
  return names;
}

struct ReadOutcome {
  std::string bytes;
  std::optional<std::string> error;
  bool not_plain = false;
};

// Reads at most 4 MiB + 1 bytes of a regular file that is not a link. The link test is made
// on the entry itself, and the open refuses to follow a link that was put there since.
ReadOutcome read_candidate(const fs::path& path) {
  ReadOutcome out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out.error = files::os_error_text(errno);
    return out;
  }
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    out.not_plain = true;
    return out;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) out.not_plain = true;
    else out.error = files::os_error_text(errno);
    return out;
  }
  struct stat fst {};
  if (::fstat(fd, &fst) != 0) {
    out.error = files::os_error_text(errno);
    ::close(fd);
    return out;
  }
  if (!S_ISREG(fst.st_mode)) {  // a FIFO, socket or device would block or never end
    out.not_plain = true;
    ::close(fd);
    return out;
  }
  const std::size_t cap = kScriptFileMaxBytes + 1;
  out.bytes.resize(cap);
  std::size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd, out.bytes.data() + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = files::os_error_text(errno);
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.bytes.resize(got);
  return out;
}

// The syntax check in a fresh runtime of its own, released before the next file.
std::optional<std::string> syntax_error(const std::string& source) {
  auto runtime = new_script_runtime(kSyntaxCheckTimeLimit);
  if (!runtime) return runtime.error();
  auto context = ScriptContext::create(**runtime);
  if (!context) return context.error();
  auto checked = check_script_syntax(**context, source);
  if (!checked) return checked.error();
  return std::nullopt;
}

}  // namespace

const ScriptPlugin* find_plugin(const PluginCatalog& catalog, std::string_view id) {
  for (const auto& p : catalog.plugins)
    if (p.id == id) return &p;
  return nullptr;
}

PluginCatalog catalog_with_folder_error(std::string message) {
  PluginCatalog c;
  c.errors.push_back({kScriptFolderName, std::move(message)});
  return c;
}

PluginCatalog scan_script_folder(const fs::path& folder) {
  PluginCatalog catalog;
  catalog.directory = to_valid_utf8(folder.native());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec && !fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  int list_error = 0;
  std::optional<std::vector<std::string>> names;
  if (!ec) names = list_candidates(folder, &list_error);
  if (ec || !names) {
    std::string why = ec ? files::os_error_text(ec.value()) : files::os_error_text(list_error);
    catalog.errors.push_back({kScriptFolderName, kFolderUnreadableText + why});
    return catalog;
  }

  std::uintmax_t total = 0;
  for (const auto& name : *names) {
    std::string id = to_valid_utf8(name);
    auto refuse = [&](std::string message) { catalog.errors.push_back({id, std::move(message)}); };
    if (catalog.plugins.size() + catalog.errors.size() >= kScanMaxCatalogEntries) {
      refuse(kTooManyText);
      break;
    }
    ReadOutcome read = read_candidate(folder / name);
    if (read.not_plain) {
      refuse(kNotPlainFileText);
      continue;
    }
    if (read.error) {
      refuse(*read.error);
      continue;
    }
    const std::uintmax_t size = read.bytes.size();
    if (size > kScriptFileMaxBytes || total + size > kScriptFilesTotalMaxBytes) {
      refuse(kTooLargeText);
      continue;
    }
    total += size;  // counts even when the file is refused below
    if (!is_valid_utf8(read.bytes)) {
      refuse(kNotUtf8Text);
      continue;
    }
    auto manifest = parse_script_header(read.bytes, id);
    if (!manifest) {
      refuse(manifest.error());
      continue;
    }
    if (auto bad = syntax_error(read.bytes)) {
      refuse(*bad);
      continue;
    }
    catalog.plugins.push_back({std::move(id), std::move(read.bytes), std::move(*manifest)});
  }
  return catalog;
}

nlohmann::ordered_json load_errors_json(const std::vector<PluginLoadError>& errors) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : errors) out.push_back({{"file", e.file}, {"message", e.message}});
  return out;
}

namespace {

PluginCatalog scan_or_error(const std::optional<fs::path>& script_folder) {
  if (!script_folder) return catalog_with_folder_error(kNoProgramFolderText);
  try {
    return scan_script_folder(*script_folder);
  } catch (const std::exception& e) {
    return catalog_with_folder_error(std::string(kScanFailedText) + e.what());
  } catch (...) {
    return catalog_with_folder_error(std::string(kScanFailedText) + "unknown exception");
  }
}

}  // namespace

std::shared_ptr<const PluginCatalog> load_plugin_catalog(CatalogCell& cell,
                                                         const std::optional<fs::path>& script_folder) {
  return cell.get_or_init([&] { return scan_or_error(script_folder); });
}

std::shared_ptr<const PluginCatalog> reload_plugin_catalog(CatalogCell& cell,
                                                           const std::optional<fs::path>& script_folder) {
  return cell.rebuild([&] { return scan_or_error(script_folder); });
}

}  // namespace zentho::scripts
