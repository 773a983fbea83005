// The update road against the loopback release server (tests/support/release_server.py).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "support/md5_files.h"
#include "support/run_process.h"
#include "support/test_files.h"
#include "common/kv_store.h"
#include "update/update.h"

// posix_spawn takes the child's environment as an explicit argument; passing this hands the server
// script the test's own variables.
extern char** environ;

namespace fs = std::filesystem;
using namespace zentho;
using namespace zentho::update;
using zentho::testing::md5_hex;
using zentho::testing::read_file_bytes;
using zentho::testing::run_process;
using zentho::testing::write_file;

namespace {

// Turns each pair of hex digits into one byte, so "0aff" gives the two bytes 0x0a and 0xff. A last
// digit without a partner is dropped, and std::stoi throws on a pair that does not start with a
// hex digit.
std::string unhex(const std::string& hex) {
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return raw;
}

const std::string kSignRelease = std::string(ZENTHO_SOURCE_DIR) + "/tools/sign-release";

// A key pair made with the release tool at test time; answers the public key (raw).
std::string make_key(const fs::path& pem) {
  // The checks here are EXPECT, not ASSERT, because gtest's ASSERT macros can only be used in
  // functions that return void.
  auto r = run_process({kSignRelease, "keygen", pem});
  EXPECT_EQ(r.status, 0) << r.err;
  // The private key file must give other users no access at all; the group bits are not looked at.
  EXPECT_EQ(fs::status(pem).permissions() & fs::perms::others_all, fs::perms::none);
  // The tool's output starts with the key as 64 hex digits, which unhex turns into 32 raw bytes;
  // the cut drops whatever follows them.
  std::string hex = r.out.substr(0, 64);
  return unhex(hex);
}

// Owns one server process from constructor to destructor. An object must not be copied, since each
// copy would kill and reap the same pid; the tests hold it through the unique_ptr from serve().
class ReleaseServer {
 public:
  // Starts the script with its standard output on a pipe and blocks until it has printed its port
  // as one line, so base_ is complete when the constructor returns.
  ReleaseServer(const fs::path& root, const std::string& plan, const fs::path& log) : log_(log) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = std::string(ZENTHO_SOURCE_DIR) + "/tests/support/release_server.py";
    // The last argument is the script's own time limit, which matters only for a server left
    // behind by a crash. It has to outlast the longest test that uses one server.
    std::vector<std::string> args{"/usr/bin/python3", script, root, plan, log, "60"};
    std::vector<char*> argv;
    // argv only points into the strings of args, so args must stay alive and unchanged until
    // posix_spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end has to go before the read loop: otherwise a script that
    // dies without printing a port would never give end-of-file, and read would block for good.
    close(out[1]);
    std::string port;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') port += c;
    close(out[0]);
    base_ = "http://127.0.0.1:" + port;
  }
  ~ReleaseServer() {
    // Kill first, then wait: waitpid alone would block until the script ended by itself, and
    // without it the killed child would stay as a zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The endpoint has no slash at its end and the mirrors have one, because update_download_urls
  // adds "/Zentho_publish/..." to the endpoint but sets the whole direct address right behind a
  // mirror.
  ReleaseLines lines() const { return {base_ + "/direct", base_ + "/m1/", base_ + "/m2/"}; }
  // "line file range" per request.
  std::vector<std::string> requests() const {
    // Reads the log from its start on each call, so the list keeps growing over the server's life;
    // tests that compare counts take the size before and after. A log that cannot be opened gives
    // an empty list.
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) {
      auto j = nlohmann::json::parse(l);
      // A request without a range has null there and gives "direct zentho"; a resumed one gives,
      // for example, "m1 zentho bytes=3145728-".
      out.push_back(j["line"].get<std::string>() + " " + j["file"].get<std::string>() +
                    (j["range"].is_null() ? "" : " " + j["range"].get<std::string>()));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  fs::path log_;
  std::string base_;
};

// Stands in for the native boxes: it returns at once and notes what would have been shown. By
// default the user agrees to everything; a test sets answer to false to decline.
struct FakeDialogs : DialogHost {
  bool answer = true;
  std::vector<std::string> shown;
  void message(const std::string& title, const std::string& text, DialogKind kind) override {
    shown.push_back("message " + title + " " + text + (kind == DialogKind::Information ? " info" : ""));
  }
  bool confirm(const std::string& title, const std::string& text) override {
    // Only the title is kept, so the tests do not check the question's wording here.
    shown.push_back("confirm " + title);
    return answer;
  }
};

// Keeps the payloads in the order they were emitted. Only emit_all takes the lock; messages() and
// the tests read the list without it, so read only after the call that emits has returned.
struct RecordingEvents : EventSink {
  std::mutex mu;
  std::vector<nlohmann::json> events;
  void emit_all(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard l(mu);
    EXPECT_EQ(name, "app_event");
    events.push_back(payload);
  }
  void emit_to(const std::string&, const std::string&, const nlohmann::json&) override {}
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e["phase"].get<std::string>() + " " + e["message"].get<std::string>());
    return out;
  }
};

// Gives each test its own folder with an installed program, a signed release and an UpdateEnv
// whose dialogs, events, clock, pauses and program exit are all replaced. The two key pairs are
// made once for the suite, because each takes a run of the release tool.
class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new fs::path(zentho::testing::fresh_test_dir("zentho-update-keys", "k"));
    *public_key_ = make_key(*keys_ / "release.pem");
    *other_key_ = make_key(*keys_ / "other.pem");
  }
  static void TearDownTestSuite() {
    // Removes the folder above the one fresh_test_dir gave, as TearDown does too, so nothing else
    // may be kept beside it.
    fs::remove_all(keys_->parent_path());
    delete keys_;
  }
  void SetUp() override {
    dir = zentho::testing::fresh_test_dir("zentho-update", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    root = dir / "release";
    fs::create_directories(root);
    fs::create_directories(dir / "app" / "update");
    write_file(dir / "app" / "zentho", "the running program", 0755);
    // An empty file is enough where the updater only has to exist; the test that really runs it
    // copies a working one over this.
    write_file(dir / "app" / "update" / "updater", "", 0755);
    // A fixed seed gives the same bytes on each run, and so the same MD5 and the same download
    // file name.
    std::mt19937 rng(7);
    // 3.5 MiB, 3670016 bytes: room for progress past 1 MiB and for a stall at 3 MiB with half a
    // MiB still to fetch.
    release.resize(3 * 1048576 + 524288);
    for (auto& ch : release) ch = static_cast<char>(rng());
    publish(release);
    // The prepared update is kept outside env and would otherwise carry over from an earlier test
    // in the same process.
    clear_prepared_update_for_tests();
    env.lines = {};
    env.public_key = *public_key_;
    env.events = &events;
    env.dialogs = &dialogs;
    env.exe_path = dir / "app" / "zentho";
    env.download_dir = dir / "data" / "update";
    env.state_file = dir / "config" / "update-state.json";
    // Unlike the real exit, this returns to its caller; the code is only noted, so a test can show
    // that no exit was asked for.
    env.exit_app = [this](int code) { exit_codes.push_back(code); };
    // Pauses between attempts are noted in milliseconds and not slept through. The two timeouts
    // below are real time, so they are kept short.
    env.sleep = [this](std::chrono::milliseconds ms) { pauses.push_back(ms.count()); };
    env.now = [] { return std::int64_t{1800000000}; };
    env.stall_timeout = std::chrono::seconds(2);
    env.header_timeout = std::chrono::seconds(5);
  }
  void TearDown() override { fs::remove_all(dir.parent_path()); }

  // Publishes an executable with its update.txt and signature, signed by the release tool.
  void publish(const std::string& exe, const std::string& key = "release.pem") {
    // Signing writes update.txt beside the executable, holding its MD5 and a newline. A failed
    // ASSERT here leaves only publish; the calling test goes on.
    write_file(root / "zentho", exe);
    auto r = run_process({kSignRelease, "sign", *keys_ / key, root / "zentho"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(read_file_bytes(root / "update.txt"), md5_hex(exe) + "\n");
  }
  std::unique_ptr<ReleaseServer> serve(const std::string& plan = "{}") {
    // Every server gets its own log file, so requests() never mixes in those of an earlier one in
    // the same test.
    auto s = std::make_unique<ReleaseServer>(root, plan, dir / ("requests-" + std::to_string(++servers) + ".log"));
    // From here on env points at the new server; addresses worked out before this call still carry
    // the old port.
    env.lines = s->lines();
    return s;
  }
  // Names the file by the MD5 of the member release; a test that publishes another program has to
  // build the path from that program's MD5.
  fs::path download() const { return env.download_dir / ("zentho-" + md5_hex(release)); }
  std::vector<std::string> download_dir_files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(env.download_dir)) out.push_back(e.path().filename());
    // directory_iterator gives no fixed order, so the names are sorted before they are compared.
    // It throws if the folder is missing, which means an empty result also shows that the folder
    // is there.
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline fs::path* keys_ = nullptr;
  static inline std::string* public_key_ = new std::string;
  static inline std::string* other_key_ = new std::string;
  fs::path dir, root;
  std::string release;
  UpdateEnv env;
  FakeDialogs dialogs;
  RecordingEvents events;
  std::vector<int> exit_codes;
  std::vector<long> pauses;
  int servers = 0;
};

// Byte order marks and outer white space are stripped and capitals lowered. The padded case is
// 4000 + 32 + 4160 = 8192 bytes. Refused are 31 digits, 33 digits, a "g", and 32 digits with a
// space among them, since inner space is not skipped.
TEST(UpdateTxt, Normalisation) {
  std::string md5 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {md5, md5},
      {"\xEF\xBB\xBF\xEF\xBB\xBF 0123456789ABCDEF0123456789abcdef\r\n", md5},
      {std::string(4000, ' ') + md5 + std::string(4160, '\n'), md5},
      {md5.substr(1), std::nullopt},
      {md5 + "0", std::nullopt},
      {"0123456789abcdef0123456789abcdeg", std::nullopt},
      {"01234567 9abcdef0123456789abcdef0", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(normalize_update_txt(c.text), c.want) << c.text.size();
}

TEST(UpdateLines, DirectThenMirrorsWithTheWholeAddress) {
  auto urls = update_download_urls({"https://h/acct", "https://m1/", "https://m2/x/"}, "update.txt");
  std::vector<std::string> want = {"https://h/acct/Zentho_publish/releases/latest/download/update.txt",
                                   "https://m1/https://h/acct/Zentho_publish/releases/latest/download/update.txt",
                                   "https://m2/x/https://h/acct/Zentho_publish/releases/latest/download/update.txt"};
  EXPECT_EQ(urls, want);
}

TEST(UpdateLines, EmptyMirrorsAreLeftOutAndNoEndpointGivesNoAddress) {
  const std::string direct = "https://h/acct/Zentho_publish/releases/latest/download/zentho";
  EXPECT_EQ(update_download_urls({"https://h/acct", "", "https://m2/"}, "zentho"),
            (std::vector<std::string>{direct, "https://m2/" + direct}));
  // A mirror's address contains the direct one, so without an endpoint the mirrors alone give
  // nothing to ask.
  EXPECT_TRUE(update_download_urls({"", "https://m1/", "https://m2/"}, "zentho").empty());
}

// Without an endpoint neither the check at start nor the user's asks anybody (the mirrors
// here are live) and nothing is written; the user who asked is told why.
TEST_F(UpdateTest, NoEndpointMakesNoRequest) {
  auto server = serve();
  env.lines.endpoint.clear();
  for (bool automatic : {true, false}) {
    auto r = check_update(env, automatic);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }
  EXPECT_TRUE(server->requests().empty());
  // The time of the last automatic check is not recorded either, as no check took place.
  EXPECT_FALSE(fs::exists(env.state_file));
  // Two calls but one message: it comes from the manual check, while the automatic one stays
  // silent.
  EXPECT_EQ(dialogs.shown, std::vector<std::string>{"message 软件更新 此版本未设置发布地址，不检查更新。 info"});
  EXPECT_FALSE(download_update(env, md5_hex(release)));
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(UpdateTest, UpdateTxtLines) {
  write_file(root / "big.txt", md5_hex(release) + std::string(8192 - 32, ' '));
  write_file(root / "bigger.txt", md5_hex(release) + std::string(8193 - 32, ' '));
  write_file(root / "bad.txt", "version 2");
  write_file(root / "latin1.txt", "\xff" + md5_hex(release));
  // Declining ends the check after update.txt, so the number of requests is the number of lines
  // that were asked.
  dialogs.answer = false;
  // 8192 bytes are accepted on the direct line; 8193 fail it and the mirror answers.
  for (auto [file, lines] : {std::pair{"big.txt", 1u}, std::pair{"bigger.txt", 2u}}) {
    auto server = serve(R"({"direct/update.txt": {"body_file": ")" + std::string(file) + "\"}}");
    // Starts as the opposite of the expected value, so the test shows that the call itself sets
    // it.
    bool accepted = true;
    auto r = run_update_check(env, false, accepted);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(server->requests().size(), lines) << file;
  }
  EXPECT_EQ(dialogs.shown, (std::vector<std::string>{"confirm 软件更新", "confirm 软件更新"}));

  auto server = serve(R"({"direct/update.txt": {"body_file": "bigger.txt"}, "m1/update.txt": {"body_file": "bad.txt"},
                          "m2/update.txt": {"status": 404}})");
  bool accepted = false;
  auto r = run_update_check(env, false, accepted);
  ASSERT_FALSE(r);
  auto urls = update_download_urls(env.lines, "update.txt");
  // When all lines fail, the error lists each address with its own reason, in the order they were
  // asked.
  EXPECT_EQ(r.error(), "无法读取更新信息（三条线路均失败）：\n" + urls[0] + ": 更新 TXT 超过 8KB\n" + urls[1] +
                           ": 更新 TXT 必须只包含程序的 32 位 MD5\n" + urls[2] + ": HTTP status 404 Not Found for url (" +
                           urls[2] + ")");
  server = serve(R"({"direct/update.txt": {"body_file": "latin1.txt"}, "m1/update.txt": {"status": 500},
                     "m2/update.txt": {"status": 500}})");
  r = run_update_check(env, false, accepted);
  ASSERT_FALSE(r);
  // urls was made for the previous server, whose port differs, so only the part from "/direct" on
  // is compared.
  EXPECT_NE(r.error().find(urls[0].substr(urls[0].find("/direct")) + ": 更新 TXT 不是 UTF-8: "), std::string::npos) << r.error();
}

TEST_F(UpdateTest, SameReleaseAndTheAutomaticGate) {
  // The installed program has the same bytes as the release, so the MD5s match and there is
  // nothing to update.
  write_file(env.exe_path, release, 0755);
  auto server = serve();
  auto r = check_update(env, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(dialogs.shown, std::vector<std::string>{"message 软件更新 当前已是最新版本，无需更新。 info"});

  // The gate: within 18000 s nothing is asked; otherwise the check runs and records now.
  struct Case {
    nlohmann::json last;
    // With now at 1800000000, 17999 s since the last check is too soon and 18000 s is enough. A
    // time in the future, a negative one or a value that is no number does not hold the check
    // back.
    bool runs;
  } cases[] = {{1800000000 - 17999, false}, {1800000000 - 18000, true}, {1800000001, true}, {-5, true}, {"x", true}};
  fs::create_directories(env.state_file.parent_path());
  for (auto& c : cases) {
    write_file(env.state_file, nlohmann::json{{"last_auto_check_at", c.last}}.dump());
    // The file was written without going through KvStore, so the store has to read it again before
    // the check asks it.
    ASSERT_TRUE(KvStore::open(env.state_file).value()->reload());
    size_t before = server->requests().size();
    auto a = check_update(env, true);
    ASSERT_TRUE(a);
    EXPECT_FALSE(*a);
    EXPECT_EQ(server->requests().size() > before, c.runs) << c.last;
    // The store's pending writes must reach the disk before the file is read directly.
    KvStore::flush_all();
    auto saved = nlohmann::json::parse(read_file_bytes(env.state_file));
    EXPECT_EQ(saved["last_auto_check_at"], c.runs ? nlohmann::json(1800000000) : c.last);
  }
  EXPECT_EQ(dialogs.shown.size(), 1u);  // an automatic check shows nothing when up to date
}

TEST_F(UpdateTest, StalledDownloadResumesOnTheMirror) {
  auto server = serve(R"({"direct/zentho": {"stall_after": 3145728}})");
  auto r = check_update(env, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_file_bytes(download()), release);
  auto prepared = prepared_update();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->file, download());
  EXPECT_EQ(prepared->md5, md5_hex(release));
  auto req = server->requests();
  // The signature is asked from the direct line again, although the download itself ended on the
  // mirror.
  std::vector<std::string> want = {"direct update.txt", "direct zentho", "m1 zentho bytes=3145728-", "direct zentho.sig"};
  EXPECT_EQ(req, want);
  auto msgs = events.messages();
  ASSERT_GE(msgs.size(), 6u);
  EXPECT_EQ(msgs.front(), "start 开始下载新版本...");
  // At the first piece past 1 MiB.
  EXPECT_EQ(msgs[1].rfind("progress 正在下载 2", 0), 0u) << msgs[1];
  // 1048576 of 3670016 bytes is 28.5 percent. The exact figure depends on how the pieces arrive,
  // so the check above compares only its first digit.
  EXPECT_NE(msgs[1].find("%（1.0/3.5 MB）"), std::string::npos) << msgs[1];
  auto retry = std::find(msgs.begin(), msgs.end(), "progress 下载中断，正在重试（2/3）…");
  ASSERT_NE(retry, msgs.end());
  EXPECT_EQ(*(retry + 1), "progress 已下载 3.0 MB，继续下载…");
  EXPECT_EQ(msgs.back(), "done 下载与校验完成，等待确认重启...");
  EXPECT_EQ(events.events.back()["total"], release.size());
  // One failed attempt means one pause, noted by env.sleep.
  EXPECT_EQ(pauses, std::vector<long>{2000});
  EXPECT_EQ(download_dir_files(), (std::vector<std::string>{download().filename(), download().filename().string() + ".sig"}));
  EXPECT_EQ(fs::status(env.download_dir).permissions(), fs::perms::owner_all);

  // A later check finds the complete file and asks for nothing but update.txt and the signature.
  clear_prepared_update_for_tests();
  events.events.clear();
  auto again = check_update(env, false);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(server->requests().size(), req.size() + 2);
  EXPECT_EQ(events.messages(), (std::vector<std::string>{"start 开始下载新版本...", "processing 正在校验下载文件...",
                                                         "done 下载与校验完成，等待确认重启..."}));
}

TEST_F(UpdateTest, MirrorsThatIgnoreOrRefuseTheRange) {
  struct Case {
    std::string plan;
    std::vector<std::string> requests;
  } cases[] = {
      {R"({"direct/zentho": {"stall_after": 2000000}, "m1/zentho": {"ignore_range": true}})",
       {"direct update.txt", "direct zentho", "m1 zentho bytes=2000000-", "direct zentho.sig"}},
      {R"({"direct/zentho": {"stall_after": 2000000}, "m1/zentho": {"status": 416}})",
       {"direct update.txt", "direct zentho", "m1 zentho bytes=2000000-", "m2 zentho", "direct zentho.sig"}},
      {R"({"direct/zentho": {"no_length": true}})", {"direct update.txt", "direct zentho", "direct zentho.sig"}},
  };
  for (auto& c : cases) {
    // A complete file left by the case before would be reused and no download would be requested.
    fs::remove_all(env.download_dir);
    events.events.clear();
    auto server = serve(c.plan);
    auto r = check_update(env, false);
    ASSERT_TRUE(r) << r.error();
    // Equal bytes show that a mirror sending the whole file despite the range does not have it
    // appended to the 2000000 bytes already there. After a 416 the next line is asked without a
    // range, from the start.
    EXPECT_EQ(read_file_bytes(download()), release);
    EXPECT_EQ(server->requests(), c.requests);
  }
  // The events are cleared for each case, so these belong to the last one, no_length.
  EXPECT_EQ(events.messages()[1], "progress 已下载 1.0 MB");  // no length: no percentage
}

TEST_F(UpdateTest, DownloadsThatFailVerificationAreDeleted) {
  write_file(root / "other.exe", "not the release");
  {
    auto other = release;
    // One flipped bit leaves the size as it was, so only the MD5 can tell this file from the
    // release.
    other[100] ^= 1;
    write_file(root / "tampered.exe", other);
  }
  // Sign a different file with the other key for the bad signature.
  write_file(dir / "zentho", release);
  // Signed outside root, so the release's own update.txt and signature stay as published.
  ASSERT_EQ(run_process({kSignRelease, "sign", *keys_ / "other.pem", dir / "zentho"}).status, 0);
  fs::copy_file(dir / "zentho.sig", root / "bad.sig");
  struct Case {
    std::string plan, error;
  } cases[] = {
      {R"({"direct/zentho": {"body_file": "other.exe"}, "m1/zentho": {"body_file": "tampered.exe"},
           "m2/zentho": {"body_file": "other.exe"}})", "更新文件 MD5 校验失败，请稍后重试"},
      {R"({"direct/zentho.sig": {"status": 404}, "m1/zentho.sig": {"status": 404}, "m2/zentho.sig": {"status": 404}})",
       "更新文件缺少签名，已删除临时文件"},
      {R"({"direct/zentho.sig": {"body_file": "bad.sig"}})", "更新文件签名校验失败，已删除临时文件"},
      {R"({"direct/zentho": {"status": 404}, "m1/zentho": {"status": 503}, "m2/zentho": {"status": 404}})",
       "下载新版本失败（已重试 3 次）: 服务器返回错误状态码: 404 Not Found"},
  };
  for (auto& c : cases) {
    fs::remove_all(env.download_dir);
    events.events.clear();
    auto server = serve(c.plan);
    auto r = check_update(env, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Neither a partial file nor a signature may remain, whichever step failed.
    EXPECT_EQ(download_dir_files(), std::vector<std::string>{});
    EXPECT_EQ(events.messages().back(), "aborted " + c.error);
    EXPECT_FALSE(prepared_update());
  }
}

TEST_F(UpdateTest, AutomaticChecksStaySilentUntilTheUserAgrees) {
  // Nothing is expected to listen on port 1, so all three lines fail quickly without a server.
  env.lines = {"http://127.0.0.1:1/direct", "http://127.0.0.1:1/m1/", "http://127.0.0.1:1/m2/"};
  auto r = check_update(env, true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(events.events.empty());
  EXPECT_TRUE(dialogs.shown.empty());

  // Agreed, but the updater is missing: reported like a manual check.
  fs::remove(dir / "app" / "update" / "updater");
  // Exactly 18000 s after the first check, so the gate opens whether or not the failed check was
  // recorded.
  env.now = [] { return std::int64_t{1800018000}; };
  auto server = serve();
  r = check_update(env, true);
  ASSERT_FALSE(r);
  std::string want = "更新器不存在（缺少 " + (dir / "app" / "update" / "updater").string() + "），请重新安装应用";
  EXPECT_EQ(r.error(), want);
  // The abort is the only event: the missing updater is noticed before any download starts.
  EXPECT_EQ(events.messages(), std::vector<std::string>{"aborted " + want});
}

TEST_F(UpdateTest, InstallRefusals) {
  EXPECT_EQ(install_update(env).error(), "没有已下载并校验的更新，请重新检查更新");
  auto server = serve();
  ASSERT_TRUE(check_update(env, false));
  // Plays an operation already under way. The flag is shared by the whole process, so it has to be
  // put back below or later calls would be refused too.
  UPDATE_BUSY = true;
  EXPECT_EQ(install_update(env).error(), "正在检查或安装更新，请稍候");
  EXPECT_EQ(check_update(env, false).error(), "正在检查或下载更新，请稍候");
  // An automatic check that finds the flag set gives false and no error, where the manual one gets
  // a message.
  auto automatic = check_update(env, true);
  ASSERT_TRUE(automatic);
  EXPECT_FALSE(*automatic);
  UPDATE_BUSY = false;
  // A signature swapped after the download.
  fs::copy_file(root / "zentho.sig", download().string() + ".sig", fs::copy_options::overwrite_existing);
  write_file(root / "zentho", "x");
  ASSERT_EQ(run_process({kSignRelease, "sign", *keys_ / "other.pem", root / "zentho"}).status, 0);
  fs::copy_file(root / "zentho.sig", download().string() + ".sig", fs::copy_options::overwrite_existing);
  // install_update checks the signature on disk again rather than relying on the check made after
  // the download.
  EXPECT_EQ(install_update(env).error(), "更新文件签名校验失败，已删除临时文件");
  EXPECT_FALSE(fs::exists(download()));
  // The download is still on record but its file is gone, hence another message than the one at
  // the start, where nothing had been downloaded.
  EXPECT_EQ(install_update(env).error(), "更新文件已失效，请重新检查并下载");
  EXPECT_TRUE(exit_codes.empty());
  // A refusal must release the flag, or no further check could run.
  EXPECT_FALSE(UPDATE_BUSY);
}

TEST_F(UpdateTest, InstalledReleaseIsRelaunched) {
  // The release is a program that records that it ran; the probe plays the main program.
  fs::path marker = dir / "relaunched";
  std::string program = "#!/bin/sh\necho \"$PWD\" > '" + marker.string() + "'\n";
  publish(program);
  // The updater's test build: it takes the release key from the environment.
  fs::copy_file(ZENTHO_UPDATER_SEAMS, dir / "app" / "update" / "updater", fs::copy_options::overwrite_existing);
  write_file(dir / "app" / "zentho", "#!/bin/sh\nexit 0\n", 0755);
  auto server = serve();
  std::string hex;
  char b[3];
  // unsigned char matters: a byte such as 0x80 in a signed char would print as "ffffff80" and be
  // cut short by the buffer, which holds two digits and the terminator.
  for (unsigned char c : *public_key_) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  // Both variables have to be set before the probe starts, so that it and the updater it launches
  // can inherit them.
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("ZENTHO_UPDATER_PUBLIC_KEY", hex.c_str(), 1);
  auto r = run_process({ZENTHO_INSTALL_PROBE, env.lines.endpoint, hex, dir / "app" / "zentho", env.download_dir,
                        md5_hex(program)});
  // The probe gives 0 only through exit_app; 3 means that the download failed and 4 that
  // install_update returned.
  EXPECT_EQ(r.status, 0) << r.err;
  // The updater goes on after the probe has ended, so the test polls for the marker, up to 200
  // times 50 ms, or 10 s.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The shell creates the marker before echo writes to it; the short wait lets the text arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The release is started in the program's own folder, whatever folder the test runs in.
  EXPECT_EQ(read_file_bytes(marker), (dir / "app").string() + "\n");
  EXPECT_EQ(read_file_bytes(dir / "app" / "zentho"), program);
  EXPECT_FALSE(fs::exists(env.download_dir / ("zentho-" + md5_hex(program))));
}

}  // namespace
