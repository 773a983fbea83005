// manage_config saves through the shared store: one change, never half of one, never a file
// the store cannot read back.
#include "app/commands.h"
#include "common/kv_store.h"

#include <gtest/gtest.h>

#include "support/test_files.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace zentho;
using namespace zentho::app;

namespace {

std::string zeros_array(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

}  // namespace

TEST(SettingsSave, AnAutosaveNeverWritesHalfAnEdit) {
  const auto file = zentho::testing::fresh_test_dir("zentho-settings-save", "half") / "store.json";
  std::ofstream(file) << R"({"n": 1, "big": "old"})";
  ASSERT_TRUE(KvStore::open(file).ok());

  // Every small file that appears during the save must be the old content: the edit sets
  // "n" first and then a value that takes far longer than the autosave delay to take over.
  std::atomic<bool> done{false};
  std::atomic<int> half{0};
  std::thread watcher([&] {
    while (!done) {
      // The size of what was read, not of a stat before it: the whole new file may take the
      // name between the two.
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0 && st.st_size < 1024) {
        auto text = zentho::testing::read_file_bytes(file);
        if (text.size() < 1024 && text.find("\"n\": 2") != std::string::npos) ++half;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Reply r = manage_config_at(file, "save", R"({"n":2,"big":)" + zeros_array(3000000) + "}");
  done = true;
  watcher.join();
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
  EXPECT_EQ(half, 0);
  auto saved = nlohmann::json::parse(zentho::testing::read_file_bytes(file));
  EXPECT_EQ(saved["n"], 2);
  EXPECT_EQ(saved["big"].size(), 3000000u);
}

TEST(SettingsSave, AFileTooLargeToReadBackIsRefusedBeforeWriting) {
  // 126 levels holding 300,000 zeros: 600 KB of content, over 64 MiB once indented.
  const std::string deep = std::string(125, '[') + zeros_array(300000) + std::string(125, ']');
  const auto dir = zentho::testing::fresh_test_dir("zentho-settings-save", "large");

  // Through the shared store.
  const auto file = dir / "store.json";
  const std::string before = "{\n  \"keep\": 1\n}";
  std::ofstream(file) << before;
  Reply r = manage_config_at(file, "save", R"({"keep":2,"big":)" + deep + "}");
  ASSERT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.error, "设置内容写出后会超过 64 MiB 的读取上限，未保存: " + file.string());
  KvStore::flush_all();
  EXPECT_EQ(zentho::testing::read_file_bytes(file), before);
  EXPECT_EQ(manage_config_at(file, "save", R"({"other":3})").json, "Success");
  EXPECT_EQ(nlohmann::json::parse(zentho::testing::read_file_bytes(file)),
            nlohmann::json::parse(R"({"keep":1,"other":3})"));

  // A file that no store holds (not an object) is replaced only by content that fits.
  const auto broken = dir / "broken" / "store.json";
  std::filesystem::create_directories(broken.parent_path());
  std::ofstream(broken) << "[1, 2";
  r = manage_config_at(broken, "save", R"({"big":)" + deep + "}");
  EXPECT_EQ(r.error, "配置内容过大：写出的设置文件会超过 64 MiB 的读取上限");
  EXPECT_EQ(zentho::testing::read_file_bytes(broken), "[1, 2");
}
