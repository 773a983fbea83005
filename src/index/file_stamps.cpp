/*
 * Turns file metadata into stamps and keeps the list of unreadable files as a JSON array beside
 * the index. Saving writes the whole list at once and loading keys it by relative path, so a
 * caller can compare a fresh stamp with the stored one. Without an index root, loading gives an
 * empty map and saving succeeds without writing.
 */
#include "index/file_stamps.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/kv_store.h"

namespace zentho::index {

namespace {

constexpr const char* kUnreadableFile = "unreadable.json";

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& file) {
  struct stat sb {};
  if (::stat(file.c_str(), &sb) != 0) return std::nullopt;
  // Seconds and nanoseconds are folded into one number: 2 s and 5 ns become 2000000005, so changes
  // within one second still differ.
  return FileStamp{static_cast<std::uint64_t>(sb.st_size),
                   static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec};
}

UnreadableFiles load_unreadable_files(const GameIndexState& s) {
  UnreadableFiles out;
  if (!s.index_root) return out;
  std::ifstream in(*s.index_root / kUnreadableFile, std::ios::binary);
  if (!in) return out;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsing with exceptions off yields a discarded value for broken text, which then fails the
  // array test.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_object() || !e.contains("rel") || !e["rel"].is_string()) continue;
    UnreadableFile f;
    f.rel = e["rel"].get<std::string>();
    f.stamp.size = e.value("size", std::uint64_t{0});
    f.stamp.mtime_ns = e.value("mtime_ns", std::int64_t{0});
    f.reason = e.value("reason", std::string());
    // If a path occurs twice, the later entry wins.
    out[f.rel] = std::move(f);
  }
  return out;
}

Status save_unreadable_files(const GameIndexState& s, const std::vector<UnreadableFile>& files) {
  if (!s.index_root) return ok_status();
  nlohmann::json j = nlohmann::json::array();
  for (const auto& f : files)
    j.push_back({{"rel", f.rel}, {"size", f.stamp.size}, {"mtime_ns", f.stamp.mtime_ns}, {"reason", f.reason}});
  // The replace handler keeps dump from throwing on bytes that are not valid UTF-8.
  return write_file_atomically(*s.index_root / kUnreadableFile,
                               j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<std::unordered_map<std::string, FileStamp>> indexed_file_stamps(GamesReader& reader) {
  std::unordered_map<std::string, FileStamp> out;
  auto st = reader.for_each_file_stamp([&](const std::string& rel, std::uint64_t size, std::int64_t mtime) {
    out.emplace(rel, FileStamp{size, mtime});
    return true;
  });
  if (!st) return Err{st.error()};
  return out;
}

}  // namespace zentho::index
