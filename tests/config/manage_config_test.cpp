/*
 * Exercises manage_config reading and saving a JSON settings file, both directly and through a
 * store object that holds the settings in memory. Without a store the text goes to the file; with
 * one, the edit is merged into the store's keys and the store's own save() follows. FakeStore lets
 * a test make that save fail, or change a key while it runs, to check what is rolled back. The
 * ManageConfig fixture gives each test an empty temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "config/manage_config.h"

using namespace zentho::config;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The shared store instance as manage_config sees it; save() writes the file.
class FakeStore : public SettingsFileStore {
 public:
  explicit FakeStore(fs::path file) : file_(std::move(file)) {}
  std::optional<json> get(std::string_view key) const override {
    auto it = data_.find(std::string(key));
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string_view key, json value) override { data_[std::string(key)] = std::move(value); }
  bool erase(std::string_view key) override { return data_.erase(std::string(key)) != 0; }
  std::vector<std::string> keys() const override {
    std::vector<std::string> k;
    for (auto& [key, v] : data_) k.push_back(key);
    return k;
  }
  zentho::Status save() override {
    ++saves;
    // The hook runs before the failure check and before data_ is copied, so its change lands while
    // the save is in flight, whether the save then succeeds or fails.
    if (during_save) during_save();
    if (fail_save) return zentho::Err{"disk full"};
    json o = json::object();
    for (auto& [k, v] : data_) o[k] = v;
    return write_file_atomically(file_, o.dump(2));
  }
  zentho::Status reload() override { return zentho::ok_status(); }

  std::map<std::string, json> data_;
  int saves = 0;
  bool fail_save = false;
  std::function<void()> during_save;  // another window writing meanwhile

 private:
  fs::path file_;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ManageConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once out of each other's folder; remove_all
    // clears what an earlier process with the same id left.
    dir = fs::temp_directory_path() / ("zentho-mc-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "store.json";
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir, file;
};

}  // namespace

TEST_F(ManageConfig, ReadAnswersTheFileOrAnEmptyObject) {
  auto absent = manage_config("read", std::nullopt, file, nullptr);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, "{}");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // read.
  std::ofstream(file) << "{\n  \"select_board\": \"竹排.png\"\n}";
  auto r = manage_config("read", std::nullopt, file, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\n  \"select_board\": \"竹排.png\"\n}");
  // A file that exists but cannot be read answers the system's error text.
  const fs::path folder = dir / "folder.json";
  fs::create_directories(folder);
  auto unreadable = manage_config("read", std::nullopt, folder, nullptr);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "Is a directory");
}

TEST_F(ManageConfig, ActionsAndContentErrors) {
  // Action names match exactly: another case, an empty string or a trailing blank is an unknown
  // action, even with valid content.
  for (const char* action : {"READ", "load", "Save", "", "save "})
    EXPECT_EQ(manage_config(action, std::string("{}"), file, nullptr).error(), "未知的操作指令")
        << action;
  EXPECT_EQ(manage_config("save", std::nullopt, file, nullptr).error(), "保存操作缺少内容");
  auto bad = manage_config("save", std::string("{"), file, nullptr);
  ASSERT_FALSE(bad.ok());
  // The answer keeps its own prefix, with the JSON library's exception tag cut from the message.
  EXPECT_EQ(bad.error().rfind("JSON 格式无效: ", 0), 0u) << bad.error();
  EXPECT_EQ(bad.error().find("[json.exception"), std::string::npos);
  EXPECT_EQ(manage_config("save", std::string("[1,2]"), file, nullptr).error(),
            "配置内容必须是 JSON 对象");
  EXPECT_FALSE(fs::exists(file));  // nothing written by a failed save
}

TEST_F(ManageConfig, SaveWithoutStoreWritesPrettyJsonAtomically) {
  auto r = manage_config("save", std::string(R"({"a":1})"), file, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Success");
  EXPECT_EQ(read_all(file), "{\n  \"a\": 1\n}");
  // A temporary file left in the folder after the write would show up here as a second name.
  for (auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "store.json");
}

TEST_F(ManageConfig, SaveGoesThroughTheStoreInstance) {
  FakeStore store(file);
  // engine_config is missing from the edit below, so it shows whether a save merges keys or
  // replaces the whole store.
  store.set("engine_config", json::array());
  store.set("select_board", "清新.jfif");
  auto r = manage_config("save", std::string(R"({"select_board":"竹排.png","list":[1,2,3]})"),
                         file, &store);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Success");
  EXPECT_EQ(store.saves, 1);
  EXPECT_EQ(*store.get("select_board"), "竹排.png");
  EXPECT_EQ(*store.get("list"), json::parse("[1,2,3]"));
  EXPECT_EQ(*store.get("engine_config"), json::array());  // keys absent from the edit stay
  // What is on disk is what the instance holds: a later autosave cannot undo the edit.
  EXPECT_EQ(json::parse(read_all(file))["select_board"], "竹排.png");
}

TEST_F(ManageConfig, FailedStoreSaveIsNotSuccessAndLeavesTheInstanceAsItWas) {
  FakeStore store(file);
  store.set("select_board", "清新.jfif");
  store.set("fm_theme", "night");
  store.fail_save = true;
  // Three cases in one edit: "a" is new and must be erased again, select_board must get its old
  // value back, and fm_theme is set to the value it already had.
  auto r = manage_config("save", std::string(R"({"a":1,"select_board":"竹排.png","fm_theme":"night"})"),
                         file, &store);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "disk full");
  // A later save of the instance (any window's change) must not write the refused edit.
  EXPECT_FALSE(store.get("a").has_value());
  EXPECT_EQ(*store.get("select_board"), "清新.jfif");
  EXPECT_EQ(*store.get("fm_theme"), "night");
  EXPECT_EQ(store.data_.size(), 2u);

  // A key that another window changed while the save ran keeps that change.
  store.during_save = [&] { store.set("fm_theme", "ice"); };
  // Undo has to look at the current value: the edit put "bamboo" in and the hook replaced it with
  // "ice", so restoring the earlier "night" would lose the other window's change.
  ASSERT_FALSE(manage_config("save", std::string(R"({"fm_theme":"bamboo"})"), file, &store).ok());
  EXPECT_EQ(*store.get("fm_theme"), "ice");
}

TEST_F(ManageConfig, AtomicWriteFailsCleanlyInAMissingFolder) {
  std::ofstream(dir / "blocker") << "x";
  // A regular file stands where the parent folder should be, so nothing can be created below it
  // and the write has to report an error.
  auto w = write_file_atomically(dir / "blocker" / "store.json", "{}");
  EXPECT_FALSE(w.ok());
}

namespace {
// The shape of the platform's shared store: std::string keys, Status save/reload.
struct KvLike {
  std::map<std::string, json> data;
  int saves = 0;
  // KvLike does not derive from SettingsFileStore and takes std::string keys, so the adapter has
  // to bridge the string_view interface to it.
  std::optional<json> get(const std::string& k) const {
    auto it = data.find(k);
    return it == data.end() ? std::nullopt : std::optional<json>(it->second);
  }
  void set(const std::string& k, json v) { data[k] = std::move(v); }
  bool erase(const std::string& k) { return data.erase(k) != 0; }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (auto& [k, v] : data) out.push_back(k);
    return out;
  }
  zentho::Status save() { ++saves; return zentho::ok_status(); }
  zentho::Status reload() { return zentho::ok_status(); }
};
}  // namespace

TEST_F(ManageConfig, AdapterReachesTheSharedStore) {
  auto kv = std::make_shared<KvLike>();
  // KvLike::save() just counts, so the test checks that the key and the save reach kv, not that a
  // file appears.
  SettingsFileStoreAdapter<KvLike> store(kv);
  auto r = manage_config("save", std::string(R"({"fm_theme":"night"})"), file, &store);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(kv->data["fm_theme"], "night");
  EXPECT_EQ(kv->saves, 1);
}
