// The update command rows: argument reading and the answers that need no network.
#include "support/command_harness.h"
#include "app/commands.h"
#include "common/kv_store.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

using namespace zentho;
using namespace zentho::app;

namespace {

struct UpdateHarness : CommandHarness {
  UpdateHarness() : CommandHarness(register_update_commands) {}
};

// Runs the two update commands against a settings folder of its own and checks three answers: a
// wrongly typed argument, a check that comes too soon, and an install with nothing downloaded.
TEST(UpdateCommands, ArgumentsGateAndNothingPrepared) {
  auto dir = zentho::testing::fresh_test_dir("zentho-update-cmd", "cfg");
  // The variable and the state file are both in place before the harness is built, so the commands
  // work on this folder and not on the user's own settings.
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::filesystem::create_directories(dir / "com.zentho.app");
  std::ofstream(dir / "com.zentho.app" / "update-state.json") << "{\"last_auto_check_at\": " << now - 100 << "}";
  UpdateHarness h;
  EXPECT_EQ(h.call("check_update", Json{{"automatic", "yes"}}).error,
            "invalid args `automatic` for command `check_update`: invalid type: string \"yes\", expected a boolean");
  // Checked moments ago: the automatic check answers false without going out.
  auto r = h.call("check_update", Json{{"automatic", true}});
  EXPECT_EQ(r.kind, Reply::Kind::Json) << r.error;
  EXPECT_EQ(r.json, Json(false));
  EXPECT_EQ(h.call("install_update", Json::object()).error, "没有已下载并校验的更新，请重新检查更新");
  // Writes out what the store still holds in memory; without it a moved time could be missing from
  // the file read next.
  KvStore::flush_all();
  std::ifstream in(dir / "com.zentho.app" / "update-state.json");
  EXPECT_EQ(Json::parse(in)["last_auto_check_at"], now - 100);  // not moved: nothing ran
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
