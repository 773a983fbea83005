/*
 * Drives script_host_call and read_selected_games, through which a script reaches the clipboard,
 * the command bridge, the open game and the selected games. A call takes a ScriptRunContext, a
 * method name and JSON text, and answers with JSON text holding "value" or "error"; error_of folds
 * both into one string that tables of cases can compare. The context keeps state between calls
 * (the call counter, the staged clipboard text, the games already read), so the order of cases
 * sharing a context matters. The SelectedGames fixture writes real libraries and game files into a
 * folder per test, and its tests follow path strings through to titles and initial positions.
 */
#include "scripts/script_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/file_ztl.h"
#include "records/file_zt.h"
#include "scripts/plugin_state.h"
#include "support/test_files.h"

namespace zentho::scripts {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using records::ZtV1;

// Also the position expected for a game whose record carries no initial FEN, so it must stay equal
// to what read_selected_games fills in.
const std::string kStart = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w";

// Writing through would overwrite content, so an unchanged content proves that the host staged a
// script's text instead of passing it on.
class FakeClipboard final : public Clipboard {
 public:
  // Left without a value, it makes read_text report a failed or empty read.
  std::optional<std::string> content;
  std::optional<std::string> read_text() override { return content; }
  bool write_text(const std::string& text) override {
    content = text;
    return true;
  }
};

class FakeBridge final : public CommandBridge {
 public:
  // Either a JSON value or an Err, returned for each invoke whatever the argument; the default is
  // a successful JSON null.
  Result<json> answer = json(nullptr);
  json last_argument;
  Result<json> invoke(const json& argument, Clock::time_point) override {
    last_argument = argument;
    return answer;
  }
};

// Both deadlines start equal and far ahead, so a test can expire one of them and know which one
// caused the refusal.
ScriptRunContext fresh_context() {
  ScriptRunContext c;
  c.run_deadline = c.engine_deadline = Clock::now() + 30s;
  return c;
}

// An error comes back bare and a value as compact JSON behind "value:", so a returned string keeps
// its quotes: {"value":"two"} becomes value:"two".
std::string error_of(const std::string& reply) {
  auto j = json::parse(reply);
  return j.contains("error") ? j["error"].get<std::string>() : "value:" + j["value"].dump();
}

TEST(ScriptHost, CallsAndTheirRefusals) {
  FakeClipboard clipboard;
  clipboard.content = "system";
  auto bridge = std::make_shared<FakeBridge>();
  // The keys are given out of order on purpose: the expected text has them sorted at both levels.
  bridge->answer = json{{"z", 1}, {"a", {{"d", 1}, {"c", 2}}}};
  struct Case {
    const char* method;
    std::string argument;
    std::string expected;  // error text, or "value:" and the value's compact JSON
  };
  // The cases share one context and run in order. The first readText sees "system" because nothing
  // is staged yet; the refused writes stage nothing; then "two" replaces "one" and is what the
  // later readText returns. The refused text is 8388609 bytes, one more than 8 MiB.
  const Case cases[] = {
      {"clipboard.readText", "null", R"(value:"system")"},
      {"nope", "{", "syntax error"},  // the argument is read before the method is chosen
      {"nope", "null", "未开放此宿主接口"},
      {"clipboard.writeText", "null", "clipboard.writeText 只接受字符串"},
      {"clipboard.writeText", "\"" + std::string(8388609, 'a') + "\"", "剪贴板文本 内容超过长度限制"},
      {"clipboard.writeText", R"("one")", "value:null"},
      {"clipboard.writeText", R"("two")", "value:null"},
      {"clipboard.readText", "null", R"(value:"two")"},  // staged text first
      {"getCurrentGame", "null", "当前没有可读取的普通打谱棋谱"},
      {"getSelectedPaths", "null", "请从管理页选中棋谱后运行"},
      {"getSelectedGames", "null", "请从管理页选中棋谱后运行"},
      {"invoke", R"({"command":"x","args":{},"options":{}})", R"(value:{"a":{"c":2,"d":1},"z":1})"},
      {"getCurrentGame", std::string(kMaxHostArgumentBytes + 1, ' '), "接口参数 内容超过长度限制"},
  };
  auto c = fresh_context();
  c.inputs.clipboard = &clipboard;
  c.inputs.bridge = bridge;
  for (const Case& k : cases) {
    // Cut to 40 characters because some arguments are megabytes long.
    SCOPED_TRACE(std::string(k.method) + " " + k.argument.substr(0, 40));
    const std::string got = error_of(script_host_call(c, k.method, k.argument));
    // The parser words its own message, so just this fragment of it is compared.
    if (k.expected == "syntax error") EXPECT_TRUE(got.find("syntax error") != std::string::npos) << got;
    else EXPECT_EQ(got, k.expected);
  }
  EXPECT_EQ(bridge->last_argument["command"], "x");
  EXPECT_EQ(clipboard.content, "system");  // staging never touches the system clipboard

  // An 8 MiB text is staged; the bridge's failure and an oversized answer reach the script.
  EXPECT_EQ(error_of(script_host_call(c, "clipboard.writeText", "\"" + std::string(8388608, 'a') + "\"")),
            "value:null");
  bridge->answer = Err{"页面说不行"};
  EXPECT_EQ(error_of(script_host_call(c, "invoke", "{}")), "页面说不行");
  bridge->answer = json(std::string(kMaxHostResultBytes - 1, 'x'));  // 2 quotes more than the limit
  EXPECT_EQ(error_of(script_host_call(c, "invoke", "{}")), "宿主返回数据 内容超过长度限制");
  // The limit counts the serialized text with its two quotes: this answer is exactly
  // kMaxHostResultBytes long and passes, while the one before was one byte over.
  bridge->answer = json(std::string(kMaxHostResultBytes - 2, 'x'));
  EXPECT_TRUE(error_of(script_host_call(c, "invoke", "{}")).starts_with("value:\"xx"));

  // Without a staged text an empty system clipboard fails; a missing bridge fails to send.
  auto d = fresh_context();
  FakeClipboard empty;
  d.inputs.clipboard = &empty;
  // What follows the colon is left open, so a changed reason does not break the test.
  EXPECT_TRUE(error_of(script_host_call(d, "clipboard.readText", "null")).starts_with("读取剪贴板失败："));
  EXPECT_TRUE(error_of(script_host_call(d, "invoke", "{}")).starts_with("发送命令请求失败："));
}

TEST(ScriptHost, BoardRunGameComesBackSorted) {
  auto c = fresh_context();
  c.inputs.game = json::parse(R"({"title":"t","moves":[{"id":"root","fen":"f"}],"info":{"b":1,"a":2}})");
  // Compared as raw text rather than through error_of, since parsing and dumping again would sort
  // the keys by itself and hide an unsorted reply.
  EXPECT_EQ(script_host_call(c, "getCurrentGame", "null"),
            R"({"value":{"info":{"a":2,"b":1},"moves":[{"fen":"f","id":"root"}],"title":"t"}})");
}

TEST(ScriptHost, DeadlineAndCallCounter) {
  auto c = fresh_context();
  // One short of the limit, so the next call is the last one allowed. Its complaint about a
  // missing game shows that it got past the counter.
  c.host_calls = kMaxHostCalls - 1;
  EXPECT_EQ(error_of(script_host_call(c, "getCurrentGame", "null")), "当前没有可读取的普通打谱棋谱");
  // Past the limit every call fails here, even one that would fail later for another reason.
  EXPECT_EQ(error_of(script_host_call(c, "nope", "{")), "单次脚本最多调用 4096 次宿主接口");
  // Refused calls are counted too: from kMaxHostCalls - 1, two calls lead to kMaxHostCalls + 1.
  EXPECT_EQ(c.host_calls, kMaxHostCalls + 1);

  auto late = fresh_context();
  // run_deadline stays 30 seconds ahead, so an expired engine_deadline alone must stop the call. A
  // clock reading equal to the deadline has to count as expired.
  late.engine_deadline = Clock::now();
  EXPECT_EQ(error_of(script_host_call(late, "clipboard.writeText", R"("a")")), "脚本运行超时");
  // The refusal comes before the method has any effect.
  EXPECT_FALSE(late.staged_clipboard_text);
}

// ---- selected games ----------------------------------------------------------------------

ZtV1 game_record(const std::string& title, std::optional<std::string> fen) {
  ZtV1 r;
  r.title = title;
  r.initial_fen = std::move(fen);
  return r;
}

void write_zt(const fs::path& path, const ZtV1& record) {
  auto bytes = records::encode_zt_bytes(record);
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

// Returns void because the ASSERT macros need it. A failure leaves this helper but does not by
// itself stop the caller.
void write_ztl(const fs::path& path, const std::vector<ZtV1>& games) {
  files::ZtlInfo info;
  info.name = "lib";
  auto lib = files::create_ztl_file(path, info);
  ASSERT_TRUE(lib) << lib.error();
  for (const auto& g : games) ASSERT_TRUE(files::ztl_push_game(*lib, g));
  ASSERT_TRUE(files::write_ztl_file(*lib, path));
}

class SelectedGames : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the folder, which keeps the tests from seeing each other's files.
    dir = testing::fresh_test_dir("script-host", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    write_ztl(dir / "库.ztl", {game_record("开局", std::nullopt), game_record("残局", "4k4/9/9/9/9/9/9/9/9/4K4 w")});
    // The upper-case extension must be recognised as a library as well.
    write_ztl(dir / "UP.ZTL", {game_record("a", std::nullopt)});
    // Blanks around the FEN are trimmed away, whereas the line break inside the next record's FEN
    // makes it invalid.
    write_zt(dir / "one.zt", game_record("单局", std::string("  ") + kStart + " \n"));
    write_zt(dir / "broken-fen.zt", game_record("坏", "rnbakabnr/9\n/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w"));
    write_zt(dir / "long-fen.zt", game_record("长", kStart + " " + std::string(4096, 'x')));
    // A real folder with a library's extension: the extension alone must not decide how a path is
    // read.
    fs::create_directories(dir / "dir.ztl");
    write_zt(dir / "dir.ztl" / "inner.zt", game_record("里面", std::nullopt));
    std::ofstream(dir / "x.cbl") << "not a library";
    std::ofstream(dir / "x.txt") << "text";
  }
  void TearDown() override { fs::remove_all(dir); }
  // Library entries are named by appending a backslash, the game's title and ".zt" to the library
  // path this returns.
  std::string p(const std::string& name) const { return (dir / name).string(); }
  fs::path dir;
};

TEST_F(SelectedGames, PathsToTitlesAndPositions) {
  const std::string not_game = "只支持选中的独立棋谱或 ZTL 内棋谱，不读取文件夹、整库或 CBL 虚拟条目";
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string expected;  // compact JSON of the list, or the error text
  };
  // One bad path fails the whole list, as "good and missing" shows; no partial list is returned.
  // The accepted count runs from 1 to 10000, so 0 and 10001 paths get the same message.
  const Case cases[] = {
      {"library entries and a file",
       {p("库.ztl") + "\\开局.zt", p("库.ztl") + "\\残局.zt", p("UP.ZTL") + "\\a.zt", p("one.zt")},
       R"([{"initialFen":")" + kStart + R"(","title":"开局"},{"initialFen":"4k4/9/9/9/9/9/9/9/9/4K4 w","title":"残局"},)"
       R"({"initialFen":")" + kStart + R"(","title":"a"},{"initialFen":")" + kStart + R"(","title":"单局"}])"},
      {"a folder named .ztl is no library", {p("dir.ztl") + "/inner.zt"},
       R"([{"initialFen":")" + kStart + R"(","title":"里面"}])"},
      {"renamed entry", {p("库.ztl") + "\\旧名.zt"}, "棋谱「旧名」已改名或移除，请刷新列表后重试"},
      {"whole library", {p("库.ztl")}, not_game},
      {"folder", {p("dir.ztl")}, not_game},
      {"cbl entry", {p("x.cbl") + "\\g.zt"}, not_game},
      {"other extension", {p("x.txt")}, not_game},
      {"good and missing", {p("one.zt"), p("missing.zt")}, not_game},
      {"no parent", {""}, "无效的选中棋谱路径"},
      {"root", {"/"}, "无效的选中棋谱路径"},
      {"line break in the FEN", {p("broken-fen.zt")}, "棋谱「坏」的初始 FEN 无效"},
      {"long tail after the FEN", {p("long-fen.zt")}, "初始 FEN 内容超过长度限制"},
      {"unreadable library", {p("x.txt") + ".ztl\\g.zt"}, "读取棋库失败："},
      {"none", {}, "请选择 1–10000 份单棋谱或 ZTL 内棋谱"},
      {"too many", std::vector<std::string>(10001, p("one.zt")), "请选择 1–10000 份单棋谱或 ZTL 内棋谱"},
      {"long path", {std::string(8193, 'a')}, "选中棋谱路径 内容超过长度限制"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_selected_games(c.paths, Clock::now() + 30s);
    const std::string got = r ? r->dump() : r.error();
    // An expected text ending in a full-width colon is a prefix; the reason after it is not
    // compared.
    if (c.expected.ends_with("：")) EXPECT_TRUE(got.starts_with(c.expected)) << got;
    else EXPECT_EQ(got, c.expected);
  }
  EXPECT_EQ(read_selected_games({p("one.zt")}, Clock::now()).error(), "读取所选棋谱超时，请减少选择");
}

TEST_F(SelectedGames, ReadOncePerRunAndTenThousandPathsPass) {
  auto c = fresh_context();
  c.inputs.selection = std::vector<std::string>{p("one.zt")};
  const std::string first = script_host_call(c, "getSelectedGames", "null");
  ASSERT_TRUE(first.starts_with(R"({"value":[{"initialFen")")) << first;
  // With the file gone, a second read from disk would fail, so an equal answer must come from the
  // context.
  fs::remove(dir / "one.zt");
  EXPECT_EQ(script_host_call(c, "getSelectedGames", "null"), first);  // the cached array
  EXPECT_EQ(script_host_call(c, "getSelectedPaths", "null"), R"({"value":[")" + p("one.zt") + R"("]})");

  // The same entry 10000 times: duplicates are kept, one result per path, and the upper limit
  // itself is accepted.
  auto many = read_selected_games(std::vector<std::string>(10000, p("库.ztl") + "\\开局.zt"), Clock::now() + 30s);
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(many->size(), 10000u);
}

}  // namespace
}  // namespace zentho::scripts
