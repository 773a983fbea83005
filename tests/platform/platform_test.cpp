// Headless parts of the desktop layer: asset lookup, the refusal of outside pages, the
// hand-over frames and the single-instance claim.
#include "platform/assets.h"
#include "platform/platform.h"
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include "support/test_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

namespace zentho::platform {
namespace {

namespace fs = std::filesystem;

// Stored paths are matched after percent-decoding, so "/%E6%B8%85%E6%96%B0.jpg" finds "/清新.jpg".
// "/guide" finds "/guide.html", and "/fen-generator", which matches nothing, gets the index page.
TEST(Assets, SourceAnswersByTheLookupOrderWithTheMimeOfItsPath) {
  // The order itself is tested with the shared rules.
  MapAssetSource t;
  t.add("/index.html", "page");
  t.add("/assets/index-1.js", "js");
  t.add("/guide.html", "guide");
  t.add("/清新.jpg", "pic");
  t.add("/font.bin", "font", "font/ttf");
  struct Case {
    const char* path;
    const char* body;
    const char* mime;
  } cases[] = {
      {"/", "page", "text/html"},
      {"/assets/index-1.js", "js", "text/javascript"},
      {"/guide", "guide", "text/html"},
      {"/fen-generator", "page", "text/html"},
      {"/%E6%B8%85%E6%96%B0.jpg", "pic", "image/jpeg"},
      {"/font.bin", "font", "font/ttf"},  // the source's own type
  };
  for (const auto& c : cases) {
    auto a = resolve_asset(t, c.path);
    // Stops the test here on a miss, as the next lines dereference the result.
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->bytes, c.body) << c.path;
    EXPECT_EQ(a->mime, c.mime) << c.path;
  }
  // Without an index page there is nothing to fall back on, so an unknown path gives no asset.
  MapAssetSource empty;
  EXPECT_FALSE(resolve_asset(empty, "/x"));
}

// The lower-case prefix "plugin:" decides first: such a call gets the ACL text with its full name,
// whether or not it comes from a download page. Only for other names does the download flag choose
// between the two texts.
TEST(Channel, OutsidePagesAreRefusedWithTheTextOfTheirCall) {
  struct Case {
    const char* name;
    bool download;
    const char* text;
  } cases[] = {
      {"get_files", false, "外部网页不能调用Zentho命令"},
      {"get_files", true, "下载网页不能调用Zentho命令"},
      {"plugin:window|show", false, "Command plugin:window|show not allowed by ACL"},
      {"plugin:store|get", true, "Command plugin:store|get not allowed by ACL"},
      {"Plugin:window|show", false, "外部网页不能调用Zentho命令"},  // not a framework command
  };
  for (const auto& c : cases) EXPECT_EQ(outside_page_refusal(c.name, c.download), c.text) << c.name;
}

// Either sign is enough for software drawing: a setting that asks for it or a missing render node.
// That is why "iris" without a node still counts as software, and why "0", "false" and an empty
// value count as not set.
TEST(RenderPolicy, SoftwareGlFromTheEnvironmentAndTheRenderNode) {
  struct Case {
    const char* always_software;
    const char* gallium;
    bool render_node;
    bool soft;
  } cases[] = {
      {nullptr, nullptr, true, false},     // a GPU to draw on
      {nullptr, nullptr, false, true},     // no render node: Mesa draws with llvmpipe
      {"1", nullptr, true, true},          // forced software
      {"0", nullptr, true, false},         // explicitly not forced
      {"false", nullptr, true, false},
      {"", nullptr, true, false},
      {nullptr, "LLVMpipe", true, true},   // driver names in any case
      {nullptr, "softpipe", true, true},
      {nullptr, "iris", true, false},      // a hardware driver
      {nullptr, "iris", false, true},
  };
  for (const auto& c : cases) {
    // Stands in for getenv, so the result does not depend on the machine that runs the test. A
    // null answer means the variable is unset.
    const auto env = [&](const char* name) -> const char* {
      if (std::string_view(name) == "LIBGL_ALWAYS_SOFTWARE") return c.always_software;
      if (std::string_view(name) == "GALLIUM_DRIVER") return c.gallium;
      return nullptr;
    };
    EXPECT_EQ(software_gl(env, c.render_node), c.soft)
        << (c.always_software ? c.always_software : "-") << " " << (c.gallium ? c.gallium : "-") << " " << c.render_node;
  }
}

TEST(HandOver, FramesKeepBarsAndEmptyArguments) {
  std::vector<std::string> args{"/usr/bin/zentho", "a|b.zt", "", "棋谱.xqf"};
  // Every string travels with its length, so a bar or an empty argument needs no escaping and
  // cannot be taken for a separator.
  std::string bytes = encode_handover("/home/u/dir|x", args);
  std::string cwd;
  std::vector<std::string> got;
  ASSERT_TRUE(decode_handover(bytes, &cwd, &got));
  EXPECT_EQ(cwd, "/home/u/dir|x");
  EXPECT_EQ(got, args);
  // Truncated, trailing bytes, no frames, an oversized frame.
  EXPECT_FALSE(decode_handover(bytes.substr(0, bytes.size() - 1), &cwd, &got));
  // The decoder must use up the input exactly; one byte too many is refused just like one too few.
  EXPECT_FALSE(decode_handover(bytes + "x", &cwd, &got));
  EXPECT_FALSE(decode_handover(std::string("\0\0\0\0", 4), &cwd, &got));
  // Numbers are little-endian: a count of 1, then a length of 0x0FFFFFFF, or 268435455, with no
  // bytes behind it. It must be refused from the length alone.
  EXPECT_FALSE(decode_handover(std::string("\1\0\0\0\xff\xff\xff\x0f", 8), &cwd, &got));
  // Invalid UTF-8 becomes U+FFFD.
  EXPECT_EQ(to_valid_utf8("a\xff" "b\xe6\xa3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  // These three bytes would encode U+D800. Each byte gets its own replacement character, not one
  // for the whole sequence.
  EXPECT_EQ(to_valid_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

TEST(SingleInstance, LaterClaimHandsOverToTheFirst) {
  auto dir = zentho::testing::fresh_test_dir("zentho-plat", "instance");
  ::chmod(dir.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  // Declared before `first`, so the mutex and the list outlive the server whose callback refers to
  // them.
  std::mutex mu;
  std::vector<std::pair<std::vector<std::string>, std::string>> got;
  auto first = claim_single_instance("test.zentho", {"zentho"}, "/a", [&](std::vector<std::string> a, std::string c) {
    std::lock_guard lock(mu);
    got.emplace_back(std::move(a), std::move(c));
  });
  ASSERT_EQ(first.outcome, InstanceClaim::Outcome::Primary) << first.warning;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "test.zentho.sock").c_str(), &st), 0);
  // Only the owner may read or write the socket, so other users cannot connect to it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int i = 0; i < 3; ++i) {
    auto later = claim_single_instance("test.zentho", {"zentho", "x" + std::to_string(i) + ".zt"}, "/w", nullptr);
    EXPECT_EQ(later.outcome, InstanceClaim::Outcome::HandedOver) << later.warning;
  }
  {
    std::lock_guard lock(mu);
    // An ASSERT, because got[2] below would be out of range with fewer entries. The list is read
    // straight after the claims, which relies on each hand-over being delivered before its claim
    // returns.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].first, (std::vector<std::string>{"zentho", "x2.zt"}));
    EXPECT_EQ(got[2].second, "/w");
  }
  // Once the first is gone the next claim becomes the instance.
  first.server.reset();
  auto next = claim_single_instance("test.zentho", {"zentho"}, "/", nullptr);
  EXPECT_EQ(next.outcome, InstanceClaim::Outcome::Primary);
}

// Lock and socket can disagree: the lock says an instance runs, yet no one answers. The later
// start must then run by itself with a warning, neither failing nor taking over as primary.
TEST(SingleInstance, LockedButUnreachableStartsAlone) {
  auto dir = zentho::testing::fresh_test_dir("zentho-plat", "stale");
  ::chmod(dir.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  auto first = claim_single_instance("test.stale", {"zentho"}, "/", nullptr);
  ASSERT_EQ(first.outcome, InstanceClaim::Outcome::Primary);
  // Deletes only the name in the folder; `first` is still alive and keeps its lock, but a new
  // client can no longer find it.
  fs::remove(dir / "test.stale.sock");
  auto start = std::chrono::steady_clock::now();
  auto later = claim_single_instance("test.stale", {"zentho"}, "/", nullptr);
  EXPECT_EQ(later.outcome, InstanceClaim::Outcome::Standalone);
  EXPECT_FALSE(later.warning.empty());
  // The later start may retry the connection for a while, but the user must not wait without end;
  // 5 s is the upper limit here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zentho::platform
