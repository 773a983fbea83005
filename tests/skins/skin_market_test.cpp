/*
 * Runs the skin market's manifest loading, listing, cover warm-up and catalogue installs against a
 * loopback HTTP server and a temporary folder tree. A SkinMarketState built from env() loads its
 * manifest once, from front-end text, a link or a local file; listings wait for that load and then
 * share its result or its error. Warm-up walks the same manifest, fills the cover cache and
 * reports its end through Events, and a board install can take its bytes from that cache. Sleeps
 * and random numbers are replaced in env(), so pauses are recorded in waits_ instead of waited
 * for.
 */
#include "skins/skin_market.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "archive_fixtures.h"
#include "image_fixtures.h"
#include "support/loopback_server.h"

namespace zentho::skins {
namespace {

using zentho::testing::Answer;
using zentho::testing::LoopbackServer;
using OJson = nlohmann::ordered_json;

// Built from an iterator range, so zero bytes inside the PNG survive in the string the server
// sends.
std::string png_text(int w = 4, int h = 4) {
  auto b = zentho::testing::make_png(w, h);
  return std::string(b.begin(), b.end());
}

// Makes the parent folders first and replaces an existing file. The temporary stream closes at the
// end of its statement, so the file is complete when this returns.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Records the names of broadcast events in order. The mutex lets another thread emit while a test
// waits, and a payload other than null fails the test, since the covers event carries no data.
struct Events : EventSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  void emit_all(const std::string& e, const nlohmann::json& payload) override {
    std::lock_guard lock(mu);
    EXPECT_TRUE(payload.is_null());
    names.push_back(e);
    cv.notify_all();
  }
  void emit_to(const std::string&, const std::string&, const nlohmann::json&) override {}
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return names.size() >= n; });
  }
};

// Captures the skin market's log records.
class SkinLog {
 public:
  // Adds a sink to the shared logger for as long as this object lives. The pattern puts the level
  // in front of the message, giving the "warning ..." and "info ..." texts the tests search for,
  // and the info level lets the warm-up summary through. spdlog does not lock the sink list, so
  // create and destroy this while no other thread is logging.
  SkinLog() {
    auto l = skin_log();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%l %v");
    l->sinks().push_back(sink_);
    l->set_level(spdlog::level::info);
  }
  ~SkinLog() {
    auto& s = skin_log()->sinks();
    // The sink writes to out_ by reference, so it has to leave the logger before out_ is
    // destroyed. Comparing pointers removes this object's sink and leaves others alone.
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class SkinMarket : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp ? tmp : "/tmp") + "/market-XXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Builds an environment below root_. An empty link makes the state read 皮肤市场.json from the
  // resource folder instead of the network. The result points at events_ and captures the fixture,
  // so it must not be used after the test ends.
  SkinMarketEnv env(std::string link = {}) {
    SkinMarketEnv e;
    e.link = std::move(link);
    e.resource_base = root_ / "app";
    e.local_data = root_ / "data";
    e.events = &events_;
    e.warm_delay = std::chrono::milliseconds(0);
    e.sleep = [this](std::chrono::milliseconds ms) { waits_.push_back(ms.count()); };
    // The counter lives in the closure and starts again with each env() call, giving 600, 1200,
    // 1800 and so on; the warm-up test computes its expected pauses from this.
    e.random = [n = std::uint64_t{0}]() mutable { return n += 600; };
    return e;
  }
  fs::path boards() const { return root_ / "app/resources/棋盘"; }
  fs::path pieces() const { return root_ / "app/resources/棋子"; }
  fs::path cache() const { return root_ / "data" / "皮肤缓存"; }

  // Turns the callback interface into a blocking call. Load s first: the callback for a valid kind
  // is held until a load ends, so without one get() would not return.
  static Result<OJson> list(std::shared_ptr<SkinMarketState> s, std::string_view kind) {
    std::promise<Result<OJson>> p;
    auto f = p.get_future();
    skin_market_list(s, kind, [&p](Result<OJson> r) { p.set_value(std::move(r)); });
    return f.get();
  }

  fs::path root_;
  Events events_;
  std::vector<long long> waits_;
};

TEST_F(SkinMarket, FrontEndTextIsTakenWithoutARequest) {
  LoopbackServer server;
  // The server offers a different board name, so reading the link by mistake would show in the
  // list as well as in the hit count.
  server.answer("/m.json", {200, R"({"boards":[{"name":"srv","url":"u"}]})"});
  auto s = std::make_shared<SkinMarketState>(env(server.url("/m.json")));
  EXPECT_TRUE(s->load_skin_manifest(std::string(R"({"boards":[{"name":"b2","url":"u2"},{"name":"b1","url":"u1"}]})")));
  EXPECT_EQ(server.total_hits(), 0);
  auto r = list(s, "board");
  ASSERT_TRUE(r) << r.error();
  // b2 stays ahead of b1: entries keep the manifest's order and are not sorted.
  EXPECT_EQ((*r)[0]["name"], "b2");
  EXPECT_EQ((*r)[1]["name"], "b1");
  // A second load (a reloaded page) reads nothing and starts no second warm-up.
  EXPECT_FALSE(s->load_skin_manifest(std::string(R"({"boards":[]})")));
  // Still two boards, so the empty manifest of the second load was ignored and did not replace the
  // first.
  EXPECT_EQ(list(s, "board")->size(), 2u);
}

TEST_F(SkinMarket, BlankOrBrokenFrontEndTextFallsBackToTheLink) {
  struct Case {
    std::optional<std::string> text;
    bool warns;
  } cases[] = {{std::nullopt, false}, {std::string(""), false}, {std::string(" \n\t"), false},
               {std::string("<!DOCTYPE html>\n<html></html>"), true}};
  // Missing, empty and whitespace-only texts fall back silently; text with content that does not
  // parse also logs why. The server is new in each pass, so its hit count starts at zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("null"));
    LoopbackServer server;
    server.answer("/m.json", {200, R"({"pieces":[{"name":"p","url":"u"}]})"});
    auto s = std::make_shared<SkinMarketState>(env(server.url("/m.json")));
    SkinLog log;
    EXPECT_TRUE(s->load_skin_manifest(c.text));
    EXPECT_EQ(server.hits("/m.json"), 1);
    EXPECT_EQ(list(s, "piece")->size(), 1u);
    std::string logged = log.text();
    if (c.warns) {
      EXPECT_NE(logged.find("warning 前端皮肤清单不可用，交给后端读取: 皮肤清单格式不对（前端取回的清单）：expected value at line 1"),
                std::string::npos) << logged;
      EXPECT_NE(logged.find("第 1 行：<!DOCTYPE html>"), std::string::npos);
      EXPECT_NE(logged.find("提示：这个地址返回的是网页"), std::string::npos);
    } else {
      // An exact comparison: a blank text is an ordinary case and must not log anything, not even
      // at info level.
      EXPECT_EQ(logged, "");
    }
  }
}

TEST_F(SkinMarket, FailedLoadStaysFailedWithoutFurtherRequests) {
  LoopbackServer server;
  server.answer("/m.json", {200, "{\"boards\": [\n  {\"name\": \"a\", \"url\": \"b\"},\n]}"});
  auto s = std::make_shared<SkinMarketState>(env(server.url("/m.json")));
  EXPECT_FALSE(s->load_skin_manifest(std::nullopt));
  auto first = list(s, "board");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().rfind("皮肤清单格式不对（" + server.url("/m.json") + "）：trailing comma at line 3", 0), 0u)
      << first.error();
  EXPECT_NE(first.error().find("\n第 3 行：]}\n提示：JSON 不允许最后一项后面还有逗号"), std::string::npos);
  // The manifest fails as a whole, so asking for the other kind gives the identical text.
  EXPECT_EQ(list(s, "piece").error(), first.error());
  // One request for the load and none for the two listings: the error is remembered, not fetched
  // again.
  EXPECT_EQ(server.total_hits(), 1);
  // The warm-up finds the same error: no download, the event all the same.
  SkinLog log;
  auto sum = warm_skin_covers(*s);
  // walked tells a warm-up that never got a manifest apart from one that found nothing to do.
  EXPECT_FALSE(sum.walked);
  EXPECT_NE(log.text().find("warning 皮肤清单不可用，跳过封面预热: 皮肤清单格式不对"), std::string::npos);
  EXPECT_EQ(events_.names, std::vector<std::string>{kSkinCoversReadyEvent});
}

TEST_F(SkinMarket, ClosedStateWarmsNothingAndSendsNoEvent) {
  LoopbackServer server;
  server.answer("/m.json", {200, R"({"boards": [{"name": "a", "url": "b"}]})"});
  auto s = std::make_shared<SkinMarketState>(env(server.url("/m.json")));
  // Closed before any load. Warm-up must then return without waiting for a manifest, and unlike
  // after a failed load it also sends no event.
  s->close();
  auto sum = warm_skin_covers(*s);
  EXPECT_FALSE(sum.walked);
  EXPECT_EQ(server.total_hits(), 0);
  EXPECT_TRUE(events_.names.empty());
}

TEST_F(SkinMarket, LocalFileAndItsErrors) {
  struct Case {
    const char* content;  // nullptr: no file
    bool folder;
    std::string error;  // "": loads
  } cases[] = {
      {nullptr, false, ""},
      {nullptr, true, ""},
      {R"({"boards":[{"name":"a","url":"b"}]})", false, ""},
      {"\xff\xfe", false, "读取皮肤清单失败: stream did not contain valid UTF-8"},
      {"", false, "皮肤清单格式不对（{path}）：EOF while parsing a value at line 1 column 0"},
  };
  // A missing file, or a folder in its place, counts as an empty market and loads. An existing but
  // empty file is an error. Bytes that are not UTF-8 are reported as a read failure, before any
  // JSON parsing.
  for (const auto& c : cases) {
    fs::path file = root_ / "app/resources/皮肤市场.json";
    // Clears what the previous case left, which could be either a file or a folder at the same
    // path.
    fs::remove_all(root_ / "app");
    if (c.folder) fs::create_directories(file);
    if (c.content) write_file(file, c.content);
    auto s = std::make_shared<SkinMarketState>(env());
    auto out = s->fetch_skin_manifest();
    std::string error = c.error;
    // The temporary path is known only at run time, so the table holds a mark and its 6 characters
    // are replaced here.
    if (auto at = error.find("{path}"); at != std::string::npos) error.replace(at, 6, file.string());
    if (error.empty()) {
      ASSERT_TRUE(std::holds_alternative<SkinManifest>(out)) << std::get<std::string>(out);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(out));
      EXPECT_EQ(std::get<std::string>(out), error);
    }
  }
}

TEST_F(SkinMarket, ListWaitsForTheLoadAndConcurrentLoadsRunOnce) {
  LoopbackServer server;
  server.answer("/m.json", {200, R"({"boards":[{"name":"a","url":"b"}]})"});
  auto s = std::make_shared<SkinMarketState>(env(server.url("/m.json")));
  std::promise<Result<OJson>> p;
  auto waiting = p.get_future();
  // Asked before any load has started, so the callback has to be kept and answered later.
  skin_market_list(s, "board", [&p](Result<OJson> r) { p.set_value(std::move(r)); });
  // Running into the timeout is the wanted result: no early answer, neither an empty list nor an
  // error.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  std::atomic<int> did{0};
  std::thread a([&] { did += s->load_skin_manifest(std::nullopt); });
  std::thread b([&] { did += s->load_skin_manifest(std::nullopt); });
  a.join();
  b.join();
  // The load returns true for the caller that did the work and false for the other, so the sum is
  // 1 whichever thread comes first.
  EXPECT_EQ(did, 1);
  EXPECT_EQ(server.hits("/m.json"), 1);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get()->size(), 1u);
}

TEST_F(SkinMarket, ListingFields) {
  auto s = std::make_shared<SkinMarketState>(env());
  // The entries cover one listing rule each: spaces around names and URLs, a blank author, a blank
  // name, duplicates and dot-only names. The first board also brings its own installed and
  // cover_local values, which must be replaced by what is on disk.
  ASSERT_TRUE(s->load_skin_manifest(std::string(R"({
    "boards": [
      {"name": "  木纹 ", "author": " ", "url": "http://x/a.PNG?v=1", "installed": false, "cover_local": "/etc"},
      {"name": "dl", "author": "me", "url": " http://x/download "},
      {"name": "dir", "url": "http://x/download2"},
      {"name": "\u3000", "url": "http://x/q.jpg"},
      {"name": "dl", "author": "me", "url": " http://x/download "}
    ],
    "pieces": [
      {"name": "p1", "url": "http://x/p1.zip", "cover": " http://x/c1.webp "},
      {"name": "empty", "url": "http://x/p2.zip"},
      {"name": "..", "url": "http://x/p3.zip"},
      {"name": ".", "url": "http://x/p4.zip"}
    ]})")));
  // A board counts as installed when a file's name without extension equals its trimmed name,
  // whatever the extension: 木纹.png and dl.bin both match.
  write_file(boards() / "木纹.png", "x");
  write_file(boards() / "dl.bin", "x");
  fs::create_directories(boards() / "dir.d");
  // The name of the fourth board is a single wide space, which counts as blank and becomes 未命名;
  // the lookup uses that replacement too.
  write_file(boards() / "未命名.jpg", "x");
  write_file(pieces() / "p1" / "sub" / "r.png", png_text());
  write_file(pieces() / "empty" / "readme.txt", "hello");
  write_file(pieces() / "other" / "x.png", png_text());  // a picture for "." and ".." to find
  fs::create_directories(cache());
  write_file(cached_cover_path(cache(), "http://x/a.PNG?v=1"), "not a picture, still answered");
  write_file(cached_cover_path(cache(), "http://x/c1.webp"), "x");

  auto b = list(s, "board");
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ(b->size(), 5u);
  const auto& first = (*b)[0];
  // Compared as text, so the order of the keys counts as well. The name keeps its spaces although
  // the disk lookup trims it, the blank author gets a default, and a board without a cover uses
  // its own URL as one.
  EXPECT_EQ(first.dump(), OJson({{"name", "  木纹 "}, {"author", "佚名"}, {"url", "http://x/a.PNG?v=1"},
                                 {"cover", "http://x/a.PNG?v=1"}, {"installed", true},
                                 {"cover_local", cached_cover_path(cache(), "http://x/a.PNG?v=1").string()}})
                              .dump());
  // The URL is trimmed before it stands in for the missing cover.
  EXPECT_EQ((*b)[1]["cover"], "http://x/download");
  EXPECT_EQ((*b)[1]["installed"], true);   // first item with stem "dl" is a file
  EXPECT_EQ((*b)[2]["installed"], false);  // the first item with stem "dir" is a folder
  EXPECT_EQ((*b)[3]["name"], "未命名");
  EXPECT_EQ((*b)[3]["installed"], true);
  EXPECT_TRUE((*b)[1]["cover_local"].is_null());
  EXPECT_EQ((*b)[4].dump(), (*b)[1].dump());  // duplicates kept

  auto p = list(s, "piece");
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->size(), 4u);
  EXPECT_EQ((*p)[0]["cover"], "http://x/c1.webp");
  EXPECT_EQ((*p)[0]["installed"], true);
  // The manifest has spaces around this cover URL. The cache path comes from the trimmed form, so
  // the file written above is found.
  EXPECT_EQ((*p)[0]["cover_local"], cached_cover_path(cache(), "http://x/c1.webp").string());
  // A piece set's URL leads to an archive, not a picture, so a missing cover stays empty here
  // instead of falling back to the URL as for boards.
  EXPECT_EQ((*p)[1]["cover"], "");
  EXPECT_TRUE((*p)[1]["cover_local"].is_null());
  // The folder exists but holds just a text file; a piece set needs an image somewhere below its
  // folder, as p1 has in sub.
  EXPECT_EQ((*p)[1]["installed"], false);
  // Joined to the pieces folder, ".." and "." would lead to its parent or to itself, and a
  // recursive search there would find other/x.png. Such names never count as installed.
  EXPECT_EQ((*p)[2]["installed"], false);
  EXPECT_EQ((*p)[3]["installed"], false);

  // The kind is matched exactly, including case.
  EXPECT_EQ(list(s, "Board").error(), "不支持的皮肤类型: Board");
  EXPECT_EQ(list(s, "").error(), "不支持的皮肤类型: ");
  auto nowhere = env();
  nowhere.resource_base.clear();
  // This state never loads a manifest and still answers at once, so the skin folder is checked
  // before the wait for the load.
  EXPECT_EQ(list(std::make_shared<SkinMarketState>(nowhere), "piece").error().rfind("无法定位棋子皮肤目录: ", 0), 0u);
}

TEST_F(SkinMarket, WarmUpCountsSkipsAndStops) {
  LoopbackServer server;
  std::string png = png_text();
  for (const char* p : {"/c1.png", "/c2.png", "/board3.png", "/c5.png", "/c6.png"}) server.answer(p, {200, png});
  server.answer("/page.png", {200, "<!doctype html><html>"});
  // Starts with a real PNG signature, so looking at the first bytes is not enough to refuse it.
  server.answer("/junk.png", {200, "\x89PNG\r\n\x1a\nbroken"});
  server.answer("/gone.png", {404, ""});
  auto u = [&](const char* p) { return server.url(p); };
  fs::create_directories(cache());
  write_file(cached_cover_path(cache(), u("/cached.png")), png);
  // A file at the right cache path that is not an image must not count as cached, so this one has
  // to be fetched again.
  write_file(cached_cover_path(cache(), u("/c2.png")), "left half-written");
  // Boards are walked before pieces. b-again is c1 once its space is trimmed and is cached by
  // then, b3 has no cover and uses its URL, and p-none has nothing to fetch.
  OJson m = {{"boards",
              {{{"name", "b1"}, {"url", "x"}, {"cover", u("/c1.png")}},
               {{"name", "b-cached"}, {"url", "x"}, {"cover", u("/cached.png")}},
               {{"name", "b-again"}, {"url", "x"}, {"cover", " " + u("/c1.png")}},
               {{"name", "b3"}, {"url", u("/board3.png")}},
               {{"name", "b-page"}, {"url", "x"}, {"cover", u("/page.png")}},
               {{"name", "b2"}, {"url", "x"}, {"cover", u("/c2.png")}}}},
             {"pieces",
              {{{"name", "p-none"}, {"url", "x"}},
               {{"name", "p-same"}, {"url", "x"}, {"cover", u("/c2.png")}},
               {{"name", "p-page-again"}, {"url", "x"}, {"cover", u("/page.png")}},  // failed once: not again
               {{"name", "p-junk"}, {"url", "x"}, {"cover", u("/junk.png")}},
               {{"name", "p-gone"}, {"url", "x"}, {"cover", u("/gone.png")}},
               {{"name", "p-gone2"}, {"url", "x"}, {"cover", u("/c5.png") + "x"}},
               {{"name", "p-never"}, {"url", "x"}, {"cover", u("/c6.png")}}}}};
  auto s = std::make_shared<SkinMarketState>(env());
  ASSERT_TRUE(s->load_skin_manifest(m.dump()));
  SkinLog log;
  auto sum = warm_skin_covers(*s);
  // c1, board3, page (fails), c2 (re-fetched over the broken file), junk, gone, c5x: stop.
  EXPECT_EQ(sum.attempts, 7);
  EXPECT_EQ(sum.successes, 3);
  EXPECT_EQ(sum.failures, 4);
  EXPECT_EQ(server.hits("/c1.png"), 1);
  EXPECT_EQ(server.hits("/cached.png"), 0);
  EXPECT_EQ(server.hits("/c2.png"), 1);
  EXPECT_EQ(server.hits("/c6.png"), 0);
  EXPECT_EQ(server.hits("/page.png"), 1);
  EXPECT_TRUE(cached_cover_is_image(cached_cover_path(cache(), u("/c2.png"))));
  EXPECT_TRUE(cached_cover_is_image(cached_cover_path(cache(), u("/board3.png"))));
  // A download that turns out not to be an image leaves no file in the cache.
  EXPECT_FALSE(fs::exists(cached_cover_path(cache(), u("/junk.png"))));
  // The first wait, then one pause before every fetch but the first, each 400 + r % 601.
  ASSERT_EQ(waits_.size(), 7u);
  EXPECT_EQ(waits_[0], 0);
  for (std::size_t i = 1; i < waits_.size(); ++i) {
    EXPECT_GE(waits_[i], 400);
    EXPECT_LE(waits_[i], 1000);
    // With the counting random source, i = 1 gives 400 + 600 % 601 = 1000, i = 2 gives 400 + 1200
    // % 601 = 999, and i = 6 gives 995.
    EXPECT_EQ(waits_[i], 400 + static_cast<long long>((600 * i) % 601));
  }
  std::string t = log.text();
  EXPECT_NE(t.find("warning 皮肤封面预热失败（b-page）: 暂时取不到内容，请稍后再试"), std::string::npos) << t;
  EXPECT_NE(t.find("warning 皮肤封面预热失败（p-junk）: 不是有效图片（" + u("/junk.png") + "）: "), std::string::npos);
  EXPECT_NE(t.find("warning 皮肤封面预热失败（p-gone）: 下载失败（" + u("/gone.png") + "）: HTTP 404 Not Found"),
            std::string::npos);
  EXPECT_NE(t.find("warning 皮肤封面连续失败 3 张，疑似被限流/被挡，停止本次预热（下次启动再补）"), std::string::npos);
  EXPECT_NE(t.find("info 皮肤封面预热：成功 3 张，失败 4 张（本次尝试 7 张；缓存目录 " + cache().string() + "）"),
            std::string::npos);
  EXPECT_EQ(events_.names, std::vector<std::string>{kSkinCoversReadyEvent});

  // The next start finds everything cached that was fetched: only the failures are tried.
  waits_.clear();
  auto again = warm_skin_covers(*s);
  EXPECT_EQ(server.hits("/c1.png"), 1);
  EXPECT_EQ(again.successes, 0);
  // page, junk and gone fail again and end the walk before c5x. The cached c2 between page and
  // junk does not reset the count, since only a fetched cover is a success. Failures are
  // remembered within one walk, which is why page is tried again.
  EXPECT_EQ(again.attempts, 3);
}

TEST_F(SkinMarket, WarmUpWithNothingToFetch) {
  auto s = std::make_shared<SkinMarketState>(env());
  ASSERT_TRUE(s->load_skin_manifest(std::string(R"({"pieces":[{"name":"p","url":"u"}]})")));
  SkinLog log;
  auto sum = warm_skin_covers(*s);
  // A piece without a cover offers nothing to download, yet the walk counts as done: the start
  // delay is recorded, the summary is logged with zeros and the event is sent.
  EXPECT_TRUE(sum.walked);
  EXPECT_EQ(sum.attempts, 0);
  EXPECT_EQ(waits_, std::vector<long long>{0});
  EXPECT_NE(log.text().find("成功 0 张，失败 0 张（本次尝试 0 张"), std::string::npos);
  EXPECT_EQ(events_.names.size(), 1u);
}

TEST_F(SkinMarket, InstallFromTheCatalogue) {
  LoopbackServer server;
  std::string png = png_text();
  auto jpeg = zentho::testing::make_jpeg(4, 4);
  auto zip = zentho::testing::make_archive("zip", zentho::testing::piece_set_items("set/"));
  // The upper-case extension before a query string still gives 木纹.png: the query is dropped and
  // the extension written in lower case.
  server.answer("/m.PNG?v=1", {200, png});
  // This URL has no extension, so the .jpg of a_b.jpg has to come from the bytes.
  server.answer("/download", {200, std::string(jpeg.begin(), jpeg.end())});
  server.answer("/text.png", {200, "just text"});
  server.answer("/set.zip", {200, std::string(zip.begin(), zip.end())});
  server.answer("/notes.zip", {200, [] {
                                 auto z = zentho::testing::make_archive("zip", {{zentho::testing::ArchiveItem::File, "a.txt",
                                                                                 {'h', 'i'}, ""}});
                                 return std::string(z.begin(), z.end());
                               }()});
  fs::create_directories(cache());
  // The server has no answer for this URL, so the cached case can succeed only by using the stored
  // cover.
  write_file(cached_cover_path(cache(), server.url("/cached.png")), png);
  auto e = env();
  struct Case {
    const char* kind;
    std::string name, url;
    std::string result;  // "" : fails with `error`
    std::string error;
    // Failed downloads, bad content and bad names are logged. An unknown kind is returned as an
    // error without a log line.
    bool logged;
  } cases[] = {
      {"board", " 木纹 ", server.url("/m.PNG?v=1"), "木纹.png", "", false},
      {"board", "a<b", server.url("/download"), "a_b.jpg", "", false},
      {"board", "cached", server.url("/cached.png"), "cached.png", "", false},
      {"board", "t", server.url("/text.png"), "", "不是有效图片（" + server.url("/text.png") + "）: ", true},
      {"board", "g", server.url("/gone.png"), "", "下载失败（" + server.url("/gone.png") + "）: HTTP 404 Not Found", true},
      {"piece", "套装", server.url("/set.zip"), "套装", "", false},
      {"piece", "notes", server.url("/notes.zip"), "", "压缩包里没有可识别的图片，已放弃安装", true},
      {"piece", " ", server.url("/set.zip"), "", "皮肤名不能为空", true},
      {"Board", "x", server.url("/m.PNG?v=1"), "", "不支持的皮肤类型: Board", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkinLog log;
    // Works from the environment and its arguments alone; no manifest has been loaded at this
    // point.
    auto r = install_catalogue_skin(e, c.kind, c.name, c.url);
    if (!c.result.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.result);
      EXPECT_EQ(log.text(), "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      std::string word = std::string(c.kind) == "piece" ? "棋子" : "棋盘";
      // Compares "the line was found" with the expected flag, so an unwanted line fails just like
      // a missing one. The log shows the name as it was passed in, a single space for the blank
      // one.
      EXPECT_EQ(log.text().find("warning " + word + "皮肤「" + c.name + "」安装失败: " + r.error()) != std::string::npos,
                c.logged)
          << log.text();
    }
  }
  EXPECT_EQ(server.hits("/cached.png"), 0);
  EXPECT_TRUE(fs::is_regular_file(boards() / "木纹.png"));
  EXPECT_TRUE(fs::is_regular_file(pieces() / "套装" / "br.png") || folder_has_image(pieces() / "套装"));
  // The archive was refused for having no image, and no empty or partial folder may remain under
  // the skin's name.
  EXPECT_FALSE(fs::exists(pieces() / "notes"));
  // Installed entries now list as installed.
  auto s = std::make_shared<SkinMarketState>(e);
  // A new state over the same folders knows nothing of the installs above, so the installed flags
  // can come only from disk. notes is false because its install failed.
  ASSERT_TRUE(s->load_skin_manifest(
      OJson({{"boards", {{{"name", "木纹"}, {"url", server.url("/m.PNG?v=1")}}}},
             {"pieces", {{{"name", "套装"}, {"url", server.url("/set.zip")}}, {{"name", "notes"}, {"url", "x"}}}}})
          .dump()));
  EXPECT_EQ((*list(s, "board"))[0]["installed"], true);
  EXPECT_EQ((*list(s, "piece"))[0]["installed"], true);
  EXPECT_EQ((*list(s, "piece"))[1]["installed"], false);
}

}  // namespace
}  // namespace zentho::skins
