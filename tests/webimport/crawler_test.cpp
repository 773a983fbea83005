/*
 * Drives the crawler against a local web server that serves made-up competition lists and game
 * pages, with results written below a temporary directory. crawl_match_list turns a list page into
 * entries joined by "||", and get_game_list also tells whether a folder for each competition is
 * already there. download_match_games follows the links of one match page, assembles the text of
 * each game, writes it as a .zt file and reports the outcome of the whole job as one event. The
 * folder it fills must therefore carry the name that get_game_list looks for, and several tests
 * run both to check that they agree.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "files/save_game.h"
#include "records/file_zt.h"
#include "support/web_server.h"
#include "webimport/crawler.h"
#include "webimport/web_text.h"

namespace zentho::webimport {
namespace {

using testing::WebReply;
using testing::WebServer;

class RecordingSink final : public EventSink {
 public:
  // Events are kept as name, blank and JSON text, so tests can compare them as strings. Plain json
  // writes its keys in alphabetical order and ordered_json in the order of insertion, which makes
  // both texts predictable.
  void emit_all(const std::string& e, const nlohmann::json& p) override { events.push_back(e + " " + p.dump()); }
  void emit_to(const std::string&, const std::string&, const nlohmann::json&) override {}
  void emit_all_ordered(const std::string& e, const nlohmann::ordered_json& p) override {
    events.push_back(e + " " + p.dump());
  }
  std::vector<std::string> events;
};

// The charset goes into the header only; the body is sent byte for byte, so a caller passing "GBK"
// has to supply GBK bytes.
WebReply html(std::string body, std::string charset = "utf-8") {
  WebReply r;
  r.body = std::move(body);
  r.headers = {"Content-Type: text/html; charset=" + charset};
  return r;
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("webimport-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Crawler, CompetitionListItemsAndStatuses) {
  WebServer server;
  // A link counts only if its text, once trimmed, is exactly 棋谱 and it has an address, which rules
  // out 棋谱下载 and the bare anchor. The name a||b gives no entry, "||" being the separator inside
  // entries, and neither does a blank or absent name.
  server.route("/hldcg/", html(R"(
    <div><div class="tname"><a>  第一届杯赛 </a></div><div class="tdate">2024-01-02</div>
      <div class="turls"><a href="/m/1.html"> 棋谱
      </a><a href="m/1b.html">棋谱</a><a href="/x">棋谱下载</a><a>棋谱</a></div></div>
    <div><span class="tname"><a>Open/B</a></span><span class="turls"><a href="https://other.test/2">棋谱</a></span></div>
    <div><span class="tname"><a>a||b</a></span><span class="turls"><a href="/3">棋谱</a></span></div>
    <div><span class="tname"><a> </a></span><span class="turls"><a href="/4">棋谱</a></span></div>
    <div><span class="turls"><a href="/5">棋谱</a></span></div>)"));
  TempDir base;
  fs::path matches = base.path / "resources/棋谱/比赛";
  // Only a folder of the exact converted name counts as downloaded. Open/B is looked up as Open_B
  // and found; for 第一届杯赛 there is a folder with one letter more and a plain file of that name, and
  // neither changes its status from idle.
  fs::create_directories(matches / "Open_B");
  fs::create_directories(matches / "第一届杯赛x");
  std::ofstream(matches / "第一届杯赛") << "a file";
  auto list = get_game_list(base.path, server.root());
  ASSERT_TRUE(list) << list.error();
  std::string root = server.root();
  // The outer div of each competition and the competition's own inner elements are
  // visited; only divs holding ".tname a" and ".turls" give entries. "m/1b.html" behind the
  // root names another host (or no valid port) and is left out.
  nlohmann::ordered_json want = nlohmann::ordered_json::parse(
      R"([{"date":"2024-01-02","name":"第一届杯赛","status":"idle","url":")" + root + R"(/m/1.html"},
          {"date":"","name":"Open/B","status":"success","url":"https://other.test/2"}])");
  EXPECT_EQ(list->dump(), want.dump());
}

TEST(Crawler, PagesInGbkAndBrokenUtf8) {
  WebServer server;
  server.route("/hldcg/", html("<div><div class=\"tname\"><a>\xD6\xD0\xB9\xFA</a></div><div class=\"turls\">"
                               "<a href=\"/g\">\xC6\xE5\xC6\xD7</a></div></div>",
                               "GBK"));
  auto entries = crawl_match_list(server.root() + "/hldcg/", server.root());
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  // The page has no date element, so nothing follows the last separator. That an entry comes out
  // at all shows that the link text was converted too, since it is compared with 棋谱.
  EXPECT_EQ((*entries)[0], "中国||" + server.root() + "/g||");
  server.route("/bad/", html("<div><div class=\"tname\"><a>a\xFF</a></div><div class=\"turls\"><a href=\"/g\">棋谱</a></div></div>"));
  entries = crawl_match_list(server.root() + "/bad/", server.root());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, three bytes long: "a", EF BF BD and the
  // first separator character make the five compared here.
  EXPECT_EQ((*entries)[0].substr(0, 5), "a\xEF\xBF\xBD|");
}

TEST(Crawler, FailedFetchesSayWhy) {
  WebServer server;
  WebReply huge = html("<div>");
  // 100u << 20 is 100 MiB, far above the 16 MiB named in the expected error.
  huge.filler = 100u << 20;
  server.route("/huge/", huge);
  WebReply redirect{302, ""};
  redirect.headers = {"Location: file:///etc/passwd"};
  server.route("/redirect/", redirect);
  // The status code alone is no error: the body is parsed like another page, and as it has a name
  // but no link block the list comes out empty.
  server.route("/error/", WebReply{500, "<html><div class='tname'><a>x</a></div></html>"});
  auto big = crawl_match_list(server.root() + "/huge/", server.root());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "网络请求失败: NET_ERR:回复超过 16 MiB 的上限");
  auto moved = crawl_match_list(server.root() + "/redirect/", server.root());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().rfind("网络请求失败: NET_ERR:", 0), 0u) << moved.error();
  auto error_page = crawl_match_list(server.root() + "/error/", server.root());
  ASSERT_TRUE(error_page);
  EXPECT_TRUE(error_page->empty());
  // Nothing is expected to listen on port 1, so this covers a connection that fails before there
  // is a reply.
  auto refused = crawl_match_list("http://127.0.0.1:1/hldcg/", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("网络请求失败: NET_ERR:", 0), 0u) << refused.error();
}

TEST(Crawler, SlowPageTimesOutAfterTenSeconds) {
  WebServer server;
  WebReply slow = html("<div></div>");
  // The reply would come after 11.5 s and the call has to be back within 11 s, so only the
  // crawler's own time limit can end it in time.
  slow.delay = std::chrono::milliseconds(11500);
  server.route("/slow/", slow);
  auto t0 = std::chrono::steady_clock::now();
  auto r = crawl_match_list(server.root() + "/slow/", server.root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("网络请求失败: NET_ERR:", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(11000));
}

TEST(Crawler, SafeNamesStayInsideTheirFolder) {
  EXPECT_EQ(safe_name("a/b\\c:d*e?f\"g<h>i|j"), "a_b_c_d_e_f_g_h_i_j");
  // Dots are replaced only at the beginning of a name: ".." becomes "__", but in "../../etc" the
  // second pair stays, giving "___.._etc". Without slashes it is an ordinary part of one name.
  EXPECT_EQ(safe_name(".."), "__");
  EXPECT_EQ(safe_name(" . "), "_");
  // Nothing is left after trimming, so a fixed name stands in; an empty one would point at the
  // parent folder itself.
  EXPECT_EQ(safe_name("  "), "未命名棋谱");
  // Control characters go, and no name begins with a dot (a hidden file).
  EXPECT_EQ(safe_name(std::string("a\0b\x01\nc", 6)), "a_b__c");
  EXPECT_EQ(safe_name("../../etc"), "___.._etc");
  EXPECT_EQ(safe_name(".._.._canary_evil"), "___.._canary_evil");
}

TEST(Crawler, RelativeLinksThatLeaveTheSiteAreNotFollowed) {
  EXPECT_TRUE(relative_link_stays_on_site("http://www.site.test", "/g/1.html"));
  EXPECT_TRUE(relative_link_stays_on_site("http://www.site.test", "https://other.test/x"));
  EXPECT_FALSE(relative_link_stays_on_site("http://www.site.test", "@evil.test/x"));
  EXPECT_FALSE(relative_link_stays_on_site("http://www.site.test", ".evil.test/x"));
  EXPECT_FALSE(relative_link_stays_on_site("http://www.site.test", "x"));
  // The same host behind user information, or on another port, is another site.
  EXPECT_FALSE(relative_link_stays_on_site("http://www.site.test:8080", "@www.site.test:8099/x"));
  EXPECT_FALSE(relative_link_stays_on_site("http://www.site.test", "@www.site.test/x"));
  EXPECT_FALSE(relative_link_stays_on_site("http://www.site.test", ":81/x"));
  // Port 80 is the default of http, so the address still means the same site.
  EXPECT_TRUE(relative_link_stays_on_site("http://www.site.test", ":80/x"));
  EXPECT_EQ(page_link("http://www.site.test", "/g"), "http://www.site.test/g");
  EXPECT_EQ(page_link("http://www.site.test", "http://other.test/g"), "http://other.test/g");
  // User information is refused even when the host is the site itself, so nullopt does not always
  // mean another host.
  EXPECT_EQ(page_link("http://www.site.test", "http://u:p@www.site.test/g"), std::nullopt);
  EXPECT_EQ(page_link("http://www.site.test", "https://u@other.test/g"), std::nullopt);
}

TEST(Crawler, DhtmlXQTextAssembly) {
  // The carriage return goes, and the empty binit and movelist lines are there to be filled. The
  // pair 0_1_0 supplies the move list; the other pair becomes a line of its own before the closing
  // mark. Its end tag reads "other", which shows that the two names of a pair are not compared.
  std::string div = "[DhtmlXQ]\r\n[DhtmlXQ_binit][/DhtmlXQ_binit]\n[DhtmlXQ_movelist][/DhtmlXQ_movelist]\n[/DhtmlXQ]";
  std::string out = assemble_dhtmlxq(div, "[0_1_0]7747[/0_1_0][1_2_0]7062[/other]");
  EXPECT_EQ(out,
            "[DhtmlXQ]\n[DhtmlXQ_binit]0919293949596979891777062646668600102030405060708012720323436383[/DhtmlXQ_binit]\n"
            "[DhtmlXQ_movelist]7747[/DhtmlXQ_movelist]\n[DhtmlXQ_move_1_2_0]7062[/DhtmlXQ_move_1_2_0]\n[/DhtmlXQ]");
  // More pairs than lines: the line goes last.
  EXPECT_EQ(assemble_dhtmlxq("x", "[a]1[/a][b]2[/b]"), "x\n[DhtmlXQ_move_a]1[/DhtmlXQ_move_a]\n[DhtmlXQ_move_b]2[/DhtmlXQ_move_b]");
}

// Builds a page with the parts a download needs: the title, the moves inside a script, and a div
// whose board and move lines are still empty. Leaving out the div gives a page from which no game
// can be assembled.
std::string game_page(const std::string& title, bool with_div = true) {
  std::string page = "<html><head><title>" + title + " - 第1轮</title></head><body><script>\n"
                     "var DhtmlXQ_movelist = '[0_1_0]77477062[/0_1_0]';\n</script>";
  if (with_div)
    page += "<div id=\"dhtmlxq_view\">[DhtmlXQ]\n[DhtmlXQ_title]" + title +
            "[/DhtmlXQ_title]\n[DhtmlXQ_binit][/DhtmlXQ_binit]\n[DhtmlXQ_movelist][/DhtmlXQ_movelist]\n[/DhtmlXQ]</div>";
  return page + "</body></html>";
}

// EXPECT lets the function go on after a failure, so an unreadable file gives an empty ChessInfo.
// The caller's comparisons then fail instead of an empty result being dereferenced.
records::ChessInfo read_zt(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto zt = records::decode_zt_bytes(records::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(zt) << p;
  return zt ? records::zt_to_chess_info(*zt) : records::ChessInfo{};
}

TEST(Crawler, DownloadWritesEachGameOnceAndAgainUnderTheNextName) {
  WebServer server;
  // Link texts are trimmed before they are compared with 谱, so the second link repeats the first
  // and is dropped as a duplicate. /g3 has another text and is not followed.
  server.route("/match", html("<a href=\"/g1\">谱</a><a href=\"/g1\"> 谱 </a><a href=\"/g2\">谱</a><a href=\"/g3\">看</a>"));
  server.route("/g1", html(game_page("许银川 先胜 吕钦")));
  server.route("/g2", html(game_page("无名对局")));
  TempDir base;
  RecordingSink sink;
  DownloadJob job{server.root() + "/match", "杯赛/决赛", base.path / "resources/棋谱/比赛" / safe_name("杯赛/决赛"),
                  server.root(), std::chrono::milliseconds(0), &sink};
  download_match_games(job);
  // The second run finds the files of the first. It must not overwrite them, so it writes the same
  // games again with (2) in their names.
  download_match_games(job);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0],
            R"(app_event {"event":"download","kind":"download","msg":"杯赛/决赛下载成功！","type":"success"})");
  // One request in each of the two runs, although the page links the game twice.
  EXPECT_EQ(server.hits("/g1"), 2);
  fs::path folder = base.path / "resources/棋谱/比赛/杯赛_决赛";
  auto first = read_zt(folder / "许银川 先胜 吕钦.zt");
  EXPECT_EQ(first.title, "许银川 先胜 吕钦");
  EXPECT_EQ(first.red_player, "许银川");
  EXPECT_EQ(first.result, "1-0");
  EXPECT_EQ(first.moves.size(), 3u);
  // The number also goes into the title stored in the file, so title and file name still agree.
  EXPECT_EQ(read_zt(folder / "许银川 先胜 吕钦(2).zt").title, "许银川 先胜 吕钦(2)");
  EXPECT_TRUE(fs::exists(folder / "无名对局(2).zt"));
  // Two games in two runs, and no temporary file beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 4);
  // The competition list now marks it downloaded.
  server.route("/hldcg/", html("<div><p class=tname><a>杯赛/决赛</a></p><p class=turls><a href=/match>棋谱</a></p></div>"));
  auto list = get_game_list(base.path, server.root());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*list)[0]["status"], "success");
}

TEST(Crawler, AFailingGameEndsTheJobAndLeavesNoPartialFile) {
  WebServer server;
  server.route("/match", html("<a href=\"/g1\">谱</a><a href=\"/g2\">谱</a><a href=\"/g3\">谱</a><a href=\"/g4\">谱</a>"));
  server.route("/g1", html(game_page("甲 先和 乙")));
  // Games are fetched in page order, so this failure comes after /g1 has been saved and before /g3
  // is asked for. What was already written stays.
  server.route("/g2", html(game_page("丙", false)));
  TempDir base;
  RecordingSink sink;
  fs::path folder = base.path / "resources/棋谱/比赛/m";
  download_match_games({server.root() + "/match", "m", folder, server.root(), std::chrono::milliseconds(0), &sink});
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0], R"(app_event {"event":"download","kind":"download","msg":"m下载失败：Div not found","type":"error"})");
  EXPECT_TRUE(fs::exists(folder / "甲 先和 乙.zt"));
  EXPECT_EQ(server.hits("/g3"), 0);
  // A write that fails half-way leaves nothing behind.
  server.route("/match", html("<a href=\"/g1\">谱</a>"));
  // The hook is asked at each step of a write and returns an errno value: EIO makes the step
  // "write" fail, 0 lets the others go on.
  files::set_write_fault_hook([](std::string_view step) { return step == "write" ? EIO : 0; });
  download_match_games({server.root() + "/match", "m", folder, server.root(), std::chrono::milliseconds(0), &sink});
  // The hook is set for the whole process, so it has to be taken out again or later tests could
  // not save games.
  files::set_write_fault_hook(nullptr);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_NE(sink.events[1].find("m下载失败："), std::string::npos) << sink.events[1];
  // Still just the file from the first job: the failed second copy has left neither its final name
  // nor a temporary one.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// Captures what a job writes to standard output and standard error.
struct CapturedStreams {
  // Capturing starts with the object and lasts until finish(), which must be called once, before
  // out and err are read. The test framework allows one capture per stream at a time, so two of
  // these must not overlap.
  CapturedStreams() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  void finish() {
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
  }
  std::string out, err;
};

TEST(Crawler, LinksToOtherPortsOrWithUserInformationAreNeverFetched) {
  WebServer site, other;
  const std::string elsewhere = other.root().substr(std::string("http://").size());  // "127.0.0.1:port"
  // Appended to the root, the first link would turn the site into user information and lead to the
  // other server. The last one names the site itself but carries a user and password. Only the two
  // equal links to /g1 may be followed.
  site.route("/match", html("<a href=\"@" + elsewhere + "/at\">谱</a><a href=\"/g1\">谱</a><a href=\"/g1\">谱</a>"
                            "<a href=\"http://u:p@" + site.root().substr(7) + "/g2\">谱</a>"));
  site.route("/g1", html(game_page("甲 先胜 乙")));
  site.route("/g2", html(game_page("丙 先负 丁")));
  site.route("/hldcg/", html("<div><p class=tname><a>赛</a></p><p class=turls><a href=\"@" + elsewhere +
                             "/list\">棋谱</a><a href=\"/ok\">棋谱</a></p></div>"));
  TempDir base;
  RecordingSink sink;
  CapturedStreams streams;
  download_match_games({site.root() + "/match", "m", base.path / "m", site.root(), std::chrono::milliseconds(0), &sink});
  auto list = crawl_match_list(site.root() + "/hldcg/", site.root());
  streams.finish();
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_NE(sink.events[0].find("m下载成功"), std::string::npos) << sink.events[0];
  EXPECT_EQ(other.total_hits(), 0);
  EXPECT_EQ(site.hits("/g1"), 1);
  EXPECT_EQ(site.hits("/g2"), 0);
  // A client turns user information in an address into this header, so its absence shows that none
  // was passed on.
  for (const auto& r : site.requests()) EXPECT_EQ(r.head.find("Authorization"), std::string::npos) << r.head;
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  // The first link of the block is refused, and the competition is still listed with its second
  // one.
  EXPECT_EQ((*list)[0], "赛||" + site.root() + "/ok||");
  // No progress line on standard output (zentho-invoke keeps it for replies); they go to
  // standard error, and the duplicate count leaves the skipped links out.
  for (const char* line : {"提取的链接数量", "链接去重", "正在下载", "跳过"})
    EXPECT_EQ(streams.out.find(line), std::string::npos) << streams.out;
  // All four links are counted when extracted; two are then skipped, and the remaining two are the
  // same, hence 2 -> 1 in the next line.
  EXPECT_NE(streams.err.find("提取的链接数量: 4"), std::string::npos) << streams.err;
  EXPECT_NE(streams.err.find("链接去重：2 -> 1 个"), std::string::npos) << streams.err;
  EXPECT_NE(streams.err.find("正在下载 (1/1)"), std::string::npos) << streams.err;
  // An address with user information given to the job itself is refused before any request.
  download_match_games({"http://u@" + site.root().substr(7) + "/match", "n", base.path / "n", site.root(),
                        std::chrono::milliseconds(0), &sink});
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_NE(sink.events[1].find("n下载失败：网址含用户名或密码"), std::string::npos) << sink.events[1];
  // The one request is from the first job; the refused address added none.
  EXPECT_EQ(site.hits("/match"), 1);
}

TEST(Crawler, CharsetsAreReadByTheWebsLabelTable) {
  WebServer server;
  // "棋谱" and "中国" in GBK.
  const std::string gbk_link = "\xC6\xE5\xC6\xD7", gbk_name = "\xD6\xD0\xB9\xFA";
  // The body stays in GBK in each case and only the declarations around it change, so an entry
  // comes out only if the right encoding was chosen.
  auto page = [&](const std::string& head_part) {
    return "<html><head>" + head_part + "</head><body><div><div class=\"tname\"><a>" + gbk_name +
           "</a></div><div class=\"turls\"><a href=\"/g\">" + gbk_link + "</a></div></div></body></html>";
  };
  struct Case {
    std::string name, content_type, head, want;  // want: the first entry, or "" for none
  };
  const std::string entry = "中国||" + server.root() + "/g||";
  // A known label in the header wins over the meta element, an unknown one leaves the choice to
  // it, and a meta element inside a comment does not count. The label gb2312 is read as GBK. Where
  // no known label is found the bytes are taken as UTF-8, the link text is no longer 棋谱 and the
  // list stays empty.
  const std::vector<Case> cases = {
      {"meta charset", "text/html", "<meta charset=\"gbk\">", entry},
      {"meta http-equiv", "text/html", "<!-- <meta charset=utf-8> --><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">", entry},
      {"header over meta", "text/html; charset=GBK", "<meta charset=\"utf-8\">", entry},
      {"unknown header label, meta decides", "text/html; charset=utf-7", "<meta charset=gbk>", entry},
      {"meta with an unknown label", "text/html", "<meta charset=\"x-no-such\">", ""},
      {"replacement encoding", "text/html; charset=hz-gb-2312", "", ""},
  };
  for (const auto& c : cases) {
    WebReply r(200, page(c.head));
    r.headers = {"Content-Type: " + c.content_type};
    // The distance from the first case serves as its index, which gives each case a path of its
    // own, from /0 to /5.
    server.route("/" + std::to_string(&c - cases.data()), r);
    auto entries = crawl_match_list(server.root() + "/" + std::to_string(&c - cases.data()), server.root());
    ASSERT_TRUE(entries) << c.name << ": " << entries.error();
    if (c.want.empty()) EXPECT_TRUE(entries->empty()) << c.name;
    else ASSERT_EQ(*entries, std::vector<std::string>{c.want}) << c.name;
  }
  // A label outside the table reads UTF-8, not the encoding ICU would find under that name.
  EXPECT_EQ(decode_body("+ZeVnLA-", "utf-7"), "+ZeVnLA-");
  // The label table assigns hz-gb-2312 to the replacement encoding, which turns a whole non-empty
  // body into a single U+FFFD, however long it is.
  EXPECT_EQ(decode_body("~{<:~}", "hz-gb-2312"), "\xEF\xBF\xBD");
  // Here bytes from 0x80 upwards map to U+F780 and on: 0xA4 becomes U+F7A4, which is EF 9E A4 in
  // UTF-8.
  EXPECT_EQ(decode_body("\xA4", "x-user-defined"), "\xEF\x9E\xA4");
}

TEST(Crawler, OverLongNamesAreShortenedAtCharacterBoundaries) {
  std::string long_title;
  for (int i = 0; i < 200; ++i) long_title += "长";  // 600 bytes
  EXPECT_EQ(name_within_limit("短"), "短");
  // The limit is 255 bytes including the suffix, and each 长 takes three: 85 of them fill it
  // exactly, ".zt" leaves 252 bytes for 84, and "(2).zt" leaves 249 for 83.
  EXPECT_EQ(name_within_limit(long_title).size(), 255u);
  EXPECT_EQ(name_within_limit(long_title, ".zt").size(), 252u);
  EXPECT_EQ(name_within_limit(long_title, "(2).zt").size(), 249u);
  // Of the 252 bytes left by the suffix, "a" takes one and 83 characters take 249, which makes
  // 250. One more would need 253, so two bytes stay unused.
  EXPECT_EQ(name_within_limit("a" + long_title, ".zt").size(), 250u);  // not inside a character
  EXPECT_EQ(competition_folder_name(long_title + "/x").size(), 255u);

  WebServer server;
  server.route("/match", html("<a href=\"/g1\">谱</a><a href=\"/g1\">谱</a>"));
  server.route("/g1", html(game_page(long_title)));
  TempDir base;
  RecordingSink sink;
  fs::path folder = base.path / "resources/棋谱/比赛" / competition_folder_name(long_title);
  DownloadJob job{server.root() + "/match", long_title, folder, server.root(), std::chrono::milliseconds(0), &sink};
  download_match_games(job);
  download_match_games(job);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_NE(sink.events[1].find("下载成功"), std::string::npos) << sink.events[1];
  std::string shortened = name_within_limit(long_title, ".zt");
  // Only the file name is shortened; the first copy keeps its full title inside.
  EXPECT_EQ(read_zt(folder / (shortened + ".zt")).title, long_title);
  // The number has to survive the shortening, so the name is cut for "(2).zt" first: 249 bytes,
  // the three of "(2)" and the three of ".zt" make 255. Unlike the first copy, this one takes the
  // shortened name as its title.
  std::string second = name_within_limit(long_title, "(2).zt") + "(2)";
  EXPECT_EQ(read_zt(folder / (second + ".zt")).title, second);
  // The competition list finds the shortened folder.
  server.route("/hldcg/", html("<div><p class=tname><a>" + long_title + "</a></p><p class=turls><a href=/match>棋谱</a></p></div>"));
  auto list = get_game_list(base.path, server.root());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*list)[0]["status"], "success");
}

TEST(Crawler, DeeplyNestedPagesEndWithAClearErrorOrTheirEntries) {
  WebServer server;
  // 20,000 nested divs (about 220 KB) are refused before they are parsed.
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<div class=x>";
  server.route("/deep/", html(deep));
  auto refused = crawl_match_list(server.root() + "/deep/", server.root());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "网页嵌套超过 1000 层，不予解析");
  TempDir base;
  RecordingSink sink;
  // The same refusal has to reach the user as a failure event when the deep page is the match page
  // of a job.
  download_match_games({server.root() + "/deep/", "m", base.path / "m", server.root(), std::chrono::milliseconds(0), &sink});
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_NE(sink.events[0].find("m下载失败：网页嵌套超过 1000 层"), std::string::npos) << sink.events[0];
  // Nested competitions within the limit: each div gives the entry of its own (first) name and
  // link block.
  std::string nested;
  const int levels = 300;
  // The outer div is left open, so each competition lies inside the one before. With 300 levels
  // the page stays under the limit of 1000.
  for (int i = 0; i < levels; ++i)
    nested += "<div><div class=tname><a>c" + std::to_string(i) + "</a></div><div class=turls><a href=/g" +
              std::to_string(i) + ">棋谱</a></div>";
  server.route("/nested/", html(nested));
  auto entries = crawl_match_list(server.root() + "/nested/", server.root());
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), static_cast<std::size_t>(levels));
  // Entries come in document order, from the outermost competition to the innermost, and each has
  // its own link although its div also contains those of the levels below.
  EXPECT_EQ((*entries)[0], "c0||" + server.root() + "/g0||");
  EXPECT_EQ(entries->back(), "c" + std::to_string(levels - 1) + "||" + server.root() + "/g" + std::to_string(levels - 1) + "||");
}

}  // namespace
}  // namespace zentho::webimport
