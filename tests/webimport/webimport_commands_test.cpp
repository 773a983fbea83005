/*
 * Runs the web import commands through a command harness with a stub clipboard whose text the test
 * swaps between calls, checking both parsed replies and exact error texts.
 */
#include <gtest/gtest.h>

#include "support/command_harness.h"

namespace zentho::app {
namespace {

class FixedClipboard final : public Clipboard {
 public:
  std::optional<std::string> text;
  std::optional<std::string> read_text() override { return text; }
  bool write_text(const std::string&) override { return false; }
};

TEST(WebImportCommands, PasteReadsKindAndClipboardAndUnconfiguredSitesSendNothing) {
  CommandHarness h(register_webimport_commands);
  FixedClipboard clip;
  h.app.clipboard = &clip;
  clip.text = "[DhtmlXQ][DhtmlXQ_title]题[/DhtmlXQ_title][DhtmlXQ_movelist]7747[/DhtmlXQ_movelist][/DhtmlXQ]";
  Reply ok = h.call("paste", Json{{"kind", "ubb"}});
  ASSERT_EQ(ok.kind, Reply::Kind::Json) << ok.error;
  EXPECT_EQ(ok.json["title"], "题");
  EXPECT_EQ(ok.json["moves"].size(), 2u);
  // The clipboard still holds the text that just parsed, so this error can only come from the
  // absent kind, and its message has to name that key.
  Reply missing = h.call("paste", Json::object());
  EXPECT_EQ(missing.kind, Reply::Kind::Error);
  EXPECT_NE(missing.error.find("kind"), std::string::npos) << missing.error;
  clip.text.reset();
  EXPECT_EQ(h.call("paste", Json{{"kind", "fen"}}).error, "剪贴板当前没有文本内容！");
  // With text back on the clipboard, the next error is about the missing service address and not
  // about an empty clipboard.
  clip.text = "QipuId=1";
  EXPECT_EQ(h.call("paste_qq_share", Json::object()).error, "未配置转谱服务地址");
  EXPECT_EQ(h.call("get_game_list", Json::object()).error, "未配置棋谱网站地址");
  EXPECT_EQ(h.call("download_xqf", Json{{"url", "http://x"}, {"name", "n"}}).error, "未配置棋谱网站地址");
  EXPECT_EQ(h.call("download_xqf", Json{{"url", "http://x"}}).kind, Reply::Kind::Error);
}

}  // namespace
}  // namespace zentho::app
