#include "config/manage_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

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
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{sys_error(errno)};
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Err{sys_error(err)};
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxSettingsFile) {
      ::close(fd);
      return Err{"配置文件过大: " + file.string()};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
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
  struct Earlier {
    std::string key;
    std::optional<nlohmann::json> value;  // nothing: the key was not held
    nlohmann::json edited;
  };
  std::vector<Earlier> earlier;
  for (const auto& [key, value] : parsed.items()) {
    nlohmann::json edited(value);
    earlier.push_back({key, store->get(key), edited});
    store->set(key, std::move(edited));
  }
  auto saved = store->save();
  if (!saved) {
    // The edit is refused: put the earlier values back, or a later save of the instance
    // would still write it. A key another window changed meanwhile keeps that change.
    for (const auto& e : earlier) {
      const auto now = store->get(e.key);
      if (!now || *now != e.edited) continue;
      if (e.value) store->set(e.key, *e.value);
      else store->erase(e.key);
    }
    return std::move(saved).take_error();
  }
  return std::string("Success");
}

}  // namespace zentho::config
