#pragma once
// JSON key-value store files (store.json, plugins.json, update-state.json, ...).
// One shared in-memory instance per file for the whole process: the pages (through the
// platform layer) and the back end read and write the same object. A change is written
// 100 ms after the last change unless saved explicitly; every write goes to a temporary
// file beside the store and replaces it by rename. The file is a JSON object printed with
// two spaces per level.

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zentho {

class KvStore {
 public:
  using Json = nlohmann::json;

  // The shared instance of this file, loaded on first use. A file that exists but is not
  // a JSON object fails with a text naming the file; the file is left as it is.
  static Result<std::shared_ptr<KvStore>> open(const std::filesystem::path& file);
  // Writes every store with pending changes now (used at exit and by tests).
  static void flush_all();

  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::optional<Json> get(const std::string& key) const;
  bool has(const std::string& key) const;
  void set(const std::string& key, Json value);
  bool erase(const std::string& key);  // true when the key was present
  void clear();
  std::vector<std::string> keys() const;
  std::vector<Json> values() const;
  std::vector<std::pair<std::string, Json>> entries() const;
  std::size_t length() const;
  // The whole content as one JSON object.
  Json snapshot() const;

  // Writes the content now (cancels a pending autosave).
  Status save();
  // Sets every entry as one change and writes the file at once; the autosave cannot run in
  // between. When the write fails, the earlier values are back (nothing reaches the file).
  Status set_all_and_save(std::vector<std::pair<std::string, Json>> entries);
  // Reads the file again and adds its keys to the held content (file values win).
  Status reload();

  // Delay between the last change and the automatic write.
  static constexpr std::chrono::milliseconds kAutosaveDelay{100};

  // Largest store file that is read (outside data), and so also the largest one written.
  static constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

  // Temporary files of writes that never finished (the writing process was killed), left
  // beside `file`; removed when a store of that file is first opened.
  static void remove_abandoned_temp_files(const std::filesystem::path& file);

 private:
  explicit KvStore(std::filesystem::path path);
  static Result<Json> read_file(const std::filesystem::path& file);
  void schedule_save();   // caller holds mu_
  Status write_locked();  // caller holds mu_
  void saver_loop();

  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Json data_ = Json::object();
  bool dirty_ = false;
  // The last write was refused as too large: the autosave waits for the next change.
  bool held_ = false;
  bool stop_ = false;
  std::chrono::steady_clock::time_point due_{};
  std::thread saver_;
};

// Writes bytes to a temporary file beside `file` (".<name>.tmp-XXXXXX", locked while it is
// written), flushes it and renames it over `file`. Creates the parent folders when missing.
Status write_file_atomically(const std::filesystem::path& file, const std::string& bytes);
// The same, answering 0 or the errno of the failing step (`folder_failed`: making the
// parent folders failed).
int write_file_atomically_errno(const std::filesystem::path& file, std::string_view bytes,
                                bool* folder_failed = nullptr);

}  // namespace zentho
