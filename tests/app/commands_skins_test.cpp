// The skin_import command: the checks of the call as a whole, then one outcome per path.
#include "support/command_harness.h"
#include "app/commands.h"
#include "files/folder_tree.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

using namespace zentho;
using namespace zentho::app;
namespace fs = std::filesystem;

namespace {

struct SkinHarness : CommandHarness {
  SkinHarness() : CommandHarness(register_skins_commands, std::chrono::seconds(20)) {}
};

TEST(SkinImportCommand, CallChecksThenOneOutcomePerPath) {
  auto dir = zentho::testing::fresh_test_dir("zentho-skin-cmd", "base");
  SkinHarness h;
  // Without a resource directory the folder cannot be located; the kind is checked first.
  EXPECT_EQ(h.call("skin_import", Json{{"kind", "Board"}, {"paths", Json::array()}}).error, "不支持的皮肤类型: Board");
  EXPECT_EQ(h.call("skin_import", Json{{"kind", "board"}, {"paths", {"/x.png"}}}).error.rfind("无法定位棋盘皮肤目录: ", 0),
            0u);
  h.app.states.manage(std::make_shared<files::ResourceDir>(files::ResourceDir{dir}));
  EXPECT_EQ(h.call("skin_import", Json{{"kind", "board"}, {"paths", Json::array()}}).error, "每次请选择 1～32 个文件");
  EXPECT_EQ(h.call("skin_import", Json{{"kind", "board"}, {"paths", Json(std::vector<std::string>(33, "/x"))}}).error,
            "每次请选择 1～32 个文件");
  EXPECT_NE(h.call("skin_import", Json{{"kind", "board"}}).error.find("paths"), std::string::npos);

  // 32 paths: the same broken file, each answered on its own, in order.
  fs::path bad = dir / "坏.png";
  std::ofstream(bad) << "not an image";
  auto r = h.call("skin_import", Json{{"kind", "board"}, {"paths", Json(std::vector<std::string>(32, bad.string()))}});
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
  auto out = Json::parse(r.json_dump());
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out[31]["file"], "坏.png");
  EXPECT_TRUE(out[31]["value"].is_null());
  EXPECT_EQ(out[31]["error"].template get<std::string>().rfind("图片损坏、格式不支持或尺寸过大：", 0), 0u);
  EXPECT_EQ(r.json_dump().rfind(R"([{"file":"坏.png","value":null,"error":)", 0), 0u) << "keys in order";
  fs::remove_all(dir.parent_path());
}

}  // namespace
