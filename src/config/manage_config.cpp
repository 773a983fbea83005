#include "config/manage_config.h"

#include "common/json_text.h"
#include "common/kv_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zentho::config {

namespace {

constexpr std::uintmax_t kMaxSettingsFile = 64u << 20;

std::string sys_error(int err) { return std::strerror(err); }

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
  // The store's own writer: the same temporary names, so that one left by a killed write is
  // removed at the next start.
  const int err = zentho::write_file_atomically_errno(file, text);
  if (err != 0) return Err{sys_error(err)};
  return ok_status();
}

Status SettingsFileStore::set_all_and_save(std::vector<std::pair<std::string, nlohmann::json>> entries) {
  struct Earlier {
    std::optional<nlohmann::json> value;  // nothing: the key was not held
    nlohmann::json edited;
  };
  std::vector<Earlier> earlier;
  earlier.reserve(entries.size());
  for (auto& [key, value] : entries) {
    earlier.push_back({get(key), value});
    set(key, std::move(value));
  }
  auto saved = save();
  if (saved) return saved;
  // The edit is refused: put the earlier values back, or a later save of the instance
  // would still write it. A key another window changed meanwhile keeps that change.
  for (std::size_t i = entries.size(); i-- > 0;) {
    const auto now = get(entries[i].first);
    if (!now || *now != earlier[i].edited) continue;
    if (earlier[i].value) set(entries[i].first, *earlier[i].value);
    else erase(entries[i].first);
  }
  return saved;
}

Result<std::string> manage_config(std::string_view action, const std::optional<std::string>& content,
                                  const std::filesystem::path& file, SettingsFileStore* store) {
  if (action == "read") return read_settings(file);
  if (action != "save") return Err{std::string(kUnknownAction)};
  if (!content) return Err{std::string(kSaveWithoutContent)};

  // store.json is one object; anything else would leave the store unreadable.
  if (!store) {
    // Written as it stands, in the content's own key order.
    auto parsed = zentho::read_ordered_json(*content);
    if (!parsed) return Err{std::string(kInvalidJsonPrefix) + parsed.error()};
    if (!parsed->is_object()) return Err{std::string(kContentNotObject)};
    auto text = zentho::dump_json_within(*parsed, 2, zentho::KvStore::kMaxFileBytes);
    if (!text) return Err{std::string(kContentTooLarge)};
    auto w = write_file_atomically(file, *text);
    if (!w) return std::move(w).take_error();
    return std::string("Success");
  }
  auto parsed = zentho::read_json(*content);
  if (!parsed) return Err{std::string(kInvalidJsonPrefix) + parsed.error()};
  if (!parsed->is_object()) return Err{std::string(kContentNotObject)};
  // The same merge a reload of the file would make, done on the shared instance as one
  // change and saved through it, so an autosave of the instance can never write older or
  // half-applied content over the edit.
  std::vector<std::pair<std::string, nlohmann::json>> entries;
  entries.reserve(parsed->size());
  for (auto& [key, value] : parsed->get_ref<nlohmann::json::object_t&>()) entries.emplace_back(key, std::move(value));
  auto saved = store->set_all_and_save(std::move(entries));
  if (!saved) return std::move(saved).take_error();
  return std::string("Success");
}

}  // namespace zentho::config
