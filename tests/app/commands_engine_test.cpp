// The engine command rows: argument reading of `info` and the commands that need no engine.
#include "support/command_harness.h"
#include "app/commands.h"
#include "engine/request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using namespace zentho;
using namespace zentho::app;

namespace {

// Registers only the engine commands, so a call in these tests can reach no other group.
struct EngineHarness : CommandHarness {
  EngineHarness() : CommandHarness(register_engine_commands) {}
};

// Whole error texts are compared, so a change of wording fails here. 200 is refused because an i8
// ends at 127, and requestId and request_id are two spellings of one field, so giving both is a
// duplicate.
TEST(EngineCommands, InfoIsReadStrictly) {
  EngineHarness h;
  struct Case { const char* name; Payload payload; std::string want; };
  std::vector<Case> cases = {
      {"engine", Json::object(), "invalid args `info` for command `engine`: command engine missing required key info"},
      {"analysis", Json{{"info", Json::object()}},
       "invalid args `info` for command `analysis`: missing field `fen`"},
      {"analysis", Json{{"info", {{"fen", "x w"}, {"layer", 200}}}},
       "invalid args `info` for command `analysis`: invalid value: integer `200`, expected i8"},
      {"engine", Json{{"info", {{"fen", "x w"}, {"requestId", "a"}, {"request_id", "b"}}}},
       "invalid args `info` for command `engine`: duplicate field `requestId`"},
      {"engine", Bytes{1, 2},
       "invalid args `info` for command `engine`: command engine expected a value for key info but the IPC call used a bytes payload"},
  };
  for (auto& c : cases) {
    auto r = h.call(c.name, c.payload);
    ASSERT_EQ(r.kind, Reply::Kind::Error);
    EXPECT_EQ(r.error, c.want);
  }
}

TEST(EngineCommands, WithoutEngineOrStore) {
  EngineHarness h;
  // nothing started in this process: every request names the missing engine
  EXPECT_EQ(h.call("stop", Bytes{}).error, "Engine not initialized");
  // Relies on no engine having been started in this process; the test that starts one through
  // process_engines() comes later in the file.
  EXPECT_EQ(h.call("engine", Json{{"info", {{"fen", "4k4/9/9/9/9/9/9/9/9/4K4 w"}}}}).error, "Engine not initialized");
  // The same missing engine, yet the answer is about the move: excludedMoves is checked before the
  // engine is looked for.
  EXPECT_EQ(h.call("analysis", Json{{"info", {{"fen", "4k4/9/9/9/9/9/9/9/9/4K4 w"}, {"excludedMoves", {"e0e10"}}}}}).error,
            "变招参数包含无效着法");
  auto threads = h.call("get_threads", Json::object());
  ASSERT_EQ(threads.kind, Reply::Kind::Json);
  EXPECT_EQ(threads.json, engine::get_threads());
  EXPECT_EQ(h.call("overload_config", Json::object()).kind, Reply::Kind::Error);
}

TEST(EngineCommands, EngineResultKeepsItsKeyOrder) {
  // a tiny UCI engine in the shell
  std::string tmpl = (std::filesystem::temp_directory_path() / "zentho-engine-cmd-XXXXXX").string();
  // mkdtemp writes the chosen name over the XXXXXX in place, which is why tmpl is a modifiable
  // string.
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  auto script = dir / "engine.sh";
  // The stream is a temporary and closes at the end of this statement, so the script is complete
  // before it is made executable and started. It answers each "go" with the same two lines.
  std::ofstream(script) << "#!/bin/sh\n"
                           "while read l; do case \"$l\" in\n"
                           "uci) echo uciok;; isready) echo readyok;;\n"
                           "go*) echo 'info depth 4 seldepth 6 multipv 1 score cp 35 wdl 120 860 20 nps 9 pv h2e2';"
                           " echo 'bestmove h2e2';;\n"
                           "esac; done\n";
  ::chmod(script.c_str(), 0755);
  auto& service = engine::process_engines();
  ASSERT_TRUE(service.start_default_engine(script.string()).ok());
  EngineHarness h;
  auto r = h.call("engine", Json{{"info", {{"fen", "4k4/9/9/9/9/9/9/9/9/4K4 w"}}}});
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
  // Only the raw text can show the key order. Of "wdl 120 860 20" the first number becomes red and
  // the last black; the middle one does not appear.
  EXPECT_EQ(r.json_text, R"({"score":35,"red":120,"black":20,"bestmove":"h2e2"})");
  EXPECT_EQ(r.json, (Json{{"score", 35}, {"red", 120}, {"black", 20}, {"bestmove", "h2e2"}}));
  (void)service.engine_slot()->live().child->kill();
  std::filesystem::remove_all(dir);
}

}  // namespace
