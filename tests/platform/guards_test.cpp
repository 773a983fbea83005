// The single instance against slow or crowding clients and planted links, and the rule of
// the links the system's handler may open.
#include "platform/platform.h"
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include "support/test_files.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <fstream>
#include <thread>

namespace zentho::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a connected stream socket that the caller must close, or -1 when nothing listens at the
// path. The socket blocks, so a send or connect can wait on the listener.
int connect_to(const fs::path& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of sun_path, and the zeroed struct supplies the terminator, so a
  // longer path is cut off rather than left unterminated.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server closed `fd` (end of stream) within `limit`.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  // A poll that times out gives 0 and one that fails gives -1, and both mean "not closed". When
  // the socket is readable, recv tells the cases apart: 0 is end of stream, 1 is real data, -1 is
  // an error such as a reset. Only the first answers true, and a data byte is consumed by the
  // look.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Uses lstat, so a link reports its own mode and not that of its target. The mask keeps the
// setuid, setgid and sticky bits beside the permissions, so comparing with 0700 also demands that
// those are clear.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Each test gets a primary instance on a folder of its own, and the last argument of every
// hand-over is collected in got_. Tests act as clients, either through raw sockets on sock() or
// through a second claim with the same id.
class InstanceGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short folder: a socket address holds 107 bytes, and a deeper runtime folder would be
    // passed over for the cache folder.
    dir_ = zentho::testing::fresh_test_dir("zg", std::to_string(++runs_));
    ::chmod(dir_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    // The callback can run on another thread while the test waits in a second claim, hence the
    // lock. It takes a.back(), so it needs at least one argument; the claims here pass the program
    // name at least.
    claim_ = claim_single_instance("guard.zentho", {"zentho"}, "/", [this](std::vector<std::string> a, std::string) {
      std::lock_guard lock(mu_);
      got_.push_back(a.back());
    });
    ASSERT_EQ(claim_.outcome, InstanceClaim::Outcome::Primary) << claim_.warning;
  }
  void TearDown() override {
    // The server goes first because its callback holds `this`. Members are destroyed in reverse
    // order, so got_ and mu_ would otherwise be gone before claim_.
    claim_.server.reset();
    fs::remove_all(dir_);
    // With an error_code the removal reports a failure instead of throwing, for instance when the
    // parent still holds another test's folder.
    std::error_code ec;
    fs::remove(dir_.parent_path(), ec);  // the folder of this run, once empty
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  fs::path sock() const { return instance_runtime_dir("guard.zentho") / "guard.zentho.sock"; }

  fs::path dir_;
  InstanceClaim claim_;
  std::mutex mu_;
  std::vector<std::string> got_;
  // Static because gtest builds a new fixture object for every test; a plain member would start
  // again at 0 and give the tests the same folder name.
  static inline int runs_ = 0;
};

TEST_F(InstanceGuard, SlowClientsNeitherHoldTheListenerNorStayPastTheirDeadline) {
  // A client that sends one byte of a valid message every 500 ms: each byte would restart a
  // per-read time-out, but the connection has 2 s in all.
  const std::string message = encode_handover("/", {"zentho", "slow.zt"});
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::atomic<bool> dropped{false};
  std::thread dripper([&] {
    int fd = connect_to(sock());
    // A failed ASSERT returns from this lambda only. `dropped` then stays false, so the check
    // after the join fails as well.
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL below makes a write to a closed connection return an error; without it SIGPIPE
    // would end the whole test program.
    for (std::size_t i = 0; i < message.size() && !stop; ++i) {
      // A refused byte is the listener's close too, when it came just after the last wait.
      if (::send(fd, &message[i], 1, MSG_NOSIGNAL) != 1) {
        dropped = true;
        break;
      }
      ++sent;
      // This wait is also the pause between two bytes, so a close is noticed at once and not at
      // the next send.
      if (closed_by_peer(fd, 500ms)) {
        dropped = true;
        break;
      }
    }
    ::close(fd);
  });
  // Gives the dripper time to connect and send its first byte, so that the second start really
  // meets a listener with a slow client.
  std::this_thread::sleep_for(200ms);
  // Meanwhile a real second start gets through.
  auto later = claim_single_instance("guard.zentho", {"zentho", "real.zt"}, "/w", nullptr);
  EXPECT_EQ(later.outcome, InstanceClaim::Outcome::HandedOver) << later.warning;
  // There is no wait before this check: it relies on the callback having run by the time the
  // second claim returns HandedOver.
  EXPECT_EQ(got(), std::vector<std::string>{"real.zt"});
  dripper.join();
  stop = true;
  EXPECT_TRUE(dropped.load()) << "still served after " << sent.load() << " bytes";
  // Bytes go out at 0, 0.5, 1, 1.5 and perhaps 2 s, so four or five are expected and 6 leaves a
  // little slack.
  EXPECT_LE(sent.load(), 6);  // closed after about 2 s, not after the message's 30 bytes
  EXPECT_EQ(got(), std::vector<std::string>{"real.zt"});
}

TEST_F(InstanceGuard, ACrowdOfSilentClientsGivesWayToARealHandOver) {
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int fd = connect_to(sock());
    if (fd >= 0) idle.push_back(fd);
    // Pauses after every tenth client, ten times in all, or about 100 ms for the crowd.
    if (i % 10 == 9) std::this_thread::sleep_for(10ms);  // let the listener accept them
  }
  // Guards the test itself: with few open connections the hand-over below would prove nothing
  // about a crowd.
  EXPECT_GE(idle.size(), 40u);
  auto later = claim_single_instance("guard.zentho", {"zentho", "crowd.zt"}, "/w", nullptr);
  EXPECT_EQ(later.outcome, InstanceClaim::Outcome::HandedOver) << later.warning;
  EXPECT_EQ(got(), std::vector<std::string>{"crowd.zt"});
  for (int fd : idle) ::close(fd);
  // A malformed message is dropped without a hand-over.
  int fd = connect_to(sock());
  ASSERT_GE(fd, 0);
  // The length is given because a plain C string would end at the first zero byte and leave
  // nothing to send. Four zero bytes announce a message of no frames.
  const std::string bad("\0\0\0\0", 4);
  ASSERT_EQ(::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), 4);
  EXPECT_TRUE(closed_by_peer(fd, 3000ms));
  ::close(fd);
  EXPECT_EQ(got().size(), 1u);
}

TEST(InstanceFolder, PrivateFoldersAreMadeWithoutFollowingLinks) {
  auto root = zentho::testing::fresh_test_dir("zentho-guard", "folders");
  // A folder of someone else's, and links to it planted where our folders would go.
  fs::create_directories(root / "victim" / "com.zentho.app" / "run");
  // The wide mode is the detector: if a link were followed and its target narrowed to 0700, the
  // check after the loop would see it.
  for (auto p : {root / "victim", root / "victim" / "com.zentho.app", root / "victim" / "com.zentho.app" / "run"})
    ::chmod(p.c_str(), 0755);
  fs::create_directories(root / "shared1");
  fs::create_directories(root / "shared2" / "zentho-1");
  fs::create_directories(root / "shared3" / "zentho-1" / "com.zentho.app");
  // The link sits one level deeper in each of the first three folders, with real folders above it,
  // so every step of the path is tested by itself. In shared4 a plain file takes the last place.
  fs::create_directory_symlink(root / "victim", root / "shared1" / "zentho-1");
  fs::create_directory_symlink(root / "victim" / "com.zentho.app", root / "shared2" / "zentho-1" / "com.zentho.app");
  fs::create_directory_symlink(root / "victim" / "com.zentho.app" / "run",
                               root / "shared3" / "zentho-1" / "com.zentho.app" / "run");
  fs::create_directories(root / "shared4" / "zentho-1" / "com.zentho.app");
  std::ofstream(root / "shared4" / "zentho-1" / "com.zentho.app" / "run") << "a file";
  for (const char* shared : {"shared1", "shared2", "shared3", "shared4"}) {
    EXPECT_FALSE(make_private_dirs(root / shared, {"zentho-1", "com.zentho.app", "run"})) << shared;
  }
  for (auto p : {root / "victim", root / "victim" / "com.zentho.app", root / "victim" / "com.zentho.app" / "run"})
    EXPECT_EQ(mode_of(p), 0755u) << p;

  // Made fresh, and an own folder of a wider mode narrowed.
  fs::create_directories(root / "fresh");
  ASSERT_TRUE(make_private_dirs(root / "fresh", {"zentho-1", "com.zentho.app", "run"}));
  EXPECT_EQ(mode_of(root / "fresh" / "zentho-1" / "com.zentho.app" / "run"), 0700u);
  EXPECT_EQ(mode_of(root / "fresh" / "zentho-1"), 0700u);
  ::chmod((root / "fresh" / "zentho-1").c_str(), 0755);
  ASSERT_TRUE(make_private_dirs(root / "fresh", {"zentho-1", "com.zentho.app", "run"}));
  EXPECT_EQ(mode_of(root / "fresh" / "zentho-1"), 0700u);
  // A parent reference as a name is refused, as it would lead out of the given root.
  EXPECT_FALSE(make_private_dirs(root / "fresh", {"..", "run"}));
  fs::remove_all(root);
  std::error_code ec;
  fs::remove(root.parent_path(), ec);
}

TEST(InstanceFolder, WithoutHomeTheClaimRefusesAPlantedLinkInTheSharedFolder) {
  // The shared folder stands in for /tmp.
  auto shared = zentho::testing::fresh_test_dir("zentho-guard", "tmp");
  auto victim = zentho::testing::fresh_test_dir("zentho-guard", "tmp-victim");
  ::chmod(victim.c_str(), 0755);
  // The user id is part of the name, so this is the very path the claim will want under the shared
  // folder.
  const fs::path own = shared / ("zentho-" + std::to_string(::getuid()));
  fs::create_directory_symlink(victim, own);
  set_instance_tmp_root_for_tests(shared);
  const char* names[] = {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"};
  std::optional<std::string> keep[3];
  // The values are copied before unsetenv, since the pointer from getenv need not outlive the
  // change. With all three gone, only the shared folder is left to the claim.
  for (int i = 0; i < 3; ++i) {
    if (const char* v = std::getenv(names[i])) keep[i] = v;
    ::unsetenv(names[i]);
  }
  auto planted = claim_single_instance("guard.tmp", {"zentho"}, "/", nullptr);
  // Both facts are read before the link is removed and the second claim runs, and are checked only
  // once the environment is restored.
  const mode_t victim_mode = mode_of(victim);
  const bool victim_used = fs::exists(victim / "com.zentho.app");
  // Removes the link itself and leaves its target alone.
  fs::remove(own);
  auto clean = claim_single_instance("guard.tmp", {"zentho"}, "/", nullptr);
  for (int i = 0; i < 3; ++i)
    if (keep[i]) ::setenv(names[i], keep[i]->c_str(), 1);
  set_instance_tmp_root_for_tests({});

  EXPECT_EQ(planted.outcome, InstanceClaim::Outcome::Standalone);
  EXPECT_NE(planted.warning.find("单实例文件夹不是本用户的私有文件夹"), std::string::npos) << planted.warning;
  EXPECT_EQ(victim_mode, 0755u);
  EXPECT_FALSE(victim_used);
  // Without the link the same start makes its own private folder there.
  EXPECT_EQ(clean.outcome, InstanceClaim::Outcome::Primary) << clean.warning;
  EXPECT_EQ(mode_of(own), 0700u);
  EXPECT_TRUE(fs::exists(own / "com.zentho.app" / "run" / "guard.tmp.lock"));
  // The server is shut down before the folder that holds its socket and lock is deleted.
  clean.server.reset();
  fs::remove_all(shared);
  fs::remove_all(victim);
  std::error_code ec;
  fs::remove(shared.parent_path(), ec);
}

TEST(InstanceFolder, AFolderTooDeepForTheSocketIsPassedOver) {
  auto root = zentho::testing::fresh_test_dir("zentho-guard", "deep");
  // The long name alone settles it: 100 characters and "/guard.deep.sock" make 116, over the 107 a
  // socket address holds, before the root is counted.
  const fs::path deep_runtime = root / std::string(100, 'r'), cache = root / "cache",
                 deep_cache = root / std::string(100, 'c'), deep_tmp = root / std::string(100, 't');
  for (const auto& d : {deep_runtime, cache, deep_cache, deep_tmp}) {
    fs::create_directories(d);
    ::chmod(d.c_str(), 0700);
  }
  const char* names[] = {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"};
  std::optional<std::string> keep[2];
  for (int i = 0; i < 2; ++i)
    if (const char* v = std::getenv(names[i])) keep[i] = v;
  ::setenv("XDG_RUNTIME_DIR", deep_runtime.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);

  std::mutex mu;
  std::vector<std::string> got;
  auto first = claim_single_instance("guard.deep", {"zentho"}, "/", [&](std::vector<std::string> a, std::string) {
    std::lock_guard lock(mu);
    got.push_back(a.back());
  });
  // The second start must pass over the same folder and reach the same fallback, otherwise it
  // would become a second primary.
  auto later = claim_single_instance("guard.deep", {"zentho", "deep.zt"}, "/w", nullptr);
  const bool in_cache = fs::exists(cache / "com.zentho.app" / "run" / "guard.deep.sock");
  // Looks for the lock, not the socket, to show that the deep folder was given up before anything
  // was locked there.
  const bool in_runtime = fs::exists(deep_runtime / "guard.deep.lock");
  first.server.reset();

  // Nothing short enough: a clear refusal, not an instance that listens nowhere.
  ::setenv("XDG_CACHE_HOME", deep_cache.c_str(), 1);
  set_instance_tmp_root_for_tests(deep_tmp);
  auto none = claim_single_instance("guard.deep", {"zentho"}, "/", nullptr);
  set_instance_tmp_root_for_tests({});
  for (int i = 0; i < 2; ++i) {
    if (keep[i]) ::setenv(names[i], keep[i]->c_str(), 1);
    else ::unsetenv(names[i]);
  }

  EXPECT_EQ(first.outcome, InstanceClaim::Outcome::Primary);
  EXPECT_EQ(first.warning, "");
  EXPECT_EQ(later.outcome, InstanceClaim::Outcome::HandedOver) << later.warning;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got, std::vector<std::string>{"deep.zt"});
  }
  EXPECT_TRUE(in_cache);
  EXPECT_FALSE(in_runtime);
  EXPECT_EQ(none.outcome, InstanceClaim::Outcome::Standalone);
  EXPECT_EQ(none.server, nullptr);
  // rfind with position 0 tests for a prefix, so the user id and the rest of the path after
  // "zentho-" stay open.
  EXPECT_EQ(none.warning.rfind("单实例套接字路径过长: " + deep_tmp.string() + "/zentho-", 0), 0u) << none.warning;
  fs::remove_all(root);
  std::error_code ec;
  fs::remove(root.parent_path(), ec);
}

TEST(Links, OnlyTheRulesPatternOpens) {
  struct Case {
    const char* url;
    bool opens;
  } cases[] = {
      {"https://example.org/x", true},
      {"http://a.b", true},
      {"mailto:someone@example.org", true},
      {"tel:123", true},
      {"https://例子.测试/路径", true},  // Unicode word characters
      {"tel:1", false},                  // a word character, then at least one more
      {"https://-x", false},
      {"https://", false},
      {"mailto:", false},
      {"http:/x.org", false},
      {"HTTPS://example.org", false},  // the pattern is case-sensitive
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {" https://example.org", false},
      {"https://a\nb", false},
      {"https://\xff\xfe", false},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_link(c.url), c.opens) << c.url;
}

}  // namespace
}  // namespace zentho::platform
