// Games downloaded into a folder of the record root while a folder on the way is swapped for a
// link to an outside folder: neither the game's folder nor its file may appear outside.
#include <gtest/gtest.h>

#include "support/swap_race.h"
#include "support/web_server.h"
#include "webimport/crawler.h"

namespace zentho::webimport {
namespace {

TEST(DownloadRace, NothingIsWrittenOutsideTheRootWhileAFolderIsSwappedForALink) {
  testing::WebServer server;
  testing::WebReply page;
  page.headers = {"Content-Type: text/html; charset=utf-8"};
  page.body =
      "<html><head><title>甲 先和 乙 - 第1轮</title></head><body><script>\n"
      "var DhtmlXQ_movelist = '[0_1_0]77477062[/0_1_0]';\n</script><div id=\"dhtmlxq_view\">[DhtmlXQ]\n"
      "[DhtmlXQ_title]甲 先和 乙[/DhtmlXQ_title]\n[DhtmlXQ_binit][/DhtmlXQ_binit]\n"
      "[DhtmlXQ_movelist][/DhtmlXQ_movelist]\n[/DhtmlXQ]</div></body></html>";
  server.route("/g", page);
  testing::SwapRace race;
  const std::string url = server.root() + "/g";
  const int escapes = race.run([] {}, [&] { return bool(parse_game_page(url, race.in("比赛/m"), server.root())); });
  EXPECT_EQ(escapes, 0) << "of " << race.kTries;
}

}  // namespace
}  // namespace zentho::webimport
