// Store writes that must not leave an unreadable file, half an edit or stray temporary files.
#include "common/kv_store.h"

#include <gtest/gtest.h>

#include "support/test_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;
using zentho::KvStore;

namespace {

// Nested arrays `depth` deep holding `n` zeros: small compact, huge when indented.
json deep_zeros(std::size_t depth, std::size_t n) {
  json v = json::array();
  for (std::size_t i = 0; i < n; ++i) v.push_back(0);
  for (std::size_t i = 1; i < depth; ++i) v = json::array({std::move(v)});
  return v;
}

}  // namespace

TEST(KvStoreSave, ContentBeyondTheReadLimitIsNeverWritten) {
  auto dir = zentho::testing::fresh_test_dir("zentho-kv-save", "limit");
  auto file = dir / "store.json";
  const std::string before = "{\n  \"a\": 1,\n  \"b\": \"x\"\n}";
  std::ofstream(file) << before;
  auto s = KvStore::open(file);
  ASSERT_TRUE(s.ok()) << s.error();
  auto& store = **s;

  // 126 levels and 300,000 zeros: 600 KB as compact text, over 64 MiB indented.
  std::vector<std::pair<std::string, json>> edit;
  edit.emplace_back("a", 2);
  edit.emplace_back("big", deep_zeros(126, 300000));
  auto st = store.set_all_and_save(std::move(edit));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "设置内容写出后会超过 64 MiB 的读取上限，未保存: " + file.string());
  EXPECT_EQ(store.snapshot(), json::parse(before));  // the earlier values are back
  // No autosave writes the refused content later.
  std::this_thread::sleep_for(KvStore::kAutosaveDelay * 3);
  EXPECT_EQ(zentho::testing::read_file_bytes(file), before);

  // A set that makes the content too large is held back as well, and the file stays readable.
  store.set("big", deep_zeros(126, 300000));
  EXPECT_FALSE(store.save().ok());
  std::this_thread::sleep_for(KvStore::kAutosaveDelay * 3);
  EXPECT_EQ(zentho::testing::read_file_bytes(file), before);
  // The next change that fits is written with every key.
  store.set("big", 1);
  ASSERT_TRUE(store.save().ok());
  EXPECT_EQ(json::parse(zentho::testing::read_file_bytes(file)), json::parse(R"({"a":1,"b":"x","big":1})"));
}

TEST(KvStoreSave, SetAllIsOneChange) {
  auto dir = zentho::testing::fresh_test_dir("zentho-kv-save", "one");
  auto file = dir / "store.json";
  std::ofstream(file) << R"({"n": 1, "keep": true})";
  auto s = KvStore::open(file);
  ASSERT_TRUE(s.ok());
  auto& store = **s;
  store.set("pending", 1);  // another window's change waiting for the autosave
  std::vector<std::pair<std::string, json>> edit{{"n", 2}, {"added", "y"}};
  ASSERT_TRUE(store.set_all_and_save(std::move(edit)).ok());
  EXPECT_EQ(json::parse(zentho::testing::read_file_bytes(file)),
            json::parse(R"({"n":2,"keep":true,"added":"y","pending":1})"));
}

TEST(KvStoreSave, TemporaryFilesOfKilledWritesGoAtTheNextOpen) {
  auto dir = zentho::testing::fresh_test_dir("zentho-kv-save", "temps");
  auto file = dir / "store.json";
  std::ofstream(file) << R"({"a": 1})";
  auto touch = [&](const std::string& name) {
    std::ofstream(dir / name) << std::string(1000, 'x');
    return dir / name;
  };
  auto killed = touch(".store.json.tmp-Ab3xYz");
  auto killed2 = touch(".store.json.tmp-000000");
  auto other_store = touch(".plugins.json.tmp-Ab3xYz");
  auto not_ours = touch(".store.json.tmp-short");
  // A write still in progress (another process) holds its file locked.
  auto busy = touch(".store.json.tmp-InUse1");
  int fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // A link with the pattern's name is left alone, and never followed.
  auto target = touch("target");
  fs::create_symlink(target, dir / ".store.json.tmp-Link01");

  auto s = KvStore::open(file);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(killed2));
  EXPECT_TRUE(fs::exists(other_store));
  EXPECT_TRUE(fs::exists(not_ours));
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_TRUE(fs::exists(target));
  ::close(fd);
  EXPECT_EQ((*s)->get("a"), json(1));

  // Writes of the store leave nothing behind.
  (*s)->set("b", 2);
  ASSERT_TRUE((*s)->save().ok());
  std::set<std::string> temps;
  for (auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.rfind(".store.json.tmp-", 0) == 0) temps.insert(name);
  }
  EXPECT_EQ(temps, (std::set<std::string>{".store.json.tmp-InUse1", ".store.json.tmp-Link01", ".store.json.tmp-short"}));
}
