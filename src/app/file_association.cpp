/*
 * Makes the running program the desktop's default opener for its record file types. The wanted
 * icon, desktop entry, MIME package and defaults list are built in memory, compared with what lies
 * in the user's folders, and written just where they differ. Failure reasons travel up as a Result
 * and end in the log. The order matters: icon, entry and MIME package are written first, then the
 * system databases are refreshed, and the user's own defaults list comes last.
 */
#include "app/file_association.h"

#include "common/kv_store.h"
#include "config/app_context.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zentho::app {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxConfigBytes = 4u << 20;

enum class ReadState { Missing, Read, Failed };

// Reads a small text file; `why` tells why an existing file could not be read.
ReadState read_small(const fs::path& p, std::string* out, std::string* why = nullptr) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  // Tested before ec, because status may set ec for a missing file too, and absence is an ordinary
  // case here, not a failure. *out keeps its old content.
  if (st.type() == fs::file_type::not_found) return ReadState::Missing;
  auto fail = [&](std::string reason) {
    if (why) *why = "无法读取 " + p.string() + ": " + reason;
    return ReadState::Failed;
  };
  if (ec) return fail(ec.message());
  // Opening a FIFO could block for as long as no writer appears, so the type is checked before the
  // file is opened.
  if (st.type() != fs::file_type::regular) return fail("不是普通文件");
  auto size = fs::file_size(p, ec);
  if (ec) return fail(ec.message());
  if (size > kMaxConfigBytes) return fail("文件过大");
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return fail("读取出错");
  *out = s.str();
  return ReadState::Read;
}

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// mimeapps.list with our defaults set in [Default Applications]; other lines kept.
std::string with_defaults(const std::string& text, bool* changed) {
  // Entries already in the section are corrected where they stand; types not met there are
  // collected and inserted together afterwards.
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  const auto& types = record_mime_types();
  std::vector<bool> done(types.size(), false);
  *changed = false;
  int section_start = -1, section_end = -1;
  bool in_defaults = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string t = trim(lines[i]);
    if (!t.empty() && t[0] == '[') {
      if (in_defaults) section_end = static_cast<int>(i);
      in_defaults = t == "[Default Applications]";
      if (in_defaults) {
        // A repeated section: the new lines go into the last one.
        section_start = static_cast<int>(i);
        section_end = -1;
      }
      continue;
    }
    if (!in_defaults) continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
    for (std::size_t k = 0; k < types.size(); ++k) {
      if (key != types[k]) continue;
      std::string want = std::string(kDesktopFileName) + ";";
      // Our name counts as right with or without the final semicolon, so such a line stays byte
      // for byte. Any other value, including a list of several programs, is replaced whole.
      if (value != want && value != kDesktopFileName) {
        lines[i] = key + "=" + want;
        *changed = true;
      }
      done[k] = true;
    }
  }
  if (in_defaults && section_end < 0) section_end = static_cast<int>(lines.size());
  std::vector<std::string> add;
  for (std::size_t k = 0; k < types.size(); ++k)
    if (!done[k]) add.push_back(types[k] + "=" + kDesktopFileName + ";");
  if (!add.empty()) {
    *changed = true;
    if (section_start < 0) {
      if (!lines.empty() && !trim(lines.back()).empty()) lines.push_back("");
      lines.push_back("[Default Applications]");
      lines.insert(lines.end(), add.begin(), add.end());
    } else {
      // After the last non-blank line of the section.
      int at = section_end;
      while (at - 1 > section_start && trim(lines[at - 1]).empty()) --at;
      // Example: header at 0, an entry at 1, a blank at 2 and the next header at 3. section_end is
      // 3, the loop steps back to 2, and the new lines land between the entry and the blank.
      lines.insert(lines.begin() + at, add.begin(), add.end());
    }
  }
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// Runs a tool by argv (never a shell) with a time limit; missing tools are skipped.
void run_tool(const std::string& tool, const std::string& arg) {
  std::vector<char*> argv{const_cast<char*>(tool.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;  // not installed
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Done when the child has been reaped, or when waitpid fails for a reason other than an
    // interrupting signal, such as no child being left. The exit status is not looked at.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string png_chunk(const char* type, const std::string& data) {
  std::string out;
  auto put32 = [&out](std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // The length counts the data alone, while the checksum covers the type and the data. For IEND
  // the length is 0 and the checksum is taken over its four letters.
  put32(static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

}  // namespace

// rgba must hold at least width * height * 4 bytes, row after row. Each row gets a leading filter
// byte, so a 2 by 2 image gives 2 * (1 + 8) = 18 raw bytes to compress.
std::string icon_png(const std::vector<std::uint8_t>& rgba, int width, int height) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    raw.append(reinterpret_cast<const char*>(rgba.data()) + static_cast<std::size_t>(y) * width * 4,
               static_cast<std::size_t>(width) * 4);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
  packed.resize(packed_size);
  std::string header;
  for (std::uint32_t v : {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)})
    for (int i = 3; i >= 0; --i) header.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  // The length 5 is passed because the literal contains zero bytes, at which a plain C string
  // would end. With the two 4-byte sizes the header has 13 bytes.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) + png_chunk("IDAT", packed) +
         png_chunk("IEND", "");
}

namespace {

std::string program_icon_png() {
  static const std::string png =
      icon_png(config::default_window_icon_rgba(), config::kIconSize, config::kIconSize);
  return png;
}

}  // namespace

const std::vector<std::string>& record_mime_types() {
  static const std::vector<std::string> kTypes{"application/x-zentho-zt", "application/x-xqf", "application/x-dxq"};
  return kTypes;
}

AssociationPaths default_association_paths() {
  AssociationPaths p;
  const char* home = std::getenv("HOME");
  // A value counts only if it is an absolute path; an empty or relative one falls back to HOME. If
  // that is no help either, the field stays empty and write_file_association refuses to go on.
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') p.data_home = d;
  else if (home && *home == '/') p.data_home = fs::path(home) / ".local" / "share";
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') p.config_home = c;
  else if (home && *home == '/') p.config_home = fs::path(home) / ".config";
  return p;
}

std::string desktop_exec_value(const std::string& exe) {
  // Inside double quotes the characters " ` $ and \ take a backslash; then the whole value
  // is a desktop-entry string, whose own escape doubles each backslash; % is written %%.
  std::string quoted = "\"";
  // Example: /opt/a$b% becomes "/opt/a\$b%" in this loop and "/opt/a\\$b%%" in the next. The order
  // matters, since the second loop must also double the backslashes added by the first.
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\"";
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  // %f is added after the escaping, so its percent sign is not doubled, and outside the quotes;
  // the desktop puts the opened file there.
  return out + " %f";
}

std::string desktop_entry_text(const std::string& exe) {
  std::string types;
  for (const auto& t : record_mime_types()) types += t + ";";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zentho\n"
         "Comment=棋谱文件\n"
         "Exec=" + desktop_exec_value(exe) + "\n"
         "Icon=" + std::string(kIconName) + "\n"
         "Terminal=false\n"
         "Categories=Game;BoardGame;\n"
         "MimeType=" + types + "\n";
}

std::string mime_package_text() {
  static const char* kExt[] = {"zt", "xqf", "dxq"};
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
  // kExt runs parallel to record_mime_types, so the first type goes with zt. A new type needs its
  // extension at the same index, or the loop reads past the array.
  for (std::size_t i = 0; i < record_mime_types().size(); ++i) {
    out += "  <mime-type type=\"" + record_mime_types()[i] + "\">\n";
    out += "    <comment>棋谱文件</comment>\n";
    out += "    <icon name=\"" + std::string(kIconName) + "\"/>\n";
    out += "    <glob pattern=\"*." + std::string(kExt[i]) + "\"/>\n";
    out += "  </mime-type>\n";
  }
  out += "</mime-info>\n";
  return out;
}

Result<AssociationOutcome> write_file_association(const std::string& exe, const AssociationPaths& paths,
                                                  bool refresh_databases) {
  if (paths.data_home.empty() || paths.config_home.empty()) return Err{"找不到用户数据文件夹"};
  AssociationOutcome outcome;
  const fs::path desktop = paths.data_home / "applications" / kDesktopFileName;
  const fs::path mime = paths.data_home / "mime" / "packages" / "zentho.xml";
  const fs::path mimeapps = paths.config_home / "mimeapps.list";
  const fs::path icon = paths.data_home / "icons" / "hicolor" / "32x32" / "apps" / (std::string(kIconName) + ".png");

  std::string have, want_desktop = desktop_entry_text(exe), want_mime = mime_package_text();
  // have is reused for each file; the Read test comes first so that text left from the previous
  // file is never compared.
  bool desktop_ok = read_small(desktop, &have) == ReadState::Read && have == want_desktop;
  bool mime_ok = read_small(mime, &have) == ReadState::Read && have == want_mime;
  const std::string want_icon = program_icon_png();
  bool icon_ok = read_small(icon, &have) == ReadState::Read && have == want_icon;
  // The user's own defaults file: one that exists but cannot be read is never replaced.
  std::string apps_text, apps_error;
  const ReadState apps_state = read_small(mimeapps, &apps_text, &apps_error);
  bool apps_changed = false;
  std::string want_apps;
  // A missing list leaves apps_text empty, which yields a new section with one line for each type.
  if (apps_state != ReadState::Failed) want_apps = with_defaults(apps_text, &apps_changed);
  if (desktop_ok && mime_ok && icon_ok && apps_state != ReadState::Failed && !apps_changed) {
    outcome.was_in_place = true;
    return outcome;
  }
  if (!icon_ok) {
    // The first failed write ends the run; files already replaced stay, and the next run finds
    // them equal and goes on with the rest.
    if (auto st = write_file_atomically(icon, want_icon); !st) return std::move(st).take_error();
    outcome.written.push_back(icon);
  }
  if (!desktop_ok) {
    if (auto st = write_file_atomically(desktop, want_desktop); !st) return std::move(st).take_error();
    outcome.written.push_back(desktop);
  }
  if (!mime_ok) {
    if (auto st = write_file_atomically(mime, want_mime); !st) return std::move(st).take_error();
    outcome.written.push_back(mime);
  }
  if (refresh_databases) {
    // The tools scan these folders, so they run after the files are in place, and each only when
    // its own file was rewritten.
    if (!desktop_ok) run_tool("update-desktop-database", (paths.data_home / "applications").string());
    if (!mime_ok) run_tool("update-mime-database", (paths.data_home / "mime").string());
  }
  // Reported only now, so an unreadable defaults list does not keep the other three files from
  // being installed.
  if (apps_state == ReadState::Failed) return Err{apps_error};
  if (apps_changed) {
    // A linked defaults file (kept elsewhere by the user) is rewritten where it lies.
    fs::path target = mimeapps;
    std::error_code ec;
    if (fs::is_symlink(mimeapps, ec)) {
      fs::path real = fs::canonical(mimeapps, ec);
      if (!ec) target = real;
    }
    if (auto st = write_file_atomically(target, want_apps); !st) return std::move(st).take_error();
    outcome.written.push_back(mimeapps);
  }
  return outcome;
}

void register_file_association() {
  std::error_code ec;
  // The kernel's link gives the absolute path of the running executable, however it was started.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    SPDLOG_ERROR("文件关联未更新（不影响软件使用）: 无法确定程序路径: {}", ec.message());
    return;
  }
  auto r = write_file_association(exe.string(), default_association_paths());
  if (!r) SPDLOG_ERROR("文件关联未更新（不影响软件使用）: {}", r.error());
}

}  // namespace zentho::app
