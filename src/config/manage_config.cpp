#include "config/manage_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace zentho::config {

namespace {

constexpr std::uintmax_t kMaxSettingsFile = 64u << 20;

std::string sys_error(int err) { return std::strerror(err); }

std::string parser_message(const std::exception& e) {
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
  std::string m = e.what();
  if (m.rfind("[json.exception.", 0) == 0) {
    if (auto close = m.find("] "); close != std::string::npos) m.erase(0, close + 2);
  }
  return m;
}

Result<std::string> read_settings(const std::filesystem::path& file) {
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) return std::string("{}");
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::string("{}");
  if (size > kMaxSettingsFile) return Err{"配置文件过大: " + file.string()};
  std::ifstream in(file, std::ios::binary);
  if (!in) return Err{sys_error(errno)};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Err{sys_error(errno)};
  return ss.str();
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& file, std::string_view text) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  std::random_device rd;
  const auto tmp = file.parent_path() /
                   ("." + file.filename().string() + "." + std::to_string(rd()) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Err{sys_error(errno)};
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err{sys_error(err)};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Err{sys_error(err)};
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Err{sys_error(err)};
  }
  return ok_status();
}

Result<std::string> manage_config(std::string_view action, const std::optional<std::string>& content,
                                  const std::filesystem::path& file, SettingsFileStore* store) {
  if (action == "read") return read_settings(file);
  if (action != "save") return Err{std::string(kUnknownAction)};
  if (!content) return Err{std::string(kSaveWithoutContent)};

  nlohmann::ordered_json parsed;
  try {
    parsed = nlohmann::ordered_json::parse(*content);
  } catch (const nlohmann::json::exception& e) {
    return Err{std::string(kInvalidJsonPrefix) + parser_message(e)};
  }
  // store.json is one object; anything else would leave the store unreadable.
  if (!parsed.is_object()) return Err{std::string(kContentNotObject)};

  if (!store) {
    auto w = write_file_atomically(file, parsed.dump(2));
    if (!w) return std::move(w).take_error();
    return std::string("Success");
  }
  // The same merge a reload of the file would make, done on the shared instance, so an
  // autosave of the instance can never write older content over the edit.
  for (const auto& [key, value] : parsed.items()) store->set(key, nlohmann::json(value));
  auto saved = store->save();
  if (!saved) return std::move(saved).take_error();
  return std::string("Success");
}

}  // namespace zentho::config
