#pragma once
// The settings-file editor's command: read store.json as text, or save an edited content
// through the one store instance.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace zentho::config {

// What manage_config needs of the key-value store instance of store.json. The platform's
// store implements it; all windows and the back end share that one instance.
class SettingsFileStore {
 public:
  virtual ~SettingsFileStore() = default;
  virtual std::optional<nlohmann::json> get(std::string_view key) const = 0;
  virtual void set(std::string_view key, nlohmann::json value) = 0;
  // Removes the key; true when it was held.
  virtual bool erase(std::string_view key) = 0;
  virtual std::vector<std::string> keys() const = 0;
  // Writes the held content to the file at once (atomically: temporary file and rename).
  virtual Status save() = 0;
  // Adds the file's keys to the held content.
  virtual Status reload() = 0;
  // Sets every entry and saves, as one change; when the save fails the earlier values are
  // back (a key changed meanwhile by someone else keeps that change). Stores that save by
  // themselves after a change override this so that no such save falls between two entries.
  virtual Status set_all_and_save(std::vector<std::pair<std::string, nlohmann::json>> entries);
};

// Adapts a store type with get/set/keys/save/reload of std::string keys (the shared
// key-value store of the platform) to the interface above.
template <class Store>
class SettingsFileStoreAdapter final : public SettingsFileStore {
 public:
  explicit SettingsFileStoreAdapter(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::optional<nlohmann::json> get(std::string_view key) const override {
    auto v = store_->get(std::string(key));
    if (!v) return std::nullopt;
    return nlohmann::json(*v);
  }
  void set(std::string_view key, nlohmann::json value) override {
    store_->set(std::string(key), std::move(value));
  }
  bool erase(std::string_view key) override { return store_->erase(std::string(key)); }
  std::vector<std::string> keys() const override { return store_->keys(); }
  Status save() override { return store_->save(); }
  Status reload() override { return store_->reload(); }
  Status set_all_and_save(std::vector<std::pair<std::string, nlohmann::json>> entries) override {
    if constexpr (requires(Store& s) { s.set_all_and_save(std::move(entries)); })
      return store_->set_all_and_save(std::move(entries));
    else
      return SettingsFileStore::set_all_and_save(std::move(entries));
  }

 private:
  std::shared_ptr<Store> store_;
};

inline constexpr std::string_view kSaveWithoutContent = "保存操作缺少内容";
inline constexpr std::string_view kInvalidJsonPrefix = "JSON 格式无效: ";
inline constexpr std::string_view kUnknownAction = "未知的操作指令";
inline constexpr std::string_view kContentNotObject = "配置内容必须是 JSON 对象";
// The store would write a file larger than it reads back.
inline constexpr std::string_view kContentTooLarge = "配置内容过大：写出的设置文件会超过 64 MiB 的读取上限";

// action "read": the file's text, or "{}" when it does not exist.
// action "save": parses `content` (at most 127 levels deep), sets every top-level key in the
// store as one change and saves it; answers "Success" once the save has finished; when the
// save fails (also when the file would exceed the store's read limit) the instance gets its
// earlier values back, so the refused edit does not reach the file later. Without a store
// (headless tools, a file no store can hold) the content is written to `file` atomically
// instead.
Result<std::string> manage_config(std::string_view action, const std::optional<std::string>& content,
                                  const std::filesystem::path& file, SettingsFileStore* store);

// Replaces `file` with `text` through a temporary file beside it and a rename.
Status write_file_atomically(const std::filesystem::path& file, std::string_view text);

}  // namespace zentho::config
